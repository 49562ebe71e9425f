'use strict';
// The drive kernel on a real road network: the Rhine-Neckar extract becomes a drive graph
// (tools/osm-to-drive-graph), a kernel builds and persists its hierarchy, a second one maps
// it, and 1,000 random routes under a generous bound equal Dijkstra; bounds between the
// shortest and the fastest route reach the label search, whose answers are pinned by a digest.
// Skipped when the extract or the tool (built with the benchmarks) is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { DriveKernel } = require('../..');
const { readDriveGraph } = require('../../tools/lib/drive-graph');
const { random } = require('../../tools/lib/random');
const { query, scratchDir, artifactPaths } = require('./helpers/drive');
const { sharedData } = require('./helpers/data');

const EXTRACT = sharedData('rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf');
const TOOL = path.join(__dirname, '..', '..', 'build', 'tools', 'osm-to-drive-graph');
const missing = !EXTRACT ? 'the RNV extract is not in the shared data folder'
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

// The extract as a drive graph, converted once per run.
let converted;
function realGraph() {
  if (!converted) {
    const file = path.join(scratchDir(), 'rnv.drive');
    execFileSync(TOOL, [EXTRACT, file]);
    converted = readDriveGraph(file);
  }
  return converted;
}

test('a real road network: persisted, mapped, and equal to Dijkstra', { skip: missing }, () => {
  const dir = scratchDir();
  const graph = realGraph();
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

// Everything a label search answers but its timings, over queries whose bound lies between
// the shortest and the fastest route, most of them short: two candidates a side with snaps, and on every third
// query a traffic snapshot that slows the fastest route and a few random edges. A change to
// how the search works must leave the digest as it is.
test('label-search answers on a real road network are pinned', { skip: missing }, () => {
  const graph = realGraph();
  const kernel = new DriveKernel(graph);
  const metres = Float64Array.from(graph.edgeDistances, (m) => Math.round(m * 100));
  const edgeBetween = (u, v) => {
    for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e += 1) {
      if (graph.edgeTargets[e] === v) return e;
    }
    return -1;
  };
  const firstHead = (v) => (graph.edgeOffsets[v] < graph.edgeOffsets[v + 1]
    ? graph.edgeTargets[graph.edgeOffsets[v]] : v);
  const next = random(105);
  const node = () => Math.floor(next() * graph.nodeCount);
  const digest = crypto.createHash('sha256');
  let searches = 0;
  let queries = 0;
  while (queries < 36) {
    const source = node();
    const shortest = dijkstra(graph, metres, source);
    for (let t = 0; t < 40 && queries < 36; t += 1) {
      const target = node();
      const fast = kernel.routeExact(query([[source, 0]], [[target, 0]], 1e6));
      const least = shortest[target] / 100;
      const reach = queries < 30 ? 6000 : 20000;  // the last few search widely
      if (fast.status !== 'ready' || fast.distanceMeters > reach || fast.distanceMeters < least + 10) continue;
      let traffic;
      if (queries % 3 === 2) {
        const path = fast.nodeIndices;
        const edgeIndices = [];
        for (let k = 1; k < path.length; k += 3) edgeIndices.push(edgeBetween(path[k - 1], path[k]));
        for (let k = 0; k < 5; k += 1) edgeIndices.push(Math.floor(next() * graph.edgeTargets.length));
        const edgeTimeUnits = edgeIndices.map((e, k) => 3000 + 700 * k);
        traffic = { snapshotKey: `digest-${queries}`, edgeIndices, edgeTimeUnits };
      }
      const bound = (least + fast.distanceMeters) / 2 + 25;
      const r = kernel.routeExact(query([[source, 3.7], [firstHead(source), 41.3]],
        [[target, 12.95], [firstHead(target), 0]], bound, traffic));
      digest.update(JSON.stringify([source, target, bound, r.status, r.reason, r.algorithm, r.fallbackUsed,
        r.nodeIndices, r.settledLabels, r.relaxedEdges, r.generatedLabels, r.dominatedLabels, r.cchCandidateQueries,
        r.distanceMeters, r.durationSeconds, r.originSnapMeters, r.targetSnapMeters, r.trafficApplied,
        r.trafficUpdatedEdges]));
      if (r.fallbackUsed) searches += 1;
      queries += 1;
    }
  }
  assert.ok(searches >= 24, `${searches} label searches`);
  assert.equal(digest.digest('hex'), 'd24b890c8dfd973a203c348ce8985c14024ad0adb81b5fcf898c83e3c9384f14');
});
