'use strict';
// The host module's pool (host/pool.js) on a city whose disk turns read-only while it serves (as
// errors=remount-ro does): a worker's end never throws out of the pool. A mark that cannot be
// removed is said once and left for tidy, and the host reopens, answers and closes; a worker
// that cannot mark what it opens serves all the same. (doc/back-end.md's pool.js runs the pool
// on a prepared city: back_end_doc.test.js.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { tidy } = require('../../host/tidy');
const { hostCity, makePreparation, preparations, runScript, started, mountSkip, ROOT, DATE } = require('./helpers/host_city');
const { until } = require('./helpers/stop_tools');
const { smallDisk, smallDiskSkip } = require('./helpers/small_disk');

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
  const host = started(['-e', `
    const { CityPool } = require(${JSON.stringify(path.join(ROOT, 'host', 'pool.js'))});
    const pool = new CityPool({ city: ${JSON.stringify(city)}, serviceDate: '${DATE}', size: 1, worker: ${JSON.stringify(worker)} });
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
    const pool = new CityPool({ city: ${JSON.stringify(city)}, serviceDate: '${DATE}', size: 1, worker: ${JSON.stringify(worker)} });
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
      [1, '', `  not to be served: cannot write ${city}/deploys.lock: no space left on its disk (ENOSPC)\n`], label);
    assert.deepEqual(preparations(city), [OLD], label);
  }
});
