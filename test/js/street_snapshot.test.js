'use strict';
// new CoordinateKernel(path): snapshot files checked in order with their own messages,
// file errors, argument conversion, the endpoint-access pool, and real extracts converted
// by the snapshot tool.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const kernel = require('../..');
const {
  writeStreetSnapshot, writeCraftedSnapshot, convertOsm, tempDir, withHeaderText, withHeader, withElement, headerOf,
} = require('./helpers/street');
const { sharedData, sampleData } = require('./helpers/data');
const { random } = require('../../tools/lib/random');

const dir = tempDir('street-js');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A 3 x 3 lattice of two-way streets about 100 m apart, and one one-way street.
function lattice() {
  const nodes = [];
  const twoWay = [];
  for (let r = 0; r < 3; r++) {
    for (let c = 0; c < 3; c++) {
      nodes.push([8.47 + c * 0.0014, 49.48 + r * 0.0009]);
      if (c < 2) twoWay.push([r * 3 + c, r * 3 + c + 1]);
      if (r < 2) twoWay.push([r * 3 + c, (r + 1) * 3 + c]);
    }
  }
  return { nodes, twoWay, edges: [[8, 4]], cellDegrees: 0.001 };
}

let counter = 0;
function fileOf(bytes) {
  const file = path.join(dir, `snapshot-${counter++}`);
  fs.writeFileSync(file, bytes);
  return file;
}

const base = (() => {
  const file = path.join(dir, 'lattice');
  writeStreetSnapshot(lattice(), file);
  return fs.readFileSync(file);
})();

function construct(bytes) {
  return new kernel.CoordinateKernel(fileOf(bytes));
}

test('a valid snapshot constructs a CoordinateKernel', () => {
  const k = construct(base);
  assert.ok(k instanceof kernel.CoordinateKernel);
  const noComponents = withHeader(base, (h) => { delete h.arrays.componentByNode; });
  assert.ok(construct(noComponents) instanceof kernel.CoordinateKernel);
});

test('each check refuses its mutation with its message, in order', () => {
  const setArray = (name, member, value) => withHeader(base, (h) => { h.arrays[name][member] = value; });
  const set = (field, value) => withHeader(base, (h) => { h[field] = value; });
  const addArray = (name, d) => withHeader(base, (h) => { h.arrays[name] = d; });
  const replace = (from, to) => withHeaderText(base, base.subarray(0, 4096).toString().trim().replace(from, to));
  const utf8Split = Buffer.from(base);
  utf8Split[4095] = 0xc3;
  const topology = 'Street accelerator snapshot topology is inconsistent.';
  const cases = [
    [base.subarray(0, 4095), 'Street accelerator snapshot is truncated.'],
    [utf8Split, 'Street snapshot header is not UTF-8: incomplete utf-8 byte sequence from index 4095'],
    [withHeaderText(base, JSON.stringify(headerOf(base)), 0), /^Street snapshot header is invalid: trailing characters at line 1 column \d+$/],
    [withHeaderText(base, `\uFEFF${JSON.stringify(headerOf(base))}`), 'Street snapshot header is invalid: unexpected byte order mark at line 1 column 1'],
    [replace('"version":7', '"version":7.0'), /^Street snapshot header is invalid: invalid type: floating point `7.0`, expected u32 at line 1 column \d+$/],
    [set('version', 8), 'Unsupported street accelerator snapshot kesu.street.accelerator version 8.'],
    [setArray('nodeLats', 'length', 2 ** 61), 'Street snapshot nodeLats range overflows.'],
    [addArray('extra', { type: 'Uint8Array', offset: 4095, length: 0 }), 'Street snapshot extra exceeds its file.'],
    [addArray('extra', { type: 'Float64Array', offset: 4100, length: 1 }), 'Street snapshot extra is misaligned.'],
    [addArray('extra', { type: 'Uint8Array', offset: 4097, length: 1 }), 'Street snapshot arrays nodeLats and extra overlap.'],
    [withHeader(Buffer.concat([base, Buffer.alloc(2)]), (h) => {
      h.arrays['x{}y'] = { type: 'Uint8Array', offset: base.length, length: 2 };
      h.arrays.z = { type: 'Uint8Array', offset: base.length + 1, length: 1 };
    }), 'Street snapshot arrays x{}y and z overlap.'],
    [addArray('extra', { type: 'Int16Array', offset: 4096, length: 0 }), 'Street snapshot declares an unsupported array type.'],
    [withHeader(base, (h) => { delete h.arrays.reciprocalEdgeFlags; }), 'Street snapshot is missing required reciprocalEdgeFlags data.'],
    [setArray('reciprocalEdgeFlags', 'offset', 100), 'Street snapshot reciprocalEdgeFlags exceeds its file.'],
    [withHeader(base, (h) => { delete h.arrays.reverseSources; }), 'Street snapshot is missing reverseSources.'],
    [setArray('edgeTargets', 'type', 'Int32Array'), 'Street snapshot edgeTargets has type Int32Array, expected Uint32Array.'],
    [withElement(base, 'edgeOffsets', 1, Uint32Array, 99), topology],
    [withElement(base, 'edgeDistances', 0, Float64Array, -1e-300), topology],
    [withElement(base, 'reciprocalEdgeFlags', 0, Uint8Array, 2), topology],
    [set('spatialNodeOrder', 'cell_then_source_node'), topology],
  ];
  for (const [bytes, message] of cases) {
    assert.throws(() => construct(bytes), (e) => {
      assert.equal(e.code, 'GenericFailure');
      if (message instanceof RegExp) assert.match(e.message, message);
      else assert.equal(e.message, message);
      return true;
    });
  }
});

test('file errors: the system text for a missing file, the open error otherwise', () => {
  assert.throws(() => new kernel.CoordinateKernel(path.join(dir, 'missing')),
    { code: 'GenericFailure', message: 'No such file or directory' });
  assert.throws(() => new kernel.CoordinateKernel(dir),
    { code: 'GenericFailure', message: 'Unable to open street snapshot: not a regular file' });
  const locked = fileOf(base);
  fs.chmodSync(locked, 0);
  if (process.getuid() !== 0) {
    assert.throws(() => new kernel.CoordinateKernel(locked),
      { code: 'GenericFailure', message: 'Unable to open street snapshot: Permission denied' });
  }
  fs.writeFileSync(path.join(dir, 'empty'), '');
  assert.throws(() => new kernel.CoordinateKernel(path.join(dir, 'empty')),
    { message: 'Street accelerator snapshot is truncated.' });
});

// Loads `file` in a child, so that its peak memory is its own, and snaps `points` there:
// { message, loadMs, peakKb, snapMs and answers: [per point] }, the times the CPU time the child
// spent (the same on a busy machine as on a quiet one).
function loadAndSnap(file, points = []) {
  const script = `
    const { CoordinateKernel } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const cpuMs = (since) => { const { user, system } = process.cpuUsage(since); return (user + system) / 1000; };
    let message = null, k = null;
    const start = process.cpuUsage();
    try { k = new CoordinateKernel(${JSON.stringify(file)}); } catch (e) { message = e.message; }
    const loadMs = cpuMs(start);
    const snapMs = [], answers = [];
    for (const [lon, lat] of k ? ${JSON.stringify(points)} : []) {
      const t = process.cpuUsage();
      answers.push(k.diagnoseEndpointStreetAccess(lon, lat, []));  // one snap without a profile
      snapMs.push(cpuMs(t));
    }
    const peakKb = process.resourceUsage().maxRSS;
    process.stdout.write(JSON.stringify({ message, loadMs, snapMs, answers, peakKb }));`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

// `count` two-way edges from (lon(i), lat(i)) to (lon(i) + dLon, lat(i) + dLat), edge i from
// node 2i, flagged both ways: the columns of writeCraftedSnapshot.
function twoWayEdges(count, lon, lat, dLon, dLat) {
  const lats = new Float64Array(2 * count), lons = new Float64Array(2 * count);
  const sources = new Uint32Array(2 * count), targets = new Uint32Array(2 * count);
  for (let i = 0; i < count; i++) {
    lons[2 * i] = lon(i);
    lats[2 * i] = lat(i);
    lons[2 * i + 1] = lon(i) + dLon;
    lats[2 * i + 1] = lat(i) + dLat;
    sources[2 * i] = targets[2 * i + 1] = 2 * i;
    sources[2 * i + 1] = targets[2 * i] = 2 * i + 1;
  }
  return { lats, lons, sources, targets, flags: new Uint8Array(2 * count).fill(1) };
}

test('long edges cost neither memory out of proportion to the file nor time per snap', () => {
  const crafted = (name, columns) => {
    const file = path.join(dir, name);
    writeCraftedSnapshot(file, columns);
    return file;
  };
  // 20,000 two-way edges over one patch of 64 x 63 cells: 2 MB asking for 80 million cells.
  // The snapshot tool refuses to write it (by the kernel's count), so it is crafted.
  const overlappingEdges = twoWayEdges(20000, (i) => 8 + (i % 100) * 1e-6, (i) => 49 + Math.floor(i / 100) * 1e-7,
    63 * 0.0025 + 0.001, 62 * 0.0025 + 0.001);
  assert.throws(() => writeStreetSnapshot({
    nodes: [...overlappingEdges.lons].map((lon, k) => [lon, overlappingEdges.lats[k]]),
    twoWay: Array.from({ length: 20000 }, (_, i) => [2 * i, 2 * i + 1]), cellDegrees: 0.0025,
  }, path.join(dir, 'overlapping-written')), (error) => /^kesu_street_snapshot: street graph: its long edges/.test(error.stderr));
  const overlapping = crafted('overlapping-long-edges', {
    ...overlappingEdges, cellDegrees: 0.0025, minLon: 8, minLat: 49, rows: 64, columns: 64,
    spatialOffsets: new Uint32Array(64 * 64 + 1).fill(40000, 1),
  });
  assert.ok(fs.statSync(overlapping).size < 2.2e6);
  // A 16 MiB file, nearly all hole, of 4,096 edges each over its own 64 x 64 box of
  // 0.0001-degree cells, the boxes in a staircase: 16.8 million cells from 400 KB of data.
  const staircase = crafted('staircase', {
    ...twoWayEdges(4096, (i) => 8 + (64 * i + 0.5) * 1e-4, (i) => 49 + (64 * i + 0.5) * 1e-4, 63e-4, 63e-4),
    cellDegrees: 1e-4, minLon: 8, minLat: 49, length: 16 * 2 ** 20,
  });
  // A 4 MiB file (100 KB of data) of 1,000 north-south edges on 1e-6-degree cells, 4,096 each.
  const fine = crafted('fine-grid', {
    ...twoWayEdges(1000, (i) => 8 + (2 * i + 0.5) * 1e-6, () => 49 + 0.5e-6, 0, 4095e-6),
    cellDegrees: 1e-6, minLon: 8, minLat: 49, length: 4 * 2 ** 20,
  });
  // 200 such edges whose 819,200 cells the file pays for with a grid of 820,000 cells: it
  // loads, and a snap must not walk all of them.
  const rows = 1000, columns = 820;
  const paid = crafted('fine-grid-paid', {
    ...twoWayEdges(200, (i) => 8 + (2 * i + 0.5) * 1e-6, () => 49 + 0.5e-6, 0, 4095e-6),
    cellDegrees: 1e-6, minLon: 8, minLat: 49, rows, columns,
    spatialOffsets: new Uint32Array(rows * columns + 1).fill(400, 1),
  });
  // 400,000 two-way edges in parallel between two nodes 1.1 km apart.
  const parallel = crafted('parallel', {
    lats: Float64Array.of(49, 49), lons: Float64Array.of(8, 8.015),
    sources: new Uint32Array(800000).fill(1, 400000), targets: new Uint32Array(800000).fill(1, 0, 400000),
    flags: new Uint8Array(800000).fill(1), cellDegrees: 0.0025, minLon: 8, minLat: 49,
  });

  const plain = loadAndSnap(fileOf(base));
  assert.equal(plain.message, null);
  const refused = 'Street accelerator snapshot long edges cover too many grid cells.';
  const near = (lon, lat, count) => Array.from({ length: count }, (_, i) => [lon + (i % 5) * 2e-4, lat + i * 2e-5]);
  const cases = [
    [overlapping, refused],
    [staircase, refused],
    [fine, refused],
    [paid, null, near(8.0002, 49.002, 20)],
    [parallel, null, near(8.007, 48.9999, 20)],
  ];
  for (const [file, message, points] of cases) {
    const got = loadAndSnap(file, points);
    const name = path.basename(file);
    assert.equal(got.message, message, name);
    const extraMb = (got.peakKb - plain.peakKb) / 1024;
    assert.ok(extraMb < 100, `${name} peaked ${extraMb.toFixed(0)} MB above a plain load`);
    if (message !== null) {
      // A hang guard, far above the few milliseconds a refusal takes.
      assert.ok(got.loadMs < 2000, `${name} was refused after ${got.loadMs.toFixed(0)} ms of CPU time`);
    } else {
      // Every point lies beside a long edge; the guard is far above the snap's fraction of a
      // millisecond and far below the hundreds a walk over every filed cell or edge takes.
      assert.deepEqual(new Set(got.answers), new Set(['none_within_walk_budget']), name);
      const median = got.snapMs.sort((a, b) => a - b)[got.snapMs.length >> 1];
      assert.ok(median < 10, `${name}: snaps took ${median.toFixed(1)} ms of CPU time`);
    }
  }
});

test('the writer refuses a graph whose long edges the kernel would refuse, by the kernel\'s own count', () => {
  // Hubs of 1 km spokes on the usual grid: each spoke pays for 4 filed cells and covers up to 25.
  // A hub's graph is written twice: with its spokes two-way, as the tool writes it or refuses it,
  // and with each spoke as two one-way edges (reciprocal flag 0, no long edge), whose file with
  // the flags set is what the tool would write for the first, for the kernel to open or refuse.
  const rnd = random(64);
  const verdicts = new Set();
  for (let round = 0; round < 10; round++) {
    const spokes = 300 + Math.floor(rnd() * 500);
    const nodes = [[8.47, 49.48]];
    for (let i = 0; i < spokes; i++) {
      const angle = rnd() * 2 * Math.PI, km = 0.8 + rnd() * 0.4;
      nodes.push([8.47 + Math.cos(angle) * km * 0.0138, 49.48 + Math.sin(angle) * km * 0.009]);
    }
    const ends = Array.from({ length: spokes }, (_, i) => i + 1);
    const file = path.join(dir, `hub-${round}`);
    const oneWay = `${file}-one-way`;
    writeStreetSnapshot({ nodes, edges: ends.flatMap((i) => [[0, i, null, 0], [i, 0, null, 0]]), components: false }, oneWay);
    const bytes = fs.readFileSync(oneWay);
    const flags = headerOf(bytes).arrays.reciprocalEdgeFlags;
    bytes.fill(1, flags.offset, flags.offset + flags.length);
    let kernelMessage = null;
    try {
      new kernel.CoordinateKernel(fileOf(bytes));
    } catch (error) {
      kernelMessage = error.message;
    }
    let toolMessage = null;
    try {
      writeStreetSnapshot({ nodes, twoWay: ends.map((i) => [0, i]), components: false }, file);
      assert.ok(fs.readFileSync(file).equals(bytes), `round ${round}: the one-way file with its flags set`);
    } catch (error) {
      toolMessage = error.stderr.toString();
      assert.equal(fs.existsSync(file), false);
    }
    const where = `round ${round}, ${spokes} spokes`;
    assert.equal(toolMessage !== null, kernelMessage !== null, `${where}: ${toolMessage ?? kernelMessage}`);
    if (kernelMessage !== null) {
      assert.equal(kernelMessage, 'Street accelerator snapshot long edges cover too many grid cells.');
      assert.match(toolMessage, /^kesu_street_snapshot: street graph: its long edges \(two-way, spanning 160 m or more\) would cover \d+ grid cells of 0\.0025 degrees, more than the \d+ its segments and grid pay for, and no kernel would open the snapshot \("Street accelerator snapshot long edges cover too many grid cells\."\); choose a larger cell size or split the long edges\n$/);
    }
    verdicts.add(toolMessage === null);
  }
  assert.equal(verdicts.size, 2, 'hubs written and hubs refused');
});

test('the writer refuses a grid mostly of cells no street needs, naming the stray node', () => {
  // Streets of 70 m, two nodes each.
  const street = (lon, lat) => [[lon, lat], [lon + 0.0009, lat + 0.0003]];
  const graph = (streets, extra = {}) => ({ nodes: streets.flat(), twoWay: streets.map((_, i) => [2 * i, 2 * i + 1]), ...extra });
  const city = [street(8.47, 49.48), street(8.48, 49.49), street(8.49, 49.48)];
  const refused = (rows, columns, stray) => `kesu_street_snapshot: street graph: the grid of its nodes' bounding box would be ${rows} `
    + `by ${columns} cells of 0.0025 degrees, more than the 4194304 cells it may have (32 a node, at least 4194304): ${stray}; `
    + 'leave out such nodes or choose a larger cell size\n';
  const cases = [
    // A street at 0, 0 beside another: 67 million cells, a 268 MB grid, for 4 nodes.
    [graph([street(8.47, 49.48), street(0, 0)]),
      refused(19793, 3389, 'node 2 (source id 2) at 0, 0 lies 5561 km from the median of the nodes, 8.47, 49.48')],
    // One near a pole beside a city's.
    [graph([...city, street(10, 89.99)]),
      refused(16205, 613, 'node 7 (source id 7) at 10.0009, 89.9903 lies 4503 km from the median of the nodes, 8.49, 49.49')],
    // With a cell that makes the grid small, or spread over 2 degrees (640,000 cells), they are written.
    [graph([street(8.47, 49.48), street(0, 0)], { cellDegrees: 0.5 }), null],
    [graph(Array.from({ length: 64 }, (_, i) => street(8 + (i % 8) * 0.25, 49 + Math.floor(i / 8) * 0.25))), null],
  ];
  for (const [input, message] of cases) {
    const file = path.join(dir, `stray-${counter++}`);
    if (message === null) {
      const { bytes } = writeStreetSnapshot(input, file);
      assert.ok(bytes < 3e6, String(bytes));
      assert.ok(new kernel.CoordinateKernel(file));
    } else {
      assert.throws(() => writeStreetSnapshot(input, file), (error) => error.stderr.toString() === message);
      assert.equal(fs.existsSync(file), false);
    }
  }
});

test('a path that is not a string fails its conversion before any file is touched', () => {
  assert.throws(() => new kernel.CoordinateKernel(42),
    { code: 'StringExpected', message: 'Expected a string for text, got Number 42' });
  assert.throws(() => new kernel.CoordinateKernel(), { code: 'StringExpected' });
});

test('constructing a kernel starts the named endpoint-access workers', { skip: os.platform() !== 'linux' }, () => {
  construct(base);
  const names = fs.readdirSync('/proc/self/task')
    .map((t) => { try { return fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim(); } catch { return ''; } });
  const workers = names.filter((n) => n === 'kesu-endpoint-a').length;
  const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  assert.equal(workers, cpus <= 1 ? 0 : Math.min(cpus, 4));
});

const extracts = [
  ['monaco.osm.pbf', sharedData('osm-extra', 'monaco.osm.pbf')],
  ['rnv-roads-2016-12.osm.pbf', sharedData('rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf')],
  ['terre-haute.osm.pbf', sampleData('terre-haute.osm.pbf')],
];
for (const [name, pbf] of extracts) {
  test(`the converted ${name} constructs`, { skip: pbf ? false : 'not in the shared data folder' }, () => {
    const file = path.join(dir, `${name}.snapshot`);
    const summary = convertOsm(pbf, file);
    assert.ok(summary.nodeCount > 1000, `${summary.nodeCount} nodes`);
    assert.equal(fs.statSync(file).size, summary.bytes);
    assert.ok(new kernel.CoordinateKernel(file) instanceof kernel.CoordinateKernel);
  });
}

test('an extract without a way, as a download\'s first blocks leave it, is refused naming it and asking whether it is still being written', () => {
  const { writeOsmPbf } = require('./helpers/osm_pbf');
  const { WRITER } = require('./helpers/street');
  const nodes = [{ id: 1, lon: 8.6, lat: 49.4 }, { id: 2, lon: 8.6, lat: 49.401 }];
  const ways = [{ id: 1, refs: [1, 2], tags: { highway: 'residential' } }];
  const whole = path.join(dir, 'first-blocks.osm.pbf');
  // The header, a block of nodes, a block of ways.
  const ends = writeOsmPbf(whole, { nodes, ways, perBlock: 2 });
  assert.equal(ends.length, 3);
  const cases = [
    ['its header alone', ends[0], []],
    ['its header and a block of nodes', ends[1], []],
    ['its header and a block of nodes, pruning against stops', ends[1], ['--stops', fileOf('[[8.6, 49.4]]')]],
  ];
  for (const [label, length, options] of cases) {
    const pbf = path.join(dir, `${label.replace(/\W+/g, '-')}.osm.pbf`);
    fs.writeFileSync(pbf, fs.readFileSync(whole).subarray(0, length));
    const run = spawnSync(WRITER, [pbf, `${pbf}.snapshot`, ...options], { encoding: 'utf8' });
    assert.deepEqual([run.status, run.signal, run.stderr],
      [1, null, `kesu_street_snapshot: ${pbf}: the extract holds no ways a walker may use (is it still being written?)\n`], label);
    assert.equal(fs.existsSync(`${pbf}.snapshot`), false, label);
  }
});
