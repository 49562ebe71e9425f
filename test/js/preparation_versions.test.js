'use strict';
// A preparation reads one version of each data file (the feed, the extract): whatever moment its
// path is renamed over, written in place, put back with its size and time, or pointed elsewhere
// by a symbolic link, the folder ends as a clean preparation of one version leaves it, the one
// the path names as the preparation ends, or the preparation is refused in one line naming the
// file; a file written shorter under a step's copy ends the copy as any other moment does, and an
// extract written over block by block while preparations run leaves no folder of part of it. The
// record names a data file by its bytes: another version of the same size and time makes its
// steps again; the same bytes under another inode and time do not, a file as the folder's cache
// of digests names it is not read again, and an entry of that cache that names other bytes than
// the file's is found out, never refused for. Two preparers of other inputs, however their steps
// interleave, leave one whole version.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const AdmZip = require('adm-zip');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { InputVersions } = require('../../tools/lib/prepared-inputs');
const { preparedFiles, prepareWithHooks, startPreparer } = require('./helpers/preparer');
const { HANG_MS, stoppedProcess } = require('./helpers/stop_tools');
const { reachableCode, OTHER_USER } = require('./helpers/other_user');
const { smallCity, writeStreets, writeStreetsPbf, STOPS } = require('./helpers/small_city');

const SAMPLE = path.join(__dirname, '..', '..', 'data', 'sample');

let work;
// Terre Haute: version A, the bundled feed; C, stop 782537 (University Apartments/1st &
// Farrington) 2.2 km north. The small city: A; C, stop B 80 m east, the same size and time as A;
// streets C with twice the nodes ('streets C': A with them). `clean`: the files of a clean
// preparation of each.
const terreHaute = {};
const small = {};
test.before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-versions-'));
  terreHaute.A = { feed: path.join(SAMPLE, 'terre-haute-gtfs-2017-09.zip'), streets: path.join(SAMPLE, 'terre-haute.osm.pbf'),
    serviceDate: '2017-09-26' };
  fs.mkdirSync(path.join(work, 'terre-haute-C'));
  terreHaute.C = { ...terreHaute.A, feed: path.join(work, 'terre-haute-C', path.basename(terreHaute.A.feed)) };
  editedZip(terreHaute.A.feed, terreHaute.C.feed, 'stops.txt', '39.4565472', '39.4765472');
  terreHaute.dir = path.join(work, 'terre-haute-A');
  prepareCoordinateCity(terreHaute.A, terreHaute.dir);
  terreHaute.clean = preparedFiles(terreHaute.dir);

  small.A = smallCity(work);
  fs.mkdirSync(path.join(work, 'small-C'));
  small.C = { ...small.A, feed: path.join(work, 'small-C', 'feed.zip') };
  editedZip(small.A.feed, small.C.feed, 'stops.txt', `${STOPS.B}`, '-74.99836');
  editedZip(small.A.feed, small.A.feed, 'stops.txt', `${STOPS.B}`, `${STOPS.B}`);
  assert.equal(fs.statSync(small.C.feed).size, fs.statSync(small.A.feed).size);
  assert.equal(spawnSync('touch', ['-r', small.A.feed, small.C.feed]).status, 0);
  small.streetsC = writeStreets(path.join(work, 'small-C', 'streets.json'), 0.001);
  small['streets C'] = { ...small.A, streets: small.streetsC };
  small.clean = Object.fromEntries(['A', 'C', 'streets C'].map((version) => {
    const dir = path.join(work, `small-${version.replace(' ', '-')}-clean`);
    prepareCoordinateCity(small[version], dir);
    return [version, preparedFiles(dir)];
  }));
});
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

// The sha256 digest (hex) of file `file`.
const digestOf = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Copies `from` to `to` with its time, to the nanosecond, as `cp -p` does.
const copyWithTime = (from, to) => assert.equal(spawnSync('cp', ['-p', from, to]).status, 0);
const statuses = (log) => log.map(({ status }) => status);
const all = (status) => Array(7).fill(status);

// The zip `from` with the text `was` of its `table` made `now`, its entries stored (not
// deflated), so that text as long keeps its size; written to `to`.
function editedZip(from, to, table, was, now) {
  const zip = new AdmZip(from);
  const out = new AdmZip();
  for (const entry of zip.getEntries()) {
    const text = entry.getData().toString('utf8');
    assert.ok(entry.entryName !== table || text.includes(was), `${table} holds ${was}`);
    out.addFile(entry.entryName, Buffer.from(entry.entryName === table ? text.replace(was, now) : text, 'utf8'));
    out.getEntry(entry.entryName).header.method = 0;
  }
  out.writeZip(to);
}

// A folder of its own, `name`, for a preparation of `city` in which `how` replaces its data file
// `input`: that file, a copy of the city's (for 'link', a symbolic link to such a copy); the city
// to prepare, and the folder to prepare it in.
function placed(name, city, input, how) {
  const folder = path.join(work, name);
  fs.mkdirSync(folder);
  const file = path.join(folder, path.basename(city[input]));
  copyWithTime(city[input], how === 'link' ? `${file}.A` : file);
  if (how === 'link') fs.symlinkSync(`${file}.A`, file);
  return { file, city: { ...city, [input]: file }, dir: path.join(folder, 'city') };
}

test('the feed replaced as the streets step\'s tool starts, or just after the timetable\'s tool first reads it, leaves a folder of the version that replaced it', () => {
  // The preparation reads version A throughout, and ends finding C in its place: it runs again
  // from C, and leaves C's folder, whole.
  for (const [at, tool] of [['start', 'kesu_street_snapshot'], ['read', 'gtfs-to-store.js']]) {
    const { file, city, dir } = placed(`terre-haute-${at}`, terreHaute.A, 'feed', 'rename');
    const run = prepareWithHooks(dir, city, { KESU_TEST_REPLACE: JSON.stringify({ from: terreHaute.C.feed, to: file, at, tool }) });
    assert.deepEqual([run.status, run.stderr, fs.existsSync(`${file}.replaced-0`)], [0, '', true], tool);
    const recorded = JSON.parse(fs.readFileSync(path.join(dir, 'prepared.json'), 'utf8')).timetable.inputs[0];
    assert.deepEqual(recorded.slice(1), [fs.statSync(terreHaute.C.feed).size, digestOf(terreHaute.C.feed)], tool);
    const opened = openCoordinateCity(dir);
    assert.equal(opened.stop(opened.timetable.stopIds.indexOf('782537')).lat, 39.4765472, tool);
    opened.shapes.close();
  }
});

// What a preparer of folder `dir` says when its input `file` changed in each of its runs.
const changed = (dir, file) => `prepared folder ${dir}: its input ${file} changed during the preparation, in each of its 3 runs `
  + '(is it still being written?): prepare the folder again once it no longer changes\n';
// What a preparer says when a process (`writer`, of heldForWriting) held its input `file` open for
// writing at each of its runs, in `step`, and the file did not change.
const heldOpen = (step, file, writer) => `prepared step ${step}: its input ${file} is held open for writing by a process `
  + `(pid ${writer.pid}, node), in each of its 3 runs: prepare the folder again once that process has closed it\n`;

test('whatever moment a data file is replaced, and however, the folder is one version\'s or the preparation is refused', () => {
  const cases = [
    // the input, how it is replaced, when (helpers/stop_tools.js) and in which tool, how many
    // times (version C, then A, C ... in turn), and what the folder ends as: a version's files,
    // or null for the refusal
    ['feed', 'rename', 'start', 'kesu_street_snapshot', 1, 'C'],
    ['feed', 'link', 'read', 'gtfs-to-store.js', 1, 'C'],
    ['streets', 'rename', 'start', 'gtfs-to-shapes.js', 1, 'streets C'],
    ['feed', 'in place', 'start', 'kesu_street_snapshot', 1, 'C'],
    ['feed', 'cp -p', 'read', 'gtfs-to-store.js', 1, 'C'],
    ['feed', 'in place', 'hash', null, 1, 'C'],
    ['feed', 'in place', 'copy', null, 1, 'C'],
    ['feed', 'in place', 'copy', null, 99, null],
  ];
  for (const [input, how, at, tool, times, ends] of cases) {
    const label = `${input} ${how} at ${at} ${tool ?? ''} ${times}`;
    const { file, city, dir } = placed(label.replace(/\W+/g, '-'), small.A, input, how);
    const other = input === 'feed' ? small.C.feed : small.streetsC;
    const from = times === 1 ? other : [other, small.A[input]];
    const run = prepareWithHooks(dir, city, { KESU_TEST_REPLACE: JSON.stringify({ from, to: file, how, at, tool, times }) });
    if (ends === null) {
      assert.deepEqual([run.status, run.stderr], [1, changed(dir, file)], label);
      assert.throws(() => openCoordinateCity(dir), label);
      continue;
    }
    assert.deepEqual([run.status, run.stderr, fs.existsSync(`${file}.replaced-0`)], [0, '', true], label);
    assert.deepEqual(preparedFiles(dir), small.clean[ends], `${label}: the folder is version ${ends}'s`);
  }
});

test('a step that fails on a data file written in place while the preparation read it runs again, and past its runs is refused as changed', () => {
  // The first half of a data file, as a download landing in place leaves it a while.
  fs.mkdirSync(path.join(work, 'halves'));
  const versions = Object.fromEntries(['feed', 'streets'].map((input) => {
    const [whole, half] = [small.A[input], path.join(work, 'halves', path.basename(small.A[input]))];
    const bytes = fs.readFileSync(whole);
    fs.writeFileSync(half, bytes.subarray(0, bytes.length >> 1));
    return [input, { whole, half }];
  }));
  const cases = [
    // the input, what it holds as the preparation starts, what is written over it in place as the
    // tool that reads it starts (each once, in turn), and whether the folder ends as version A's
    ['feed', 'half', 'gtfs-to-store.js', ['whole'], true],
    ['streets', 'half', 'kesu_street_snapshot', ['whole'], true],
    // written half in the first run, whole only once the second run's tool has read half of it
    ['feed', 'whole', 'gtfs-to-store.js', ['half', 'whole'], true],
    ['feed', 'whole', 'gtfs-to-store.js', ['half'], false],
  ];
  for (const [input, start, tool, written, whole] of cases) {
    const label = `${input} ${start}, then ${written.join(', ')}`;
    const { file, city, dir } = placed(label.replace(/\W+/g, '-'), small.A, input, 'in place');
    fs.writeFileSync(file, fs.readFileSync(versions[input][start]));
    const replace = { from: written.map((version) => versions[input][version]), to: file, how: 'in place', at: 'start', tool,
      times: written.length };
    const run = prepareWithHooks(dir, city, { KESU_TEST_REPLACE: JSON.stringify(replace) });
    if (whole) {
      assert.deepEqual([run.status, run.stderr], [0, ''], label);
      assert.deepEqual(preparedFiles(dir), small.clean.A, `${label}: the folder is version A's`);
    } else {
      assert.deepEqual([run.status, run.stderr], [1, changed(dir, file)], label);
    }
  }
});

test('an extract written over in place, block by block, while a preparation runs: one that ends well leaves a whole version\'s folder, one that does not is refused as changed', () => {
  // The small city's street as an extract: version A in blocks of 8 nodes or ways; B, the same
  // data in blocks of 3 (13 blocks: the header, 6 of nodes, 6 of ways), which a writer writes
  // over the extract in place, a block as each tool of the preparation starts, as a writer lands
  // a large extract a few megabytes a second while a preparation of a few seconds runs.
  const folder = path.join(work, 'written-over');
  fs.mkdirSync(folder);
  const [A, B] = ['A', 'B'].map((version) => path.join(folder, `${version}.osm.pbf`));
  writeStreetsPbf(A, 8);
  const blocks = writeStreetsPbf(B, 3);
  assert.equal(blocks.length, 13);
  const clean = path.join(folder, 'clean');
  prepareCoordinateCity({ ...small.A, streets: A }, clean);
  const whole = preparedFiles(clean);
  const cases = [
    // the folder as the preparation starts (empty, or prepared from A), the extract then (A, or
    // the first blocks of B), how many tools start before the writer writes its first block, the
    // version the folder ends as, or null for the refusal
    ['empty', 12, 0, 'B'],
    ['A', 10, 0, 'B'],
    // B's nodes without its ways: no street reaches a stop, and the access profile step fails
    ['A', 7, 0, null],
    ['empty', 'A', 2, null],
  ];
  for (const [from, start, skip, ends] of cases) {
    const label = `from ${from}, the extract ${start === 'A' ? 'A' : `${start} blocks of B`}, written once ${skip} tools started`;
    const dir = path.join(folder, label.replace(/\W+/g, '-'));
    const streets = `${dir}.osm.pbf`;
    fs.writeFileSync(streets, start === 'A' ? fs.readFileSync(A) : fs.readFileSync(B).subarray(0, blocks[start - 1]));
    if (from === 'A') {
      // The clean folder, its record naming this extract.
      assert.equal(spawnSync('cp', ['-a', clean, dir]).status, 0);
      const record = path.join(dir, 'prepared.json');
      fs.writeFileSync(record, fs.readFileSync(record, 'utf8').split(JSON.stringify(A)).join(JSON.stringify(streets)));
    }
    const run = prepareWithHooks(dir, { ...small.A, streets },
      { KESU_TEST_WRITE_OVER: JSON.stringify({ from: B, to: streets, ends: blocks, skip }) }, { cpuSeconds: 120 });
    if (ends === null) {
      assert.deepEqual([run.status, run.stderr], [1, changed(dir, streets)], label);
      continue;
    }
    assert.deepEqual([run.status, run.stderr], [0, ''], label);
    assert.deepEqual(preparedFiles(dir), whole, `${label}: the folder is a whole version's`);
    const recorded = JSON.parse(fs.readFileSync(path.join(dir, 'prepared.json'), 'utf8')).streets.inputs[0];
    assert.deepEqual(recorded.slice(1), [fs.statSync(B).size, digestOf(B)], `${label}: the record names version ${ends}`);
  }
});

// A process that holds `file` open for writing and writes nothing more, as a download stalled
// between two blocks does: { pid, ended }, once it holds it; ended() kills it and waits for its end.
async function heldForWriting(file) {
  const writer = spawn(process.execPath, ['-e', `require('node:fs').openSync(process.argv[1], 'r+'); console.log('held');
    setInterval(() => {}, 1000);`, file], { stdio: ['ignore', 'pipe', 'inherit'], timeout: HANG_MS, killSignal: 'SIGKILL' });
  const exited = new Promise((resolve) => { writer.on('exit', resolve); });
  await new Promise((resolve, reject) => {
    writer.stdout.once('data', resolve);
    writer.once('exit', () => reject(new Error(`the writer of ${file} ended before it held it`)));
  });
  return { pid: writer.pid, ended: () => { writer.kill('SIGKILL'); return exited; } };
}

test('whether a process holds a file open for writing: the lease kesu_file_writers asks and the open files /proc lists answer alike', async () => {
  const { filesBeingWritten, procWriters } = require('../../tools/lib/file-writers');
  const folder = path.join(work, 'writers');
  fs.mkdirSync(folder);
  // Read only; held for writing by another process; by this one; by both; linked under another name and held so.
  const files = ['read', 'other', 'own', 'both', 'linked'].map((name) => path.join(folder, name));
  files.forEach((file) => fs.writeFileSync(file, 'data\n'));
  fs.linkSync(files[4], `${files[4]}-link`);
  const writers = [await heldForWriting(files[1]), await heldForWriting(files[3]), await heldForWriting(`${files[4]}-link`)];
  const own = [files[2], files[3]].map((file) => fs.openSync(file, 'a'));
  const fds = files.map((file) => fs.openSync(file, 'r'));
  const held = ['none', 'writing', 'writing', 'writing', 'writing'];
  // Asked by a process of another user (where this one is root and that user may run the
  // checkout), which may take no lease on these files nor list this user's open files: it cannot
  // tell, and says so, not "none".
  const modulePath = require.resolve('../../tools/lib/file-writers');
  const other = { uid: 65534, gid: 65534, encoding: 'utf8', timeout: HANG_MS, killSignal: 'SIGKILL' };
  const asOther = process.getuid?.() === 0 && spawnSync(process.execPath, ['-e', `require(${JSON.stringify(modulePath)})`], other).status === 0
    ? spawnSync(process.execPath, ['-e', `const { filesBeingWritten, procWriters } = require(process.argv[1]);
      const fds = [3, 4, 5, 6, 7];
      console.log(JSON.stringify([filesBeingWritten(fds), procWriters(fds)]));`, modulePath], { ...other, stdio: ['ignore', 'pipe', 'inherit', ...fds] })
    : null;
  try {
    assert.deepEqual(filesBeingWritten(fds), held);
    assert.deepEqual(procWriters(fds), held);
    if (asOther !== null) assert.deepEqual(JSON.parse(asOther.stdout), [held.map(() => 'unknown'), held.map(() => 'unknown')]);
  } finally {
    [...own, ...fds].forEach((fd) => fs.closeSync(fd));
    await Promise.all(writers.map((writer) => writer.ended()));
  }
  // Closed by all, each is written by none.
  const closed = files.map((file) => fs.openSync(file, 'r'));
  const none = files.map(() => 'none');
  assert.deepEqual([filesBeingWritten(closed), procWriters(closed)], [none, none]);
  closed.forEach((fd) => fs.closeSync(fd));
});

test('a data file a process holds open for writing is no whole version however long it stays as it is: it is waited for within the preparation\'s runs, then refused naming that process, or as changed where it was written meanwhile', async () => {
  const folder = path.join(work, 'held-for-writing');
  fs.mkdirSync(folder);
  // The small city's street as an extract of 13 blocks: the header, 6 of nodes, 6 of ways.
  const B = path.join(folder, 'B.osm.pbf');
  const blocks = writeStreetsPbf(B, 3);
  const cases = [
    // the data file held, what it holds meanwhile (bytes of B, or the whole feed), whether a block
    // more of B is written in place as each tool of the first run starts
    ['streets', 'stalled after its first block of ways', blocks[7], false],
    ['streets', 'stalled after its blocks of nodes, no way yet', blocks[6], false],
    // which the extract's reader would refuse, at the first run, as ending inside a block
    ['streets', 'stalled inside its first block of ways', blocks[7] - 10, false],
    ['feed', 'whole, not yet closed', null, false],
    ['streets', 'written in the first run, then stalled', blocks[6], true],
  ];
  for (const [input, label, length, written] of cases) {
    const dir = path.join(folder, label.replace(/\W+/g, '-'));
    // The feed named as version A's, which city.json names.
    const file = input === 'feed' ? path.join(`${dir}-data`, 'feed.zip') : `${dir}.osm.pbf`;
    if (length === null) fs.mkdirSync(path.dirname(file));
    if (length === null) fs.copyFileSync(small.A.feed, file);
    else fs.writeFileSync(file, fs.readFileSync(B).subarray(0, length));
    const writer = await heldForWriting(file);
    try {
      const writeOver = written ? { KESU_TEST_WRITE_OVER: JSON.stringify({ from: B, to: file, ends: blocks, skip: 0 }) } : {};
      const run = prepareWithHooks(dir, { ...small.A, [input]: file }, writeOver, { cpuSeconds: 120 });
      const step = input === 'feed' ? 'timetable' : 'streets';
      assert.deepEqual([run.status, run.stderr], [1, written ? changed(dir, file) : heldOpen(step, file, writer)], label);
      assert.ok(!run.tools.includes(input === 'feed' ? 'gtfs-to-store.js' : 'kesu_street_snapshot'), `${label}: no tool read it`);
    } finally {
      await writer.ended();
    }
  }
  // Closed, the file is whole as it is: the feed prepares as version A.
  const run = prepareWithHooks(path.join(folder, 'feed'), { ...small.A, feed: path.join(folder, 'whole-not-yet-closed-data', 'feed.zip') });
  assert.deepEqual([run.status, run.stderr], [0, '']);
  assert.deepEqual(preparedFiles(path.join(folder, 'feed')), small.clean.A);
});

test('a data file written in place in the tick of the file system\'s clock in which it was taken, its size and times kept, is found changed by its bytes as the preparation ends', () => {
  const folder = path.join(work, 'same-tick');
  fs.mkdirSync(folder);
  const file = path.join(folder, 'feed.zip');
  fs.copyFileSync(small.A.feed, file);
  const versions = new InputVersions(folder);
  const { fd } = versions.take(file, 'prepared step timetable', 3);
  assert.equal(versions.changedSince(), null);
  // Version C, of the same size, written in place in that tick: the file's stat is as it was.
  const [stat, fstat] = [fs.statSync(file, { bigint: true }), fs.fstatSync(fd, { bigint: true })];
  fs.writeFileSync(file, fs.readFileSync(small.C.feed));
  const { statSync, fstatSync } = fs;
  fs.statSync = (name, options) => (name === file && options?.bigint ? stat : statSync(name, options));
  fs.fstatSync = (descriptor, options) => (descriptor === fd && options?.bigint ? fstat : fstatSync(descriptor, options));
  try {
    assert.equal(versions.changedSince(), file);
  } finally {
    Object.assign(fs, { statSync, fstatSync });
    versions.close();
  }
});

test('a step that fails on the data files it reads says its tool\'s words, though another data file, which it does not read, changed while the preparation took it', () => {
  const { file, city, dir } = placed('other-changed', small.A, 'streets', 'in place');
  const replace = { from: small.A.streets, to: file, how: 'in place', at: 'hash' };
  const run = prepareWithHooks(dir, { ...city, serviceDate: '2030-01-01' }, { KESU_TEST_REPLACE: JSON.stringify(replace) });
  assert.ok(fs.existsSync(`${file}.replaced-0`), 'the extract was written as it was hashed');
  assert.equal(run.status, 1, run.stderr);
  assert.match(run.stderr, /^gtfs-to-store: the feed runs no service on 2030-01-01: the date is outside its calendar/);
});

test('the record names a data file by its bytes: the same size and time are not the same file, another inode and time of the same bytes are', () => {
  const { city, dir } = placed('bytes', small.A, 'feed', 'cp -p');
  const prepare = () => statuses(prepareCoordinateCity(city, dir));
  assert.deepEqual(prepare(), all('prepared'));
  // The same bytes under another inode and time, as on another host.
  fs.copyFileSync(city.feed, `${city.feed}.new`);
  fs.renameSync(`${city.feed}.new`, city.feed);
  assert.deepEqual(prepare(), all('up to date'));
  // A record an older build wrote names the data files by their size and time: it is read, and
  // the steps are made again.
  const recordFile = path.join(dir, 'prepared.json');
  const record = JSON.parse(fs.readFileSync(recordFile, 'utf8'));
  for (const { inputs } of Object.values(record)) {
    for (const input of inputs ?? []) if (typeof input[2] === 'string') input[2] = fs.statSync(input[0]).mtimeMs;
  }
  fs.writeFileSync(recordFile, JSON.stringify(record));
  assert.deepEqual(prepare(), all('prepared'));
  // Version C, of the same size and time, written in its place.
  copyWithTime(small.C.feed, city.feed);
  assert.deepEqual(prepare(), all('prepared'));
  assert.deepEqual(preparedFiles(dir), small.clean.C);
});

test('a preparation whose data files are as its cache of digests names them reads none of them', () => {
  const watched = new Set([terreHaute.A.feed, terreHaute.A.streets]);
  const { openSync, readSync } = fs;
  const descriptors = new Set();
  let reads = 0;
  fs.openSync = (file, ...rest) => {
    const fd = openSync(file, ...rest);
    if (watched.has(file)) descriptors.add(fd);
    return fd;
  };
  fs.readSync = (fd, ...rest) => {
    if (descriptors.has(fd)) ++reads;
    return readSync(fd, ...rest);
  };
  try {
    assert.deepEqual(statuses(prepareCoordinateCity(terreHaute.A, terreHaute.dir)), all('up to date'));
  } finally {
    Object.assign(fs, { openSync, readSync });
  }
  assert.deepEqual([descriptors.size, reads], [2, 0]);
});

test('a feed written shorter in place while a step copies it: the copy ends, and the preparation runs again from the file as it is', () => {
  // Version A with a stored entry of 4 MiB more, so that the copy takes a while; version C, its
  // 300 bytes, written over it from another thread as soon as the copy's target is there.
  const padded = path.join(work, 'padded', 'feed.zip');
  fs.mkdirSync(path.dirname(padded));
  const zip = new AdmZip(small.A.feed);
  zip.addFile('padding.bin', crypto.randomBytes(4 << 20));
  zip.getEntry('padding.bin').header.method = 0;
  zip.writeZip(padded);
  const { file, city, dir } = placed('copying', { ...small.A, feed: padded }, 'feed', 'cp -p');
  const replace = { from: small.C.feed, to: file, how: 'in place', at: 'copying' };
  // A copy that loops for ever on the shorter file spends its CPU time and is killed.
  const run = prepareWithHooks(dir, city, { KESU_TEST_REPLACE: JSON.stringify(replace) }, { cpuSeconds: 60 });
  assert.deepEqual([run.status, run.signal, run.stderr, fs.existsSync(`${file}.replaced-0`)], [0, null, '', true]);
  assert.deepEqual(preparedFiles(dir), small.clean.C);
});

// A folder of its own, `name`, holding the clean preparation of version A of the small city, its
// files with their times, its record naming the folder's copy of the feed, and its cache of
// digests naming that copy as it is once `cached(feed)` has run, with the digest it returns; a
// step must run: its output (fares.json) is gone. The city to prepare, the folder, and the feed.
function cachedFolder(name, cached) {
  const { file, city, dir } = placed(name, small.A, 'feed', 'cp -p');
  assert.equal(spawnSync('cp', ['-a', path.join(work, 'small-A-clean'), dir]).status, 0);
  const record = path.join(dir, 'prepared.json');
  fs.writeFileSync(record, fs.readFileSync(record, 'utf8').split(JSON.stringify(small.A.feed)).join(JSON.stringify(file)));
  const digest = cached(file);
  const now = fs.statSync(file, { bigint: true });
  fs.writeFileSync(path.join(dir, 'prepared.digests.json'),
    JSON.stringify({ [file]: [now.dev, now.ino, now.size, now.mtimeNs, now.ctimeNs, digest].map(String) }));
  fs.rmSync(path.join(dir, 'fares.json'));
  return { file, city, dir };
}

test('a cached digest the file does not hold costs one more hash, never a refusal: a step that runs prepares the file as it is, and the steps that read it follow', () => {
  // Version C written in place, as through a shared mapping whose pages are not yet written back:
  // the cache names the file as it now is, with A's digest.
  const { file, city, dir } = cachedFolder('cache', (feed) => {
    fs.writeFileSync(feed, fs.readFileSync(small.C.feed));
    return digestOf(small.A.feed);
  });
  const digests = path.join(dir, 'prepared.digests.json');
  assert.deepEqual(statuses(prepareCoordinateCity(city, dir)), all('prepared'));
  assert.deepEqual(preparedFiles(dir), small.clean.C);
  // The entry is C's now: the next preparation reads nothing.
  assert.equal(JSON.parse(fs.readFileSync(digests, 'utf8'))[file][5], digestOf(small.C.feed));
  assert.deepEqual(statuses(prepareCoordinateCity(city, dir)), all('up to date'));
});

test('a data file a preparation found no process writing stays that whole version while its identity holds, whoever opens it for writing since: a cache entry without that finding asks again', async () => {
  // The cache names the feed rightly, as an older build wrote it: without the finding.
  const { file, city, dir } = cachedFolder('cache-unwritten', digestOf);
  const digests = path.join(dir, 'prepared.digests.json');
  const prepareHeld = async () => {
    const writer = await heldForWriting(file);
    try {
      return { run: prepareWithHooks(dir, city, {}, { cpuSeconds: 120 }), writer };
    } finally {
      await writer.ended();
    }
  };
  const { run: held, writer } = await prepareHeld();
  assert.deepEqual([held.status, held.stderr], [1, heldOpen('fares', file, writer)]);
  // Written by none now: the step the held file kept from running runs.
  assert.deepEqual(statuses(prepareCoordinateCity(city, dir)), all('up to date').with(2, 'prepared'));
  assert.equal(JSON.parse(fs.readFileSync(digests, 'utf8'))[file][6], 'unwritten');
  // Opened for writing now, but not written: the bytes are those found whole.
  const { run: again } = await prepareHeld();
  assert.deepEqual([again.status, again.stderr, again.stdout], [0, '', `${all('up to date').join(', ')}\n`]);
  // Where the system cannot tell whether a process writes it, an entry without the finding is
  // read as before, by its identity and digest, stays without it, and the preparation says so.
  const entries = JSON.parse(fs.readFileSync(digests, 'utf8'));
  fs.writeFileSync(digests, JSON.stringify({ ...entries, [file]: entries[file].slice(0, 6) }));
  const unknown = prepareWithHooks(dir, city, { KESU_TEST_WRITERS_UNKNOWN: '1' });
  const untold = `note: prepared folder ${dir}: whether a process holds its input ${file} open for writing cannot be told here (a file `
    + 'of another user, a network file system): it is taken as whole once it no longer changes\n';
  assert.deepEqual([unknown.status, unknown.stderr, JSON.parse(fs.readFileSync(digests, 'utf8'))[file].length], [0, untold, 6]);
});

test('a file its cached digest names rightly, written longer in place while a step copies it, is read again as it is, not taken for a wrong entry', () => {
  // The cache names the feed as it is, rightly.
  const { file, city, dir } = cachedFolder('cache-longer', digestOf);
  // Version C with a stored entry more, written over it as the step copies it: the copy's bytes,
  // A's length of the longer file, are not the version taken, and hash the same again.
  const longer = path.join(work, 'cache-longer', 'longer.zip');
  const zip = new AdmZip(small.C.feed);
  zip.addFile('padding.bin', Buffer.alloc(4096, 1));
  zip.getEntry('padding.bin').header.method = 0;
  zip.writeZip(longer);
  const replace = { from: longer, to: file, how: 'in place', at: 'copy' };
  const run = prepareWithHooks(dir, city, { KESU_TEST_REPLACE: JSON.stringify(replace) });
  assert.deepEqual([run.status, run.stderr, fs.existsSync(`${file}.replaced-0`)], [0, '', true]);
  const opened = openCoordinateCity(dir);
  assert.equal(opened.stop(opened.timetable.stopIds.indexOf('B')).lon, -74.99836);
  opened.shapes.close();
});

test('a cache of digests that cannot be read is replaced when a preparation writes its digests; a FIFO or folder there is told once', () => {
  const dir = path.join(work, 'unread-cache');
  assert.equal(spawnSync('cp', ['-a', path.join(work, 'small-A-clean'), dir]).status, 0);
  const digests = path.join(dir, 'prepared.digests.json');
  const notes = [];
  const prepare = () => statuses(prepareCoordinateCity(small.A, dir, { onNote: (text) => notes.push(text) }));
  const told = (what) => `prepared folder ${dir} holds ${what} where its cache of digests, prepared.digests.json, belongs, which is left `
    + 'as it is: every preparation hashes its data files until it is removed';
  const cases = [
    // what stands at its name, made; what is told of it, or null where it is replaced
    ['not JSON', () => fs.writeFileSync(digests, '{"'), null],
    // larger than a string may be (sparse: it takes no room)
    ['600 MB', () => {
      fs.writeFileSync(digests, '');
      fs.truncateSync(digests, 600 << 20);
    }, null],
    ['a FIFO', () => assert.equal(spawnSync('mkfifo', [digests]).status, 0), told('a FIFO')],
    ['a folder', () => fs.mkdirSync(digests), told('a folder')],
  ];
  for (const [label, make, note] of cases) {
    fs.rmSync(digests, { recursive: true, force: true });
    make();
    notes.length = 0;
    assert.deepEqual([prepare(), prepare()], [all('up to date'), all('up to date')], label);
    if (note === null) {
      assert.deepEqual(Object.keys(JSON.parse(fs.readFileSync(digests, 'utf8'))).sort(), [small.A.feed, small.A.streets].sort(), label);
    } else {
      assert.deepEqual(notes, [note], label);
      assert.equal(fs.statSync(digests).isFile(), false, label);
    }
  }
});

test('a data file its owner may not write, copied into a step\'s stage where the file system clones files, is copied all the same', (t) => {
  // A feed of mode 0444 in a folder of its own, copied by a user that is not root, which a mode
  // keeps out (user 65534 where this is root, running the checkout's code or a copy it reaches).
  // The system's copy stands for a clone: it keeps the file's bytes and mode as a clone does,
  // where this file system makes none.
  const asRoot = process.getuid?.() === 0;
  const code = asRoot ? reachableCode(t, ['tools/lib']) : { root: path.join(__dirname, '..', '..') };
  if (code.skip !== undefined) {
    t.skip(code.skip);
    return;
  }
  const folder = path.join(work, 'read-only');
  fs.mkdirSync(folder);
  fs.chmodSync(work, 0o755);
  fs.chmodSync(folder, 0o777);
  const feed = path.join(folder, 'feed.zip');
  fs.copyFileSync(small.A.feed, feed);
  fs.chmodSync(feed, 0o444);
  const script = `
    const fs = require('node:fs');
    const { InputVersions } = require(${JSON.stringify(path.join(code.root, 'tools', 'lib', 'prepared-inputs.js'))});
    const [folder, feed, copy] = process.argv.slice(1);
    const copyFileSync = fs.copyFileSync;
    fs.copyFileSync = (from, to) => copyFileSync(from, to, fs.constants.COPYFILE_EXCL);
    const versions = new InputVersions(folder);
    versions.take(feed, 'prepared step timetable', 3);
    versions.copy(feed, copy, 'prepared step timetable');
    versions.close();`;
  const copy = path.join(folder, 'stage', 'feed.zip');
  const run = spawnSync(process.execPath, ['-e', script, folder, feed, copy], { encoding: 'utf8', timeout: HANG_MS, ...(asRoot ? OTHER_USER : {}) });
  assert.deepEqual([run.status, run.stderr], [0, '']);
  assert.ok(fs.readFileSync(copy).equals(fs.readFileSync(feed)));
});

test('two preparers of other inputs, however their steps interleave, leave one whole version that opens: the loser stops, saying so', async () => {
  const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const cases = [
    // the preparer held first, before which of its takings of the lock (its steps' 1 to 7, its
    // end's 8); the other, held before which of its own, or run to its end (null); who loses
    [['A', 4], ['C', null], 'A'],
    [['C', 2], ['A', null], 'C'],
  ];
  for (const [[first, firstAt], [second, secondAt], loser] of cases) {
    const label = `${first} held at ${firstAt}, ${second} at ${secondAt}`;
    const dir = path.join(work, `two-${first}${firstAt}-${second}${secondAt}`);
    const start = (version, count) => {
      const stopped = `${dir}.${version}.stopped`;
      const env = count === null ? {}
        : { KESU_TEST_STOP_AT: `linkSync:^${escaped(dir)}/prepared\\.lock\\.`, KESU_TEST_STOP_COUNT: String(count), KESU_TEST_STOPPED: stopped };
      const preparer = startPreparer(dir, small[version], env);
      return { ...preparer, pid: count === null ? null : stoppedProcess(stopped) };
    };
    const held = start(first, firstAt);
    assert.ok(held.pid, label);
    const other = start(second, secondAt);
    if (other.pid === null) await other.ended;
    process.kill(held.pid, 'SIGCONT');
    const heldEnd = await held.ended;
    if (other.pid !== null) process.kill(other.pid, 'SIGCONT');
    const ends = { [first]: heldEnd, [second]: await other.ended };
    const winner = loser === 'A' ? 'C' : 'A';
    assert.deepEqual([ends[winner].status, ends[winner].stderr, ends[loser].status], [0, '', 1], label);
    assert.match(ends[loser].stderr, new RegExp(`^prepared folder ${escaped(dir)} was prepared by another preparer from other inputs `
      + 'meanwhile: its step timetable is not the one this preparer made or found \\(city\\.json changed\\), so this '
      + 'preparer stops and leaves the folder to that one: prepare it again to make it of these inputs\\n$'), label);
    assert.deepEqual(preparedFiles(dir), small.clean[winner], label);
    const opened = openCoordinateCity(dir);
    assert.equal(opened.stop(opened.timetable.stopIds.indexOf('B')).lon, winner === 'A' ? STOPS.B : -74.99836, label);
    opened.shapes.close();
  }
});
