'use strict';
// DriveEndpoints on the bundled streets of Terre Haute: routes between seeded points beside its
// roads, from the candidates the endpoints give, against routes from every node within 200 m
// of each point (its straight metres as the snap). A one-way street, a dead end or a parking
// aisle beside a point must not block a route that the nodes around it have, nor make it much
// longer. Skipped when the tool that converts the extract (built with the benchmarks) is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { DriveKernel } = require('../..');
const { readDriveGraph } = require('../../tools/lib/drive-graph');
const { DriveEndpoints } = require('../../tools/lib/drive-endpoints');
const { greatCircleMetres, METRES_PER_DEGREE } = require('../../tools/lib/footpaths');
const { random } = require('../../tools/lib/random');
const { scratchDir } = require('./helpers/drive');
const { sampleData } = require('./helpers/data');

const TOOL = path.join(__dirname, '..', '..', 'build', 'tools', 'osm-to-drive-graph');
const missing = fs.existsSync(TOOL) ? false : 'the tool is not built';
const BOUND_M = 50000;

function cityGraph() {
  const file = path.join(scratchDir(), 'terre-haute.drive');
  execFileSync(TOOL, [sampleData('terre-haute.osm.pbf'), file]);
  return readDriveGraph(file);
}

// `count` seeded points beside the roads: a place on an edge drawn at random, moved up to 30 m
// in any direction.
function pointsBesideRoads(graph, seed, count) {
  const next = random(seed);
  const tails = new Uint32Array(graph.edgeTargets.length);
  for (let u = 0; u < graph.nodeCount; u += 1) tails.fill(u, graph.edgeOffsets[u], graph.edgeOffsets[u + 1]);
  const points = [];
  for (let k = 0; k < count; k += 1) {
    const e = Math.floor(next() * graph.edgeTargets.length);
    const [u, v, s] = [tails[e], graph.edgeTargets[e], next()];
    const lat = graph.nodeLats[u] + s * (graph.nodeLats[v] - graph.nodeLats[u]);
    const lon = graph.nodeLons[u] + s * (graph.nodeLons[v] - graph.nodeLons[u]);
    const [metres, bearing] = [30 * next(), 2 * Math.PI * next()];
    points.push([lon + (metres * Math.sin(bearing)) / (METRES_PER_DEGREE * Math.cos((lat * Math.PI) / 180)),
      lat + (metres * Math.cos(bearing)) / METRES_PER_DEGREE]);
  }
  return points;
}

// Every node within `metres` of the point, its straight metres as the snap.
function nodesWithin(graph, [lon, lat], metres) {
  const nodes = [];
  const snapMeters = [];
  for (let v = 0; v < graph.nodeCount; v += 1) {
    const d = greatCircleMetres(lon, lat, graph.nodeLons[v], graph.nodeLats[v]);
    if (d <= metres) {
      nodes.push(v);
      snapMeters.push(d);
    }
  }
  return { nodes, snapMeters };
}

const route = (kernel, from, to) => kernel.routeExact({
  originNodes: from.nodes, originSnapMeters: from.snapMeters,
  targetNodes: to.nodes, targetSnapMeters: to.snapMeters, maximumDistanceMeters: BOUND_M,
});

test('routes from the candidates are as plausible as those from the nodes around the points', { skip: missing }, () => {
  const graph = cityGraph();
  const kernel = new DriveKernel(graph);
  const endpoints = new DriveEndpoints(graph);
  const points = pointsBesideRoads(graph, 46, 384);
  const counts = { routed: 0, blocked: 0, long: 0 };
  for (let k = 0; k < points.length; k += 2) {
    const [from, to] = [points[k], points[k + 1]];
    const theirs = route(kernel, nodesWithin(graph, from, 200), nodesWithin(graph, to, 200));
    if (theirs.status !== 'ready') continue;
    counts.routed += 1;
    const ours = route(kernel, endpoints.origin(...from), endpoints.target(...to));
    if (ours.status !== 'ready') counts.blocked += 1;
    else if (ours.distanceMeters > 1.5 * theirs.distanceMeters + 500) counts.long += 1;
  }
  assert.ok(counts.routed > 150, JSON.stringify(counts));
  assert.deepEqual([counts.blocked, counts.long], [0, 0], JSON.stringify(counts));

  // Terre Haute Regional Hospital, beside a one-way road, to the Vigo County Public Library.
  const hospital = route(kernel, endpoints.origin(-87.4117, 39.4300), endpoints.target(-87.4105, 39.4668));
  assert.equal(hospital.status, 'ready');
  assert.ok(hospital.distanceMeters < 6000, `${hospital.distanceMeters} m`);
});
