'use strict';
// The host module's deploys (host/deploy.js): a deploy prepares its date in a folder of its own,
// numbered in the order the city's deploys started and marked with the city's identity, checks it
// and only then switches the date's link to it; one that is not served says why, each line
// beginning with the date, and leaves nothing. No number is taken twice, the record lost or not,
// and a name gone between a listing of the city's folder and its lstat is passed over. A deploy
// waits for the city's lock without stopping its thread, and never for a lock of its own left
// over; what it says that cannot be written changes nothing, in the commands too.
// (doc/back-end.md's prepare.js runs them on a prepared city: back_end_doc.test.js.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { deploy } = require('../../host/deploy');
const { hostCity, preparations, started, mountSkip, readOnly, ROOT, DATE, IDENTITY } = require('./helpers/host_city');
const { processState, until } = require('./helpers/stop_tools');
const { smallDisk, smallDiskSkip } = require('./helpers/small_disk');

const STOP_TOOLS = path.join(__dirname, 'helpers', 'stop_tools.js');
const FAST_CLOCK = path.join(__dirname, 'helpers', 'fast_clock.js');

// Deploys DATE of `city`, its folder answering `text`, with `problems` found by its check (or
// `failure`, thrown by its preparation): { status, lines, served } (`served` the folder the date's
// link names then, or null where it is no link).
async function deployed(city, { text = 'new', problems = [], failure = null } = {}) {
  const lines = [];
  const status = await deploy({
    city,
    serviceDate: DATE,
    prepare(dir) {
      if (failure !== null) throw new Error(failure);
      fs.writeFileSync(path.join(dir, 'answer.txt'), text);
      return text;
    },
    check: (dir, prepared) => (prepared === text ? problems : ['not what was prepared']),
    say: (line) => lines.push(line),
  });
  const link = path.join(city, DATE);
  return { status, lines, served: fs.lstatSync(link, { throwIfNoEntry: false })?.isSymbolicLink() ? fs.readlinkSync(link) : null };
}

test('a deploy takes the number after every deploy started before it, the record removed or not: a refused deploy\'s number is not taken again', async () => {
  const { city } = hostCity();
  const first = await deployed(city, { text: 'first' });
  assert.deepEqual({ ...first, served: first.served.replace(/\w{6}$/, '*') }, { status: 0, lines: [], served: `${DATE}.1.*` });
  // Refused by its check, then by its preparation: each leaves nothing but its number taken.
  assert.deepEqual(await deployed(city, { problems: ['no connection on the date'] }),
    { status: 1, lines: [`${DATE}: not to be served: no connection on the date`], served: first.served });
  assert.deepEqual(await deployed(city, { failure: 'the feed runs no service on 2017-09-26' }),
    { status: 1, lines: [`${DATE}: not to be served: the feed runs no service on 2017-09-26`], served: first.served });
  assert.deepEqual(preparations(city), [first.served]);
  // The record removed, as its error says to do when it cannot be read: the next takes 4.
  fs.rmSync(path.join(city, 'deploys.json'));
  const fourth = await deployed(city, { text: 'fourth' });
  assert.equal(fourth.status, 0, fourth.lines.join('\n'));
  assert.match(fourth.served, new RegExp(`^${DATE}\\.4\\.\\w{6}$`));
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(city, 'deploys.json'), 'utf8')), { city: IDENTITY, started: 4 });
  assert.equal(fs.readFileSync(path.join(city, DATE, 'answer.txt'), 'utf8'), 'fourth');
  // Not JSON: written again, as the deploy records its number, and said in a line.
  fs.writeFileSync(path.join(city, 'deploys.json'), '{"started": 4');
  const fifth = await deployed(city);
  assert.deepEqual({ ...fifth, served: fifth.served.replace(/\w{6}$/, '*') }, {
    status: 0, lines: [`${DATE}: ${city}/deploys.json cannot be read (its text is not JSON (it ends early)): it is written again`], served: `${DATE}.5.*`,
  });
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(city, 'deploys.json'), 'utf8')), { city: IDENTITY, started: 5 });
  // A date that is a folder, not a link: refused before anything is prepared.
  fs.rmSync(path.join(city, 'deploys.json'));
  fs.rmSync(path.join(city, DATE));
  fs.mkdirSync(path.join(city, DATE));
  assert.deepEqual(await deployed(city), { status: 1, lines: [`${DATE}: not to be served: ${city}/${DATE} is not a link: move it aside`], served: null });
  assert.deepEqual(preparations(city), [first.served, fourth.served, fifth.served].sort());
});

test('a deploy whose folder cannot be removed (its disk turned read-only) says so in a line and leaves it, unmarked, for tidy', async () => {
  const { city } = hostCity();
  const rmSync = fs.rmSync;
  fs.rmSync = (file, ...rest) => {
    if (/^\d{4}-\d\d-\d\d\.\d+\.\w{6}$/.test(path.relative(city, String(file)))) throw Object.assign(new Error(`EROFS: read-only file system, rm '${file}'`), { code: 'EROFS' });
    return rmSync(file, ...rest);
  };
  const cases = [
    // label, how the deploy is not served, what it says first
    ['refused by its check', { problems: ['no connection on the date'] }, `${DATE}: not to be served: no connection on the date`],
    ['its preparation failed', { failure: 'the feed runs no service on 2017-09-26' }, `${DATE}: not to be served: the feed runs no service on 2017-09-26`],
  ];
  try {
    for (const [label, how, first] of cases) {
      const before = preparations(city);
      const { status, lines, served } = await deployed(city, how);
      const [left] = preparations(city).filter((name) => !before.includes(name));
      assert.deepEqual({ status, lines, served }, { status: 1, served: null,
        lines: [first, `${DATE}: cannot remove ${city}/${left}: it is on a read-only file system (EROFS); it is left for tidy`] }, label);
    }
  } finally {
    fs.rmSync = rmSync;
  }
  assert.deepEqual(fs.readdirSync(path.join(city, 'open')), []);
});

test('deploys one after another in one process (a back end\'s own) add one listener of the process\'s end at most, and so no warning', async () => {
  const { city } = hostCity();
  const listeners = process.listenerCount('exit');
  for (let k = 0; k < 12; ++k) assert.equal((await deployed(city)).status, 0);
  assert.ok(process.listenerCount('exit') <= listeners + 1, `${process.listenerCount('exit') - listeners} listeners added`);
});

test('a deploy passes over a name gone between the listing of the city\'s folder and its lstat: a waiter\'s lock file, a link, a preparation', async () => {
  const { city } = hostCity();
  const readdir = fs.readdirSync;
  const gone = ['deploys.lock.waiter.1.2.tmp', '2017-09-30', `${DATE}.7.gggggg`];
  fs.readdirSync = (dir, ...rest) => [...readdir(dir, ...rest), ...(dir === city ? gone : [])];
  try {
    const { status, lines, served } = await deployed(city);
    assert.deepEqual([status, lines], [0, []]);
    assert.match(served, new RegExp(`^${DATE}\\.1\\.\\w{6}$`));
  } finally {
    fs.readdirSync = readdir;
  }
});

test('two deploys of one date at once: the link ends on the folder of the one that started last, and the other, should it end after that one, says it is not served and leaves no folder', async () => {
  const cases = [
    // label, whether the first deploy is held before its checks until the second has ended
    ['side by side', false],
    ['the first held before its checks until the second has ended', true],
  ];
  for (const [label, held] of cases) {
    const { root, city, deployer } = hostCity();
    const done = path.join(root, 'second-done');
    const first = started([deployer, city, 'five'], { cwd: root, env: held ? { HOLD_UNTIL: done } : {} });
    await until(() => preparations(city).length > 0);   // the second starts once the first has made its folder
    const second = await started([deployer, city, 'six'], { cwd: root }).ended;
    fs.writeFileSync(done, '');
    const firstEnded = await first.ended;
    assert.deepEqual([second.status, second.stdout], [0, ''], label);
    const served = fs.readlinkSync(path.join(city, DATE));
    assert.equal(fs.readFileSync(path.join(city, DATE, 'answer.txt'), 'utf8'), 'six', label);
    if (held || firstEnded.status !== 0) {
      assert.deepEqual([firstEnded.status, firstEnded.stdout],
        [1, `${DATE}: not to be served: ${DATE} serves a later deploy, number 2 (${city}/${served}), than this one, number 1\n`], label);
      assert.deepEqual(preparations(city), [served], label);
    }
  }
});

test('a deploy stopped past its lease while it holds the city\'s lock writes nothing once continued, and none switches the date back from a deploy killed just after its switch: the date serves the deploy that started last of those that switched, and the record never goes back', async (t) => {
  const lost = (city, doing, left) => `${DATE}: not to be served: the lock ${city}/deploys.lock was taken over while this deploy ${doing} `
    + `(it was not renewed for 30 s: was the process stopped?); ${left}\n`;
  // A deploy that stops itself (helpers/stop_tools.js) where `at` says: at a move of its stage's
  // link or record into place, before it or once it is made.
  const stopsAt = (at) => ({ preloads: [STOP_TOOLS], env: at });
  const [link, number] = [DATE, 'deploys\\.json'].map((name) => `renameSync:staged\\.\\d+\\.\\d+\\.tmp/${name}$`);
  const takesOver = { preloads: [FAST_CLOCK], env: {} };   // a waiter that sees a lease of 30 s pass in 30 ms
  const cases = [
    // label, the first deploy's preloads and environment, the second's, what the first says
    // last (given the city and the folder the link names). A first deploy that stops itself is
    // continued once the second has ended; one held is let go. A second that stops itself is
    // killed. The second takes number 2 each time: the first's folder holds number 1, taken or not.
    ['the first stopped just before its link\'s move, under the lock, which the second takes over once its lease has passed',
      stopsAt({ KESU_TEST_STOP_AT: link }), takesOver, (city) => lost(city, `switched ${DATE} to its folder`, 'the date was not switched')],
    ['the first stopped just before its number is recorded, under the lock, which the second takes over once its lease has passed',
      stopsAt({ KESU_TEST_STOP_AT: number }), takesOver, (city) => lost(city, 'took its number', 'it took none')],
    ['the first held before its checks, the second killed just after its link\'s rename',
      { preloads: [], env: { HOLD_UNTIL: 'released' } }, stopsAt({ KESU_TEST_STOP_AFTER: link }),
      (city, served) => `${DATE}: not to be served: ${DATE} serves a later deploy, number 2 (${city}/${served}), than this one, number 1\n`],
  ];
  for (const [label, firstRun, secondRun, said] of cases) {
    const { root, city, deployer } = hostCity({ folders: { [`${DATE}.0.served`]: 'old' }, links: { [DATE]: `${DATE}.0.served` } });
    const record = () => fs.readFileSync(path.join(city, 'deploys.json'), 'utf8');
    const [stops, killed] = [firstRun, secondRun].map(({ preloads }) => preloads.includes(STOP_TOOLS));
    const deploy = ({ preloads, env }, text) => {
      const child = started([...preloads.flatMap((preload) => ['-r', preload]), deployer, city, text],
        { cwd: root, env: { KESU_TEST_STOPPED: path.join(root, 'stopped'), ...env } });
      t.after(() => child.kill('SIGKILL'));   // stopped or not, whatever the test finds
      return child;
    };
    const first = deploy(firstRun, 'first');
    // Stopped, or past its number and held.
    await until(() => (stops ? processState(first.pid) === 'T' : JSON.parse(record()).started === 1));
    const second = deploy(secondRun, 'second');
    if (killed) {
      await until(() => processState(second.pid) === 'T');
      second.kill('SIGKILL');
    }
    const secondEnded = await second.ended;
    assert.deepEqual([secondEnded.status, secondEnded.signal], killed ? [null, 'SIGKILL'] : [0, null], `${label}: ${secondEnded.stdout}`);
    const [recorded, served] = [record(), fs.readlinkSync(path.join(city, DATE))];
    if (stops) process.kill(first.pid, 'SIGCONT');
    else fs.writeFileSync(path.join(root, 'released'), '');
    const firstEnded = await first.ended;
    assert.deepEqual([firstEnded.status, firstEnded.stdout], [1, said(city, served)], label);
    // Each number taken once, the second's last: the link names its folder, which holds its
    // number; the first's folder is gone, and the record is as the second left it.
    assert.deepEqual([JSON.parse(record()), record()], [{ city: IDENTITY, started: 2 }, recorded], label);
    assert.match(served, new RegExp(`^${DATE}\\.2\\.\\w{6}$`), label);
    assert.equal(fs.readlinkSync(path.join(city, DATE)), served, label);
    assert.deepEqual(preparations(city), [`${DATE}.0.served`, served].sort(), label);
  }
});

test('an async prepare and check are awaited: the date\'s link stays on the folder it named until both have settled, and a rejection is said as the date\'s, not served, leaving nothing', async () => {
  const tick = () => new Promise((resolve) => { setImmediate(resolve); });
  const cases = [
    // label, prepare, check, status, lines (given the date's link as prepare and check saw it)
    ['both async, served', async (dir) => {
      await tick();
      fs.writeFileSync(path.join(dir, 'answer.txt'), 'new');
      return 'prepared';
    }, async (dir, prepared) => {
      await tick();
      return prepared === 'prepared' && fs.readFileSync(path.join(dir, 'answer.txt'), 'utf8') === 'new' ? [] : ['not what was prepared'];
    }, 0, []],
    ['prepare rejects', async () => {
      await tick();
      throw Object.assign(new Error('the feed runs no service on 2017-09-26'), { code: 'E_NO_SERVICE' });
    }, () => [], 1, [`${DATE}: not to be served: the feed runs no service on 2017-09-26`]],
    ['check resolves with problems', async () => 'prepared', async () => ['no connection on the date'], 1, [`${DATE}: not to be served: no connection on the date`]],
    ['check rejects with no error', async () => 'prepared', () => Promise.reject('no answer'), 1, [`${DATE}: not to be served: no answer`]],
    ['check returns no list', () => 'prepared', async () => 'fine', 1, [`${DATE}: not to be served: check returned string, not a list of problems`]],
    ['check resolves with a problem that is no text', async () => 'prepared', async () => [Object.create(null)], 1,
      [`${DATE}: not to be served: a value that cannot be made a text`]],
    ['prepare fails saying its folder is left as it was: the deploy removes it', async (dir) => {
      throw new Error(`gtfs-to-store: the feed is cut short; ${dir} is left as it was`);
    }, () => [], 1, [`${DATE}: not to be served: gtfs-to-store: the feed is cut short`]],
    ['prepare fails for a full disk: said as one', async () => {
      throw Object.assign(new Error('ENOSPC: no space left on device, mkdir \'/full/staged.1.2.tmp\''), { code: 'ENOSPC', syscall: 'mkdir', path: '/full/staged.1.2.tmp' });
    }, () => [], 1, [`${DATE}: not to be served: cannot write /full/staged.1.2.tmp: no space left on its disk (ENOSPC)`]],
  ];
  for (const [label, prepare, check, status, lines] of cases) {
    const { city } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
    const seen = [];
    const linked = () => seen.push(fs.readlinkSync(path.join(city, DATE)));
    const said = [];
    const ran = await deploy({
      city,
      serviceDate: DATE,
      prepare: async (dir) => { const prepared = await prepare(dir); linked(); return prepared; },
      check: async (dir, prepared) => { const problems = await check(dir, prepared); linked(); return problems; },
      say: (line) => said.push(line),
    });
    assert.deepEqual([ran, said], [status, lines], label);
    assert.ok(seen.every((folder) => folder === `${DATE}.1.aaaaaa`), `${label}: ${seen}`);
    assert.deepEqual(preparations(city), status === 0 ? [`${DATE}.1.aaaaaa`, fs.readlinkSync(path.join(city, DATE))].sort() : [`${DATE}.1.aaaaaa`], label);
    assert.deepEqual(fs.readdirSync(path.join(city, 'open')), [], label);
  }
});

test('a say or warn that throws or rejects (a log that is closed, an async one on a full disk) changes nothing of what a deploy or tidy does, nor of their outcome', async () => {
  const { tidy } = require('../../host/tidy');
  const throwing = () => { throw new Error('EPIPE: broken pipe, write'); };
  const rejecting = () => Promise.reject(new Error('ENOSPC: no space left on device, write'));
  const cases = [
    // label, the check's problems, the deploy's status, what says each line
    ['served', [], 0, throwing],
    ['not served', ['no connection on the date'], 1, throwing],
    ['not served, said by an async log', ['no connection on the date'], 1, rejecting],
  ];
  for (const [label, problems, status, log] of cases) {
    const { city } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
    const ran = await deploy({ city, serviceDate: DATE, prepare: () => {}, check: () => problems, say: log, warn: log });
    assert.equal(ran, status, label);
    assert.equal(preparations(city).length, status === 0 ? 2 : 1, label);
    assert.equal(tidy({ city, say: log, warn: log }), 0, label);
    assert.deepEqual(preparations(city), [fs.readlinkSync(path.join(city, DATE))], label);
  }
});

test('a deploy waits for the city\'s lock without stopping its thread, so that its process answers meanwhile, and keeps its process alive until it ends, a preparation that never settles included', async (t) => {
  const { root, city } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
  const [held, release] = [path.join(root, 'held'), path.join(root, 'release')];
  // Another process holds the city's lock until told to let go (or, a backstop, for 20 s).
  const holder = started(['-e', `
    const fs = require('node:fs');
    const { CityFolders } = require(${JSON.stringify(path.join(ROOT, 'host', 'folders.js'))});
    new CityFolders(${JSON.stringify(city)}).withLock(() => {
      fs.writeFileSync(${JSON.stringify(held)}, '');
      const until = Date.now() + 20000;
      while (!fs.existsSync(${JSON.stringify(release)}) && Date.now() < until) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
      process.stdout.write(fs.existsSync(${JSON.stringify(release)}) ? 'let go when told' : 'let go at the backstop');
    }, { who: 'the holder', lockedFor: 'holding', warn: () => {} });`], { cwd: root });
  t.after(() => holder.kill('SIGKILL'));
  await until(() => fs.existsSync(held));
  const deploying = deployed(city);   // waits for the lock
  await new Promise((resolve) => { setTimeout(resolve, 50); });   // this thread runs on meanwhile
  fs.writeFileSync(release, '');
  assert.deepEqual([(await deploying).status, (await holder.ended).stdout], [0, 'let go when told']);
  // A preparation that settles only at a signal (which keeps no process alive): the deploy is
  // under way, and its process waits for it.
  const script = `require(${JSON.stringify(path.join(ROOT, 'host', 'deploy.js'))}).deploy({ city: ${JSON.stringify(city)}, serviceDate: '${DATE}',
    prepare: (dir) => new Promise((resolve) => {
      process.once('SIGUSR2', () => resolve(require('node:fs').writeFileSync(dir + '/answer.txt', 'late')));
      require('node:fs').writeFileSync('preparing', '');
    }),
  }).then((status) => { process.exitCode = status; });`;
  const slow = started(['-e', script], { cwd: root });
  t.after(() => slow.kill('SIGKILL'));
  await until(() => fs.existsSync(path.join(root, 'preparing')) || slow.exitCode !== null);
  assert.equal(slow.exitCode, null, 'the process ended while its deploy prepared');
  slow.kill('SIGUSR2');
  assert.deepEqual(await slow.ended, { status: 0, signal: null, stdout: '' });
  assert.equal(fs.readFileSync(path.join(city, DATE, 'answer.txt'), 'utf8'), 'late');
});

test('once the date\'s link is renamed into place the deploy is served: a later write that fails (its stage, its lock or the lock\'s temporary, on a disk just turned read-only) is a warning, status 0, and its folder stays; the next deploy of the process takes its own lock left over at once', async () => {
  // Faults injected once the link names the new folder: fs calls that fail as on a read-only disk.
  const readOnly = (call, file) => Object.assign(new Error(`EROFS: read-only file system, ${call} '${file}'`), { code: 'EROFS', syscall: call });
  const cases = [
    // label, which writes fail, what the deploy says (given the city; a stage's name as <stage>)
    ['its link\'s stage', { stage: true }, (city) => [`${DATE}: served; cannot remove ${city}/<stage>: it is on a read-only file system (EROFS): the next holder of the lock removes it`]],
    ['its lock', { lock: true }, (city) => [`${DATE}: served; the lock ${city}/deploys.lock cannot be removed (EROFS): the next deploy or tidy takes it over`]],
    ['both', { stage: true, lock: true }, (city) => [
      `${DATE}: served; cannot remove ${city}/<stage>: it is on a read-only file system (EROFS): the next holder of the lock removes it`,
      `${DATE}: served; the lock ${city}/deploys.lock cannot be removed (EROFS): the next deploy or tidy takes it over`]],
    ['the lock\'s temporary, the lock renamed to it', { temporary: true }, (city) => [
      `${DATE}: served; the lock's temporary ${city}/<temporary> cannot be removed (EROFS): a holder of the lock removes it once this process has ended`]],
  ];
  const { rmSync, renameSync, unlinkSync } = fs;
  try {
    for (const [label, fails, said] of cases) {
      const { city } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
      let switched = false;
      fs.renameSync = (from, to) => {
        if (switched && fails.lock && String(from) === path.join(city, 'deploys.lock')) throw readOnly('rename', from);
        renameSync(from, to);
        switched ||= String(to) === path.join(city, DATE);
      };
      fs.rmSync = (file, ...rest) => {
        if (switched && fails.stage && /\/staged\.[^/]*\.tmp$/.test(String(file))) throw readOnly('rm', file);
        return rmSync(file, ...rest);
      };
      fs.unlinkSync = (file) => {
        if (switched && fails.temporary && /\/deploys\.lock\.[^/]*\.tmp$/.test(String(file))) throw readOnly('unlink', file);
        return unlinkSync(file);
      };
      const { status, lines, served } = await deployed(city);
      [fs.rmSync, fs.renameSync, fs.unlinkSync] = [rmSync, renameSync, unlinkSync];
      const named = (line) => line.replace(/staged\.\d+\.\d+\.tmp/, '<stage>').replace(/deploys\.lock\.[^ ]*\.tmp/, '<temporary>');
      assert.deepEqual({ status, lines: lines.map(named) }, { status: 0, lines: said(city) }, label);
      assert.match(served, new RegExp(`^${DATE}\\.2\\.\\w{6}$`), label);
      assert.equal(fs.readFileSync(path.join(city, DATE, 'answer.txt'), 'utf8'), 'new', label);
      // What is left goes with the next holder of the lock: this process's next deploy takes
      // its own lock over at once, waiting for no lease (a temporary of this process's that it
      // cannot tell from a live writer's, by hand).
      assert.deepEqual((await deployed(city)).lines, [], label);
      for (const name of fs.readdirSync(city)) if (fails.temporary && /^deploys\.lock\..*\.tmp$/.test(name)) fs.rmSync(path.join(city, name));
      assert.ok(!fs.readdirSync(city).some((name) => name.startsWith('staged.') || name.startsWith('deploys.lock')), label);
    }
  } finally {
    [fs.rmSync, fs.renameSync, fs.unlinkSync] = [rmSync, renameSync, unlinkSync];
  }
});

test('a lock\'s temporary that cannot be removed as the deploy takes the lock (its disk turned read-only) is said, the date not served; the next deploy of the process takes its own lock left over at once', async () => {
  const { city } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
  const { rmSync } = fs;
  fs.rmSync = (file, ...rest) => {
    if (/\/deploys\.lock\.[^/]*\.tmp$/.test(String(file))) throw Object.assign(new Error(`EROFS: read-only file system, rm '${file}'`), { code: 'EROFS' });
    return rmSync(file, ...rest);
  };
  let refused;
  try {
    refused = await deployed(city);
  } finally {
    fs.rmSync = rmSync;
  }
  assert.deepEqual({ ...refused, lines: refused.lines.map((line) => line.replace(/deploys\.lock\.[^ ]*\.tmp/, '<temporary>')) }, {
    status: 1, served: `${DATE}.1.aaaaaa`, lines: [`${DATE}: not to be served: the lock's temporary ${city}/<temporary> cannot be removed (EROFS): `
      + 'a holder of the lock removes it once this process has ended'],
  });
  const next = await deployed(city);
  assert.deepEqual([next.status, next.lines], [0, []]);
});

test('deploy and tidy check what they are given at once, before anything is touched: a date that is no YYYY-MM-DD day, a city that is no path, functions that are none, a name they do not take', async () => {
  const { tidy } = require('../../host/tidy');
  const { root, city } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
  const listing = () => [root, city].map((dir) => fs.readdirSync(dir).sort());
  const before = listing();
  const prepare = () => {};
  const cases = [
    // what is called, with what, the error's name and code
    [deploy, { city, serviceDate: '../escape', prepare }, 'RangeError', 'ERR_INVALID_ARG_VALUE'],
    [deploy, { city, serviceDate: '2017-02-30', prepare }, 'RangeError', 'ERR_INVALID_ARG_VALUE'],
    [deploy, { city, serviceDate: 20170926, prepare }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [deploy, { city: '', serviceDate: DATE, prepare }, 'RangeError', 'ERR_INVALID_ARG_VALUE'],
    [deploy, { city: 7, serviceDate: DATE, prepare }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [deploy, { city, serviceDate: DATE }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [deploy, { city, serviceDate: DATE, prepare, check: [] }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [deploy, undefined, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [tidy, { city: null }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [tidy, { city, say: 'loud' }, 'TypeError', 'ERR_INVALID_ARG_TYPE'],
    [deploy, { city, serviceDate: DATE, prepare, chek: () => ['refuse'] }, 'TypeError', 'ERR_INVALID_ARG_VALUE'],
    [tidy, { city, dryRun: true }, 'TypeError', 'ERR_INVALID_ARG_VALUE'],
  ];
  for (const [call, options, name, code] of cases) {
    const label = `${call.name}(${JSON.stringify(options)})`;
    let settled;
    try {
      settled = await call(options);
    } catch (error) {
      settled = error;
    }
    assert.deepEqual([settled?.name, settled?.code], [name, code], `${label}: ${settled}`);
    assert.match(settled.message, new RegExp(`^${call.name}: (\\w+ must be |"\\w+" is not an option of ${call.name}; it takes city, )`), label);
  }
  // checkCity too, before it opens the folder.
  const { checkCity } = require('../../host/deploy');
  for (const [options, name, code] of [
    [{ serviceDate: DATE, mostLeftout: 0.5 }, 'TypeError', 'ERR_INVALID_ARG_VALUE'],
    [{ serviceDate: DATE, mostLeftOut: 5 }, 'RangeError', 'ERR_OUT_OF_RANGE'],
  ]) {
    assert.throws(() => checkCity(path.join(city, DATE), [], options), { name, code, message: /^checkCity: / }, JSON.stringify(options));
  }
  assert.deepEqual(listing(), before);
  assert.ok(!fs.existsSync(path.join(root, 'escape')) && !fs.existsSync(path.join(path.dirname(root), 'escape')));
});

test('a record it cannot read is said with what to do: a deploys.last that is no link, or deploys.json no file of JSON, is written again; a record that is a folder, or open/ that is no folder, is to be moved aside, and nothing is left', async () => {
  const { tidy } = require('../../host/tidy');
  const cases = [
    // label, what is done to the city, the deploy's status and lines, and tidy's (given the city)
    ['deploys.last a regular file', (city) => fs.rmSync(path.join(city, 'deploys.last')) ?? fs.writeFileSync(path.join(city, 'deploys.last'), '3'),
      0, (city) => [`${DATE}: ${city}/deploys.last cannot be read (it is not a link): it is written again`], 0, () => []],
    ['deploys.json a FIFO', (city) => fs.rmSync(path.join(city, 'deploys.json')) ?? execFileSync('mkfifo', [path.join(city, 'deploys.json')]),
      0, (city) => [`${DATE}: ${city}/deploys.json cannot be read (it is not a regular file): it is written again`], 0, () => []],
    ['deploys.json holding no number', (city) => fs.writeFileSync(path.join(city, 'deploys.json'), '{"started":"many"}'),
      0, (city) => [`${DATE}: ${city}/deploys.json cannot be read (it holds no number of a deploy): it is written again`], 0, () => []],
    ['deploys.json another tool\'s, in a folder no record nor mark makes a city\'s', (city) => ['deploys.json', 'deploys.last', `${DATE}.1.aaaaaa/deploy-mark.json`]
      .forEach((record) => fs.rmSync(path.join(city, record))) ?? fs.writeFileSync(path.join(city, 'deploys.json'), '{"deploys":["prod"]}'),
      1, (city) => [`${DATE}: not to be served: ${city}/deploys.json cannot be read (it holds no number of a deploy) and no record holds a city's identity: move it aside`],
      1, (city) => [`${city} is not a city's folder: its records (deploys.json, deploys.last) hold no identity a deploy gave it`]],
    ['deploys.last a folder', (city) => fs.rmSync(path.join(city, 'deploys.last')) ?? fs.mkdirSync(path.join(city, 'deploys.last')),
      1, (city) => [`${DATE}: not to be served: ${city}/deploys.last is a folder, not a record of the city's deploys: move it aside`], 0, () => []],
    ['open a file', (city) => fs.writeFileSync(path.join(city, 'open'), ''),
      1, (city) => [`${DATE}: not to be served: ${city}/open is not a folder: it holds the marks of the folders in use: move it aside`],
      1, (city) => [`${city}/open is not a folder: it holds the marks of the folders in use: move it aside`]],
  ];
  for (const [label, make, status, lines, tidyStatus, tidyLines] of cases) {
    const { city } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
    make(city);
    const ran = await deployed(city);
    assert.deepEqual([ran.status, ran.lines], [status, lines(city)], label);
    assert.deepEqual(preparations(city), status === 0 ? [`${DATE}.1.aaaaaa`, ran.served].sort() : [`${DATE}.1.aaaaaa`], label);
    if (status === 0) {
      assert.deepEqual([JSON.parse(fs.readFileSync(path.join(city, 'deploys.json'), 'utf8')), fs.readlinkSync(path.join(city, 'deploys.last'))],
        [{ city: IDENTITY, started: 2 }, `2.${IDENTITY}`], label);
    }
    const said = [];
    const tidied = tidy({ city, say: (line) => said.push(line) });
    assert.deepEqual([tidied, said.filter((line) => !line.startsWith('removed '))], [tidyStatus, tidyLines(city)], label);
  }
});

test('kesu-deploy and kesu-tidy: --help names the defaults; a command line they do not take, a value out of the tools\' bounds among them, is said in one line with status 2 before the city is touched; a missing addon is one line; a deploy of the sample city that kesu-tidy then tidies, each failure on stderr', () => {
  const bin = (name) => path.join(ROOT, 'host', 'bin', `${name}.js`);
  const run = (name, args, cwd, preloads = []) => spawnSync(process.execPath, [...preloads.flatMap((preload) => ['-r', preload]), bin(name), ...args],
    { cwd, encoding: 'utf8', timeout: 300000 });
  const deployUsage = 'usage: kesu-deploy <city-dir> <YYYY-MM-DD> <feed.zip> <extract.osm.pbf> [--transfer-walk <m>] '
    + '[--change-time <seconds>] [--most-left-out <share>]';
  const { root } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
  const city = () => fs.readdirSync(path.join(root, 'city')).sort();
  const untouched = city();
  const deployWith = (...more) => ['city', DATE, 'feed.zip', 'x.pbf', ...more];
  const cases = [
    // the command, its arguments, status, stderr
    ['kesu-deploy', ['city', DATE], 2, `kesu-deploy: 2 arguments, not 4 (${deployUsage})\n`],
    ['kesu-deploy', ['city', 'tomorrow', 'feed.zip', 'x.pbf'], 2, `kesu-deploy: tomorrow is not a date, YYYY-MM-DD (${deployUsage})\n`],
    ['kesu-deploy', ['city', '2017-02-30', 'feed.zip', 'x.pbf'], 2, `kesu-deploy: 2017-02-30 is not a date, YYYY-MM-DD (${deployUsage})\n`],
    ['kesu-deploy', ['', DATE, 'feed.zip', 'x.pbf'], 2, `kesu-deploy: <city-dir> is empty (${deployUsage})\n`],
    ['kesu-deploy', ['city', DATE, '', 'x.pbf'], 2, `kesu-deploy: <feed.zip> is empty (${deployUsage})\n`],
    ['kesu-deploy', ['city', DATE, 'feed.zip', ''], 2, `kesu-deploy: <extract.osm.pbf> is empty (${deployUsage})\n`],
    ['kesu-deploy', deployWith('--change-time'), 2, `kesu-deploy: --change-time takes a number (${deployUsage})\n`],
    ['kesu-deploy', deployWith('--fast'), 2, `kesu-deploy: unknown option --fast (${deployUsage})\n`],
    ['kesu-deploy', deployWith('--most-left-out', '5'), 2, `kesu-deploy: --most-left-out takes a share from 0 to 1, not 5 (${deployUsage})\n`],
    ['kesu-deploy', deployWith('--transfer-walk', '100000'), 2, `kesu-deploy: --transfer-walk takes metres above 0, at most 2000, not 100000 (${deployUsage})\n`],
    ['kesu-deploy', deployWith('--transfer-walk', '0'), 2, `kesu-deploy: --transfer-walk takes metres above 0, at most 2000, not 0 (${deployUsage})\n`],
    ['kesu-deploy', deployWith('--change-time', '1.5'), 2, `kesu-deploy: --change-time takes whole seconds from 0 to 120, not 1.5 (${deployUsage})\n`],
    ['kesu-tidy', [], 2, 'kesu-tidy: 0 arguments, not 1 (usage: kesu-tidy <city-dir>)\n'],
    ['kesu-tidy', ['a', 'b'], 2, 'kesu-tidy: 2 arguments, not 1 (usage: kesu-tidy <city-dir>)\n'],
    ['kesu-tidy', [''], 2, 'kesu-tidy: <city-dir> is empty (usage: kesu-tidy <city-dir>)\n'],
    ['kesu-tidy', ['.'], 1, '. is not a city\'s folder: its records (deploys.json, deploys.last) hold no identity a deploy gave it\n'],
  ];
  for (const [name, args, status, stderr] of cases) {
    const ran = run(name, args, root);
    assert.deepEqual([ran.status, ran.stdout, ran.stderr], [status, '', stderr], `${name} ${args.join(' ')}`);
    assert.deepEqual(city(), untouched, `${name} ${args.join(' ')}`);
  }
  for (const [name, defaults] of [['kesu-deploy', ['(default 300)', '(default 60)', '(default 0.01)']], ['kesu-tidy', []]]) {
    const help = run(name, ['--help'], root);
    assert.deepEqual([help.status, help.stderr, help.stdout.split('\n')[0]], [0, '', name === 'kesu-deploy' ? deployUsage : 'usage: kesu-tidy <city-dir>']);
    assert.match(help.stdout, /Status 0: .*; 1: .*; 2: /s, name);
    for (const value of defaults) assert.ok(help.stdout.includes(value), `${name} --help: ${value}`);
  }
  // The module's addon not built: one line, nothing touched.
  const addon = path.join(ROOT, 'build', 'kesu_routing_kernel.node');
  const unbuilt = path.join(root, 'unbuilt.js');
  fs.writeFileSync(unbuilt, `
    const fs = require('node:fs');
    const Module = require('node:module');
    const [exists, load] = [fs.existsSync, Module._load];
    fs.existsSync = (file) => file !== ${JSON.stringify(addon)} && exists(file);
    Module._load = function (request, ...rest) {
      if (request === ${JSON.stringify(addon)}) throw Object.assign(new Error(\`Cannot find module '\${request}'\\nRequire stack:\\n- x\`), { code: 'MODULE_NOT_FOUND' });
      return load.call(this, request, ...rest);
    };`);
  const noAddon = run('kesu-deploy', deployWith(), root, [unbuilt]);
  assert.deepEqual([noAddon.status, noAddon.stdout], [1, '']);
  assert.match(noAddon.stderr, /^kesu-deploy: kesu-routing-kernel: the native addon build\/kesu_routing_kernel\.node is not built [^\n]*\n$/);
  assert.deepEqual(city(), untouched);

  const sample = path.join(ROOT, 'data', 'sample');
  const deployed = (feed) => run('kesu-deploy', ['city', DATE, path.join(sample, feed), path.join(sample, 'terre-haute.osm.pbf')], root);
  const first = deployed('terre-haute-gtfs-2017-09.zip');
  assert.deepEqual([first.status, first.stderr], [0, ''], first.stdout);
  assert.match(first.stdout, /^2017-09-26: 115 stops, 1722 connections, 62 walks between stops\n/);
  const served = fs.readlinkSync(path.join(root, 'city', DATE));
  assert.match(served, new RegExp(`^${DATE}\\.2\\.\\w{6}$`));
  // A date the feed runs nothing on: not served, said on stderr, nothing left; kesu-tidy then
  // removes the folder the first deploy replaced.
  const refused = run('kesu-deploy', ['city', '2018-01-01', path.join(sample, 'terre-haute-gtfs-2017-09.zip'), path.join(sample, 'terre-haute.osm.pbf')], root);
  assert.deepEqual([refused.status, refused.stdout], [1, ''], refused.stderr);
  assert.match(refused.stderr, /^2018-01-01: not to be served: gtfs-to-store: the feed runs no service on 2018-01-01: [^\n]*\n$/);
  assert.deepEqual(preparations(path.join(root, 'city')), [`${DATE}.1.aaaaaa`, served]);
  const tidied = run('kesu-tidy', ['city'], root);
  assert.deepEqual([tidied.status, tidied.stdout, tidied.stderr], [0, `removed city/${DATE}.1.aaaaaa\n`, '']);
  assert.deepEqual(preparations(path.join(root, 'city')), [served]);
});

test('kesu-deploy and kesu-tidy end as what they did to the city whatever becomes of their output: a closed pipe or a full disk changes neither their work nor their status, and prints no stack trace', async () => {
  const bin = (name) => path.join(ROOT, 'host', 'bin', `${name}.js`);
  const sample = path.join(ROOT, 'data', 'sample');
  const { root, city } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
  // Runs the command with its stdout a pipe closed before it writes, or /dev/full.
  const run = (name, args, stdout) => new Promise((resolve) => {
    const full = stdout === 'a full disk' ? fs.openSync('/dev/full', 'w') : 'pipe';
    const child = spawn(process.execPath, [bin(name), ...args], { cwd: root, stdio: ['ignore', full, 'pipe'] });
    if (full === 'pipe') child.stdout.destroy();
    else fs.closeSync(full);
    let stderr = '';
    child.stderr.on('data', (data) => { stderr += data; });
    child.on('close', (status, signal) => resolve({ status, signal, stderr }));
  });
  for (const stdout of ['a closed pipe', 'a full disk']) {
    const before = fs.readlinkSync(path.join(city, DATE));
    const deployed = await run('kesu-deploy', ['city', DATE, path.join(sample, 'terre-haute-gtfs-2017-09.zip'), path.join(sample, 'terre-haute.osm.pbf')], stdout);
    assert.deepEqual(deployed, { status: 0, signal: null, stderr: '' }, stdout);
    const served = fs.readlinkSync(path.join(city, DATE));
    assert.notEqual(served, before, stdout);
    const tidied = await run('kesu-tidy', ['city'], stdout);
    assert.deepEqual(tidied, { status: 0, signal: null, stderr: '' }, stdout);
    assert.deepEqual(preparations(city), [served], stdout);
  }
});

test('a deploy and tidy in a city on a read-only disk say they cannot lock it, each for what it does', { skip: mountSkip }, async () => {
  const { tidy } = require('../../host/tidy');
  const { city } = hostCity({ folders: { [`${DATE}.1.aaaaaa`]: 'old' }, links: { [DATE]: `${DATE}.1.aaaaaa` } });
  await readOnly(city, async () => {
    assert.deepEqual((await deployed(city)).lines, [`${DATE}: not to be served: cannot lock ${city} for deploying: it is on a read-only file system (EROFS)`]);
    const said = [];
    assert.equal(tidy({ city, say: (line) => said.push(line) }), 1);
    assert.deepEqual(said, [`cannot lock ${city} for tidying: it is on a read-only file system (EROFS)`]);
  });
});

test('a deploy on a disk that fills up as it writes its folder\'s mark or the city\'s record is not served, saying which file it could not write, as a full disk, and leaves nothing', async (t) => {
  const served = `${DATE}.1.aaaaaa`;
  const cases = [
    // label, the file whose write finds no room, the pages of the disk left for the deploy (the
    // lock takes one, each file written another), what the deploy says it could not write (given
    // the city)
    ['its folder\'s mark', 'deploy-mark.json', 1, (city) => `${city}/${DATE}.2.<six>/deploy-mark.json`],
    ['the city\'s record', 'deploys.json', 2, (city) => `${city}/deploys.json`],
  ];
  for (const [label, name, pages, file] of cases) {
    let city;
    let ran;
    if (smallDiskSkip === false) {
      // A disk of its own with that much room left.
      const disk = smallDisk(4 << 20);
      t.after(() => disk.release());
      const made = hostCity({ folders: { [served]: 'old' }, links: { [DATE]: served }, at: disk.dir });
      city = made.city;
      disk.fill(pages * fs.statfsSync(disk.dir).bsize);
      const run = spawnSync(process.execPath, [made.deployer, city, 'new'], { cwd: made.root, encoding: 'utf8' });
      ran = { status: run.status, lines: run.stdout.split('\n').filter((line) => line !== '') };
    } else {
      // No disk can be mounted here: the write fails as Node's writeFileSync does on a full disk,
      // its error naming no file.
      city = hostCity({ folders: { [served]: 'old' }, links: { [DATE]: served } }).city;
      const { writeFileSync } = fs;
      fs.writeFileSync = (target, ...rest) => {
        if (path.basename(String(target)) === name) throw Object.assign(new Error('ENOSPC: no space left on device, write'), { code: 'ENOSPC', syscall: 'write' });
        return writeFileSync(target, ...rest);
      };
      try {
        ran = await deployed(city);
      } finally {
        fs.writeFileSync = writeFileSync;
      }
    }
    assert.deepEqual({ status: ran.status, lines: ran.lines.map((line) => line.replace(/\.2\.\w{6}\//, '.2.<six>/')) },
      { status: 1, lines: [`${DATE}: not to be served: cannot write ${file(city)}: no space left on its disk (ENOSPC)`] }, label);
    assert.deepEqual([preparations(city), fs.readlinkSync(path.join(city, DATE))], [[served], served], label);
    assert.ok(!fs.readdirSync(city).some((each) => each.startsWith('staged.') || each.startsWith('deploys.lock')), label);
  }
});
