'use strict';
// The tables of doc/drive.md "The drive graph tool's roads and speeds" against the tool itself:
// a tiny extract written in the test holds one two-node way per case the tables give (each
// highway class, each maxspeed example, each set of access and oneway tags), osm-to-drive-graph
// converts it, and every way's edges run the directions and speed its row says.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { readDriveGraph } = require('../../tools/lib/drive-graph');
const { scratchDir } = require('./helpers/drive');
const { writeOsmPbf } = require('./helpers/osm_pbf');

const ROOT = path.join(__dirname, '..', '..');
const TOOL = path.join(ROOT, 'build', 'tools', 'osm-to-drive-graph');

function docSection() {
  const text = fs.readFileSync(path.join(ROOT, 'doc', 'drive.md'), 'utf8');
  const start = text.indexOf("## The drive graph tool's roads and speeds");
  const end = text.indexOf('\n## ', start + 1);
  return text.slice(start, end < 0 ? undefined : end);
}

// Cases of the section's tables: { tags, kmh } for the speeds, { tags, edges } for the access
// and oneway rows. An alternative of the access table is its `key=value` tags joined by "+".
function docCases() {
  const section = docSection();
  const cases = [];
  for (const [, highway, kmh] of section.matchAll(/^\| `(\w+)` \| (\d+) \|$/gm)) {
    cases.push({ tags: { highway }, kmh: Number(kmh) });
  }
  for (const [, maxspeed, kmh] of section.matchAll(/`([^`]+)` → ([\d.]+)/g)) {
    cases.push({ tags: { highway: 'primary', maxspeed }, kmh: Number(kmh) });
  }
  for (const [, tagCell, edges] of section.matchAll(/^\| ([^|]+) \| (both ways|forward|backward|none) \|$/gm)) {
    for (const alternative of tagCell.split(/, (?=`)/)) {
      const tags = { highway: 'residential' };
      for (const [, key, value] of alternative.matchAll(/`([^`=]+)=([^`]+)`/g)) tags[key] = value;
      cases.push({ tags, edges });
    }
  }
  return cases;
}

test('each way of the doc\'s tables gets the edges and the speed its row gives', () => {
  const cases = docCases();
  assert.ok(cases.filter((c) => c.kmh !== undefined).length >= 30, 'speed cases');
  assert.ok(cases.filter((c) => c.edges !== undefined).length >= 30, 'access cases');

  // Case k: a way from node 2k + 1 to node 2k + 2, about 111 m north, apart from the others;
  // the last way names a node the extract does not hold.
  const nodes = [];
  const ways = cases.map((c, k) => {
    nodes.push({ id: 2 * k + 1, lon: 8.6 + 0.01 * k, lat: 49.4 }, { id: 2 * k + 2, lon: 8.6 + 0.01 * k, lat: 49.401 });
    return { id: 100 + k, refs: [2 * k + 1, 2 * k + 2], tags: c.tags };
  });
  nodes.push({ id: 9001, lon: 8.6, lat: 49.5 });
  ways.push({ id: 9000, refs: [9001, 9002], tags: { highway: 'primary' } });
  const dir = scratchDir();
  writeOsmPbf(path.join(dir, 'ways.osm.pbf'), { nodes, ways });
  execFileSync(TOOL, [path.join(dir, 'ways.osm.pbf'), path.join(dir, 'ways.drive')], { stdio: 'ignore' });
  const graph = readDriveGraph(path.join(dir, 'ways.drive'));

  // Graph nodes by the case whose way holds them: [case, 0 for the way's first node, 1 for its last].
  const place = Array.from({ length: graph.nodeCount }, (_, v) => [
    Math.round((graph.nodeLons[v] - 8.6) / 0.01), Math.round((graph.nodeLats[v] - 49.4) / 0.001)]);
  const found = cases.map(() => ({ forward: [], backward: [] }));
  for (let u = 0; u < graph.nodeCount; u += 1) {
    for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e += 1) {
      const [k, from] = place[u];
      assert.equal(place[graph.edgeTargets[e]][0], k);
      found[k][from === 0 ? 'forward' : 'backward'].push((graph.edgeDistances[e] * 3.6) / graph.edgeTravelTimes[e]);
    }
  }
  assert.ok(graph.nodeLats.every((lat) => lat < 49.45), 'the way with a missing node is left out whole');
  const kept = new Set(place.map(([k]) => k));
  cases.forEach((c, k) => {
    const { forward, backward } = found[k];
    const where = JSON.stringify(c);
    if (c.edges !== undefined) {
      const edges = { 'both ways': [1, 1], forward: [1, 0], backward: [0, 1], none: [0, 0] }[c.edges];
      assert.deepEqual([forward.length, backward.length], edges, where);
      assert.equal(kept.has(k), c.edges !== 'none', where);
    } else {
      assert.ok(forward.length === 1, where);
      for (const kmh of [...forward, ...backward]) assert.ok(Math.abs(kmh - c.kmh) < 1e-9 * c.kmh, `${where}: ${kmh}`);
    }
  });
});
