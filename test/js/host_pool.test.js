'use strict';
// The host module's pool (host/pool.js) on a city whose disk turns read-only while it serves (as
// errors=remount-ro does): a worker's end never throws out of the pool. A mark that cannot be
// removed is said once and left for tidy, and the host reopens, answers and closes; a worker
// that cannot mark what it opens serves all the same. Every wait of a pool ends: an ask by its
// signal or the pool's time limit, ready and close() within their bounds, whatever the workers'
// threads do (one held in a wait for a child that reads a FIFO nothing is written to).
// (doc/back-end.md's pool.js runs the pool on a prepared city: back_end_doc.test.js.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { tidy } = require('../../host/tidy');
const { hostCity, makePreparation, preparations, runScript, started, mountSkip, ROOT, DATE } = require('./helpers/host_city');
const { until } = require('./helpers/stop_tools');
const { smallDisk, smallDiskSkip } = require('./helpers/small_disk');
const { runConfined, howItEnded } = require('./helpers/confined');

const [OLD, NEW] = [`${DATE}.1.aaaaaa`, `${DATE}.2.bbbbbb`];

test('a pool whose marks cannot be removed (its disk turned read-only) says so once and serves on: it reopens after a deploy, answers and closes', { skip: mountSkip }, () => {
  const cases = [
    // label, whether a deploy switches the date and the pool reopens before it closes, what it
    // answers then
    ['reopened, then closed', true, NEW],
    ['closed', false, OLD],
  ];
  for (const [label, reopens, answers] of cases) {
    const { root, city, worker } = hostCity({ folders: { [OLD]: OLD, [NEW]: NEW }, links: { [DATE]: OLD } });
    const open = path.join(city, 'open');
    const script = `
      const fs = require('node:fs');
      const { execFileSync } = require('node:child_process');
      const { CityPool } = require(${JSON.stringify(path.join(ROOT, 'host', 'pool.js'))});
      const pool = new CityPool({ city: ${JSON.stringify(city)}, serviceDate: '${DATE}', size: 2, worker: ${JSON.stringify(worker)} });
      const text = () => pool.ask('text', {}).then(({ text }) => text, (error) => error.message);
      (async () => {
        await pool.ready;
        const marks = fs.readdirSync('${open}').length;
        execFileSync('mount', ['--bind', '${open}', '${open}']);
        try {
          execFileSync('mount', ['-o', 'remount,bind,ro', '${open}']);
          let reopened = null;
          if (${reopens}) {
            fs.symlinkSync('${NEW}', '${city}/${DATE}.new');
            fs.renameSync('${city}/${DATE}.new', '${city}/${DATE}');
            reopened = await pool.reopen().then(() => 'reopened', (error) => error.message);
          }
          const answered = await Promise.all([text(), text(), text()]);
          await pool.close();
          console.log(JSON.stringify({ marks, reopened, answered, workers: pool.workers.size }));
        } finally {
          execFileSync('umount', ['${open}']);
        }
      })();`;
    const run = runScript(script, { cwd: root });
    const told = [
      ...(reopens ? [`city/${NEW} is served without a mark (EROFS): tidy may remove it once no link names it`] : []),
      `the marks in ${open} cannot be removed (EROFS): tidy removes them once their process has ended`,
    ];
    assert.deepEqual([run.status, run.signal, run.stderr], [0, null, told.map((line) => `${line}\n`).join('')], label);
    assert.deepEqual(JSON.parse(run.stdout), { marks: 2, reopened: reopens ? 'reopened' : null, answered: [answers, answers, answers], workers: 0 }, label);
    // The marks left name a process that has gone: tidy passes over them.
    assert.equal(fs.readdirSync(open).length, 2, label);
  }
});

test('tidy removes the folder of a killed deploy and, once the host has reopened, the one a deploy replaced, never one a worker opens: a worker that found its folder through the link as a deploy switches it and tidy runs opens the one the link names then', async (t) => {
  const { root, city, worker, deployer } = hostCity({ folders: { [OLD]: OLD }, links: { [DATE]: OLD } });
  const tidied = () => {
    const lines = [];
    assert.equal(tidy({ city, say: (line) => lines.push(line) }), 0, lines.join('\n'));
    return lines;
  };
  // A host that reopens when told (as at a signal), not on its own: tidy runs before and after.
  const host = started(['-e', `
    const { CityPool } = require(${JSON.stringify(path.join(ROOT, 'host', 'pool.js'))});
    const pool = new CityPool({ city: ${JSON.stringify(city)}, serviceDate: '${DATE}', size: 1, worker: ${JSON.stringify(worker)}, follow: false });
    const said = (line) => process.stdout.write(line + '\\n');
    pool.ready.then(() => said('ready'));
    require('node:readline').createInterface({ input: process.stdin }).on('line', async (line) => {
      if (line === 'reopen') said(await pool.reopen().then(() => 'reopened', (error) => error.message));
      if (line === 'close') await pool.close();
    });`], { cwd: root });
  t.after(() => host.kill('SIGKILL'));
  await until(() => host.said.includes('ready'));
  // A deploy switches the date; another is killed as it prepares.
  assert.equal((await started([deployer, city, 'new'], { cwd: root }).ended).status, 0);
  const served = fs.readlinkSync(path.join(city, DATE));
  const killed = started([deployer, city, 'killed'], { cwd: root, env: { HOLD_UNTIL: path.join(root, 'never') } });
  await until(() => preparations(city).length === 3);
  const [left] = preparations(city).filter((name) => ![OLD, served].includes(name));
  killed.kill('SIGKILL');
  await killed.ended;
  assert.deepEqual(tidied(), [`removed ${city}/${left}`]);
  assert.deepEqual(preparations(city), [OLD, served].sort());
  host.stdin.write('reopen\n');
  await until(() => host.said.includes('reopened'));
  assert.deepEqual(tidied(), [`removed ${city}/${OLD}`]);
  host.stdin.end('close\n');
  assert.equal((await host.ended).status, 0);
  assert.deepEqual([fs.readdirSync(path.join(city, 'open')), tidied()], [[], []]);

  // In the worker, just after it has read the date's link: the date switched to another
  // preparation, as a deploy does, and tidy run, before the worker goes on.
  const other = `${DATE}.5.racing`;
  makePreparation(city, other);
  fs.writeFileSync(path.join(root, 'switch-and-tidy.js'), `
    const fs = require('node:fs');
    const { execFileSync } = require('node:child_process');
    const link = ${JSON.stringify(path.join(city, DATE))};
    const realpath = fs.realpathSync.native;
    let switched = false;
    fs.realpathSync.native = (file, ...rest) => {
      const found = realpath(file, ...rest);
      if (!require('node:worker_threads').isMainThread && file === link && !switched) {
        switched = true;
        fs.symlinkSync('${other}', link + '.switch');
        fs.renameSync(link + '.switch', link);
        const tidy = 'require(${JSON.stringify(path.join(ROOT, 'host', 'tidy.js'))}).tidy({ city: ${JSON.stringify(city)} })';
        fs.writeFileSync('tidied', execFileSync(process.execPath, ['-e', tidy], { encoding: 'utf8' }));
      }
      return found;
    };`);
  const run = runScript(`
    const { CityPool } = require(${JSON.stringify(path.join(ROOT, 'host', 'pool.js'))});
    const pool = new CityPool({ city: ${JSON.stringify(city)}, serviceDate: '${DATE}', size: 1, worker: ${JSON.stringify(worker)}, follow: false });
    (async () => {
      const answered = await pool.ask('text', {}).then(({ text }) => text, (error) => error.message);
      await pool.close();
      console.log(JSON.stringify(answered));
    })();`, { cwd: root, preload: './switch-and-tidy.js' });
  assert.deepEqual([run.status, run.stderr, JSON.parse(run.stdout)], [0, '', other]);
  // The folder the worker found first, which nothing used yet, is gone.
  assert.equal(fs.readFileSync(path.join(root, 'tidied'), 'utf8'), `removed ${city}/${served}\n`);
  assert.deepEqual(preparations(city), [other]);
});

test('on a full disk a pool\'s workers open the city, mark it and answer, and where no mark can be made either, they serve and the pool says so once; a deploy there is not served, saying why and leaving nothing', { skip: smallDiskSkip }, (t) => {
  const disk = smallDisk(4 << 20);
  t.after(() => disk.release());
  const { root, city, worker, deployer } = hostCity({ folders: { [OLD]: OLD }, links: { [DATE]: OLD }, at: disk.dir });
  const script = `
    const fs = require('node:fs');
    const { CityPool } = require(${JSON.stringify(path.join(ROOT, 'host', 'pool.js'))});
    const pool = new CityPool({ city: ${JSON.stringify(city)}, serviceDate: '${DATE}', size: 2, worker: ${JSON.stringify(worker)} });
    (async () => {
      await pool.ready;
      const answered = await pool.ask('text', {}).then(({ text }) => text, (error) => error.message);
      const marked = fs.existsSync('${city}/open') ? fs.readdirSync('${city}/open').map((name) => name.split('@')[0]) : [];
      await pool.close();
      console.log(JSON.stringify({ answered, marked }));
    })();`;
  disk.fill(0);
  const served = path.relative(root, path.join(city, OLD));
  const cases = [
    // label, what the workers marked, what the pool tells
    ['its room taken', [OLD, OLD], ''],
    ['its inodes taken too', [], `${served} is served without a mark (ENOSPC): tidy may remove it once no link names it\n`],
  ];
  for (const [label, marked, told] of cases) {
    if (marked.length === 0) {
      const { files, ffree } = fs.statfsSync(disk.dir);
      execFileSync('mount', ['-o', `remount,nr_inodes=${files - ffree}`, disk.dir]);
    }
    const run = runScript(script, { cwd: root });
    assert.deepEqual([run.status, run.stderr, JSON.parse(run.stdout)], [0, told, { answered: OLD, marked }], label);
    const deployed = spawnSync(process.execPath, [deployer, city, 'new'], { cwd: root, encoding: 'utf8' });
    assert.deepEqual([deployed.status, deployed.stderr, deployed.stdout],
      [1, '', `${DATE}: not to be served: cannot write ${city}/deploys.lock: no space left on its disk (ENOSPC)\n`], label);
    assert.deepEqual(preparations(city), [OLD], label);
  }
});

// The start of a script that runs a pool of the city `city` (hostCity) in its own process:
// `make(size)` makes the pool, `outcome` and `text` say what a promise and a request came to,
// `switchTo(folder)` switches the date's link as a deploy does, `served()` names the folders this
// process's workers have marked, `until(done)` waits for what the pool does, asking every 20 ms,
// with a backstop of minutes against a hang, and `whenOpen(pool, count)` until `count` of its
// workers have opened the city (a test asks once they have, however long a thread takes to start
// on a busy machine, where a request would wait only the pool's answerWithinMs).
function poolScript({ city, worker }) {
  return `
    const fs = require('node:fs');
    const { CityPool } = require(${JSON.stringify(path.join(ROOT, 'host', 'pool.js'))});
    const { poolMessage } = require(${JSON.stringify(path.join(ROOT, 'host', 'messages.js'))});
    // Ends a worker as one that dies does, not as one the pool lets leave.
    const endWorker = (worker) => worker.postMessage(poolMessage({ close: true }));
    const city = ${JSON.stringify(city)};
    const make = (size) => new CityPool({ city, serviceDate: '${DATE}', size, worker: ${JSON.stringify(worker)} });
    const outcome = (promise) => promise.then(() => 'answered', (error) => error.message);
    const text = (pool) => pool.ask('text', {}).then(({ text }) => text, (error) => error.message);
    const switchTo = (folder) => {
      fs.symlinkSync(folder, city + '/${DATE}.new');
      fs.renameSync(city + '/${DATE}.new', city + '/${DATE}');
    };
    const served = () => fs.readdirSync(city + '/open').filter((name) => name.split('@')[1].split('-')[1] === String(process.pid))
      .map((name) => name.split('@')[0]).sort();
    const until = async (done) => {
      for (const begun = Date.now(); !done();) {
        if (Date.now() - begun > 180000) throw new Error('the pool did not come to it in 3 minutes');
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    };
    const whenOpen = (pool, count = 1) => until(() => [...pool.workers].filter((worker) => worker.state === 'open').length >= count);`;
}

// Why a worker cannot open the date of `city` while its link is moved aside.
const linkGone = (city) => `cannot open the city of ${DATE} in ${city}/${DATE}: ENOENT: no such file or directory, realpath '${city}/${DATE}'`;

test('a pool that has opened serves on when a worker cannot open the city again: the others answer, a request fails with why while none is open, and the worker is started again until it opens', () => {
  const made = hostCity({ folders: { [OLD]: OLD }, links: { [DATE]: OLD } });
  const link = path.join(made.city, DATE);
  const run = runScript(`${poolScript(made)}
    const asked = (count) => Promise.all(Array.from({ length: count }, () => text(pool)));
    const workers = (state) => [...pool.workers].filter((worker) => worker.state === state);
    const started = [];
    let closeOnStart = false;
    const start = CityPool.prototype.start;
    CityPool.prototype.start = function (...args) {
      started.push(start.apply(this, args));
      if (closeOnStart) this.close();
      return started.at(-1);
    };
    const pool = make(2);
    (async () => {
      await pool.ready;
      // The date cannot be opened for now; one worker ends, as one that dies, and the one
      // started in its place cannot open the city.
      fs.renameSync('${link}', '${link}.aside');
      endWorker([...pool.workers][0]);
      await until(() => started.length === 3);
      await started[2].ended;
      const meanwhile = await asked(4);
      // The other ends too: none is open.
      endWorker(workers('open')[0]);
      await until(() => workers('open').length === 0);
      const none = await asked(2);
      // The date can be opened again: both are open again, and answer.
      fs.renameSync('${link}.aside', '${link}');
      await until(() => workers('open').length === 2);
      const again = await asked(4);
      // Closed as reopen() starts a worker, which cannot open the city: reopen() says so.
      fs.renameSync('${link}', '${link}.aside');
      closeOnStart = true;
      const reopened = await outcome(pool.reopen());
      await pool.close();
      console.log(JSON.stringify({ meanwhile, none, again, reopened }));
    })();`, { cwd: made.root, timeout: 240000 });
  const why = linkGone(made.city);
  assert.deepEqual([run.status, run.stderr], [0, '']);
  assert.deepEqual(JSON.parse(run.stdout), { meanwhile: Array(4).fill(OLD), none: [why, why], again: Array(4).fill(OLD), reopened: 'the pool is closed' });
});

test('while no worker is open or opening a request waits for the one due to start, so a server that asks again at once does not spin; reopen() starts the waiting workers at once and resolves only once they have opened the city the link names, or rejects saying why', () => {
  const made = hostCity({ folders: { [OLD]: OLD }, links: { [DATE]: OLD } });
  const link = path.join(made.city, DATE);
  const script = `${poolScript(made)}
    const open = () => [...pool.workers].filter((worker) => worker.state === 'open').length;
    const pool = make(2);
    // The date cannot be opened for now, and every worker ends: each started in its place cannot
    // open the city and waits to be started again.
    const outage = async () => {
      fs.renameSync('${link}', '${link}.aside');
      for (const worker of pool.workers) endWorker(worker);
      await until(() => pool.workers.size === 0);
    };
    (async () => {
      await pool.ready;
      await outage();
      // A server that asks again at once while its request fails; the date is back meanwhile.
      const asked = (async () => {
        for (let tries = 1; ; tries += 1) {
          try {
            await pool.ask('text', {});
            return tries;
          } catch {}
        }
      })();
      fs.renameSync('${link}.aside', '${link}');
      const tries = await asked;
      await until(() => open() === 2);
      // Reopened while no worker is open or opening: the waiting workers start at once.
      await outage();
      const refused = await outcome(pool.reopen());
      fs.renameSync('${link}.aside', '${link}');
      const reopened = await outcome(pool.reopen());
      const openOnceReopened = open();
      await pool.close();
      console.log(JSON.stringify({ tries, refused, reopened, openOnceReopened }));
    })();`;
  const run = runConfined(script, { cwd: made.root, cpuSeconds: 60, memoryBytes: 4 * 1024 ** 3 });
  assert.deepEqual([run.status, run.stderr], [0, ''], howItEnded(run));
  assert.deepEqual(JSON.parse(run.stdout), { tries: 1, refused: linkGone(made.city), reopened: 'answered', openOnceReopened: 2 });
});

test('a reopen whose new workers die before they have opened the city starts them again, and ends: once every worker serves the folder the link names, or, after three in a row, with why the last died, the old workers serving on and none started in the place of one that ends', () => {
  const died = `a worker of ${DATE} ended (1) before it opened the city`;
  const cases = [
    // label, how many of the workers started to take another's place end at once, as one that
    // crashes or reaches its memory limit while it opens the city; what reopen() does, the
    // folders the workers serve, the workers once one of them has ended, and what the pool says
    ['two die', 2, 'answered', [NEW, NEW], 2, ''],
    ['every one dies', Infinity, died, [OLD, OLD], 1, `the pool of ${DATE} starts no worker in the place of one that ends, `
      + `as the last 3 died while they opened the city (${died}): it serves with those it has until reopen() opens the city\n`],
  ];
  for (const [label, dying, reopened, folders, workers, told] of cases) {
    const made = hostCity({ folders: { [OLD]: OLD, [NEW]: NEW }, links: { [DATE]: OLD } });
    const run = runScript(`${poolScript(made)}
      let ended = 0;
      const start = CityPool.prototype.start;
      CityPool.prototype.start = function (wait, switching = false) {
        const worker = start.call(this, wait, switching);
        if (switching && ended < ${dying}) {
          ended += 1;
          worker.terminate();
        }
        return worker;
      };
      const pool = make(2);
      (async () => {
        await pool.ready;
        switchTo('${NEW}');
        const reopened = await outcome(pool.reopen());
        const folders = served();
        const asked = await outcome(pool.ask('text', {}));
        // A worker ends, as one that dies.
        const [first] = pool.workers;
        first.terminate();
        await first.ended;
        const workers = pool.workers.size;
        await pool.close();
        console.log(JSON.stringify({ reopened, ended, folders, asked, workers }));
      })();`, { cwd: made.root, timeout: 240000 });
    // A worker terminated as it starts ends with status 0 or 1.
    const anyStatus = (text) => text.replace(/ended \([01]\)/g, 'ended (1)');
    assert.deepEqual([run.status, anyStatus(run.stderr)], [0, told], label);
    const ran = JSON.parse(run.stdout);
    assert.deepEqual({ ...ran, reopened: anyStatus(ran.reopened) }, { reopened, ended: Math.min(dying, 3), folders, asked: 'answered', workers }, label);
  }
});

test('a burst of reopens, five calls 300 ms apart while deploys switch the date twice, holds at most one worker above the pool\'s size, and every call settles once the pool serves the folder the link named when it was called, or a later one', () => {
  const deployed = [`${DATE}.3.burst1`, `${DATE}.4.burst2`];
  const made = hostCity({ folders: { [OLD]: OLD, [deployed[0]]: 'first', [deployed[1]]: 'second' }, links: { [DATE]: OLD } });
  const run = runScript(`${poolScript(made)}
    // The most workers the pool has held at once, those that leave included.
    let most = 0;
    const start = CityPool.prototype.start;
    CityPool.prototype.start = function (...args) {
      const worker = start.apply(this, args);
      most = Math.max(most, this.workers.size);
      return worker;
    };
    const pool = make(2);
    (async () => {
      await pool.ready;
      const calls = [];
      for (const [i, folder] of ${JSON.stringify([...deployed, null, null, null])}.entries()) {
        if (folder !== null) switchTo(folder);
        calls.push(pool.reopen().then(() => served(), (error) => error.message));
        if (i < 4) await new Promise((resolve) => setTimeout(resolve, 300));
      }
      const reopened = await Promise.all(calls);
      const asked = await text(pool);
      await pool.close();
      console.log(JSON.stringify({ most, reopened, asked }));
    })();`, { cwd: made.root, timeout: 240000 });
  assert.deepEqual([run.status, run.stderr], [0, '']);
  const { most, reopened, asked } = JSON.parse(run.stdout);
  const [first, second] = deployed.map((folder) => [folder, folder]);
  assert.ok(most <= 3, `${most} workers at once in a pool of 2`);
  assert.equal(asked, 'second');
  assert.ok([first, second].some((folders) => JSON.stringify(reopened[0]) === JSON.stringify(folders)), JSON.stringify(reopened));
  assert.deepEqual(reopened.slice(1), [second, second, second, second]);
});

test('a pool reads only its own messages: what a worker\'s code posts on parentPort reaches no request; an answer may be async, and an error crosses with its name, message, code and what of its cause can be cloned', () => {
  const made = hostCity({ folders: { [OLD]: OLD }, links: { [DATE]: OLD } });
  // A worker that posts messages of its own (a logging library's), before and after it opens the
  // city and as it answers, and answers each kind as the kind says.
  const worker = path.join(made.root, 'chatty.js');
  fs.writeFileSync(worker, `
    const { parentPort } = require('node:worker_threads');
    const { serveCity } = require(${JSON.stringify(path.join(ROOT, 'host', 'worker.js'))});
    const log = () => ['a log line', { level: 'info' }, null, { opened: true, folder: 'elsewhere' }, { answer: 'forged' }]
      .forEach((message) => parentPort.postMessage(message));
    log();
    serveCity(${JSON.stringify(made.city)}, async (dir) => {
      await new Promise((resolve) => { setTimeout(resolve, 20); });
      log();
      const kinds = {
        text: () => require('node:fs').readFileSync(dir + '/answer.txt', 'utf8'),
        later: async () => { await new Promise((resolve) => { setImmediate(resolve); }); log(); return 'later'; },
        refused: () => {
          throw Object.assign(new RangeError('the place is too far'), { code: 'E_TOO_FAR', metres: 4200,
            cause: new Error('no street within reach', { cause: { nearest: 174 } }) });
        },
        rejected: async () => { throw Object.assign(new Error('the database is locked'), { code: 'SQLITE_BUSY', cause: () => 'a function' }); },
        thrown: () => { throw 'a text'; },
        unsent: () => ({ hook: () => 0 }),
      };
      return { answer: (kind) => { log(); return kinds[kind](); }, close: async () => log() };
    });`);
  const run = runScript(`${poolScript({ city: made.city, worker })}
    const pool = make(2);
    const answered = (kind) => pool.ask(kind, {}).then((answer) => ({ answer }), (error) => ({
      error: { type: error.constructor.name, name: error.name, message: error.message, code: error.code ?? null, metres: error.metres ?? null,
        cause: error.cause === undefined ? null : { message: error.cause.message, cause: error.cause.cause } },
    }));
    (async () => {
      await pool.ready;
      const kinds = ['text', 'later', 'refused', 'rejected', 'thrown', 'unsent', 'text', 'later'];
      const answers = await Promise.all(kinds.map(answered));
      await pool.close();
      console.log(JSON.stringify(answers));
    })();`, { cwd: made.root });
  assert.deepEqual([run.status, run.stderr], [0, '']);
  const error = (fields) => ({ error: { type: 'Error', name: 'Error', code: null, metres: null, cause: null, ...fields } });
  assert.deepEqual(JSON.parse(run.stdout), [
    { answer: OLD },
    { answer: 'later' },
    error({ type: 'RangeError', name: 'RangeError', message: 'the place is too far', code: 'E_TOO_FAR', metres: 4200,
      cause: { message: 'no street within reach', cause: { nearest: 174 } } }),
    error({ message: 'the database is locked', code: 'SQLITE_BUSY' }),
    error({ message: 'a text' }),
    error({ message: 'the answer cannot be sent to the pool: () => 0 could not be cloned.', code: 'ERR_POOL_CANNOT_SEND' }),
    { answer: OLD },
    { answer: 'later' },
  ]);
});

test('a pool\'s options are checked at once: a size that is no whole number from 1 to 256, a date that is no day, a worker that is no script, a time limit that is none, a name it does not take', () => {
  const { CityPool } = require('../../host/pool');
  const { city, worker } = hostCity({ folders: { [OLD]: OLD }, links: { [DATE]: OLD } });
  const cases = [
    // the options, the error's name and code
    [{ city, serviceDate: DATE, worker, size: 0 }, 'RangeError', 'ERR_OUT_OF_RANGE'],
    [{ city, serviceDate: DATE, worker, size: Number('x') }, 'RangeError', 'ERR_OUT_OF_RANGE'],
    [{ city, serviceDate: DATE, worker, size: 1.5 }, 'RangeError', 'ERR_OUT_OF_RANGE'],
    [{ city, serviceDate: DATE, worker, size: '2' }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [{ city, serviceDate: '../2017-09-26', worker, size: 1 }, 'RangeError', 'ERR_INVALID_ARG_VALUE'],
    [{ city, serviceDate: DATE, size: 1 }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [{ city, serviceDate: DATE, worker, size: 1, follow: 'yes' }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [null, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [{ city, serviceDate: DATE, worker, size: 1, folow: false }, 'TypeError', 'ERR_INVALID_ARG_VALUE'],
    [{ city, serviceDate: DATE, worker, size: 1_000_000 }, 'RangeError', 'ERR_OUT_OF_RANGE'],
    [{ city, serviceDate: DATE, worker, size: 257 }, 'RangeError', 'ERR_OUT_OF_RANGE'],
    [{ city, serviceDate: DATE, worker, size: 1, answerWithinMs: 0 }, 'RangeError', 'ERR_OUT_OF_RANGE'],
    [{ city, serviceDate: DATE, worker, size: 1, openWithinMs: '5s' }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [{ city, serviceDate: DATE, worker, size: 1, closeWithinMs: 120_000 }, 'RangeError', 'ERR_OUT_OF_RANGE'],
    [{ city, serviceDate: DATE, worker, size: 1, heapLimits: { maxOldGenerationSizeMB: 64 } }, 'TypeError', 'ERR_INVALID_ARG_VALUE'],
    [{ city, serviceDate: DATE, worker, size: 1, heapLimits: { maxOldGenerationSizeMb: -64 } }, 'RangeError', 'ERR_OUT_OF_RANGE'],
    [{ city, serviceDate: DATE, worker, size: 1, heapLimits: { stackSizeMb: '4' } }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [options, name, code] of cases) {
    assert.throws(() => new CityPool(options).close(), { name, code,   // closed, should it be made
      message: /^CityPool: (\w+(\.\w+)? must be |"\w+" is not an option of CityPool; it takes city, |"\w+" is not a limit of heapLimits; it takes maxYoung)/ },
      JSON.stringify(options));
  }
});

test('a pool follows the date\'s link by default: it reopens on its own once a deploy has switched it, told by the watch or, where there is none, finding it by a look; a link moved away is waited out, a folder it cannot open is said once, and closed, the pool lets its process end', () => {
  const broken = `${DATE}.3.broken`;
  const cases = [
    // label, what is preloaded (nothing, or a file system whose watches fail), how often the pool
    // looks at the link: never within the test where the watch is to tell it
    ['told by the watch', null, 3600000],
    ['no watch to be had', `require('node:fs').watch = () => {
      throw Object.assign(new Error('ENOSPC: System limit for number of file watchers reached'), { code: 'ENOSPC' });
    };`, 20],
  ];
  for (const [label, preload, everyMs] of cases) {
    const made = hostCity({ folders: { [OLD]: OLD, [NEW]: NEW }, links: { [DATE]: OLD } });
    fs.mkdirSync(path.join(made.city, broken));   // no answer.txt: no worker opens it
    if (preload !== null) fs.writeFileSync(path.join(made.root, 'no-watch.js'), preload);
    const run = runScript(`${poolScript(made)}
      require(${JSON.stringify(path.join(ROOT, 'host', 'pool.js'))}).FOLLOW_LOOK.everyMs = ${everyMs};
      const told = [];
      const pool = new CityPool({ city, serviceDate: '${DATE}', size: 2, worker: ${JSON.stringify(made.worker)}, tell: (line) => told.push(line) });
      (async () => {
        await pool.ready;
        const before = await text(pool);
        // Moved away for a moment and back, then switched as a deploy does.
        fs.renameSync(city + '/${DATE}', city + '/${DATE}.aside');
        fs.renameSync(city + '/${DATE}.aside', city + '/${DATE}');
        switchTo('${NEW}');
        await until(() => served().join() === '${NEW},${NEW}');
        const after = await text(pool);
        switchTo('${broken}');
        await until(() => told.length > 0);
        const still = await text(pool);
        await pool.close();
        console.log(JSON.stringify({ before, after, still, told }));
      })();`, { cwd: made.root, preload: preload === null ? null : './no-watch.js', timeout: 120000 });
    assert.deepEqual([run.status, run.signal, run.stderr], [0, null, ''], label);
    const why = `cannot open the city of ${DATE} in city/${broken}: ENOENT: no such file or directory, open 'city/${broken}/answer.txt'`;
    assert.deepEqual(JSON.parse(run.stdout), {
      before: OLD, after: NEW, still: NEW, told: [`the pool of ${DATE} is not reopened on city/${broken}: ${why}`],
    }, label);
  }
});

test('every wait of a pool ends: an ask past the pool\'s time limit fails with a code and its worker is replaced (one a reopen replaced already only ends), an ask is aborted by its signal wherever it waits, close() ends whatever a worker does, ready rejects once an open does not settle, and a city that is a file is said plainly; the process then ends on its own', () => {
  const made = hostCity({ folders: { [OLD]: OLD, [NEW]: NEW }, links: { [DATE]: OLD } });
  const file = path.join(made.root, 'a-file');
  fs.writeFileSync(file, 'not a city');
  // A worker of `city` whose answer to 'never' never settles; its open never settles either
  // where `opens` is false.
  const workerOf = (name, city, opens = true) => {
    const script = path.join(made.root, name);
    fs.writeFileSync(script, `
      const fs = require('node:fs');
      const { serveCity } = require(${JSON.stringify(path.join(ROOT, 'host', 'worker.js'))});
      serveCity(${JSON.stringify(city)}, (dir) => {
        if (!${opens}) return new Promise(() => { setInterval(() => {}, 1000); });   // waits on, as on a socket
        const text = fs.readFileSync(dir + '/answer.txt', 'utf8');
        return { answer: (kind) => (kind === 'never' ? new Promise(() => {}) : { text }), close: () => new Promise(() => {}) };
      });`);
    return script;
  };
  const run = runScript(`${poolScript(made)}
    const slow = ${JSON.stringify(workerOf('slow.js', made.city))};
    const pool = (options) => new CityPool({ city, serviceDate: '${DATE}', size: 1, worker: slow, ...options });
    const failure = (promise) => promise.then(() => 'settled', (error) => [error.name, error.code ?? null, error.message]);
    (async () => {
      const timed = pool({ answerWithinMs: 400, closeWithinMs: 500 });
      await timed.ready;
      const [first] = timed.workers;
      const late = await failure(timed.ask('never', {}));
      await whenOpen(timed);
      const replaced = [await text(timed), !timed.workers.has(first)];
      // Late while a reopen replaces it: it ends, and none is started in its place.
      const leaving = failure(timed.ask('never', {}));
      switchTo('${NEW}');
      await timed.reopen();
      const reopened = [(await leaving)[1], timed.workers.size, await text(timed)];
      // Aborted while a worker answers it, while it waits behind that, and before it is asked.
      const [answering, waiting] = [new AbortController(), new AbortController()];
      const asked = [timed.ask('never', {}, { signal: answering.signal }), timed.ask('text', {}, { signal: waiting.signal })];
      waiting.abort();
      answering.abort();
      const aborted = await Promise.all([...asked, timed.ask('text', {}, { signal: AbortSignal.abort() })].map(failure));
      const options = await Promise.all([timed.ask('text', {}, { signl: null }), timed.ask('text', {}, { signal: 'soon' })].map(failure));
      await timed.close();   // its worker answers 'never' still, and its close never settles
      // No time limit: close() ends the worker that never answers.
      const unbounded = pool({ closeWithinMs: 500 });
      await unbounded.ready;
      const never = failure(unbounded.ask('never', {}));
      await unbounded.close();
      const closed = await never;
      const hanging = pool({ worker: ${JSON.stringify(workerOf('hanging.js', made.city, false))}, openWithinMs: 500 });
      const opened = await failure(hanging.ready);
      await hanging.close();
      // Asked while its one worker opens the city and the open does not settle: the ask waits no
      // longer than the pool's answer limit.
      const stillOpening = pool({ worker: ${JSON.stringify(workerOf('hanging.js', made.city, false))}, answerWithinMs: 300, closeWithinMs: 500 });
      const queued = await failure(stillOpening.ask('text', {}));
      const closing = failure(stillOpening.ready);
      await stillOpening.close();
      await closing;
      const told = [];
      const onAFile = pool({ city: ${JSON.stringify(file)}, worker: ${JSON.stringify(workerOf('file.js', file))}, tell: (line) => told.push(line) });
      const fileReady = await failure(onAFile.ready);
      await onAFile.close();
      console.log(JSON.stringify({ late, replaced, reopened, aborted, options, closed, opened, queued, fileReady, told }));
    })();`, { cwd: made.root, timeout: 60000 });
  assert.deepEqual([run.status, run.signal, run.stderr], [0, null, '']);
  const abort = ['AbortError', 'ABORT_ERR', 'the request was aborted'];
  assert.deepEqual(JSON.parse(run.stdout), {
    late: ['Error', 'ERR_POOL_ANSWER_TIMEOUT', 'the request was not answered within 400 ms: its worker is replaced'],
    replaced: [OLD, true],
    reopened: ['ERR_POOL_ANSWER_TIMEOUT', 1, NEW],
    aborted: [abort, abort, abort],
    options: [
      ['TypeError', 'ERR_INVALID_ARG_VALUE', 'ask: "signl" is not an option of ask; it takes signal'],
      ['TypeError', 'ERR_INVALID_ARG_TYPE', 'ask: signal must be an AbortSignal, not "soon"'],
    ],
    closed: ['Error', 'ERR_POOL_CLOSE_TIMEOUT', 'the worker did not end within 500 ms of being asked to: it is ended'],
    opened: ['Error', 'ERR_POOL_OPEN_TIMEOUT', `a worker of ${DATE} did not open the city within 500 ms: it is ended`],
    queued: ['Error', 'ERR_POOL_ANSWER_TIMEOUT', 'the request was not answered within 300 ms: no worker was open to take it'],
    fileReady: ['Error', 'ERR_POOL_CANNOT_OPEN', `cannot open the city of ${DATE} in ${file}/${DATE}: ${file} is not a folder: is this the folder its paths start from?`],
    told: [],
  });
});

// A city of OLD and NEW, linked to OLD, whose worker script `blocking` answers 'blocked' ({ fifo })
// with a wait for a child that reads that FIFO to its end (cat), a call JavaScript cannot cut
// short, and, where `gated`, opens NEW only once the file `gate` is there: { made, fifos, blocking,
// gate }, `fifos` the folder of the FIFOs (holdingScript). Whatever becomes of the test's child,
// the reads of the FIFOs end as the test ends, and with them the threads that wait for them.
function blockingCity(t, gated = false) {
  const made = hostCity({ folders: { [OLD]: OLD, [NEW]: NEW }, links: { [DATE]: OLD } });
  const fifos = path.join(made.root, 'fifos');
  fs.mkdirSync(fifos);
  t.after(() => {
    for (const name of fs.readdirSync(fifos)) {
      try {
        fs.closeSync(fs.openSync(path.join(fifos, name), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
      } catch {
        // no child reads it
      }
    }
  });
  const [blocking, gate] = [path.join(made.root, 'blocking.js'), path.join(made.root, 'open-new')];
  const opening = !gated ? '' : `while (text === '${NEW}' && !fs.existsSync(${JSON.stringify(gate)})) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);`;
  fs.writeFileSync(blocking, `
    const fs = require('node:fs');
    const { execFileSync } = require('node:child_process');
    const { serveCity } = require(${JSON.stringify(path.join(ROOT, 'host', 'worker.js'))});
    serveCity(${JSON.stringify(made.city)}, (dir) => {
      const text = fs.readFileSync(dir + '/answer.txt', 'utf8');
      ${opening}
      return { answer: (kind, request) => (kind === 'blocked' ? execFileSync('cat', [request.fifo]) : { text }) };
    });`);
  return { made, fifos, blocking, gate };
}

// What a script needs beside poolScript to hold the threads of a blocking city's workers
// (blockingCity): `hold(pool)` and `release()` of helpers/held_threads.js, for the city's FIFOs.
function holdingScript(fifos) {
  return `
    const { hold, release } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'held_threads.js'))}).heldThreads(${JSON.stringify(fifos)});`;
}

test('a worker held in a call that cannot be cut short (a wait for a child that reads a FIFO nothing is written to) holds no wait of the pool: it is given up on at its time limit and replaced at once, past the pool\'s size of such threads a request fails with a code, close() settles whatever the threads do, and once the call returns they end, and the process with them', (t) => {
  const { made, fifos, blocking } = blockingCity(t);
  const run = runScript(`${poolScript({ city: made.city, worker: blocking })}${holdingScript(fifos)}
    const told = [];
    const pool = (options) => new CityPool({ city, serviceDate: '${DATE}', size: 1, worker: ${JSON.stringify(blocking)}, tell: (line) => told.push(line), ...options });
    const failure = (promise) => promise.then(() => 'settled', (error) => [error instanceof Error, error.code ?? null]);
    // A backstop against a wait that never ends, far above what each takes.
    const settled = (promise) => Promise.race([promise, new Promise((resolve) => { setTimeout(resolve, 20000, 'pending after 20 s').unref(); })]);
    (async () => {
      const timed = pool({ answerWithinMs: 300, closeWithinMs: 3000 });
      await timed.ready;
      // Once the held one has failed, the worker started in its place answers.
      const first = await settled(failure(hold(timed)));
      await whenOpen(timed);
      const replaced = [first, await settled(text(timed))];
      // A second held thread in a pool of one: none is started while they are held; a request
      // fails at once saying why, and so does a reopen.
      const second = await settled(failure(hold(timed)));
      const held = [await settled(failure(timed.ask('text', {}))), await settled(failure(timed.reopen())), timed.held.size];
      // The calls return: the threads end, a worker starts again and answers.
      release();
      await until(() => timed.held.size === 0);
      await whenOpen(timed);
      const again = await settled(text(timed));
      const closed = await settled(timed.close().then(() => 'closed'));
      // No time limit on answers: close() gives up on the held worker within its bound.
      const unbounded = pool({ closeWithinMs: 500 });
      await unbounded.ready;
      const asked = failure(hold(unbounded));
      const closing = [await settled(unbounded.close().then(() => 'closed')), await settled(asked), unbounded.workers.size, unbounded.held.size];
      console.log(JSON.stringify({ replaced, second, held, again, closed, closing, told }));
    })().finally(release);`, { cwd: made.root, timeout: 120000 });
  assert.deepEqual([run.status, run.signal, run.stderr], [0, null, '']);
  assert.deepEqual(JSON.parse(run.stdout), {
    replaced: [[true, 'ERR_POOL_ANSWER_TIMEOUT'], OLD],
    second: [true, 'ERR_POOL_ANSWER_TIMEOUT'],
    held: [[true, 'ERR_POOL_WORKERS_HELD'], [true, 'ERR_POOL_WORKERS_HELD'], 2],
    again: OLD,
    closed: 'closed',
    closing: ['closed', [true, 'ERR_POOL_CLOSE_TIMEOUT'], 0, 1],
    told: [`the pool of ${DATE} starts no worker in the place of one that ends while more threads it gave up on than its size (1) are held `
      + 'in calls that cannot be cut short: it serves with those it has until they end'],
  });
});

test('asks that share one AbortSignal (a server\'s request\'s, handed to each query it makes) add one listener to it, none once they have settled, and so no warning: twenty answered, twenty aborted wherever they wait', () => {
  const made = hostCity({ folders: { [OLD]: OLD }, links: { [DATE]: OLD } });
  const run = runScript(`${poolScript(made)}
    const { getEventListeners } = require('node:events');
    const warnings = [];
    process.on('warning', (warning) => warnings.push(warning.name));
    const pool = make(2);
    const asked = (signal) => Array.from({ length: 20 }, () => pool.ask('text', {}, { signal }).then(({ text }) => text, (error) => error.code));
    (async () => {
      await pool.ready;
      const answered = new AbortController();
      const asks = asked(answered.signal);
      const listening = getEventListeners(answered.signal, 'abort').length;
      const texts = new Set(await Promise.all(asks));
      // Aborted while two are answered and the others wait.
      const aborted = new AbortController();
      const waits = asked(aborted.signal);
      aborted.abort();
      const codes = new Set(await Promise.all(waits));
      await new Promise((resolve) => { setImmediate(resolve); });   // a warning is emitted on a later tick
      const left = [answered, aborted].map(({ signal }) => getEventListeners(signal, 'abort').length);
      await pool.close();
      console.log(JSON.stringify({ listening, texts: [...texts], codes: [...codes], left, warnings }));
    })();`, { cwd: made.root });
  assert.deepEqual([run.status, run.stderr], [0, '']);
  assert.deepEqual(JSON.parse(run.stdout), { listening: 1, texts: [OLD], codes: ['ABORT_ERR'], left: [0, 0], warnings: [] });
});

test('a worker a reopen() started takes the place of the one it replaces where that one is given up on meanwhile and none is started in its place for the threads held: the pool serves the new folder with it, and the reopen resolves', (t) => {
  const { made, fifos, blocking, gate } = blockingCity(t, true);
  const run = runScript(`${poolScript({ city: made.city, worker: blocking })}${holdingScript(fifos)}
    const pool = new CityPool({ city, serviceDate: '${DATE}', size: 1, worker: ${JSON.stringify(blocking)}, follow: false, answerWithinMs: 300, tell: () => {} });
    const settled = (promise) => Promise.race([promise.then(() => 'settled', (error) => error.code),
      new Promise((resolve) => { setTimeout(resolve, 20000, 'pending after 20 s').unref(); })]);
    (async () => {
      await pool.ready;
      // One thread held: the worker started in its place serves OLD.
      const first = await settled(hold(pool));
      await whenOpen(pool);
      const before = await text(pool);
      // A reopen starts a worker of NEW, held in its open while the one it replaces is given up
      // on too: two threads held, more than the pool's size, so that none is started in its place.
      switchTo('${NEW}');
      const reopened = settled(pool.reopen());
      await until(() => [...pool.workers].some((worker) => worker.state === 'opening'));
      const second = await settled(hold(pool));
      fs.writeFileSync(${JSON.stringify(gate)}, '');
      const after = [await reopened, await text(pool), [...pool.workers].map((worker) => worker.state), pool.held.size];
      await pool.close();
      console.log(JSON.stringify({ first, before, second, after }));
    })().finally(release);`, { cwd: made.root });
  assert.deepEqual([run.status, run.signal, run.stderr], [0, null, '']);
  assert.deepEqual(JSON.parse(run.stdout), {
    first: 'ERR_POOL_ANSWER_TIMEOUT', before: OLD, second: 'ERR_POOL_ANSWER_TIMEOUT', after: ['settled', NEW, ['open'], 2],
  });
});

// The script of a pool of `size` workers of a blocking city (blockingCity) with `options`, after
// `before` and before `body`: `blocked()` holds the thread of a worker that is open and free
// (holdingScript's hold()) and returns what its ask comes to, 'answered' or the code it fails with,
// `release()` lets every thread held return, `texts(count)` asks `count` requests at once, `told`
// holds what the pool tells.
function blockingScript({ made, fifos, blocking }, size, options, body, before = '') {
  return `${poolScript({ city: made.city, worker: blocking })}${holdingScript(fifos)}
    const told = [];
    ${before}
    const pool = new CityPool({ city, serviceDate: '${DATE}', size: ${size}, worker: ${JSON.stringify(blocking)}, tell: (line) => told.push(line), ...${JSON.stringify(options)} });
    const blocked = () => hold(pool).then(() => 'answered', (error) => error.code);
    const texts = (count) => Promise.all(Array.from({ length: count }, () => text(pool)));
    const ofNew = (worker) => worker.state === 'open' && worker.folder.endsWith('${NEW}');
    (async () => {
      await pool.ready;
      ${body}
      await pool.close();
      release();
      await until(() => pool.held.size === 0);
    })().finally(release);`;
}

test('a deploy while more threads than the pool\'s size are held: the reopen refused is tried again as they end, and the pool serves the new folder with every worker, whether a worker was owed in the place of a thread held or the pool was at its size', (t) => {
  // No look at the link but the watch's, which the deploy spends on the reopen refused, and the
  // one the threads' end makes.
  const watchOnly = `require(${JSON.stringify(path.join(ROOT, 'host', 'pool.js'))}).FOLLOW_LOOK.everyMs = 3600000;`;
  const refused = (count) => `the pool of ${DATE} is not reopened on city/${NEW}: ${count} threads the pool of ${DATE} gave up on are held `
    + 'in calls that cannot be cut short (a read that never returns, a long native call): no worker is started in their place until they end';
  const timedOut = 'ERR_POOL_ANSWER_TIMEOUT';
  {
    // Three threads given up on at the time limit in a pool of two: one worker open, on OLD, and
    // one owed, which starts on NEW as they end.
    const city = blockingCity(t);
    const run = runScript(blockingScript(city, 2, { answerWithinMs: 200 }, `
      const given = await Promise.all([blocked(), blocked()]);
      await whenOpen(pool, 2);
      given.push(await blocked());
      const held = [pool.held.size, pool.workers.size];
      switchTo('${NEW}');
      await until(() => told.length === 2);
      release();
      await until(() => pool.held.size === 0 && pool.workers.size === 2 && [...pool.workers].every(ofNew));
      console.log(JSON.stringify({ given, held, served: served(), answered: await texts(4), told }));`, watchOnly), { cwd: city.made.root });
    assert.deepEqual([run.status, run.signal, run.stderr], [0, null, '']);
    assert.deepEqual(JSON.parse(run.stdout), {
      given: [timedOut, timedOut, timedOut],
      held: [3, 1],
      served: [NEW, NEW],
      answered: [NEW, NEW, NEW, NEW],
      told: [
        `the pool of ${DATE} starts no worker in the place of one that ends while more threads it gave up on than its size (2) are held `
          + 'in calls that cannot be cut short: it serves with those it has until they end',
        refused(3),
      ],
    });
  }
  {
    // Two deploys, each while the one worker of a pool of one is held: the worker of the older
    // folder is given up on as it leaves, its thread held, and none is owed in its place. The pool,
    // at its size, serves OLD again with two threads held, and only a reopen brings it to NEW.
    const city = blockingCity(t);
    const run = runScript(blockingScript(city, 1, { closeWithinMs: 500 }, `
      const given = [];
      for (const folder of ['${NEW}', '${OLD}']) {
        const stuck = blocked();
        switchTo(folder);
        given.push(await stuck);
      }
      const held = [pool.held.size, [...pool.workers].map((worker) => [worker.state, worker.folder.split('/').pop()])];
      switchTo('${NEW}');
      await until(() => told.length === 1);
      release();
      await until(() => pool.held.size === 0);
      // Nothing but their end looks at the link now: a reopen runs, or has run.
      const retried = pool.reopens > 0 || pool.nextReopening !== null || pool.serving.endsWith('${NEW}');
      await until(() => !retried || (pool.workers.size === 1 && [...pool.workers].every(ofNew)));
      console.log(JSON.stringify({ given, held, retried, served: served(), answered: await texts(2), told }));`, watchOnly), { cwd: city.made.root });
    assert.deepEqual([run.status, run.signal, run.stderr], [0, null, '']);
    assert.deepEqual(JSON.parse(run.stdout), {
      given: ['ERR_POOL_CLOSE_TIMEOUT', 'ERR_POOL_CLOSE_TIMEOUT'],
      held: [2, [['open', OLD]]],
      retried: true,
      served: [NEW],
      answered: [NEW, NEW],
      told: [refused(2)],
    });
  }
});

test('a following pool tries a folder it could not open again at a later look, the next, then after twice as many each time, not at every look: a folder whose workers die as they open it, or that cannot be opened, costs a few starts, and a new deploy is followed at once', () => {
  const [dies, refused] = [`${DATE}.3.diesss`, `${DATE}.4.refuse`];
  const made = hostCity({ folders: { [OLD]: OLD, [NEW]: NEW, [dies]: 'dies' }, links: { [DATE]: OLD } });
  fs.mkdirSync(path.join(made.city, refused));   // no answer.txt: no worker opens it
  const worker = path.join(made.root, 'dying.js');
  fs.writeFileSync(worker, `
    const fs = require('node:fs');
    const { serveCity } = require(${JSON.stringify(path.join(ROOT, 'host', 'worker.js'))});
    serveCity(${JSON.stringify(made.city)}, (dir) => {
      const text = fs.readFileSync(dir + '/answer.txt', 'utf8');
      if (text === 'dies') process.exit(1);
      return { answer: () => ({ text }) };
    });`);
  const run = runScript(`${poolScript({ city: made.city, worker })}
    require(${JSON.stringify(path.join(ROOT, 'host', 'pool.js'))}).FOLLOW_LOOK.everyMs = 3600000;   // the test looks itself
    const told = [];
    const pool = new CityPool({ city, serviceDate: '${DATE}', size: 2, worker: ${JSON.stringify(worker)}, tell: (line) => told.push(line) });
    let starts = 0;   // the workers started beside the others, to open the folder the link names
    const start = CityPool.prototype.start;
    CityPool.prototype.start = function (wait, switching = false) {
      starts += switching ? 1 : 0;
      return start.call(this, wait, switching);
    };
    const idle = () => pool.nextReopening === null && pool.reopens === 0;
    (async () => {
      await pool.ready;
      const tried = {};
      for (const folder of ['${dies}', '${refused}']) {
        const before = told.length;
        switchTo(folder);
        await until(() => told.length > before && idle());   // the watch's look: the reopening failed
        // Twenty looks more, each once the reopening it began, if any, has ended.
        const first = starts;
        for (let i = 0; i < 20; i += 1) {
          pool.following.look();
          await until(idle);
        }
        tried[folder] = [starts - first, await text(pool)];
      }
      switchTo('${NEW}');
      await until(() => served().join() === '${NEW},${NEW}');
      const after = await text(pool);
      await pool.close();
      console.log(JSON.stringify({ tried, after }));
    })();`, { cwd: made.root });
  assert.deepEqual([run.status, run.signal, run.stderr], [0, null, '']);
  // Tried again at the 2nd, 5th, 10th and 19th look: three workers each time for the folder whose
  // workers die, one for the other.
  assert.deepEqual(JSON.parse(run.stdout), { tried: { [dies]: [4 * 3, OLD], [refused]: [4, OLD] }, after: NEW });
});

test('a reopen while a worker is stuck: once a worker has opened the new folder every request goes to the new folder\'s workers, the stuck one leaving once its call returns', (t) => {
  const city = blockingCity(t);
  const run = runScript(blockingScript(city, 2, { follow: false }, `
      const stuck = blocked();
      switchTo('${NEW}');
      const reopened = outcome(pool.reopen());
      await until(() => [...pool.workers].some(ofNew));
      const answered = await texts(4);
      release();
      console.log(JSON.stringify({ answered, stuck: await stuck, reopened: await reopened, served: served() }));`), { cwd: city.made.root });
  assert.deepEqual([run.status, run.signal, run.stderr], [0, null, '']);
  assert.deepEqual(JSON.parse(run.stdout), { answered: [NEW, NEW, NEW, NEW], stuck: 'answered', reopened: 'answered', served: [NEW, NEW] });
});

test('a reopen of a pool whose every worker is stuck gives them up together, closeWithinMs after the new folder has opened, and starts the new folder\'s workers as they go: one worker above the pool\'s size at most', (t) => {
  const city = blockingCity(t);
  const run = runScript(blockingScript(city, 3, { follow: false, closeWithinMs: 1000 }, `
      // What happens, in order: a stuck worker given up on, a worker opening the new folder.
      const happened = [];
      let most = 0;
      const start = CityPool.prototype.start;
      CityPool.prototype.start = function (...args) {
        const worker = start.apply(this, args);
        most = Math.max(most, this.workers.size);
        worker.opened.then((open) => { if (open) happened.push('opened'); });
        return worker;
      };
      const stuck = Array.from({ length: 3 }, () => blocked().then((code) => { happened.push(code); }));
      switchTo('${NEW}');
      const reopened = await outcome(pool.reopen());
      await Promise.all(stuck);
      console.log(JSON.stringify({ reopened, happened, most, served: served(), held: pool.held.size }));`), { cwd: city.made.root });
  assert.deepEqual([run.status, run.signal, run.stderr], [0, null, '']);
  const { served, ...ran } = JSON.parse(run.stdout);
  // The threads given up on keep their marks of the old folder until their calls return.
  assert.deepEqual(served.filter((folder) => folder === NEW), [NEW, NEW, NEW]);
  const givenUp = 'ERR_POOL_CLOSE_TIMEOUT';
  assert.deepEqual(ran, { reopened: 'answered', happened: ['opened', givenUp, givenUp, givenUp, 'opened', 'opened'], most: 4, held: 3 });
});

test('a pool that does not follow the link switches only at reopen(): a worker started in the place of one that ended serves the folder the link names then beside the others, until a reopen() brings every worker to the folder the link names', () => {
  const made = hostCity({ folders: { [OLD]: OLD, [NEW]: NEW }, links: { [DATE]: OLD } });
  const run = runScript(`${poolScript(made)}
    const pool = new CityPool({ city, serviceDate: '${DATE}', size: 2, worker: ${JSON.stringify(made.worker)}, follow: false });
    (async () => {
      await pool.ready;
      switchTo('${NEW}');
      endWorker([...pool.workers][0]);
      await until(() => served().join() === '${OLD},${NEW}' && [...pool.workers].every((worker) => worker.state === 'open'));
      const beside = served();
      switchTo('${OLD}');
      const reopened = await outcome(pool.reopen());
      console.log(JSON.stringify({ beside, reopened, served: served() }));
      await pool.close();
    })();`, { cwd: made.root });
  assert.deepEqual([run.status, run.stderr], [0, '']);
  assert.deepEqual(JSON.parse(run.stdout), { beside: [OLD, NEW], reopened: 'answered', served: [OLD, OLD] });
});
