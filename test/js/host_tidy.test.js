'use strict';
// The host module's tidy (host/tidy.js): it removes the preparations of a city that no date's
// link names and no process uses, and only those a deploy of the city marked (a folder whose mark
// names the city's identity; a name alone decides nothing, and a folder whose records hold no
// identity is no city), says each error in one line that names its file, passes over a folder
// it cannot remove while it removes the others, passes over a name gone between a listing of the
// city's folder and its lstat, and frees room on a full disk, where its lock is an empty file;
// where not even that can be made, it says why in one line.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { ownProcess, processSpace } = require('../../tools/lib/process-identity');
const { tidied, hostCity, recordCity, makePreparation, relink, preparations, started, ROOT, DATE, IDENTITY } = require('./helpers/host_city');
const { processState, until } = require('./helpers/stop_tools');
const { smallDisk, smallDiskSkip } = require('./helpers/small_disk');
const { reachableCode, OTHER_USER } = require('./helpers/other_user');

const STOP_TOOLS = path.join(__dirname, 'helpers', 'stop_tools.js');
const FAST_CLOCK = path.join(__dirname, 'helpers', 'fast_clock.js');
const SERVED = `${DATE}.1.aaaaaa`;
const UNUSED = ['2017-09-25.3.cccccc', `${DATE}.2.bbbbbb`];   // as tidy removes them, by name

// Replaces fs[name] with `wrap(original)` for `body()`.
function hooked(name, wrap, body) {
  const original = fs[name];
  fs[name] = wrap(original);
  try {
    return body();
  } finally {
    fs[name] = original;
  }
}

test('tidy removes what no link names and no process uses; each error is one line naming its file, a folder it cannot remove is passed over and the others removed, and a name gone between the listing and its lstat is passed over', () => {
  const removed = (city, names) => names.map((name) => `removed ${city}/${name}`);
  const cases = [
    // label, what is done to the city (and returns the hook tidy runs under, if any), what tidy
    // says of the city `city`, its status
    ['deploys.json is not JSON: tidy needs no record', (city) => fs.writeFileSync(path.join(city, 'deploys.json'), '{"started": 4'),
      (city) => removed(city, UNUSED), 0],
    ['a date\'s link that names itself keeps nothing', (city) => fs.symlinkSync('2017-09-27', path.join(city, '2017-09-27')),
      (city) => removed(city, UNUSED), 0],
    ['links of the deploy\'s own form that lead to one another, not to a folder, prove nothing and stay', (city) => {
      fs.symlinkSync(`${DATE}.5.eeeeee.link`, path.join(city, `${DATE}.5.eeeeee.link`));
      fs.symlinkSync(`${DATE}.7.ffffff.link`, path.join(city, `${DATE}.6.ffffff.link`));
      fs.symlinkSync(`${DATE}.6.ffffff.link`, path.join(city, `${DATE}.7.ffffff.link`));
      fs.symlinkSync(`${SERVED}.link`, path.join(city, `${DATE}.8.gggggg.link`));
      fs.symlinkSync(SERVED, path.join(city, `${SERVED}.link`));
    }, (city) => removed(city, [UNUSED[0], `${SERVED}.link`, UNUSED[1]]), 0],
    ['a folder this user may not remove', () => ['renameSync', (rename) => (from, to) => {
      if (String(from).endsWith(UNUSED[0])) throw Object.assign(new Error(`EACCES: permission denied, rename '${from}'`), { code: 'EACCES' });
      return rename(from, to);
    }], (city) => [`cannot remove ${city}/${UNUSED[0]}: it is not allowed to this user (EACCES); it is left`, ...removed(city, UNUSED.slice(1))], 1],
    ['names gone between the listing and their lstat: a waiter\'s lock file, a preparation', () => ['readdirSync', (readdir) => (dir, ...rest) => {
      const names = readdir(dir, ...rest);
      return String(dir).endsWith('/city') ? [...names, 'deploys.lock.gone.1.2.tmp', `${DATE}.9.gggggg`] : names;
    }], (city) => removed(city, UNUSED), 0],
    ['a mark of a process that has gone marks nothing', (city) => {
      fs.mkdirSync(path.join(city, 'open'));
      fs.writeFileSync(path.join(city, 'open', `${UNUSED[0]}@${processSpace()}-999999999-1-0`), '');
    }, (city) => removed(city, UNUSED), 0],
  ];
  for (const [label, make, said, status] of cases) {
    const { city } = hostCity({ folders: Object.fromEntries([SERVED, ...UNUSED].map((name) => [name, name])), links: { [DATE]: SERVED } });
    const hook = make(city);
    const ran = hook ? hooked(...hook, () => tidied(city)) : tidied(city);
    assert.deepEqual(ran, { lines: said(city), status }, label);
    const left = status === 0 ? [SERVED] : [UNUSED[0], SERVED];
    assert.deepEqual(preparations(city), left.sort(), label);
    assert.ok(!fs.readdirSync(city).some((name) => name.startsWith('staged.') || name.startsWith('deploys.lock')), label);
  }
  // Run where the city is not: one line.
  const nowhere = path.join(hostCity().root, 'nowhere');
  assert.deepEqual(tidied(nowhere), { lines: [`${nowhere} is not here: is this the folder its paths start from?`], status: 1 });
});

test('on a full disk tidy frees room, its lock an empty file; with one inode left, or none, it says why in one line and removes nothing', { skip: smallDiskSkip }, (t) => {
  const disk = smallDisk(8 << 20);
  t.after(() => disk.release());
  const city = path.join(disk.dir, 'city');
  fs.mkdirSync(city);
  recordCity(city, 1);
  makePreparation(city, SERVED);
  fs.symlinkSync(SERVED, path.join(city, DATE));
  makePreparation(city, UNUSED[0], 'x'.repeat(2 << 20));
  disk.fill(0);
  assert.throws(() => fs.writeFileSync(path.join(disk.dir, 'more'), 'x'), { code: 'ENOSPC' });
  assert.deepEqual(tidied(city), { lines: [`removed ${city}/${UNUSED[0]}`], status: 0 });
  assert.ok(fs.statfsSync(disk.dir).bavail * fs.statfsSync(disk.dir).bsize >= 2 << 20);
  // One inode left, which the lock takes: the folder goes all the same. None left: not even an
  // empty lock can be made, which tidy says in one line, removing nothing.
  const cases = [
    // inodes left, what tidy says, its status, the folder left
    [1, [`removed ${city}/${UNUSED[1]}`], 0, []],
    [0, [`cannot write ${city}/deploys.lock: no space left on its disk (ENOSPC)`], 1, [UNUSED[1]]],
  ];
  for (const [left, lines, status, kept] of cases) {
    makePreparation(city, UNUSED[1]);
    disk.fill(0);
    const { files, ffree } = fs.statfsSync(disk.dir);
    execFileSync('mount', ['-o', `remount,nr_inodes=${files - ffree + left}`, disk.dir]);
    assert.equal(fs.statfsSync(disk.dir).ffree, left, `${left} inodes left`);
    assert.deepEqual(tidied(city), { lines, status }, `${left} inodes left`);
    assert.deepEqual(preparations(city), [...kept, SERVED].sort(), `${left} inodes left`);
    fs.rmSync(path.join(disk.dir, 'filler'));
    execFileSync('mount', ['-o', 'remount,nr_inodes=1000', disk.dir]);
  }
});

test('tidy keeps the folder a date\'s link names however the link is written, and every link along the way, and passes over a mark of an earlier version (a file of JSON) removed while it looks, as a worker that ends removes its own', () => {
  const leftLink = `${SERVED}.link`;   // of the form a killed deploy of an earlier version left
  const cases = [
    // label, the date's link (given the city), what is done to the city beside it (returns the
    // hook tidy runs under, if any)
    ['./ and its name', () => `./${SERVED}`, null],
    ['its path from /', (city) => path.join(city, SERVED), null],
    ['through a link of the deploy\'s own form', () => leftLink, (city) => { fs.symlinkSync(SERVED, path.join(city, leftLink)); }],
    ['through two such links, the last a path from /', () => `${DATE}.8.hopped.link`, (city) => {
      fs.symlinkSync(leftLink, path.join(city, `${DATE}.8.hopped.link`));
      fs.symlinkSync(path.join(city, SERVED), path.join(city, leftLink));
    }],
    ['a JSON mark of this process removed as tidy lists the marks', () => SERVED, (city) => {
      fs.mkdirSync(path.join(city, 'open'));
      const mark = { folder: UNUSED[0], pid: process.pid, started: ownProcess().started, space: processSpace() };
      fs.writeFileSync(path.join(city, 'open', `${processSpace()}-${process.pid}-0`), JSON.stringify(mark));
      return ['readdirSync', (readdir) => (dir, ...rest) => {
        const names = readdir(dir, ...rest);
        if (String(dir).endsWith('/open')) for (const name of names) fs.rmSync(path.join(dir, name));
        return names;
      }];
    }],
  ];
  for (const [label, link, marks] of cases) {
    const { city } = hostCity({ folders: Object.fromEntries([SERVED, ...UNUSED].map((name) => [name, name])) });
    fs.symlinkSync(link(city), path.join(city, DATE));
    const hook = marks?.(city);
    const ran = hook ? hooked(...hook, () => tidied(city)) : tidied(city);
    assert.deepEqual(ran, { lines: UNUSED.map((name) => `removed ${city}/${name}`), status: 0 }, label);
    assert.deepEqual(preparations(city), [SERVED], label);
    assert.equal(path.basename(fs.realpathSync(path.join(city, DATE))), SERVED, label);
  }
});

test('tidy stopped past its lease between reading the links and the marks, while a deploy takes the city\'s lock over and switches the date, removes nothing once continued, and says so', async (t) => {
  const { root, city, deployer } = hostCity({ folders: { [SERVED]: 'old' }, links: { [DATE]: SERVED } });
  const released = path.join(root, 'released');
  // A deploy held before its checks; a waiter that sees a lease of 30 s pass in 30 ms.
  const deploy = started(['-r', FAST_CLOCK, deployer, city, 'new'], { cwd: root, env: { HOLD_UNTIL: released } });
  t.after(() => deploy.kill('SIGKILL'));
  await until(() => preparations(city).length > 1);
  // tidy stops itself as it lists the marks, having read the links.
  const script = `process.exitCode = require(${JSON.stringify(path.join(ROOT, 'host', 'tidy.js'))}).tidy({ city: ${JSON.stringify(city)} });`;
  const tidy = started(['-r', STOP_TOOLS, '-e', script], { cwd: root, env: { KESU_TEST_STOPPED: path.join(root, 'stopped'), KESU_TEST_STOP_AT: 'readdirSync:/open$' } });
  t.after(() => tidy.kill('SIGKILL'));
  await until(() => processState(tidy.pid) === 'T');
  fs.writeFileSync(released, '');
  const deployed = await deploy.ended;
  assert.equal(deployed.status, 0, deployed.stdout);
  const served = fs.readlinkSync(path.join(city, DATE));
  process.kill(tidy.pid, 'SIGCONT');
  assert.deepEqual(await tidy.ended, { status: 1, signal: null, stdout: `the lock ${city}/deploys.lock was taken over while tidy removed `
    + `${city}/${served} (it was not renewed for 30 s: was the process stopped?); it is left, and nothing more is removed\n` });
  assert.deepEqual(preparations(city), [SERVED, served].sort());
});

test('in a city a user owns, into which root once deployed, that user\'s tidy says it may not remove root\'s folder and removes the others, run after run', { skip: process.getuid?.() === 0 ? false : 'needs root, to act as another user' }, (t) => {
  const code = reachableCode(t, ['host', 'tools/lib']);
  if (code.skip !== undefined) {
    t.skip(code.skip);
    return;
  }
  const { city } = hostCity({ folders: { [SERVED]: SERVED }, links: { [DATE]: SERVED } });
  const users = (file) => execFileSync('chown', ['-R', `${OTHER_USER.uid}:${OTHER_USER.gid}`, file]);
  users(city);
  const roots = `${DATE}.4.rootss`;   // root's, with what it holds
  makePreparation(city, roots);
  const script = `process.exitCode = require(${JSON.stringify(path.join(code.root, 'host', 'tidy.js'))}).tidy({ city: ${JSON.stringify(city)} });`;
  for (const left of ['2017-09-25.3.cccccc', `${DATE}.5.eeeeee`]) {
    makePreparation(city, left);
    users(path.join(city, left));
    const run = spawnSync(process.execPath, ['-e', script], { ...OTHER_USER, encoding: 'utf8' });
    const lines = { [roots]: `cannot remove ${city}/${roots}: it is not allowed to this user (EACCES); it is left`, [left]: `removed ${city}/${left}` };
    assert.deepEqual([run.status, run.stderr, run.stdout], [1, '', `${[roots, left].sort().map((name) => lines[name]).join('\n')}\n`], left);
    assert.deepEqual(preparations(city), [SERVED, roots].sort(), left);
  }
});

test('tidy acts only on a city, one whose records hold the identity a deploy gave it, touching nothing elsewhere, and there removes only the folders a deploy of that city marked and the links a killed deploy left to one, never a file, whatever its name', () => {
  const listing = (dir) => fs.readdirSync(dir).sort();
  const notACity = (dir) => `${dir} is not a city's folder: its records (deploys.json, deploys.last) hold no identity a deploy gave it`;
  // Plain folders: the files of a date and folders named as a deploy names its own; one with a
  // deploys.json another tool wrote, one with the record of an earlier version, which no
  // deploy of this one has given an identity yet.
  const { root } = hostCity();
  const cases = [
    // label, the records it holds, whether it holds a copy of a city's folder, mark and all (a
    // backup: no city without a record or a date's link)
    ['no record', {}, true],
    ['another tool\'s deploys.json', { 'deploys.json': '{"deploys":["prod"]}' }, true],
    ['an earlier version\'s record', { 'deploys.json': '{"started":3}' }, false],
  ];
  for (const [label, records, copy] of cases) {
    const plain = path.join(root, label.replace(/\W/g, '-'));
    fs.mkdirSync(plain);
    for (const [name, text] of Object.entries(records)) fs.writeFileSync(path.join(plain, name), text);
    if (copy) makePreparation(plain, '2024-05-01.2.copied');
    fs.writeFileSync(path.join(plain, '2024-05-01.sqlite'), 'a database');
    makePreparation(plain, '2024-05-01.backup');
    makePreparation(plain, '2024-05-01.1.photos', 'a photo', null);
    fs.mkdirSync(path.join(plain, '2024-05-01.abcdef'));
    const before = listing(plain);
    assert.deepEqual(tidied(plain), { status: 1, lines: [notACity(plain)] }, label);
    assert.deepEqual(listing(plain), before, label);
  }
  // A city: beside its preparations, an operator's copies named as they are (files, and a link to
  // one), and a link a killed deploy of an earlier version left to a preparation.
  const { city } = hostCity({ folders: Object.fromEntries([SERVED, ...UNUSED].map((name) => [name, name])), links: { [DATE]: SERVED } });
  const kept = ['2017-09-25.4.copied', `${DATE}.copied`, '2017-09-24.7.linked'];
  fs.writeFileSync(path.join(city, kept[0]), 'a copy');
  fs.writeFileSync(path.join(city, kept[1]), 'a copy');
  fs.symlinkSync(UNUSED[0], path.join(city, kept[2]));
  fs.symlinkSync(UNUSED[1], path.join(city, `${DATE}.killed.link`));
  const removed = [...UNUSED, `${DATE}.killed.link`].sort();
  assert.deepEqual(tidied(city), { status: 0, lines: removed.map((name) => `removed ${city}/${name}`) });
  assert.deepEqual(listing(city), [DATE, SERVED, ...kept, 'deploys.json', 'deploys.last'].sort());
});

test('in a city tidy removes a folder only where the deploy\'s mark in it names the city and the number of its name: a name alone, a folder of an earlier version, an operator\'s copy or another city\'s decide nothing, and are not said', () => {
  const { city } = hostCity({ folders: { [SERVED]: SERVED }, links: { [DATE]: SERVED } });
  const folder = (files) => (file) => {
    fs.mkdirSync(file);
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(file, name), text);
  };
  // The mark a deploy writes into folder `name`.
  const mark = (name, identity = IDENTITY) => JSON.stringify({ city: identity, number: Number(name.split('.')[1]), name });
  const cases = [
    // name, what is made under it, whether tidy removes it
    ['2024-05-01.4.dddddd', folder({ 'answer.txt': 'a preparation', 'deploy-mark.json': mark('2024-05-01.4.dddddd') }), true],
    ['2024-05-01.5.eeeeee', folder({ 'deploy-mark.json': mark('2024-05-01.5.eeeeee', 'ab'.repeat(16)) }), false],
    ['2024-05-01.6.ffffff', folder({ 'deploy-mark.json': mark('2024-05-01.7.ffffff') }), false],
    ['2024-05-01.4.backup', folder({ 'deploy-mark.json': mark('2024-05-01.4.dddddd') }), false],
    ['2024-05-02.4.dddddd', folder({ 'deploy-mark.json': mark('2024-05-01.4.dddddd') }), false],
    ['2024-05-01.8.hhhhhh', folder({ 'deploy-mark.json': '{"city":' }), false],
    ['2024-05-01.9.iiiiii', folder({ 'prepared.json': '{}', 'prepared.lock': '' }), false],
    ['2024-05-01.1.photos', folder({ 'photo.jpg': 'a photo' }), false],
    ['2024-05-01.kil1ed', folder({ 'prepared.json': '{}', 'stops.sqlite': '' }), false],
    ['2024-05-03.emptyy', folder({}), false],
    ['2024-05-01.backup', folder({}), false],
    ['2024-05-04.10.copied', (file) => fs.writeFileSync(file, mark('2024-05-04.10.copied')), false],
  ];
  for (const [name, make] of cases) make(path.join(city, name));
  execFileSync('mkfifo', [path.join(city, '2024-05-01.1.photos', 'deploy-mark.json')]);   // read without waiting for a writer
  const removed = cases.filter(([, , goes]) => goes).map(([name]) => name).sort();
  assert.deepEqual(tidied(city), { status: 0, lines: removed.map((name) => `removed ${city}/${name}`) });
  const left = cases.filter(([, , goes]) => !goes).map(([name]) => name);
  assert.deepEqual(fs.readdirSync(city).sort(), [DATE, SERVED, ...left, 'deploys.json', 'deploys.last'].sort());
  assert.deepEqual(fs.readdirSync(path.join(city, '2024-05-01.1.photos')).sort(), ['deploy-mark.json', 'photo.jpg']);
});

test('a number a folder holds is kept before tidy removes the folder, a record lost or not, so that no deploy takes it again; with both records lost the identity is taken back from the mark of the folder the date serves, with that mark lost too from the marks of the city\'s folders, and with every mark lost the city is none to tidy, and its next deploy gives it a new identity, saying the folders made before', async () => {
  const { deploy } = require('../../host/deploy');
  const { city } = hostCity({ folders: { [SERVED]: SERVED }, links: { [DATE]: SERVED } });
  const deployed = async () => {
    const lines = [];
    const status = await deploy({ city, serviceDate: DATE, prepare: () => {}, say: (line) => lines.push(line) });
    return { status, lines, served: fs.readlinkSync(path.join(city, DATE)) };
  };
  // The deploy after one served (number 2) killed once it had taken number 3 and made its folder;
  // then deploys.json lost: tidy removes the folders of 1 and 3.
  assert.equal((await deployed()).status, 0);
  makePreparation(city, `${DATE}.3.killed`);
  fs.rmSync(path.join(city, 'deploys.json'));
  assert.deepEqual(tidied(city), { status: 0, lines: [SERVED, `${DATE}.3.killed`].map((name) => `removed ${city}/${name}`) });
  const fourth = await deployed();
  assert.equal(fourth.status, 0);
  assert.match(fourth.served, new RegExp(`^${DATE}\\.4\\.\\w{6}$`));
  // Both records lost: the identity is taken back from the mark of the folder the date serves,
  // and tidy removes the folder of 2; the next deploy takes 5, of the same identity.
  const [second] = preparations(city);
  const lost = () => ['deploys.json', 'deploys.last'].forEach((record) => fs.rmSync(path.join(city, record)));
  lost();
  assert.deepEqual(tidied(city), { status: 0, lines: [`${city}'s records hold no identity (lost, or rewritten by a version that keeps none): its `
    + `identity ${IDENTITY}, which marks the folders its dates serve (${DATE} -> ${fourth.served}), is taken back and written into them again`,
  `removed ${city}/${second}`] });
  const fifth = await deployed();
  assert.deepEqual([fifth.status, fifth.lines], [0, []]);
  assert.match(fifth.served, new RegExp(`^${DATE}\\.5\\.\\w{6}$`));
  // Both records lost, and the mark of the folder served too: the identity is taken back from
  // the marks of the city's folders, and tidy removes the folder of 4, saying that of 5, which
  // holds none. With every record and mark lost, no city to tidy; the next deploy takes 6 and a
  // new identity.
  lost();
  fs.rmSync(path.join(city, fifth.served, 'deploy-mark.json'));
  assert.deepEqual(tidied(city), { status: 0, lines: [`${city}'s records hold no identity (lost, or rewritten by a version that keeps none): its `
    + `identity ${IDENTITY}, which marks its folders (${fourth.served}), is taken back and written into them again; tidy removes none of the 1 `
    + `folders without its mark (${fifth.served}): remove each by hand once no date's link names it and no host serves it (rm -r ${city}/<folder>)`,
  `removed ${city}/${fourth.served}`] });
  lost();
  assert.deepEqual(tidied(city), { status: 1, lines: [`${city} is not a city's folder: its records (deploys.json, deploys.last) hold no identity a deploy gave it`] });
  const sixth = await deployed();
  assert.equal(sixth.status, 0);
  assert.match(sixth.served, new RegExp(`^${DATE}\\.6\\.\\w{6}$`));
  const { city: identity } = JSON.parse(fs.readFileSync(path.join(city, 'deploys.json'), 'utf8'));
  assert.notEqual(identity, IDENTITY);
  assert.deepEqual(sixth.lines, [`${DATE}: ${city} is given its identity ${identity}, which marks the folder of each deploy from now on; tidy removes `
    + `none of the 1 folders made before it (${fifth.served}): remove each by hand once no date's link names it and no host serves it `
    + `(rm -r ${city}/<folder>)`]);
  assert.deepEqual(tidied(city), { status: 0, lines: [] });
  assert.deepEqual(preparations(city), [fifth.served, sixth.served]);
});

test('where the number a folder holds cannot be kept (a full disk), tidy removes that folder last, once the others have freed room to keep it, and leaves it where there is still none', () => {
  const holder = UNUSED[0];   // number 3, the highest; no record holds one
  const cases = [
    // label, how many writes of deploys.last fail, what tidy says (given the city), its status, the folders left
    ['the first write fails: kept once the others are removed', 1, (city) => [UNUSED[1], holder].map((name) => `removed ${city}/${name}`), 0, []],
    ['every write fails', Infinity,
      (city) => [`removed ${city}/${UNUSED[1]}`, `cannot write ${city}/deploys.last: no space left on its disk (ENOSPC): ${city}/${holder} is left, as the number `
        + 'it holds (3) is kept nowhere else'], 1, [holder]],
  ];
  for (const [label, failing, said, status, left] of cases) {
    const { city } = hostCity({ folders: Object.fromEntries([SERVED, ...UNUSED].map((name) => [name, name])), links: { [DATE]: SERVED }, started: 0 });
    let failed = 0;
    const ran = hooked('symlinkSync', (symlink) => (target, file) => {
      if (path.basename(String(file)) === 'deploys.last' && failed < failing) {
        failed += 1;
        throw Object.assign(new Error(`ENOSPC: no space left on device, symlink '${target}' -> '${file}'`), { code: 'ENOSPC', syscall: 'symlink' });
      }
      return symlink(target, file);
    }, () => tidied(city));
    assert.deepEqual(ran, { lines: said(city), status }, label);
    assert.deepEqual(preparations(city), [...left, SERVED].sort(), label);
    if (status === 0) assert.equal(fs.readlinkSync(path.join(city, 'deploys.last')), `3.${IDENTITY}`, label);
  }
});

test('a city an earlier version made keeps working: its next deploy gives it an identity and says once the folders made before, which tidy never removes; the folders deploys make from then on it removes', async () => {
  const { deploy } = require('../../host/deploy');
  const earlier = [`${DATE}.1.aaaaaa`, `${DATE}.bbbbbb`];   // numbered, and of the unnumbered form
  const { city } = hostCity({ folders: Object.fromEntries(earlier.map((name) => [name, name])), links: { [DATE]: earlier[0] }, identity: null });
  fs.writeFileSync(path.join(city, 'deploys.json'), '{"started":1}');   // as an earlier version wrote it
  assert.deepEqual(tidied(city), { status: 1, lines: [`${city} is not a city's folder: its records (deploys.json, deploys.last) hold no identity a deploy gave it`] });
  const deployed = async () => {
    const lines = [];
    const status = await deploy({ city, serviceDate: DATE, prepare: () => {}, say: (line) => lines.push(line) });
    return { status, lines, served: fs.readlinkSync(path.join(city, DATE)) };
  };
  // A deploy refused before it has recorded the city's identity (open/ a file) gives it none, and
  // says only why; the one after gives it its identity and says the folders made before.
  fs.writeFileSync(path.join(city, 'open'), '');
  assert.deepEqual(await deployed(), { status: 1, served: earlier[0],
    lines: [`${DATE}: not to be served: ${city}/open is not a folder: it holds the marks of the folders in use: move it aside`] });
  fs.rmSync(path.join(city, 'open'));
  const first = await deployed();
  const { city: identity } = JSON.parse(fs.readFileSync(path.join(city, 'deploys.json'), 'utf8'));
  assert.deepEqual(first, { status: 0, served: first.served, lines: [`${DATE}: ${city} is given its identity ${identity}, which marks the folder of `
    + `each deploy from now on; tidy removes none of the 2 folders made before it (${earlier.join(', ')}): remove each by hand once no date's `
    + `link names it and no host serves it (rm -r ${city}/<folder>)`] });
  const second = await deployed();
  assert.deepEqual(second.lines, []);
  assert.deepEqual(tidied(city), { status: 0, lines: [`removed ${city}/${first.served}`] });
  assert.deepEqual(fs.readdirSync(city).filter((name) => name.startsWith(`${DATE}.`)).sort(), [...earlier, second.served].sort());
});

test('where a version that keeps no identity rewrote the records ({"started":4}, deploys.last 4) and linked dates to folders of its own, deploy and tidy take the city\'s identity back from the marks of the folders its dates serve, or, where it serves every date, of the city\'s folders, whichever comes first, and strand nothing this version made; marks that disagree are refused in one line, nothing touched', async () => {
  const { deploy } = require('../../host/deploy');
  const NEXT = '2017-09-27';
  const deployed = async (city) => {
    const lines = [];
    const status = await deploy({ city, serviceDate: DATE, prepare: () => {}, say: (line) => lines.push(line) });
    return { status, lines };
  };
  // A city this version deployed three times (DATE numbers 1 and 2, NEXT 3), then the version
  // before once on each date of `dates`: it rewrote the records as it writes them and linked the
  // date to its own folder, which holds no mark.
  const afterTheVersionBefore = async (dates) => {
    const { city } = hostCity({ identity: null });
    const made = [];
    for (const serviceDate of [DATE, DATE, NEXT]) {
      assert.equal(await deploy({ city, serviceDate, prepare: () => {}, say: () => {} }), 0);
      made.push(fs.readlinkSync(path.join(city, serviceDate)));
    }
    const { city: identity } = JSON.parse(fs.readFileSync(path.join(city, 'deploys.json'), 'utf8'));
    const theirs = dates.map((serviceDate, k) => `${serviceDate}.${4 + k}.before`);
    dates.forEach((serviceDate, k) => {
      makePreparation(city, theirs[k], theirs[k], null);
      relink(city, serviceDate, theirs[k]);
    });
    fs.writeFileSync(path.join(city, 'deploys.json'), `{"started":${3 + dates.length}}`);
    fs.rmSync(path.join(city, 'deploys.last'));
    fs.symlinkSync(`${3 + dates.length}`, path.join(city, 'deploys.last'));
    return { city, made, identity, theirs };
  };
  const records = (city) => [JSON.parse(fs.readFileSync(path.join(city, 'deploys.json'), 'utf8')), fs.readlinkSync(path.join(city, 'deploys.last'))];
  const removed = (city, names) => names.map((name) => `removed ${city}/${name}`);
  const cases = [
    // label, the dates the version before deployed, which marks prove the identity (given the
    // folders this version made), the folders of this version tidy removes
    ['one date', [DATE], (made) => `the folders its dates serve (${NEXT} -> ${made[2]})`, (made) => made.slice(0, 2)],
    ['every date', [DATE, NEXT], (made) => `its folders (${made.join(', ')})`, (made) => made],
  ];
  for (const [label, dates, proof, unused] of cases) {
    for (const first of ['tidy', 'deploy']) {
      const { city, made, identity, theirs } = await afterTheVersionBefore(dates);
      const at = `${label}, ${first} first`;
      const takenBack = `${city}'s records hold no identity (lost, or rewritten by a version that keeps none): its identity ${identity}, which marks `
        + `${proof(made)}, is taken back and written into them again; tidy removes none of the ${theirs.length} folders without its mark `
        + `(${theirs.join(', ')}): remove each by hand once no date's link names it and no host serves it (rm -r ${city}/<folder>)`;
      const started = 3 + dates.length;
      if (first === 'tidy') {
        assert.deepEqual(tidied(city), { status: 0, lines: [takenBack, ...removed(city, unused(made))] }, at);
        assert.deepEqual(records(city), [{ city: identity, started }, `${started}.${identity}`], at);
        assert.deepEqual(await deployed(city), { status: 0, lines: [] }, at);
      } else {
        assert.deepEqual(await deployed(city), { status: 0, lines: [`${DATE}: ${takenBack}`] }, at);
        assert.deepEqual(tidied(city), { status: 0, lines: removed(city, unused(made)) }, at);
      }
      const served = fs.readlinkSync(path.join(city, DATE));
      assert.match(served, new RegExp(`^${DATE}\\.${started + 1}\\.\\w{6}$`), at);
      assert.deepEqual(records(city), [{ city: identity, started: started + 1 }, `${started + 1}.${identity}`], at);
      assert.deepEqual(preparations(city), [...theirs, served, ...made.filter((name) => !unused(made).includes(name))].sort(), at);
    }
  }
  // Marks that disagree: a copy of a folder marked with another identity, a third date served
  // from it, or, where the version before serves every date, no date.
  const [third, copy, another] = ['2017-09-28', '2017-09-28.6.copied', 'ab'.repeat(16)];
  const disagreeing = [
    // label, the dates the version before deployed, whether the third date serves the copy, which
    // marks disagree (given the folders this version made and its identity)
    ['a date served from it', [DATE], true, (made, identity) => `the folders its dates serve are marked with 2 different ones (${NEXT} -> `
      + `${made[2]}: ${identity}; ${third} -> ${copy}: ${another})`],
    ['no date served from it', [DATE, NEXT], false, (made, identity) => `its folders are marked with 2 different ones (${made.join(', ')}: `
      + `${identity}; ${copy}: ${another})`],
  ];
  for (const [label, dates, served, marks] of disagreeing) {
    const { city, made, identity } = await afterTheVersionBefore(dates);
    makePreparation(city, copy, copy, another);
    if (served) fs.symlinkSync(copy, path.join(city, third));
    const disagree = `${city}'s records (deploys.json, deploys.last) hold no identity, and ${marks(made, identity)}: which is the city's cannot be `
      + `told: write it into ${city}/deploys.json by hand, {"city":"<identity>","started":6}`;
    const before = [fs.readdirSync(city).sort(), records(city)];
    assert.deepEqual(await deployed(city), { status: 1, lines: [`${DATE}: not to be served: ${disagree}`] }, label);
    assert.deepEqual(tidied(city), { status: 1, lines: [disagree] }, label);
    assert.deepEqual([fs.readdirSync(city).sort(), records(city)], before, label);
  }
});

test('records that name an identity none of the city\'s folders is marked with, while they are marked with another (edited by hand, copied from another city), are refused by deploy and tidy in one line that says what to do, nothing touched; with the identity written back both go on', async () => {
  const { deploy } = require('../../host/deploy');
  const another = 'ab'.repeat(16);
  const deployed = async (city) => {
    const lines = [];
    const status = await deploy({ city, serviceDate: DATE, prepare: () => {}, say: (line) => lines.push(line) });
    return { status, lines };
  };
  const cases = [
    // label, how the records are edited
    ['deploys.json names another identity', (city) => fs.writeFileSync(path.join(city, 'deploys.json'), JSON.stringify({ city: another, started: 3 }))],
    ['deploys.json lost, deploys.last names another identity', (city) => {
      fs.rmSync(path.join(city, 'deploys.json'));
      fs.rmSync(path.join(city, 'deploys.last'));
      fs.symlinkSync(`3.${another}`, path.join(city, 'deploys.last'));
    }],
  ];
  for (const [label, edit] of cases) {
    const { city } = hostCity({ folders: Object.fromEntries([SERVED, ...UNUSED].map((name) => [name, name])), links: { [DATE]: SERVED } });
    edit(city);
    const refused = `${city}'s records (deploys.json, deploys.last) name the identity ${another}, which marks none of its folders, and they are `
      + `marked with another (${[UNUSED[0], SERVED, UNUSED[1]].join(', ')}: ${IDENTITY}): were the records edited, or copied from another city? `
      + `write the city's identity into ${city}/deploys.json by hand, {"city":"<identity>","started":3}`;
    const records = () => [fs.existsSync(path.join(city, 'deploys.json')) && fs.readFileSync(path.join(city, 'deploys.json'), 'utf8'),
      fs.readlinkSync(path.join(city, 'deploys.last'))];
    const before = [fs.readdirSync(city).sort(), records()];
    assert.deepEqual(await deployed(city), { status: 1, lines: [`${DATE}: not to be served: ${refused}`] }, label);
    assert.deepEqual(tidied(city), { status: 1, lines: [refused] }, label);
    assert.deepEqual([fs.readdirSync(city).sort(), records()], before, label);
    fs.writeFileSync(path.join(city, 'deploys.json'), JSON.stringify({ city: IDENTITY, started: 3 }));
    assert.deepEqual(await deployed(city), { status: 0, lines: [] }, label);
    assert.deepEqual(tidied(city), { status: 0, lines: [SERVED, ...UNUSED].sort().map((name) => `removed ${city}/${name}`) }, label);
    assert.equal(fs.readlinkSync(path.join(city, 'deploys.last')), `4.${IDENTITY}`, label);
  }
});
