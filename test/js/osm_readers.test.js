'use strict';
// The two OpenStreetMap readers (osm-to-drive-graph and kesu_street_snapshot) on extracts the
// test writes: against a small reference on seeded random extracts whose ways name nodes the
// file lacks, nodes with negative ids and nodes out of range (each way keeps its parts between
// usable nodes, and the summaries count what was cut or dropped), and nodes given again under
// an id the file already holds, elsewhere (the first position is used, and they are counted); the
// same file with its ways before its nodes gives the same output; an extract is read as PBF or
// XML by its first bytes, whatever its name; corrupt files are refused naming the file and the
// fault.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { random } = require('../../tools/lib/random');
const { readDriveGraph } = require('../../tools/lib/drive-graph');
const { readStreetGraph } = require('../../tools/lib/street-graph');
const { scratchDir } = require('./helpers/drive');
const { writeOsmPbf } = require('./helpers/osm_pbf');

const TOOLS = path.join(__dirname, '..', '..', 'build', 'tools');
const DRIVE = path.join(TOOLS, 'osm-to-drive-graph');
const SNAPSHOT = path.join(TOOLS, 'kesu_street_snapshot');
const dir = scratchDir();

function run(tool, input, output, options = []) {
  const child = spawnSync(tool, [input, output, ...options], { encoding: 'utf8' });
  return { status: child.status, stderr: child.stderr, summary: child.status === 0 ? JSON.parse(child.stdout) : null };
}

// Nodes 1..count in a box of about 1 km, some of them given again elsewhere (right after the
// first, or at the end of the file) or where they are; ways of residential streets (two-way for
// cars, walkable) whose refs are mostly those nodes, sometimes a node the file lacks, one with a
// negative id or one out of range, sometimes the node before again.
function randomExtract(rnd) {
  const count = 10 + Math.floor(rnd() * 30);
  const nodes = [];
  const again = [];
  const place = () => ({ lon: 8.6 + rnd() * 0.01, lat: 49.4 + rnd() * 0.01 });
  for (let id = 1; id <= count; id += 1) {
    nodes.push({ id, ...place() });
    const draw = rnd();
    if (draw < 0.1) nodes.push({ id, ...place() });
    else if (draw < 0.3) again.push({ id, ...(rnd() < 0.8 ? place() : nodes.at(-1)) });
  }
  nodes.push(...again);
  nodes.push({ id: -1, lon: 8.6, lat: 49.4 }, { id: -2, lon: 8.61, lat: 49.41 });
  nodes.push({ id: count + 1, lon: 8.6, lat: 91 }, { id: count + 2, lon: 181, lat: 49.4 },
    { id: count + 3, lon: 8.6, lat: -90.5 });
  const oddRefs = [-1, -2, -3, count + 1, count + 2, count + 3, count + 4, count + 5, 1e12];
  const ways = [{ id: 1, refs: [1, 2], tags: { highway: 'residential' } }];
  for (let w = 2; w <= 2 + Math.floor(rnd() * 12); w += 1) {
    const refs = [];
    for (let k = 0, length = 1 + Math.floor(rnd() * 8); k < length; k += 1) {
      const draw = rnd();
      if (draw < 0.15) refs.push(oddRefs[Math.floor(rnd() * oddRefs.length)]);
      else if (draw < 0.22 && refs.length > 0) refs.push(refs.at(-1));
      else refs.push(1 + Math.floor(rnd() * count));
    }
    ways.push({ id: w, refs, tags: { highway: 'residential' } });
  }
  return { nodes, ways };
}

// What the readers should make of an extract: the first node of each id, the graph nodes (by
// id), the arcs (both ways of each kept segment, by ids) and the counts of the summaries.
function reference({ nodes, ways }) {
  const at = new Map();  // the first node of each id
  let duplicateNodes = 0;
  for (const node of nodes) {
    if (!at.has(node.id)) at.set(node.id, node);
    else if (node.id >= 0) duplicateNodes += 1;
  }
  const usable = (id) => id >= 0 && at.has(id) && Math.abs(at.get(id).lat) <= 90 && Math.abs(at.get(id).lon) <= 180;
  const kept = new Set();
  const arcs = [];
  const cuts = { waysCut: 0, waysDropped: 0, missingNodeRefs: 0, invalidNodeRefs: 0, duplicateNodes };
  for (const { refs } of ways) {
    const parts = [[]];
    for (const id of refs) {
      if (usable(id)) parts.at(-1).push(id);
      else {
        cuts[id >= 0 && !at.has(id) ? 'missingNodeRefs' : 'invalidNodeRefs'] += 1;
        parts.push([]);
      }
    }
    const whole = parts.length === 1;
    let segments = 0;
    for (const part of parts) {
      const pairs = part.slice(1).map((id, k) => [part[k], id]).filter(([a, b]) => a !== b);
      if (!whole && pairs.length === 0) continue;
      part.forEach((id) => kept.add(id));
      for (const [a, b] of pairs) arcs.push([a, b], [b, a]);
      segments += pairs.length;
    }
    if (!whole) cuts[segments > 0 ? 'waysCut' : 'waysDropped'] += 1;
  }
  return { first: at, kept, arcs, cuts };
}

// Arcs of a graph read back, as sorted "from>to" texts of node ids found by coordinates (of the
// first node of each id).
function arcTexts(graph, idAt) {
  const id = (v) => idAt.get(`${graph.nodeLons[v].toFixed(7)},${graph.nodeLats[v].toFixed(7)}`);
  const texts = [];
  for (let u = 0; u + 1 < graph.edgeOffsets.length; u += 1) {
    for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e += 1) {
      texts.push(`${id(u)}>${id(graph.edgeTargets[e])}`);
    }
  }
  return texts.sort();
}

test('ways are kept between usable nodes and cut or dropped as counted, whichever comes first in the file', () => {
  for (let seed = 1; seed <= 16; seed += 1) {
    const extract = randomExtract(random(seed));
    const { first, kept, arcs, cuts } = reference(extract);
    const idAt = new Map([...first.values()].map((n) => [`${n.lon.toFixed(7)},${n.lat.toFixed(7)}`, n.id]));
    const outputs = [false, true].map((waysFirst) => {
      const pbf = path.join(dir, `random-${seed}-${waysFirst}.osm.pbf`);
      writeOsmPbf(pbf, { ...extract, waysFirst });
      const drive = run(DRIVE, pbf, `${pbf}.drive`);
      // The snapshot of the graph as read: its islands kept as they are (their walkways:
      // street_islands.test.js).
      const snapshot = run(SNAPSHOT, pbf, `${pbf}.snapshot`, ['--islands', 'keep']);
      const where = `seed ${seed}${waysFirst ? ', ways first' : ''}`;
      assert.equal(drive.status, 0, `${where}: ${drive.stderr}`);
      assert.equal(snapshot.status, 0, `${where}: ${snapshot.stderr}`);
      assert.deepEqual(drive.summary, { nodes: kept.size, edges: arcs.length, ...cuts }, where);
      const graph = readDriveGraph(`${pbf}.drive`);
      assert.deepEqual(arcTexts(graph, idAt), arcs.map(([a, b]) => `${a}>${b}`).sort(), where);
      for (let e = 0; e < graph.edgeTargets.length; e += 1) {
        assert.ok(Math.abs(graph.edgeTravelTimes[e] - (graph.edgeDistances[e] * 3.6) / 30) < 1e-9, where);
      }
      // The snapshot drops an arc repeated exactly (a segment two ways share).
      const distinct = [...new Set(arcs.map(([a, b]) => `${a}>${b}`))].sort();
      assert.deepEqual(snapshot.summary.nodeCount, kept.size, where);
      assert.deepEqual(arcTexts(readStreetGraph(`${pbf}.snapshot`), idAt), distinct, where);
      assert.deepEqual(snapshot.summary, { ...snapshot.summary, ...cuts }, where);
      return [fs.readFileSync(`${pbf}.drive`), fs.readFileSync(`${pbf}.snapshot`)];
    });
    assert.ok(outputs[0][0].equals(outputs[1][0]), `seed ${seed}: the drive graph of the unsorted file`);
    assert.ok(outputs[0][1].equals(outputs[1][1]), `seed ${seed}: the snapshot of the unsorted file`);
  }
});

test('an extract without a road open to cars is refused, not written as an empty drive graph', () => {
  const pbf = path.join(dir, 'footways.osm.pbf');
  const nodes = [{ id: 1, lon: 8.6, lat: 49.4 }, { id: 2, lon: 8.6, lat: 49.401 }];
  writeOsmPbf(pbf, { nodes, ways: [{ id: 1, refs: [1, 2], tags: { highway: 'footway' } }, { id: 2, refs: [1, 3] }] });
  const drive = run(DRIVE, pbf, `${pbf}.drive`);
  assert.equal(drive.status, 1);
  assert.equal(drive.stderr, `osm-to-drive-graph: ${pbf}: no road open to cars between two usable nodes\n`);
  assert.ok(!fs.existsSync(`${pbf}.drive`));
});

test('a corrupt, empty or missing file is refused naming the file and what is wrong with it', () => {
  const nodes = [{ id: 1, lon: 8.6, lat: 49.4 }, { id: 2, lon: 8.6, lat: 49.401 }];
  const ways = [{ id: 1, refs: [1, 2], tags: { highway: 'residential' } }];
  const file = (name, options = {}, edit = (bytes) => bytes) => {
    const pbf = path.join(dir, name);
    writeOsmPbf(pbf, { nodes, ways, ...options });
    fs.writeFileSync(pbf, edit(fs.readFileSync(pbf)));
    return pbf;
  };
  const cases = [
    [file('cut-block.osm.pbf', { editBlock: (bytes) => bytes.subarray(0, bytes.length - 3) }),
      'corrupt PBF data: a field runs past the end of its block'],
    [file('short.osm.pbf', {}, (bytes) => bytes.subarray(0, bytes.length - 5)),
      'corrupt PBF data: the file ends inside a block (it may be cut short: is it still being written?)'],
    [file('junk.osm.pbf', {}, (bytes) => Buffer.from(bytes).fill(0x55, bytes.length - 20)),
      /^corrupt PBF data: a block does not inflate \(\w+ error\)$/],
    [path.join(dir, 'absent.osm.pbf'), 'No such file or directory'],
    // as a writer leaves it that has cut it to nothing and not yet written it
    [file('empty.osm.pbf', {}, () => Buffer.alloc(0)), 'the extract is empty (0 bytes: is it still being written?)'],
  ];
  for (const [pbf, fault] of cases) {
    for (const [tool, name] of [[DRIVE, 'osm-to-drive-graph'], [SNAPSHOT, 'kesu_street_snapshot']]) {
      const { status, stderr } = run(tool, pbf, `${pbf}.out`);
      assert.equal(status, 1, `${name} ${pbf}`);
      const prefix = `${name}: ${pbf}: `;
      assert.ok(stderr.startsWith(prefix) && stderr.endsWith('\n'), stderr);
      if (fault instanceof RegExp) assert.match(stderr.slice(prefix.length, -1), fault);
      else assert.equal(stderr.slice(prefix.length, -1), fault);
      assert.ok(!fs.existsSync(`${pbf}.out`));
    }
  }
});

test('an extract is read by its first bytes, not its name: PBF or XML under any name reads alike, anything else is refused saying what to prepare from', () => {
  const nodes = [{ id: 1, lon: 8.6, lat: 49.4 }, { id: 2, lon: 8.6, lat: 49.401 }, { id: 3, lon: 8.601, lat: 49.401 }];
  const ways = [{ id: 1, refs: [1, 2, 3], tags: { highway: 'residential' } }];
  const pbf = path.join(dir, 'named.osm.pbf');
  writeOsmPbf(pbf, { nodes, ways });
  const xml = '<osm version="0.6">\n'
    + nodes.map(({ id, lon, lat }) => ` <node id="${id}" lat="${lat}" lon="${lon}"/>\n`).join('')
    + ways.map(({ id, refs, tags }) => ` <way id="${id}">${refs.map((ref) => `<nd ref="${ref}"/>`).join('')}`
      + `${Object.entries(tags).map(([k, v]) => `<tag k="${k}" v="${v}"/>`).join('')}</way>\n`).join('')
    + '</osm>\n';
  const file = (name, bytes) => {
    fs.writeFileSync(path.join(dir, name), bytes);
    return path.join(dir, name);
  };
  const latest = path.join(dir, 'streets-latest');
  fs.symlinkSync(pbf, latest);
  const refused = (input) => `${input} is not an OpenStreetMap extract (neither PBF nor XML by its first bytes): `
    + 'prepare from the city\'s .osm.pbf extract';
  const cases = [
    // the input, and what the tools say of it (null: they read it as they read the PBF)
    [latest, null],
    [file('pbf.osm', fs.readFileSync(pbf)), null],
    [file('streets.xml.txt', `<?xml version="1.0" encoding="UTF-8"?>\n${xml}`), null],
    // a byte order mark and white space before its first tag, named as a PBF
    [file('xml.osm.pbf', Buffer.concat([Buffer.from([0xEF, 0xBB, 0xBF]), Buffer.from(`\n  ${xml}`)])), null],
    // a PBF cut short inside its first header, as a download's first bytes
    [file('first-bytes', fs.readFileSync(pbf).subarray(0, 10)),
      (input) => `${input}: corrupt PBF data: the file ends inside a block (it may be cut short: is it still being written?)`],
    [file('feed.osm.pbf', fs.readFileSync(path.join(__dirname, '..', '..', 'data', 'sample', 'terre-haute-gtfs-2017-09.zip'))), refused],
    [file('graph.osm.pbf', '{"nodes": [], "twoWay": []}\n'), refused],
  ];
  const read = Object.fromEntries([[DRIVE, 'drive'], [SNAPSHOT, 'snapshot']].map(([tool, kind]) => {
    const { status, summary } = run(tool, pbf, `${pbf}.${kind}`);
    assert.equal(status, 0, kind);
    return [tool, { summary, bytes: fs.readFileSync(`${pbf}.${kind}`) }];
  }));
  for (const [input, said] of cases) {
    for (const [tool, name] of [[DRIVE, 'osm-to-drive-graph'], [SNAPSHOT, 'kesu_street_snapshot']]) {
      const output = `${input}.out`;
      const { status, stderr, summary } = run(tool, input, output);
      const what = `${name} ${path.basename(input)}`;
      if (said === null) {
        assert.deepEqual([status, stderr, summary], [0, '', read[tool].summary], what);
        assert.deepEqual(fs.readFileSync(output), read[tool].bytes, what);
        fs.rmSync(output);
      } else {
        assert.deepEqual([status, stderr], [1, `${name}: ${said(input)}\n`], what);
        assert.ok(!fs.existsSync(output), what);
      }
    }
  }
});

test('every tool refuses at once an input path that is not a regular file: a FIFO waits for no writer', {
  skip: spawnSync('mkfifo', ['--version']).status !== 0 && 'needs mkfifo',
}, () => {
  const fifo = (name) => {
    const file = path.join(dir, name);
    assert.equal(spawnSync('mkfifo', [file]).status, 0);
    return file;
  };
  const extractFifo = fifo('fifo.osm.pbf');
  const graphFifo = fifo('fifo.json');
  const zero = path.join(dir, 'zero.osm.pbf');  // a link to a device, named as an extract
  fs.symlinkSync('/dev/zero', zero);
  const folder = fs.mkdtempSync(path.join(dir, 'folder-'));
  const named = (tool) => path.join(TOOLS, tool);
  const cases = [
    ['osm-to-drive-graph', [extractFifo, zero, '/dev/zero', folder], (input) => `${input}: not a regular file`],
    ['kesu_street_snapshot', [extractFifo, zero, '/dev/zero', folder], (input) => `${input}: not a regular file`],
    ['kesu_street_snapshot', [graphFifo], (input) => `cannot read ${input}`],
    ['kesu_terminal_overlay', [extractFifo, zero, folder], (input) => `${input}: not a regular file`],
    ['kesu_street_cch', [extractFifo, zero],
      (input, [structure, metric]) => `cannot make ${structure} and ${metric} of ${input}: Unable to open street snapshot: not a regular file`],
  ];
  for (const [tool, inputs, message] of cases) {
    for (const input of inputs) {
      const outputs = tool === 'osm-to-drive-graph' || tool === 'kesu_street_snapshot'
        ? [path.join(dir, 'refused.out')] : [path.join(dir, 'refused.out'), path.join(dir, 'refused.more')];
      // The wall clock only as a backstop: a tool stuck in open() on a FIFO spends no CPU time.
      const child = spawnSync(named(tool), [input, ...outputs], { encoding: 'utf8', timeout: 120_000 });
      const what = `${tool} ${input}`;
      assert.equal(child.signal, null, `${what}: waited on its input`);
      assert.equal(child.status, 1, what);
      assert.equal(child.stderr, `${tool}: ${message(input, outputs)}\n`, what);
      assert.equal(child.stdout, '', what);
      for (const output of outputs) assert.equal(fs.existsSync(output), false, what);
    }
  }
});
