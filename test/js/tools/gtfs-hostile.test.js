'use strict';
// The GTFS reader and the store builder on hostile feeds made here: zip bombs and zips whose
// directory lies, frequencies.txt rows that expand without bound, times past the kernel's
// latest, missing columns, repeated ids and stop positions out of range. Each gives a message
// naming the file, or a store that opens with what was left out reported.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const AdmZip = require('adm-zip');
const Database = require('better-sqlite3');
const { buildCity } = require('../../../tools/lib/city-builder');
const { stopAccessProfile } = require('../../../tools/lib/stop-profile');
const { readTripShapes, writeShapeDatabase } = require('../../../tools/lib/shape-database');
const { GtfsFeed, parseTable } = require('../../../tools/lib/gtfs-feed');
const { random } = require('../../../tools/lib/random');
const { confinementSkip, memoryGroupSkip, tasksSkip, mountSkip, runConfined, runCommandConfined, howItEnded } = require('../helpers/confined');
const { rawZip, deflatedEntry: deflated, crc32 } = require('../helpers/deflated_zip');
const { HANG_MS } = require('../helpers/stop_tools');

const ROOT = path.join(__dirname, '..', '..', '..');
const TOOL = path.join(ROOT, 'tools', 'gtfs-to-store.js');
const DATE = '2026-01-13';

const FEED = {
  'stops.txt': 'stop_id,stop_name,stop_lat,stop_lon\nA,Ay,45.0,-75.0\nB,Bee,45.01,-75.0\nC,Sea,45.02,-75.0\n',
  'routes.txt': 'route_id,route_short_name,route_type\nR1,1,3\nR2,2,3\n',
  'trips.txt': 'route_id,service_id,trip_id,shape_id\nR1,WK,T1,SH\nR1,WK,T2,\nR1,WK,F1,\n',
  'calendar.txt': 'service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n'
    + 'WK,1,1,1,1,1,0,0,20260105,20260131\n',
  'stop_times.txt': 'trip_id,arrival_time,departure_time,stop_id,stop_sequence\n'
    + 'T1,08:00:00,08:00:00,A,1\nT1,08:10:00,08:10:00,B,2\n'
    + 'T2,09:00:00,09:00:00,B,1\nT2,09:10:00,09:10:00,C,2\n'
    + 'F1,07:00:00,07:00:00,A,1\nF1,07:05:00,07:05:00,C,2\n',
};

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'gtfs-hostile-'));
test.after(() => fs.rmSync(workDir, { recursive: true, force: true }));
let feedCount = 0;

// A zipped feed of FEED with `changes` applied (a file's text, or null to leave it out).
function writeFeed(changes = {}) {
  const zip = new AdmZip();
  for (const [name, text] of Object.entries({ ...FEED, ...changes })) {
    if (text !== null) zip.addFile(name, Buffer.from(text, 'utf8'));
  }
  const feedPath = path.join(workDir, `feed-${++feedCount}.zip`);
  zip.writeZip(feedPath);
  return feedPath;
}

// An entry `name` of `head` and then `row` repeated to at least `totalBytes`, stored in about a
// thousandth of that: a megabyte of rows (or one longer row) deflated once, flushed so that its
// blocks stand alone, and repeated. Its directory states `statedSize` (the true size by default)
// and, unless `checksum`, a checksum of 0: most are refused before their end.
function repeatedEntry(name, head, row, totalBytes, { statedSize, checksum = false } = {}) {
  const block = Buffer.from(row.repeat(Math.max(1, Math.floor(1048576 / row.length))));
  const full = { finishFlush: zlib.constants.Z_FULL_FLUSH };
  const repeats = Math.ceil(totalBytes / block.length);
  const data = Buffer.concat([
    zlib.deflateRawSync(Buffer.from(head), full),
    ...new Array(repeats).fill(zlib.deflateRawSync(block, full)),
    Buffer.from([3, 0]), // an empty final block
  ]);
  const size = Buffer.byteLength(head) + repeats * block.length;
  let crc = 0;
  if (checksum) {
    crc = crc32(head);
    for (let k = 0; k < repeats; ++k) crc = crc32(block, crc);
  }
  return { name, data, method: 8, size: statedSize ?? size, crc, inflatedSize: size };
}

const STOP_TIMES_HEAD = 'trip_id,arrival_time,departure_time,stop_id,stop_sequence\n';

// A stop_times.txt that inflates to `totalBytes` from a zip of about a thousandth of that.
function bombEntry(totalBytes, statedSize, row = 'X1,08:00:00,08:00:00,A,1\n') {
  return repeatedEntry('stop_times.txt', STOP_TIMES_HEAD, row, totalBytes, { statedSize });
}

// A feed of FEED's files, those of `changes` replaced (by a text, or an entry of rawZip).
function writeEntries(changes, name = `raw-${++feedCount}.zip`) {
  const entries = Object.entries({ ...FEED, ...changes })
    .map(([file, content]) => (typeof content === 'string' ? { name: file, ...deflated(content) } : { ...content, name: file }));
  const feedPath = path.join(workDir, name);
  fs.writeFileSync(feedPath, rawZip(entries));
  return feedPath;
}

// A feed of FEED's files with stop_times.txt replaced by `stopTimes`.
const writeRawFeed = (stopTimes, name) => writeEntries({ 'stop_times.txt': stopTimes }, name);

// gtfs-to-store on `feedPath`, limited by the CPU time it spends (a hostile feed is refused well
// within it) in a container's memory, where a child can be confined here: { status, stdout, stderr }.
function runTool(feedPath, env = {}) {
  const argv = [process.execPath, TOOL, feedPath, DATE, path.join(workDir, `out-${++feedCount}`)];
  const options = { encoding: 'utf8', env: { ...process.env, ...env } };
  if (confinementSkip) return spawnSync(argv[0], argv.slice(1), { ...options, timeout: HANG_MS });
  const run = runCommandConfined(argv, { ...options, cpuSeconds: 60 });
  assert.equal(run.limit, null, `gtfs-to-store on ${feedPath}: ${howItEnded(run)}`);
  return run;
}

// The bombs below inflate far more than a feed may by its size, and hold more rows: these reads
// allow it.
const UNBOUNDED = { KESU_GTFS_MAX_INFLATION: String(Number.MAX_SAFE_INTEGER), KESU_GTFS_MAX_ROWS_PER_BYTE: String(Number.MAX_SAFE_INTEGER) };
const unbounded = { maxInflation: Infinity, maxRowsPerByte: Infinity };

test('a zip bomb is read as a stream, and a table past the largest read is refused naming it', () => {
  const bomb = bombEntry(1.5e9);
  assert.ok(bomb.data.length < 4e6 && bomb.inflatedSize >= 1.5e9, `${bomb.data.length} bytes inflating to ${bomb.inflatedSize}`);
  const feedPath = writeRawFeed(bomb);

  // The command line, told to read tables of at most 64 MiB, refuses it before inflating.
  const run = runTool(feedPath, { KESU_GTFS_MAX_TABLE_BYTES: String(64 * 1048576), ...UNBOUNDED });
  assert.equal(run.status, 1, run.stderr);
  assert.equal(run.stderr, `gtfs-to-store: stop_times.txt of feed ${feedPath} inflates to ${bomb.inflatedSize} bytes, `
    + `more than ${64 * 1048576}, the largest table read\n`);
  // And once inflated past the limit, wherever the directory says less.
  const feed = new GtfsFeed(writeRawFeed(bombEntry(64 * 1048576)), { maxTableBytes: 10 * 1048576, ...unbounded });
  const small = new GtfsFeed(writeRawFeed(bombEntry(64 * 1048576, 9 * 1048576)), { maxTableBytes: 10 * 1048576, ...unbounded });
  assert.throws(() => feed.table('stop_times.txt'), /stop_times.txt of feed .* inflates to \d+ bytes, more than 10485760, the largest table read/);
  assert.throws(() => small.table('stop_times.txt'), /stop_times.txt of feed .* inflates to more than the 9437184 bytes its zip directory states/);

  // Rows come one at a time: reading the first 200,000 of its 60 million holds a piece of it.
  const before = process.memoryUsage();
  let count = 0;
  for (const row of new GtfsFeed(feedPath, unbounded).rows('stop_times.txt')) {
    assert.equal(row.trip_id, 'X1');
    if (++count === 200000) break;
  }
  const after = process.memoryUsage();
  const grown = (after.rss - before.rss) / 1048576;
  assert.ok(grown < 200, `${Math.round(grown)} MB more resident`);

  // A line that never ends is refused at 64 MiB.
  const endless = new GtfsFeed(writeRawFeed(bombEntry(1.5e9, undefined, 'x'.repeat(64))), unbounded);
  assert.throws(() => endless.table('stop_times.txt'),
    { message: /^stop_times.txt: Max Record Size: .* 67108864 at line 2$/ });

  // Rows of a trip the date runs are kept: past what the heap holds, or past the memory of a
  // container whose limit is below the heap's, the tool says so.
  const kept = writeRawFeed(bombEntry(1.5e9, undefined, 'T1,08:00:00,08:00:00,A,1\n'));
  const container = path.join(workDir, 'container.js');
  fs.writeFileSync(container, 'process.constrainedMemory = () => 160 * 1048576;\n');
  const message = new RegExp("^gtfs-to-store: the stop times of the date's trips \\(\\d+ rows of stop_times.txt read\\) "
    + 'need more memory than this process may use \\((\\d+) of (\\d+) MB of heap, (\\d+) of (\\d+) MB of memory in use\\): '
    + 'give node a larger heap \\(node --max-old-space-size=<MB>\\) or the process more memory\n$');
  for (const options of [['--max-old-space-size=96'], ['--max-old-space-size=400', '--require', container]]) {
    const starved = spawnSync(process.execPath, [...options, TOOL, kept, DATE, path.join(workDir, 'heap')],
      { encoding: 'utf8', env: { ...process.env, ...UNBOUNDED }, timeout: HANG_MS });
    assert.equal(starved.status, 1, starved.stderr.slice(0, 2000));
    const [, heap, heapLimit, resident, budget] = message.exec(starved.stderr)?.map(Number) ?? assert.fail(starved.stderr);
    assert.ok(options.length === 1 ? heap > 0.8 * (heapLimit - 48) : resident > 0.8 * budget && budget === 160, starved.stderr);
  }
});

test('a table read in pieces gives the records of the table read whole', () => {
  // Seeded random tables of quoted fields with commas, quotes and line breaks, CRLF and blank
  // lines, large enough to be inflated by the worker and split at many places.
  for (const seed of [1]) {
    const rand = random(seed);
    const pick = (list) => list[Math.floor(rand() * list.length)];
    const cell = () => pick(['', 'a', ' padded ', '"q,uo""ted"', '"two\nlines"', '"cr\r\nlf"', String(Math.floor(rand() * 1e6)), 'é€', 'x'.repeat(Math.floor(rand() * 200))]);
    const lines = ['\ufeffid, name ,value'];
    let bytes = 0;
    while (bytes < 9.5e6) {
      const line = [cell(), cell(), cell(), ...(rand() < 0.05 ? [cell()] : [])].slice(0, rand() < 0.05 ? 2 : 4).join(',');
      lines.push(line);
      if (rand() < 0.01) lines.push('');
      bytes += line.length + 2;
    }
    const text = lines.join(rand() < 0.5 ? '\n' : '\r\n');
    const feedPath = path.join(workDir, `pieces-${seed}.zip`);
    fs.writeFileSync(feedPath, rawZip([{ name: 'table.txt', ...deflated(text) }]));
    const streamed = new GtfsFeed(feedPath).table('table.txt');
    assert.deepEqual(streamed, parseTable(Buffer.from(text), 'table.txt'), `seed ${seed}`);
    assert.ok(streamed.length > 50000, String(streamed.length));
  }
});

test('a zip that lies about an entry, or is no zip, gives a message naming the file and what is wrong', () => {
  const text = FEED['stop_times.txt'];
  const good = deflated(text);
  const bigEntry = bombEntry(12e6);
  const cases = [
    ['a size stated too small', { ...good, size: 10 }, /stop_times.txt of feed .* inflates to more than the 10 bytes its zip directory states/],
    ['a size stated too large', { ...good, size: good.size + 5 }, /stop_times.txt of feed .* ends after \d+ of the \d+ bytes its zip directory states/],
    ['a stored entry stated too small', { data: Buffer.from(text), method: 0, size: 10, crc: crc32(text) },
      /stop_times.txt of feed .* inflates to more than the 10 bytes its zip directory states/],
    ['deflate data that is not', { ...good, data: Buffer.from('not deflate at all, not at all') },
      /stop_times.txt of feed .* cannot be inflated: /],
    ['an unknown method', { ...good, method: 12 }, /stop_times.txt of feed .* is compressed by method 12, not deflate/],
    ['more bytes stored than deflate takes', { ...good, size: 10, data: Buffer.alloc(65557) },
      /stop_times.txt of feed .* is stored in 65557 bytes, more than deflate takes for the 10 bytes its zip directory states/],
    // Entries this large are inflated by a worker thread.
    ['large deflate data that is not', { ...good, data: Buffer.from('not deflate at all, not at all'), size: 16e6 },
      /stop_times.txt of feed .* cannot be inflated: /],
    ['large deflate data cut short', { ...bigEntry, data: bigEntry.data.subarray(0, bigEntry.data.length >> 1) },
      /stop_times.txt of feed .* cannot be inflated: unexpected end of file/],
    ['a large size stated too small', { ...bigEntry, size: 9e6 }, /stop_times.txt of feed .* inflates to more than the 9000000 bytes its zip directory states/],
  ];
  if (zlib.crc32) cases.push(['a wrong checksum', { ...good, crc: good.crc ^ 1 }, /stop_times.txt of feed .* fails its checksum/]);
  for (const [name, entry, message] of cases) {
    const feedPath = writeRawFeed({ name: 'stop_times.txt', ...entry });
    assert.throws(() => new GtfsFeed(feedPath).table('stop_times.txt'), message, name);
    const run = runTool(feedPath);
    assert.equal(run.status, 1, name);
    assert.match(run.stderr, message, name);
  }
  const notZip = path.join(workDir, 'not-a-zip.zip');
  fs.writeFileSync(notZip, 'stop_id\nA\n');
  const truncated = path.join(workDir, 'truncated.zip');
  fs.writeFileSync(truncated, fs.readFileSync(writeFeed()).subarray(0, 200));
  for (const feedPath of [notZip, truncated]) {
    assert.throws(() => new GtfsFeed(feedPath), { message: `feed ${feedPath} is not a readable zip archive: it has no end of central `
      + 'directory record (it may be cut short: is it still being written?)' });
  }
  // A feed written in place once its directory was read: its entries are not read where the
  // other's directory says they lie.
  const rewritten = writeFeed();
  const feed = new GtfsFeed(rewritten);
  fs.writeFileSync(rewritten, fs.readFileSync(writeFeed({ 'stops.txt': 'stop_id,stop_name,stop_lat,stop_lon\nB,B,45,-75\n' })));
  assert.throws(() => feed.table('stops.txt'), { message: `stops.txt of feed ${rewritten} cannot be read: the file changed since its `
    + 'directory was read (is it still being written?)' });
  // A FIFO is not waited on, and a folder is no archive.
  const fifo = path.join(workDir, 'fifo.zip');
  spawnSync('mkfifo', [fifo]);
  for (const feedPath of [fifo, workDir].filter((file) => fs.existsSync(file))) {
    assert.throws(() => new GtfsFeed(feedPath), { message: `feed ${feedPath} is not a readable zip archive: it is not a regular file` });
  }
  const missing = path.join(workDir, 'missing.zip');
  assert.throws(() => new GtfsFeed(missing), { message: `feed ${missing} does not exist` });
});

// The store of folder `outDir`: the file its city.json names.
const storeOf = (outDir) => path.join(outDir, JSON.parse(fs.readFileSync(path.join(outDir, 'city.json'), 'utf8')).storeFile);

// What buildCity makes of a feed, less what names the feed (its store's id among it) or says how
// long it took.
function builtCity(feedPath, name) {
  const outDir = path.join(workDir, name);
  const { city } = buildCity({ feedPath, date: DATE, outDir });
  const { feed, storeId, storeFile, summary: { seconds, ...summary }, ...rest } = city;
  const db = new Database(storeOf(outDir), { readonly: true });
  try {
    return { ...rest, summary, connections: db.prepare('SELECT * FROM connections ORDER BY trip_id, stop_sequence').all() };
  } finally {
    db.close();
  }
}

test('a zip64 feed is read as the format has it, as unzip and Python read it', () => {
  // Each entry gives another set of fields in its zip64 extra field; an entry stored past 4 GiB
  // gives its offset alone.
  const layouts = [['offset'], ['size', 'compressedSize'], ['size', 'compressedSize', 'offset'], ['compressedSize', 'offset'], ['size'], []];
  const entries = Object.entries(FEED).map(([name, text], k) => ({ name, ...deflated(text), zip64: layouts[k % layouts.length] }));
  const python = "import json, sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
    + 'print(json.dumps({n: z.read(n).decode() for n in z.namelist()}))';
  const plain = builtCity(writeFeed(), 'zip64-plain');
  for (const zip64End of [false, true]) {
    const feedPath = path.join(workDir, `zip64-${zip64End}.zip`);
    fs.writeFileSync(feedPath, rawZip(entries, { zip64End }));
    const unzip = spawnSync('unzip', ['-tq', feedPath], { encoding: 'utf8' });
    if (!unzip.error) assert.equal(unzip.status, 0, unzip.stdout + unzip.stderr);
    const read = spawnSync('python3', ['-c', python, feedPath], { encoding: 'utf8' });
    if (!read.error) assert.deepEqual(JSON.parse(read.stdout), FEED, read.stderr);
    const feed = new GtfsFeed(feedPath);
    for (const [name, text] of Object.entries(FEED)) assert.deepEqual(feed.table(name), parseTable(Buffer.from(text), name), name);
    assert.deepEqual(builtCity(feedPath, `zip64-${zip64End}`), plain);
  }
  // A zip64 extra field that lacks a value its entry's fields call for is refused naming the entry.
  const lacking = path.join(workDir, 'zip64-lacking.zip');
  fs.writeFileSync(lacking, rawZip([{ name: 'stops.txt', ...deflated(FEED['stops.txt']), zip64: ['offset'], lacking: ['size'] }]));
  assert.throws(() => new GtfsFeed(lacking),
    { message: `feed ${lacking} is not a readable zip archive: the zip64 extra field of stops.txt holds no local header offset` });
});

test('rows are read whatever their line endings, mixed within a table', () => {
  const plain = builtCity(writeFeed(), 'endings-plain');
  // Per table, the header's ending and then the rows', round and round.
  const styles = [['\r\n', '\n'], ['\n', '\r\n'], ['\r'], ['\r\n', '\r', '\n'], ['\r', '\r\n']];
  for (const style of styles) {
    const feed = Object.fromEntries(Object.entries(FEED).map(([name, text]) => [name,
      text.split('\n').filter(Boolean).map((line, k) => line + style[k % style.length]).join('')]));
    assert.deepEqual(builtCity(writeFeed(feed), `endings-${JSON.stringify(style)}`), plain, JSON.stringify(style));
  }
  // Across the pieces a large table is parsed in: a CRLF whose CR ends one piece of 1 MiB.
  const head = 'id,text\r\n';
  const row = (k) => `${k},${'x'.repeat(40)}`;
  const lines = [];
  let length = head.length;
  for (let k = 0; length < 1048576 - 100; ++k) {
    lines.push(`${row(k)}\n`);
    length += lines.at(-1).length;
  }
  lines.push(`${lines.length},${'y'.repeat(1048576 - 1 - length - String(lines.length).length - 1)}\r\n`, `${lines.length + 1},z\r`, `${lines.length + 2},w`);
  const text = head + lines.join('');
  assert.equal(text.indexOf('\r\n', 1048000), 1048575);
  const feedPath = path.join(workDir, 'endings-pieces.zip');
  fs.writeFileSync(feedPath, rawZip([{ name: 'table.txt', ...deflated(text) }]));
  const rows = new GtfsFeed(feedPath).table('table.txt');
  assert.equal(rows.length, lines.length);
  assert.deepEqual(rows.map((r) => r.id), lines.map((_, k) => String(k)));
  assert.deepEqual(rows.slice(-2), [{ id: String(lines.length - 2), text: 'z' }, { id: String(lines.length - 1), text: 'w' }]);
});

test('a large table is inflated on the calling thread where a worker thread and zlib\'s pool cannot start', { skip: tasksSkip || confinementSkip || mountSkip }, () => {
  // A stop_times.txt past 8 MiB, which a worker inflates where threads can be had, its rows
  // past the feed's own of a trip the feed does not run.
  const stopTimes = FEED['stop_times.txt'] + 'X9,08:00:00,08:00:00,A,1\n'.repeat(400000);
  const feedPath = writeRawFeed({ name: 'stop_times.txt', ...deflated(stopTimes) });
  const plain = builtCity(feedPath, 'tasks-plain');
  const build = (name) => `const { buildCity } = require(${JSON.stringify(require.resolve('../../../tools/lib/city-builder'))});
buildCity({ feedPath: ${JSON.stringify(feedPath)}, date: ${JSON.stringify(DATE)}, outDir: ${JSON.stringify(path.join(workDir, name))} });`;
  // Node itself runs 7 tasks; a worker and zlib's pool of four take 5 more. In a container the
  // hierarchy's mount is the container's own group.
  for (const { tasks, containerMount = false } of [{ tasks: 8 }, { tasks: 11 }, { tasks: 8, containerMount: true }]) {
    const name = `tasks-${tasks}${containerMount ? '-container' : ''}`;
    const run = runConfined(build(name), { tasks, containerMount });
    assert.equal(run.status, 0, `${tasks} tasks${containerMount ? ' in a container' : ''}: ${run.signal} ${run.stderr}`);
    assert.deepEqual(builtCity(feedPath, name), plain);
  }
  // A worker that does not start, wherever its thread is refused.
  const refuse = path.join(workDir, 'refuse-workers.js');
  fs.writeFileSync(refuse, "require('node:worker_threads').Worker = class { constructor() { "
    + "throw Object.assign(new Error('EAGAIN'), { code: 'ERR_WORKER_INIT_FAILED' }); } };\n");
  const run = spawnSync(process.execPath, ['--require', refuse, '-e', build('no-worker')], { encoding: 'utf8', timeout: HANG_MS });
  assert.equal(run.status, 0, run.stderr);
});

// The rows of the store, checked to hold only whole seconds within the kernel's range.
function storedHops(outDir) {
  const db = new Database(storeOf(outDir), { readonly: true });
  try {
    const types = db.prepare('SELECT DISTINCT typeof(departure) || typeof(arrival) AS t FROM connections').all();
    assert.deepEqual(types, [{ t: 'integerinteger' }]);
    assert.ok(db.prepare('SELECT MAX(arrival) AS m FROM connections').get().m <= 1048575);
    return db.prepare('SELECT trip_id AS trip, departure FROM connections ORDER BY trip_id, stop_sequence').all();
  } finally {
    db.close();
  }
}

test('frequencies.txt rows that would expand without bound are left out, each named', () => {
  const feedPath = writeFeed({
    'frequencies.txt': 'trip_id,start_time,end_time,headway_secs\n'
      + 'F1,06:00:00,06:30:00,900\n'            // row 1: two runs
      + 'F1,06:00:00,07:00:00,0.000000001\n'    // row 2
      + 'F1,06:00:00,100000:00:00,600\n'        // row 3: a window of 100,000 hours
      + 'F1,10:00:00,20:00:00,1\n'              // row 4: 36,000 runs
      + 'F1,10:00:00,09:00:00,600\n'            // row 5
      + 'F1,291:10:00,291:15:00,60\n'           // row 6: runs ending past the latest time
      + 'F1,10:00:00,11:00:00,\n'               // row 7
      + 'F1,10:00:00,1:0:0,60\n',               // row 8
  });
  const { city } = buildCity({ feedPath, date: DATE, outDir: path.join(workDir, 'frequencies') });
  assert.deepEqual(city.skippedTrips, [
    'F1: frequencies.txt row 2: headway_secs "0.000000001" is not a whole number of seconds of at least 1',
    'F1: frequencies.txt row 3: end_time "100000:00:00" is past 291:16:15, the latest the timetable holds',
    'F1: frequencies.txt row 4: it expands to 36000 trips, more than the 10000 one row may',
    'F1: frequencies.txt row 5: end_time "09:00:00" is before start_time "10:00:00"',
    'F1: frequencies.txt row 6: its run starting at 291:14:00 ends past 291:16:15, the latest the timetable holds',
    'F1: frequencies.txt row 7: headway_secs "" is not a whole number of seconds of at least 1',
    'F1: frequencies.txt row 8: end_time "1:0:0" is not a time',
  ]);
  const trips = new Set(storedHops(path.join(workDir, 'frequencies')).map((hop) => hop.trip));
  assert.deepEqual([...trips], ['F1@06:00:00', 'F1@06:15:00', 'T1', 'T2']);

  // A day whose every trip is left out says so.
  const only = writeFeed({
    'trips.txt': 'route_id,service_id,trip_id\nR1,WK,F1\n',
    'frequencies.txt': 'trip_id,start_time,end_time,headway_secs\nF1,06:00:00,07:00:00,0\n',
  });
  const outDir = path.join(workDir, 'left-out');
  assert.throws(() => buildCity({ feedPath: only, date: DATE, outDir }), {
    message: `the feed runs no service on ${DATE}: no trip runs that day, a day inside its calendar (2026-01-05 to 2026-01-31); `
      + '1 of its trips that day was left out (F1: frequencies.txt row 1: headway_secs "0" is not a whole number of seconds of at least 1); '
      + `nothing was written to ${outDir}`,
  });
});

test('overlapping frequencies.txt windows, and runs named as trips of the feed, are left out and named', () => {
  const feedPath = writeFeed({
    'trips.txt': `${FEED['trips.txt'].replace('R1,WK,F1,', 'R1,WK,F1,,Shuttle')
      .replace('shape_id', 'shape_id,trip_headsign')}R2,WK,F1@06:40:00,,Own\n`,
    'stop_times.txt': `${FEED['stop_times.txt']}F1@06:40:00,06:40:00,06:40:00,B,1\nF1@06:40:00,06:44:00,06:44:00,C,2\n`,
    'frequencies.txt': 'trip_id,start_time,end_time,headway_secs\n'
      + 'F1,06:00:00,06:30:00,900\n'   // row 1: 06:00, 06:15
      + 'F1,06:15:00,06:45:00,900\n'   // row 2: overlaps row 1
      + 'F1,06:30:00,07:00:00,600\n'   // row 3: 06:30, 06:40 (a trip of the feed), 06:50
      + 'F1,06:20:00,06:20:00,60\n',   // row 4: no run, and no window to overlap
  });
  const outDir = path.join(workDir, 'runs');
  const { city } = buildCity({ feedPath, date: DATE, outDir });
  assert.deepEqual(city.skippedTrips, [
    'F1: frequencies.txt row 2: its window 06:15:00 to 06:45:00 overlaps that of row 1 (06:00:00 to 06:30:00)',
    'F1: frequencies.txt row 3: its run at 06:40:00 is left out: its id "F1@06:40:00" is that of a trip of trips.txt',
  ]);
  assert.deepEqual(storedHops(outDir).map((hop) => `${hop.trip} ${hop.departure / 60}`), [
    'F1@06:00:00 360', 'F1@06:15:00 375', 'F1@06:30:00 390', 'F1@06:40:00 400', 'F1@06:50:00 410', 'T1 480', 'T2 540',
  ]);
  // The kernel reads each trip once, and the tools tell the feed's own trip from the runs.
  const native = require(ROOT);
  const { loadCity, tripRecord } = require('../../../tools/lib/city');
  const { FilledStopTimes } = require('../../../tools/lib/filled-times');
  const loaded = loadCity(path.join(outDir, 'city.json'));
  const { timetable, input } = loaded.readKernelInput(native);
  assert.ok(new native.TimetableKernel(input));
  const filled = FilledStopTimes.read(storeOf(outDir));
  assert.deepEqual([...timetable.tripIds].map((id) => tripRecord(loaded.city, id, filled).headsign ?? null),
    ['Shuttle', 'Shuttle', 'Shuttle', 'Own', 'Shuttle', '', null]);
});

test('a trip with a time past the kernel\'s latest is left out and named, and the store opens', () => {
  const feedPath = writeFeed({
    'stop_times.txt': `${FEED['stop_times.txt']}`
      .replace('T1,08:10:00,08:10:00,B,2', 'T1,1000:00:00,1000:00:00,B,2')
      .replace('T2,09:10:00,09:10:00,C,2', 'T2,99999999999999999999:00:00,,C,2'),
  });
  const outDir = path.join(workDir, 'late');
  const { city } = buildCity({ feedPath, date: DATE, outDir });
  assert.deepEqual(city.skippedTrips, [
    'T1: time "1000:00:00" is past 291:16:15, the latest the timetable holds',
    'T2: time "99999999999999999999:00:00" is past 291:16:15, the latest the timetable holds',
  ]);
  assert.deepEqual(storedHops(outDir).map((hop) => hop.trip), ['F1']);
  // The last time the kernel holds is kept.
  const edge = writeFeed({ 'stop_times.txt': FEED['stop_times.txt'].replace('T1,08:10:00,08:10:00,B,2', 'T1,291:16:15,,B,2') });
  assert.deepEqual(buildCity({ feedPath: edge, date: DATE, outDir: path.join(workDir, 'edge') }).city.skippedTrips, []);

  const native = require(ROOT);
  const { loadCity } = require('../../../tools/lib/city');
  for (const dir of [outDir, path.join(workDir, 'edge')]) {
    const { input } = loadCity(path.join(dir, 'city.json')).readKernelInput(native);
    assert.ok(new native.TimetableKernel(input), dir);
  }
});

test('a table without a column the builder needs, or with a bad date, is refused naming the file', () => {
  const drop = (text, column) => {
    const [head, ...rows] = text.split('\n');
    const at = head.split(',').indexOf(column);
    return [head, ...rows].map((line) => line.split(',').filter((_, k) => k !== at).join(',')).join('\n');
  };
  const cases = [
    ['stop_times.txt', 'stop_sequence'], ['stop_times.txt', 'trip_id'], ['stop_times.txt', 'stop_id'],
    ['trips.txt', 'trip_id'], ['trips.txt', 'service_id'], ['trips.txt', 'route_id'], ['stops.txt', 'stop_id'],
    ['calendar.txt', 'tuesday'],
  ];
  for (const [file, column] of cases) {
    const feedPath = writeFeed({ [file]: drop(FEED[file], column) });
    assert.throws(() => buildCity({ feedPath, date: DATE, outDir: path.join(workDir, 'columns') }),
      { message: `${file} has no ${column} column` }, `${file} ${column}`);
  }
  // A bad date names its file, column and service.
  const badDate = writeFeed({ 'calendar.txt': FEED['calendar.txt'].replace('20260131', '20260231') });
  assert.throws(() => buildCity({ feedPath: badDate, date: DATE, outDir: path.join(workDir, 'columns') }),
    { message: 'calendar.txt: bad date "20260231" in end_date of service "WK"' });
  // A file with no header at all lacks them all.
  assert.throws(() => buildCity({ feedPath: writeFeed({ 'stop_times.txt': '' }), date: DATE, outDir: path.join(workDir, 'columns') }),
    { message: 'stop_times.txt has no trip_id column' });
  assert.equal(fs.existsSync(path.join(workDir, 'columns')), false);

  // Without positions the feed still prepares, and says so.
  const { city } = buildCity({ feedPath: writeFeed({ 'stops.txt': drop(FEED['stops.txt'], 'stop_lat') }), date: DATE, outDir: path.join(workDir, 'no-lat') });
  assert.deepEqual(city.feedProblems, ['stops.txt has no stop_lat column: no stop has a position']);
  assert.equal(city.summary.stopsWithoutPosition, 3);
  assert.deepEqual(city.timetablePreparation.coordinates, [null, null, null, null, null, null]);
});

test('of repeated ids the first row is kept and each id reported; positions out of range are none', () => {
  const feedPath = writeFeed({
    'stops.txt': `${FEED['stops.txt']}A,Second Ay,46.0,-76.0\nA,Third Ay,47.0,-77.0\nD,Dee,999,-75.0\nE,Eee,45,-181\nF,Eff,,\n`,
    'trips.txt': `${FEED['trips.txt']}T1,WKEND,T1,\nR9,WK,T2,\n`.replace('T1,WKEND,T1', 'R2,WKEND,T1'),
    'shapes.txt': 'shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\nSH,45,-75,1\nSH,91,-75,2\nSH,45,-180.5,3\nSH,45.01,-75,4\n',
    'stop_times.txt': `${FEED['stop_times.txt']}T2,09:20:00,09:20:00,D,3\nT2,09:30:00,09:30:00,E,4\nT2,09:40:00,09:40:00,F,5\n`,
  });
  const outDir = path.join(workDir, 'repeated');
  const { city, summary } = buildCity({ feedPath, date: DATE, outDir });
  assert.deepEqual(city.feedProblems, [
    'stops.txt: stop_id "A" occurs 3 times; the first row is kept',
    'trips.txt: trip_id "T1" occurs 2 times; the first row is kept',
    'trips.txt: trip_id "T2" occurs 2 times; the first row is kept',
    'stops.txt: stop "D" has a position out of range (stop_lat "999", stop_lon "-75.0"): it has none',
    'stops.txt: stop "E" has a position out of range (stop_lat "45", stop_lon "-181"): it has none',
    'stops.txt: stop "F" has no position',
  ]);
  assert.deepEqual([summary.duplicateStopIds, summary.duplicateTripIds, summary.stopsWithoutPosition], [1, 2, 3]);
  const { stopIds } = city.serviceTimetable;
  assert.deepEqual(stopIds, ['A', 'B', 'C', 'D', 'E', 'F']);
  assert.deepEqual(city.stopNames[0], 'Ay');
  assert.deepEqual(city.timetablePreparation.coordinates.slice(0, 2), [-75, 45]);
  assert.deepEqual(city.timetablePreparation.coordinates.slice(6), [null, null, null, null, null, null]);
  const db = new Database(storeOf(outDir), { readonly: true });
  const routes = db.prepare('SELECT DISTINCT trip_id, route_id, service_id FROM connections ORDER BY trip_id').all()
    .map((r) => `${r.trip_id} ${r.route_id} ${r.service_id}`);
  db.close();
  assert.deepEqual(routes, ['F1 R1 WK', 'T1 R1 WK', 'T2 R1 WK']);

  // The stops' access profile and the shapes' stop positions follow the same rules.
  const profile = stopAccessProfile(feedPath);
  assert.deepEqual(profile.stopIds, ['A', 'B', 'C']);
  assert.deepEqual([profile.input.memberLons[0], profile.input.memberLats[0]], [-75, 45]);
  assert.deepEqual(readTripShapes(new GtfsFeed(feedPath)).map((trip) => [trip.tripId, trip.shapeId, [...trip.stops]]),
    [['T1', 'SH', [-75, 45, -75, 45.01]]]);
  assert.deepEqual(writeShapeDatabase(new GtfsFeed(feedPath), path.join(outDir, 'shapes.sqlite')), { shapes: 1, points: 2, skippedRows: 2 });
});

// A feed of FEED with one trip T1 of `stops` stops, a minute apart, that one frequencies.txt
// row runs `runs` times.
function frequencyFeed(stops, runs) {
  const hms = (s) => [s / 3600, (s / 60) % 60, s % 60].map((n) => String(Math.floor(n)).padStart(2, '0')).join(':');
  const ids = Array.from({ length: stops }, (_, k) => `S${k}`);
  return writeEntries({
    'stops.txt': `${FEED['stops.txt']}${ids.map((id) => `${id},${id},45.1,-75.1\n`).join('')}`,
    'stop_times.txt': STOP_TIMES_HEAD + ids.map((id, k) => `T1,${hms(60 * k)},${hms(60 * k)},${id},${k}\n`).join(''),
    'frequencies.txt': `trip_id,start_time,end_time,headway_secs\nT1,00:00:00,${hms(10 * runs)},10\n`,
  });
}

// gtfs-to-store run on `feedPath` as a container runs it, in `memoryMiB` of memory and a minute
// of CPU time: { status, signal, stderr, outDir }.
function confinedTool(feedPath, memoryMiB) {
  const outDir = path.join(workDir, `confined-${++feedCount}`);
  const run = runCommandConfined([process.execPath, TOOL, feedPath, DATE, outDir],
    { memoryBytes: memoryMiB * 1048576, cpuSeconds: 60 });
  return { ...run, outDir };
}

test('feeds that would cost minutes, or more memory than a container has, are refused at once naming the file and the bound', { skip: confinementSkip }, () => {
  const MiB = 1048576;
  // The feed's entries as its directory states them, and what they may inflate to.
  const inflation = (feedPath) => {
    const sizes = new GtfsFeed(feedPath, unbounded).zip.entries.reduce((sum, entry) => sum + entry.size, 0);
    return `feed ${feedPath} inflates to ${sizes} bytes by its zip directory, more than `
      + `${64 * Math.max(fs.statSync(feedPath).size, 256 * 1024)}, 64 times its size (counted as at least 256 KiB)`;
  };
  // An entry of random bytes, stored: what makes a feed larger.
  const rand = random(58);
  const bytes = Buffer.from(Array.from({ length: 640 * 1024 }, () => Math.floor(rand() * 256)));
  const padding = { data: bytes, method: 0, size: bytes.length, crc: crc32(bytes) };
  // Entries that all point at the local header of the first, the first in the file.
  const sharing = (names, entry) => writeEntries(Object.fromEntries(names.map((name, k) => [name, { ...entry, ...(k > 0 ? { at: 0 } : {}) }])));
  const tables = ['stops.txt', 'routes.txt', 'trips.txt', 'calendar.txt', 'stop_times.txt', 'calendar_dates.txt', 'frequencies.txt',
    'transfers.txt', 'shapes.txt', 'agency.txt', 'feed_info.txt', 'fare_rules.txt'];
  const everyColumn = `${[...new Set(Object.values(FEED).map((text) => text.split('\n')[0]).join(',').split(','))].join(',')}\n`;
  const cases = [
    // 10,000 runs of a trip of 1,679 stops: 16,780,000 connections.
    ['a frequencies.txt row of 10,000 runs of 1,679 stops', frequencyFeed(1679, 10000),
      (feedPath) => `frequencies.txt of feed ${feedPath} expands to more than 16777216 connections (runs x the hops of their trips), `
        + 'the most a feed may'],
    ['16 stop names of 60 MiB each', writeEntries({ 'stops.txt': repeatedEntry('stops.txt', FEED['stops.txt'], `N,${'x'.repeat(60 * MiB)},45,-75\n`, 960 * MiB) }),
      inflation],
    ['4 GB of carriage returns', writeEntries({ 'stop_times.txt': repeatedEntry('stop_times.txt', STOP_TIMES_HEAD, '\r', 4e9) }), inflation],
    ['31 million rows of a trip trips.txt does not list', writeEntries({ 'stop_times.txt': bombEntry(31e6 * 25) }), inflation],
    ['1,100,000 rows of a trip trips.txt does not list, in a feed of 0.7 MB', writeEntries({
      'padding.bin': padding,
      'stop_times.txt': repeatedEntry('stop_times.txt', FEED['stop_times.txt'], 'X1,08:00:00,08:00:00,A,1\n', 1.1e6 * 25, { checksum: true }),
    }), (feedPath) => `stop_times.txt of feed ${feedPath} has more than 1048576 rows of trips that trips.txt does not list, the most a feed may`],
    ['7.8 million rows of two bytes', writeEntries({ 'stops.txt': repeatedEntry('stops.txt', FEED['stops.txt'], 'A\n', 15 * MiB, { checksum: true }) }),
      (feedPath) => `stops.txt of feed ${feedPath} takes the rows read past 524288, the most the feed may hold: 2 for each byte of its size `
        + '(counted as at least 256 KiB)'],
    ['11 entries of one stream', sharing(tables.slice(0, 11), repeatedEntry('', everyColumn, 'A,B,C,R1,3,WK,T1,1,1,1,1,1,0,0,20260105,20260131,08:00:00,08:00:00,1\n', 150e6)),
      (feedPath) => `feed ${feedPath} is not a readable zip archive: its entries stops.txt and routes.txt overlap`],
    ['12 entries sharing 2.04 GB of line feeds', sharing(tables, repeatedEntry('', everyColumn, '\n', 2.04e9, { checksum: true })),
      (feedPath) => `feed ${feedPath} is not a readable zip archive: its entries stops.txt and routes.txt overlap`],
  ];
  for (const [name, feedPath, message] of cases) {
    assert.ok(fs.statSync(feedPath).size < 5 * MiB, name);
    const run = confinedTool(feedPath, 256);
    assert.deepEqual([run.status, run.signal, run.stderr], [1, null, `gtfs-to-store: ${message(feedPath)}\n`], name);
    assert.equal(fs.existsSync(run.outDir), false, name);
  }
  // A preparer in the container throws the tool's message and releases the folder's lock.
  const [, feedPath, message] = cases[0];
  const folder = path.join(workDir, 'prepared-runs');
  const prepare = `const { PreparedFolder } = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'prepared-steps.js'))});
const { prepareTimetable } = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'coordinate-city.js'))});
try {
  prepareTimetable(new PreparedFolder(process.argv[1]), process.argv[2], process.argv[3]);
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}`;
  const run = runCommandConfined([process.execPath, '-e', prepare, folder, feedPath, DATE],
    { memoryBytes: 256 * MiB, cpuSeconds: 60 });
  assert.deepEqual([run.status, run.stderr], [1, `gtfs-to-store: ${message(feedPath)}\n`]);
  assert.deepEqual(fs.readdirSync(folder), []);
});

test('tables and runs that outgrow a container\'s memory are refused, naming the file, before the container kills the tool', { skip: memoryGroupSkip }, () => {
  const MiB = 1048576;
  // Two stations of 2,000 platforms each, and transfers.txt rows between them.
  const platforms = (station) => Array.from({ length: 2000 }, (_, k) => `${station}${k},,45.1,-75.1,0,${station}\n`).join('');
  const stations = `${FEED['stops.txt'].replace('\n', ',location_type,parent_station\n')}P,,45.1,-75.1,1,\nQ,,45.1,-75.1,1,\n${platforms('P')}${platforms('Q')}`;
  const cases = [
    // 10,000 runs of 1,678 stops, 16,770,000 connections, are fewer than a feed's runs may make.
    ['a frequencies.txt row of 10,000 runs of 1,678 stops', frequencyFeed(1678, 10000), () => 'the runs of frequencies.txt \\(\\d+ trips built\\)'],
    ['a million stops', writeEntries({ 'stops.txt': FEED['stops.txt'] + Array.from({ length: 1e6 }, (_, k) => `S${k},S${k},45.1,-75.1\n`).join('') }),
      (feedPath) => `the rows of stops.txt of feed ${feedPath} \\(\\d+ read\\)`],
    ['transfers.txt rows between two stations of 2,000 platforms each', writeEntries({ 'stops.txt': stations, 'transfers.txt': `from_stop_id,to_stop_id\n${'P,Q\n'.repeat(100)}` }),
      () => 'the transfers of transfers.txt \\(\\d+ rows read, \\d+ transfers kept\\)'],
  ];
  for (const [name, feedPath, what] of cases) {
    const run = confinedTool(feedPath, 256);
    assert.deepEqual([run.status, run.signal], [1, null], `${name}: ${run.stderr}`);
    assert.match(run.stderr, new RegExp(`^gtfs-to-store: ${what(feedPath)} need more memory than this process may use `
      + '\\(\\d+ of \\d+ MB of heap, \\d+ of 256 MB of memory in use\\): give node a larger heap \\(node --max-old-space-size=<MB>\\) '
      + 'or the process more memory\n$'), name);
    assert.equal(fs.existsSync(run.outDir), false, name);
  }
});

test('a feed may inflate to 64 times its size and hold 2 rows for each of its bytes, and its entries may not overlap', () => {
  const MiB = 1048576;
  // Entries whose directory states `size` for the last: read, it would fail; opened, it counts.
  const withStated = (size, padding) => {
    const entries = [
      ...(padding ? [{ name: 'padding.bin', data: padding, method: 0, size: padding.length, crc: crc32(padding) }] : []),
      { name: 'stops.txt', ...deflated(FEED['stops.txt']), size },
    ];
    const feedPath = path.join(workDir, `stated-${++feedCount}.zip`);
    fs.writeFileSync(feedPath, rawZip(entries));
    return feedPath;
  };
  for (const padding of [null, Buffer.alloc(2 * MiB + 12345, 7)]) {
    const fileSize = fs.statSync(withStated(0, padding)).size;
    const limit = 64 * Math.max(fileSize, 256 * 1024);
    const atLimit = withStated(limit - (padding?.length ?? 0), padding);
    assert.equal(new GtfsFeed(atLimit).has('stops.txt'), true);
    const past = withStated(limit - (padding?.length ?? 0) + 1, padding);
    assert.throws(() => new GtfsFeed(past), { message: `feed ${past} inflates to ${limit + 1} bytes by its zip directory, more than ${limit}, `
      + '64 times its size (counted as at least 256 KiB)' });
    assert.equal(new GtfsFeed(past, { maxInflation: 65 }).has('stops.txt'), true);
  }
  // As many rows as a feed of less than 256 KiB may hold at one a byte are read; one more is not.
  for (const rows of [262144, 262145]) {
    const feedPath = writeFeed({ 'table.txt': `id\n${'a\n'.repeat(rows)}` });
    const read = () => new GtfsFeed(feedPath, { maxRowsPerByte: 1 }).table('table.txt').length;
    if (rows === 262144) assert.equal(read(), rows);
    else assert.throws(read, { message: `table.txt of feed ${feedPath} takes the rows read past 262144, the most the feed may hold: `
      + '1 for each byte of its size (counted as at least 256 KiB)' });
  }

  // Two entries of one stream; a stored entry that holds the local header and stream of
  // another, the bytes of the one inside those of the other.
  const inner = { name: 'stop_times.txt', ...deflated(FEED['stop_times.txt']) };
  const innerLocal = rawZip([inner]).subarray(0, 30 + inner.name.length + inner.data.length);
  const outer = { name: 'cover.bin', data: innerLocal, method: 0, size: innerLocal.length, crc: crc32(innerLocal) };
  const overlapping = [
    [[inner, { ...inner, name: 'trips.txt', at: 0 }], 'stop_times.txt and trips.txt'],
    [[outer, { ...inner, at: 30 + outer.name.length }], 'cover.bin and stop_times.txt'],
  ];
  for (const [entries, names] of overlapping) {
    const feedPath = path.join(workDir, `overlapping-${++feedCount}.zip`);
    fs.writeFileSync(feedPath, rawZip(entries));
    assert.throws(() => new GtfsFeed(feedPath), { message: `feed ${feedPath} is not a readable zip archive: its entries ${names} overlap` });
  }
});

test('a row of fewer fields than its header costs what its own fields do, however wide the header', { skip: confinementSkip }, () => {
  // 200,000 rows of one field under a header of 10,000 columns, read in a minute of CPU time.
  const header = Array.from({ length: 10000 }, (_, k) => `column_${k}`).join(',');
  const feedPath = writeFeed({ 'wide.txt': `${header}\n${'a\n'.repeat(199999)}b,c\n` });
  const read = `const { GtfsFeed } = require(${JSON.stringify(require.resolve('../../../tools/lib/gtfs-feed'))});
const rows = new GtfsFeed(process.argv[1]).table('wide.txt');
process.stdout.write(JSON.stringify([rows.length, rows[0], rows.at(-1)]));`;
  const run = runCommandConfined([process.execPath, '-e', read, feedPath], { cpuSeconds: 60 });
  assert.deepEqual([run.status, run.signal], [0, null], run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), [200000, { column_0: 'a' }, { column_0: 'b', column_1: 'c' }]);
});

test('rows of stop_times.txt naming trips trips.txt does not list are counted and reported', () => {
  // (Past 1048576 such rows the tool refuses the feed: above.)
  const feedPath = writeFeed({ 'stop_times.txt': `${FEED['stop_times.txt']}X9,08:00:00,08:00:00,A,1\n,08:00:00,08:00:00,A,1\nX9,08:10:00,08:10:00,B,2\n` });
  const { city } = buildCity({ feedPath, date: DATE, outDir: path.join(workDir, 'unlisted') });
  assert.equal(city.summary.stopTimesOfUnknownTrips, 3);
  assert.deepEqual(city.feedProblems, ['stop_times.txt: 3 rows name a trip_id that trips.txt does not list; they are passed over']);
  assert.equal(city.summary.storedTrips, 3);
});
