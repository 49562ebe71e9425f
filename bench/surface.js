'use strict';
// Street surface and timed connector benchmark on a real street network:
//   npm run bench:surface -- <roads.osm.pbf> [--queries 200] [--overlay <footways.osm.pbf>]
// Converts the extract to a street snapshot, then times, through Node, surfaces from seeds on
// random nodes of the largest street component: one seed, 15 minutes at 4.8 km/h over a
// 256 x 256 raster of 3 km (median wall time and median queryNs), the same on a 1024 x 1024
// raster, and 20 seeds within 1 km; one seed again with the footways of an extract (the same one
// unless --overlay names another; skipped when it has none) as a terminal access overlay over its
// other streets; then timed connectors on a kernel with the street CCH
// attached: one seed to 1,000 targets within 3 km, five seeds (the street analysis engine) and
// the directed matrix of 100 targets within 1 km, and the first and last again without the
// street CCH (figures named Analysis*). The last line printed is one JSON object with the figures.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { CoordinateKernel } = require('..');
const { random } = require('../tools/lib/random');
const { readStreetGraph } = require('../tools/lib/street-graph');

const args = process.argv.slice(2);
const pbf = args.find((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--')));
const queriesAt = args.indexOf('--queries');
const queries = queriesAt >= 0 ? Number(args[queriesAt + 1]) : 200;
const overlayAt = args.indexOf('--overlay');
const overlayPbf = overlayAt >= 0 ? args[overlayAt + 1] : pbf;
if (!pbf) {
  console.error('usage: npm run bench:surface -- <roads.osm.pbf> [--queries 200] [--overlay <footways.osm.pbf>]');
  process.exit(2);
}

const now = () => process.hrtime.bigint();
const ms = (from, to) => Number(to - from) / 1e6;
const median = (values) => {
  const sorted = Float64Array.from(values).sort();
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : 0;
};
const round = (x) => Math.round(x * 1000) / 1000;

const WALK_KPH = 4.8;
const MINUTES = 15;
const KM_PER_DEGREE_LAT = 110.574;

// A box of `km` around (lon, lat).
function boxAround(lon, lat, km) {
  const dLat = km / 2 / KM_PER_DEGREE_LAT;
  const dLon = km / 2 / (111.32 * Math.cos((lat * Math.PI) / 180));
  return [lon - dLon, lat - dLat, lon + dLon, lat + dLat];
}

function surfaceRequest(seeds, side, km) {
  const [lon, lat] = seeds[0];
  return {
    bounds: boxAround(lon, lat, km),
    width: side,
    height: side,
    seedCoordinates: seeds.flat(),
    seedDurationsMinutes: seeds.map(() => 0),
    maximumWalkM: (MINUTES * WALK_KPH * 1000) / 60,
    walkSpeedKph: WALK_KPH,
    maximumDurationMinutes: MINUTES,
    independentTerminalWalk: false,
    includeNodes: false,
    nodeEvidenceLimit: 0,
    includeEdges: false,
    edgeEvidenceLimit: 0,
    expandBoundsToReachedEdges: false,
  };
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bench-surface-'));
try {
  const snapshot = path.join(dir, 'streets');
  execFileSync(path.join(__dirname, '..', 'build', 'tools', 'kesu_street_snapshot'), [pbf, snapshot]);
  const graph = readStreetGraph(snapshot);
  const kernel = new CoordinateKernel(snapshot);
  const index = { structurePath: path.join(dir, 'structure'), metricPath: path.join(dir, 'metric') };
  execFileSync(path.join(__dirname, '..', 'build', 'tools', 'kesu_street_cch'), [snapshot, index.structurePath, index.metricPath]);
  const withCch = CoordinateKernel.openPrepared(snapshot, index);

  // Seeds on nodes of the largest component.
  const sizes = new Map();
  for (const c of graph.componentByNode) sizes.set(c, (sizes.get(c) || 0) + 1);
  const largest = [...sizes.entries()].reduce((a, b) => (b[1] > a[1] ? b : a))[0];
  const nodes = [];
  for (let v = 0; v < graph.componentByNode.length; v++) if (graph.componentByNode[v] === largest) nodes.push(v);
  const rand = random(9);
  const pick = () => {
    const v = nodes[Math.floor(rand() * nodes.length)];
    return [graph.nodeLons[v], graph.nodeLats[v]];
  };
  const near = ([lon, lat], km) => {
    const [w, s, e, n] = boxAround(lon, lat, km);
    for (;;) {
      const p = pick();
      if (p[0] >= w && p[0] <= e && p[1] >= s && p[1] <= n) return p;
    }
  };

  const time = (request) => {
    const t0 = now();
    const r = kernel.streetSurface(request);
    return { wall: ms(t0, now()), compute: r.queryNs / 1e6, settled: r.settledLabels, pixels: r.reachedPixels };
  };
  for (let i = 0; i < 20; i++) time(surfaceRequest([pick()], 256, 3));  // warm the mapping and the snap cache's code

  const one = [];
  for (let i = 0; i < queries; i++) one.push(time(surfaceRequest([pick()], 256, 3)));
  const big = [];
  for (let i = 0; i < Math.max(5, queries / 10); i++) big.push(time(surfaceRequest([pick()], 1024, 3)));
  const many = [];
  for (let i = 0; i < Math.max(5, queries / 10); i++) {
    const first = pick();
    const seeds = [first];
    while (seeds.length < 20) seeds.push(near(first, 1));
    many.push(time(surfaceRequest(seeds, 256, 3)));
  }

  // The same 15-minute surfaces with an extract's footways as a terminal overlay over its
  // other streets: seeds on nodes of the largest component of those streets.
  const overlaid = path.join(dir, 'overlaid-streets');
  const footways = path.join(dir, 'footways.json');
  const overlaySummary = JSON.parse(execFileSync(path.join(__dirname, '..', 'build', 'tools', 'kesu_terminal_overlay'),
    [overlayPbf, overlaid, footways]).toString());
  const overlayKernel = new CoordinateKernel(overlaid);
  overlayKernel.configureTerminalAccess(footways);
  const overlayGraph = readStreetGraph(overlaid);
  const overlaySizes = new Map();
  for (const c of overlayGraph.componentByNode) overlaySizes.set(c, (overlaySizes.get(c) || 0) + 1);
  const overlayLargest = [...overlaySizes.entries()].reduce((a, b) => (b[1] > a[1] ? b : a))[0];
  const overlayNodes = [];
  for (let v = 0; v < overlayGraph.componentByNode.length; v++) {
    if (overlayGraph.componentByNode[v] === overlayLargest) overlayNodes.push(v);
  }
  const overlayPick = () => {
    const v = overlayNodes[Math.floor(rand() * overlayNodes.length)];
    return [overlayGraph.nodeLons[v], overlayGraph.nodeLats[v]];
  };
  const overlayTime = (request) => {
    const t0 = now();
    const r = overlayKernel.streetSurface(request);
    return { wall: ms(t0, now()), compute: r.queryNs / 1e6, settled: r.settledLabels };
  };
  const overlayOne = [];
  if (overlaySummary.overlayNodes > 0) {
    for (let i = 0; i < 20; i++) overlayTime(surfaceRequest([overlayPick()], 256, 3));
    for (let i = 0; i < queries; i++) overlayOne.push(overlayTime(surfaceRequest([overlayPick()], 256, 3)));
  }

  const connectorRequest = (seeds, targets, matrix) => ({
    seedCoordinates: seeds.flat(),
    seedDurationsMinutes: seeds.map((_, i) => i),
    seedMaximumWalkM: seeds.map(() => (MINUTES * WALK_KPH * 1000) / 60),
    seedIndices: seeds.map((_, i) => i),
    targetCoordinates: targets.flat(),
    defaultMaximumWalkM: (MINUTES * WALK_KPH * 1000) / 60,
    walkSpeedKph: WALK_KPH,
    maximumDurationMinutes: MINUTES + 5,
    includeTargetMatrix: matrix,
  });
  const timeConnectors = (on, request) => {
    const t0 = now();
    const r = on.timedConnectors(request);
    return { wall: ms(t0, now()), reached: r.reachedTargets, pairs: r.matrixReadyPairs };
  };
  const rounds = Math.max(5, queries / 10);
  const aggregate = [];
  const analysis = [];
  const matrix = [];
  const aggregateAnalysis = [];
  const matrixAnalysis = [];
  for (let i = 0; i < rounds; i++) {
    const seed = pick();
    const targets = Array.from({ length: 1000 }, () => near(seed, 3));
    aggregate.push(timeConnectors(withCch, connectorRequest([seed], targets, false)));
    aggregateAnalysis.push(timeConnectors(kernel, connectorRequest([seed], targets, false)));
    const seeds = [seed, ...Array.from({ length: 4 }, () => near(seed, 1))];
    analysis.push(timeConnectors(withCch, connectorRequest(seeds, targets, false)));
    const local = Array.from({ length: 100 }, () => near(seed, 1));
    matrix.push(timeConnectors(withCch, connectorRequest([seed], local, true)));
    matrixAnalysis.push(timeConnectors(kernel, connectorRequest([seed], local, true)));
  }

  console.log(JSON.stringify({
    nodes: graph.nodeLons.length,
    edges: graph.edgeTargets.length,
    queries,
    surface15MedianMs: round(median(one.map((t) => t.wall))),
    surface15ComputeMedianMs: round(median(one.map((t) => t.compute))),
    surface15SettledMedian: median(one.map((t) => t.settled)),
    surface1024Ms: round(median(big.map((t) => t.wall))),
    surface1024ComputeMs: round(median(big.map((t) => t.compute))),
    surfaceSeeds20Ms: round(median(many.map((t) => t.wall))),
    surfaceSeeds20ComputeMs: round(median(many.map((t) => t.compute))),
    overlayNodes: overlaySummary.overlayNodes,
    overlayEdges: overlaySummary.overlayEdges,
    ...(overlayOne.length > 0 ? {
      surfaceOverlay15MedianMs: round(median(overlayOne.map((t) => t.wall))),
      surfaceOverlay15ComputeMedianMs: round(median(overlayOne.map((t) => t.compute))),
      surfaceOverlay15SettledMedian: median(overlayOne.map((t) => t.settled)),
    } : {}),
    connectorsAggregateMs: round(median(aggregate.map((t) => t.wall))),
    connectorsAggregateReached: median(aggregate.map((t) => t.reached)),
    connectorsAnalysisMs: round(median(analysis.map((t) => t.wall))),
    connectorsMatrix100Ms: round(median(matrix.map((t) => t.wall))),
    connectorsMatrix100Pairs: median(matrix.map((t) => t.pairs)),
    connectorsAggregateAnalysisMs: round(median(aggregateAnalysis.map((t) => t.wall))),
    connectorsMatrix100AnalysisMs: round(median(matrixAnalysis.map((t) => t.wall))),
    load: os.loadavg()[0],
  }));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
