'use strict';
// CoordinateKernel.routeStreetMatrix: every cell against pairwise Dijkstra on seeded random
// street graphs (forward and reversed matrices, with and without target buckets), the zero of
// equal points, the checks in their order and the size limit.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { preparedStreets, tempDir, withHeader } = require('./helpers/street');
const { random } = require('../../tools/lib/random');
const { readStreetGraph, snap } = require('./helpers/access_reference');
const { randomStreets, nearNode } = require('./helpers/random_streets');
const { referenceStreetMatrix } = require('./helpers/street_matrix_reference');

const dir = tempDir('street-matrix');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let files = 0;
// A kernel over `graph` with its street CCH attached, and the graph as the snapshot holds it.
function prepared(graph) {
  const { k, snapshot } = preparedStreets(path.join(dir, `streets-${files++}`), { graph });
  return { k, g: readStreetGraph(snapshot), snapshot };
}

const flat = (points) => points.flat();

function assertCells(actual, expected, bound, context) {
  assert.equal(actual.length, expected.length, context);
  for (let i = 0; i < expected.length; i++) {
    const [a, e] = [actual[i], expected[i]];
    // A walk within a rounding error of the bound may fall either side of it.
    if (Math.abs((Number.isFinite(a) ? a : e) - bound) < 1e-3) continue;
    if (e === Infinity) assert.equal(a, Infinity, `${context}: cell ${i} is ${a}`);
    else assert.ok(Math.abs(a - e) <= 1e-4, `${context}: cell ${i}: ${a} vs ${e}`);
  }
}

function randomPoints(rnd, graph, n) {
  return Array.from({ length: n }, () => {
    if (rnd() < 0.05) return [8.2, 49.1]; // on no street
    return nearNode(rnd, graph, Math.floor(rnd() * graph.nodes.length), rnd() < 0.3);
  });
}

test('cells equal pairwise Dijkstra on random street graphs, either way round', () => {
  const rnd = random(20261212);
  let finite = 0, reversed = 0, cells = 0;
  for (let round = 0; round < 30; round++) {
    const graph = randomStreets(rnd);
    const { k, g } = prepared(graph);
    for (let q = 0; q < 4; q++) {
      const origins = randomPoints(rnd, graph, 1 + Math.floor(rnd() * 6));
      const destinations = randomPoints(rnd, graph, 1 + Math.floor(rnd() * 6));
      if (rnd() < 0.3) destinations.push(origins[0]); // an equal pair
      const bound = 100 + rnd() * 2500;
      const result = k.routeStreetMatrix({
        originCoordinates: flat(origins), destinationCoordinates: flat(destinations), maximumDistanceM: bound,
      });
      const seeds = (points) => points.map(([lon, lat]) => snap(g, lon, lat));
      const expected = referenceStreetMatrix(g, origins, destinations, seeds(origins), seeds(destinations), bound);
      const context = `round ${round} query ${q} (${origins.length}x${destinations.length}, ${bound} m)`;
      assertCells(result.distancesM, expected, bound, context);
      assert.equal(result.readyPairs, result.distancesM.filter(Number.isFinite).length, context);
      assert.equal(result.sourceCandidates, seeds(origins).reduce((n, s) => n + s.length, 0), context);
      assert.equal(result.destinationCandidates, seeds(destinations).reduce((n, s) => n + s.length, 0), context);
      finite += result.readyPairs;
      cells += expected.length;
      if (origins.length > destinations.length) reversed++;
    }
  }
  assert.ok(finite > cells / 6, `${finite} of ${cells} cells reached`);
  assert.ok(reversed > 10, `${reversed} reversed matrices`);
});

test('31 and 32 sources (elimination-tree queries and target buckets) agree with the reference', () => {
  const rnd = random(77);
  const graph = randomStreets(rnd);
  const { k, g } = prepared(graph);
  const points = randomPoints(rnd, graph, 72);
  const bound = 3000;
  const seeds = points.map(([lon, lat]) => snap(g, lon, lat));
  for (const [sources, many] of [[31, 40], [32, 40]]) {
    for (const forward of [true, false]) {
      const small = points.slice(0, sources), large = points.slice(sources, sources + many);
      const [origins, destinations] = forward ? [small, large] : [large, small];
      const result = k.routeStreetMatrix({
        originCoordinates: flat(origins), destinationCoordinates: flat(destinations), maximumDistanceM: bound,
      });
      const seedsOf = (list) => list.map((p) => seeds[points.indexOf(p)]);
      const expected = referenceStreetMatrix(g, origins, destinations, seedsOf(origins), seedsOf(destinations), bound);
      assertCells(result.distancesM, expected, bound, `${sources} sources, ${forward ? 'forward' : 'reversed'}`);
      assert.ok(result.readyPairs > 100);
    }
  }
});

test('a 3x2 matrix runs reversed yet is written origin-major; equal points are 0 off the street', () => {
  const lon = (m) => 8.47 + m / (111320 * Math.cos(49.48 * Math.PI / 180));
  const { k } = prepared({ nodes: [[lon(0), 49.48], [lon(100), 49.48], [lon(300), 49.48]], edges: [[0, 1, 100], [1, 2, 200]] });
  const far = [9.5, 50.5];
  const result = k.routeStreetMatrix({
    originCoordinates: [lon(0), 49.48, lon(100), 49.48, ...far],
    destinationCoordinates: [lon(300), 49.48, ...far],
    maximumDistanceM: 1000,
  });
  // One-way streets west to east: only eastward walks exist.
  assert.deepEqual(result.distancesM, [300, Infinity, 200, Infinity, Infinity, 0]);
  assert.equal(result.readyPairs, 3);
  assert.equal(result.reusedEndpointSnaps, 0);
  assert.equal(result.cchAccelerated, true);
  assert.equal(result.algorithm, 'ondu_cch_coordinate_distance_matrix_v1');
  assert.deepEqual(Object.keys(result), [
    'reusedEndpointSnaps', 'distancesM', 'readyPairs', 'sourceCandidates', 'destinationCandidates', 'queryNs',
    'cchAccelerated', 'algorithm',
  ]);
  const reversed = k.routeStreetMatrix({
    originCoordinates: [lon(300), 49.48, ...far], destinationCoordinates: [lon(0), 49.48, lon(100), 49.48, ...far],
    maximumDistanceM: 1000, disableCache: true,
  });
  assert.deepEqual(reversed.distancesM, [Infinity, Infinity, Infinity, Infinity, Infinity, 0]);
});

test('checks come in their order; the size limit counts pairs', () => {
  const { k, snapshot } = prepared({ nodes: [[8.47, 49.48], [8.471, 49.48]], twoWay: [[0, 1, 80]] });
  const bare = new CoordinateKernel(snapshot);
  const noComponents = path.join(dir, 'no-components');
  fs.writeFileSync(noComponents, withHeader(fs.readFileSync(snapshot), (h) => { delete h.arrays.componentByNode; }));
  const unattachable = new CoordinateKernel(noComponents);
  const p = [8.47, 49.48];
  const pairs = 'Street matrix coordinates must contain non-empty longitude/latitude pairs.';
  const limit = 'Street matrices are limited to 100,000 pairs.';
  const input = 'Street matrix coordinates or distance bound are inconsistent.';
  const noCch = 'Ondu street matrix routing requires a loaded current CCH index.';
  const repeat = (n) => Array.from({ length: n }, () => p).flat();
  const cases = [
    [k, [8.47, 49.48, 8.47], p, 0, pairs],
    [k, [], p, 0, pairs],
    [k, p, [8.47], NaN, pairs],
    [k, repeat(2), repeat(50001), NaN, limit],
    [k, [NaN, 49.48], p, 100, input],
    [k, p, [8.47, Infinity], 100, input],
    ...[0, -0, -5, NaN, Infinity].map((bound) => [k, p, p, bound, input]),
    [bare, p, p, 100, noCch],
    // Every coordinate is attached before the missing index is noticed.
    [unattachable, p, p, 100, 'Street snapshot is missing componentByNode.'],
  ];
  for (const [kernel, origins, destinations, bound, message] of cases) {
    assert.throws(() => kernel.routeStreetMatrix({ originCoordinates: origins, destinationCoordinates: destinations, maximumDistanceM: bound }),
      (e) => e.code === 'GenericFailure' && e.message === message, `${message} (${origins.length}, ${destinations.length}, ${bound})`);
  }
  assert.throws(() => k.routeStreetMatrix({ originCoordinates: p, destinationCoordinates: p }),
    (e) => e.code === 'InvalidArg' && e.message === 'Missing field `maximumDistanceM`');

  const wide = k.routeStreetMatrix({ originCoordinates: p, destinationCoordinates: repeat(100000), maximumDistanceM: 50 });
  assert.equal(wide.distancesM.length, 100000);
  assert.equal(wide.readyPairs, 100000);
  assert.ok(wide.distancesM.every((d) => d === 0));
});
