'use strict';
// The drive kernel on a real road network: the Rhine-Neckar extract becomes a drive graph
// (tools/osm-to-drive-graph), a kernel builds and persists its hierarchy, a second one maps
// it, and 1,000 random routes under a generous bound equal Dijkstra; bounds between the
// shortest and the fastest route reach the label search. Skipped when the extract or the
// tool (built with the benchmarks) is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { DriveKernel } = require('../..');
const { readDriveGraph } = require('../../tools/lib/drive-graph');
const { random } = require('../../tools/lib/random');
const { query, scratchDir, artifactPaths } = require('./helpers/drive');

const SHARED = process.env.KESU_SHARED_DIR || path.join(__dirname, '..', '..', '..', 'shared');
const EXTRACT = path.join(SHARED, 'data', 'rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf');
const TOOL = path.join(__dirname, '..', '..', 'build', 'tools', 'osm-to-drive-graph');
const missing = !fs.existsSync(EXTRACT) ? 'the RNV extract is missing'
  : !fs.existsSync(TOOL) ? 'the tool is not built' : false;

// Least weight from `source` to every node (a binary heap over typed arrays).
function dijkstra(graph, weights, source) {
  const dist = new Float64Array(graph.nodeCount).fill(Infinity);
  const heapNode = new Uint32Array(graph.edgeTargets.length + 1);
  const heapKey = new Float64Array(graph.edgeTargets.length + 1);
  let size = 0;
  const push = (v, d) => {
    let i = size;
    size += 1;
    while (i > 0) {
      const p = (i - 1) >> 1;
      if (heapKey[p] <= d) break;
      heapNode[i] = heapNode[p];
      heapKey[i] = heapKey[p];
      i = p;
    }
    heapNode[i] = v;
    heapKey[i] = d;
  };
  const pop = () => {
    const top = heapNode[0];
    size -= 1;
    const v = heapNode[size];
    const d = heapKey[size];
    let i = 0;
    for (;;) {
      let c = 2 * i + 1;
      if (c >= size) break;
      if (c + 1 < size && heapKey[c + 1] < heapKey[c]) c += 1;
      if (heapKey[c] >= d) break;
      heapNode[i] = heapNode[c];
      heapKey[i] = heapKey[c];
      i = c;
    }
    heapNode[i] = v;
    heapKey[i] = d;
    return top;
  };
  dist[source] = 0;
  push(source, 0);
  while (size > 0) {
    const d = heapKey[0];
    const v = pop();
    if (d !== dist[v]) continue;
    for (let e = graph.edgeOffsets[v]; e < graph.edgeOffsets[v + 1]; e += 1) {
      const w = graph.edgeTargets[e];
      const nd = d + weights[e];
      if (nd < dist[w]) {
        dist[w] = nd;
        push(w, nd);
      }
    }
  }
  return dist;
}

test('a real road network: persisted, mapped, and equal to Dijkstra', { skip: missing }, () => {
  const dir = scratchDir();
  const file = path.join(dir, 'rnv.drive');
  execFileSync(TOOL, [EXTRACT, file]);
  const graph = readDriveGraph(file);
  assert.ok(graph.nodeCount > 100000);

  const built = new DriveKernel({ ...graph, ...artifactPaths(dir) });
  const mapped = new DriveKernel({ ...graph, ...artifactPaths(dir) });
  assert.equal(built.diagnostics().cchSource, 'built_mmap');
  assert.equal(mapped.diagnostics().cchSource, 'existing_mmap');
  assert.equal(mapped.diagnostics().cchArcCount, built.diagnostics().cchArcCount);

  const times = Float64Array.from(graph.edgeTravelTimes, (s) => Math.round(s * 100));
  const metres = Float64Array.from(graph.edgeDistances, (m) => Math.round(m * 100));
  const next = random(2016);
  const node = () => Math.floor(next() * graph.nodeCount);
  let reachable = 0;
  let fallbacks = 0;
  for (let s = 0; s < 20; s += 1) {
    const source = node();
    const fastest = dijkstra(graph, times, source);
    const shortest = dijkstra(graph, metres, source);
    for (let t = 0; t < 50; t += 1) {
      const target = node();
      const kernel = t % 2 === 0 ? built : mapped;
      const r = kernel.routeExact(query([[source, 0]], [[target, 0]], 1e6));
      if (fastest[target] === Infinity) {
        assert.deepEqual([r.status, r.algorithm], ['blocked', 'ondu_cch_time_no_path']);
        continue;
      }
      reachable += 1;
      assert.equal(r.algorithm, 'ondu_cch_time_distance_certified');
      assert.equal(r.durationSeconds, fastest[target] / 100, `${source} -> ${target}`);
      assert.deepEqual([r.nodeIndices[0], r.nodeIndices[r.nodeIndices.length - 1]], [source, target]);
      // A bound between the shortest route and the fastest one: the label search finds a
      // route within it, no faster than the fastest and no shorter than the shortest.
      const least = shortest[target] / 100;
      if (fallbacks < 20 && r.distanceMeters < 10000 && r.distanceMeters > least + 10) {
        const bound = (least + r.distanceMeters) / 2;
        const tight = kernel.routeExact(query([[source, 0]], [[target, 0]], bound));
        assert.deepEqual([tight.status, tight.algorithm],
          ['ready', 'ondu_cch_candidate_exact_resource_constrained_fallback']);
        assert.ok(tight.distanceMeters <= bound && tight.distanceMeters >= least);
        assert.ok(tight.durationSeconds >= r.durationSeconds);
        fallbacks += 1;
      }
    }
  }
  assert.ok(reachable > 800, `${reachable} reachable pairs`);
  assert.ok(fallbacks >= 10, `${fallbacks} fallbacks`);
});
