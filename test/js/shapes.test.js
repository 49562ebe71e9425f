'use strict';
// Stable keys, stop sequence lines and ShapeGeometry through the module: exact values, the
// errors, clipping with and without endpoints, the memory estimate and its bounded cache,
// and stop alignment against the recurrence written out plainly over brute-force candidates.
const test = require('node:test');
const assert = require('node:assert/strict');
const { stableKeySuffix, stopSequenceLine, ShapeGeometry } = require('../..');
const { greatCircleKm, randomCase, referenceAlignment } = require('./helpers/shapes');

const fails = (call, code, message) =>
  assert.throws(call, (e) => e instanceof Error && e.code === code && e.message === message, message);

// FNV-1a 64 over code points in base 36, as a plain reference.
function fnvSuffix(codePoints) {
  let h = 0xcbf29ce484222325n;
  for (const c of codePoints) h = ((h ^ BigInt(c)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return h.toString(36).padStart(13, '0');
}

test('stableKeySuffix hashes code points, a lone surrogate as itself', () => {
  const cases = [
    ['', '33niihzj4ux45'],
    ['abc', '3ij4032qvzk23'],
    ['\u{1F600}', fnvSuffix([0x1f600])],             // one supplementary character: one code point
    ['\uDE00', fnvSuffix([0xde00])],                  // a lone low surrogate
    ['a\uD83D', fnvSuffix([0x61, 0xd83d])],           // a high surrogate at the end
    ['\uD83Da\uDE00', fnvSuffix([0xd83d, 0x61, 0xde00])],
    ['\uDE00\uD83D', fnvSuffix([0xde00, 0xd83d])],    // the pair the wrong way round
    ['\uD83D\uD83D\uDE00', fnvSuffix([0xd83d, 0x1f600])], // the second high surrogate pairs
    ['é€', fnvSuffix([0xe9, 0x20ac])],
  ];
  for (const [text, expected] of cases) assert.equal(stableKeySuffix(text), expected, JSON.stringify(text));
  assert.notEqual(stableKeySuffix('\u{1F600}'), fnvSuffix([0xd83d, 0xde00]));
  assert.equal(stableKeySuffix('route:42'), stableKeySuffix('route:' + '42'));
  assert.match(fnvSuffix([0xffff, 0x10ffff, 7]), /^[0-9a-z]{13}$/);
  fails(() => stableKeySuffix(42), 'StringExpected', 'Expected a string for text, got Number 42');
});

test('stopSequenceLine drops repeated points and measures the line', () => {
  const km = greatCircleKm(10, 50, 11, 50);
  const cases = [
    [[], [], -0],
    [[10, 50], [10, 50], -0],
    [[10, 50, 10, 50], [10, 50, 10, 50], 0],
    [[10, 50, 10, 50, 11, 50], [10, 50, 11, 50], km * 1000],
    [[10, 50, 11, 50, 10, 50], [10, 50, 11, 50, 10, 50], (-0 + km + km) * 1000],
    [[10, 50, 10, 50, 10, 50], [10, 50, 10, 50], 0],
    [[10, 50, NaN, 50], [10, 50, NaN, 50], undefined],
    [[NaN, 50, NaN, 50], [NaN, 50, NaN, 50], undefined],
    [[10, 50, 10, Infinity, 10, Infinity], [10, 50, 10, Infinity], undefined],
  ];
  for (const [input, coordinates, distanceM] of cases) {
    const line = stopSequenceLine(Float64Array.from(input));
    assert.ok(line.coordinates instanceof Float64Array);
    assert.deepEqual([...line.coordinates], coordinates, JSON.stringify(input));
    assert.ok(Object.is(line.distanceM, distanceM), `${JSON.stringify(input)}: ${line.distanceM}`);
    assert.deepEqual(Object.keys(line), distanceM === undefined ? ['coordinates'] : ['coordinates', 'distanceM']);
  }
  // Nearly antipodal stops: rounding lifts the haversine term above 1, yet the length stays
  // finite (half the circumference per hop) instead of NaN.
  for (let lat = -89.5; lat < 90; lat += 0.37) {
    const { distanceM } = stopSequenceLine(Float64Array.of(0, lat, 180, -lat, 0, lat));
    assert.ok(Math.abs(distanceM - 2 * Math.PI * 6371008.8) < 1000, `${lat}: ${distanceM}`);
  }
  const shared = new Float64Array(new SharedArrayBuffer(48));
  shared.set([10, 50, 10, 50, 11, 50]);
  assert.deepEqual([...stopSequenceLine(shared).coordinates], [10, 50, 11, 50]);
  fails(() => stopSequenceLine(Float64Array.of(10, 50, 11)), 'GenericFailure', 'Stop coordinates must be longitude/latitude pairs.');
  fails(() => stopSequenceLine(Uint32Array.of(1, 2)), 'InvalidArg', 'Expected Float64Array, got Uint32Array');
});

test('legPolyline clips between shape points and joins exact endpoints', () => {
  const points = [0, 0, 0.001, 0, 0.001, 0, 0.002, 0, 0.003, 0.001, 0.004, 0.001];
  const shape = new ShapeGeometry(Float64Array.from(points));
  assert.equal(shape.pointCount, 6);
  const along = (a, b) => {
    let km = 0;
    for (let i = a; i < b; ++i) km += greatCircleKm(points[2 * i], points[2 * i + 1], points[2 * i + 2], points[2 * i + 3]);
    return km;
  };
  const start = Float64Array.of(0.0015, 0.0002);
  const finish = Float64Array.of(0.0045, 0.0011);
  const cases = [
    [[3, 3], [0.002, 0, 0.002, 0], 0],
    [[3, 3, start], [0.0015, 0.0002, 0.002, 0], greatCircleKm(0.0015, 0.0002, 0.002, 0) * 1000],
    [[0, 3], [0, 0, 0.001, 0, 0.002, 0], along(0, 3) * 1000],
    [[1, 2], [0.001, 0, 0.001, 0], 0],
    [[0, 5, undefined, finish], [...points.slice(0, 2), ...points.slice(4), 0.0045, 0.0011],
      (along(0, 5) + greatCircleKm(0.004, 0.001, 0.0045, 0.0011)) * 1000],
    [[1, 3, Float64Array.of(0.001, 0), Float64Array.of(0.002, 0)], [0.001, 0, 0.002, 0], along(1, 3) * 1000],
    [[1, 3, null, null], [0.001, 0, 0.002, 0], along(1, 3) * 1000],
  ];
  for (const [args, coordinates, distanceM] of cases) {
    const line = shape.legPolyline(...args);
    assert.deepEqual([...line.coordinates], coordinates, JSON.stringify(args));
    assert.ok(Math.abs(line.distanceM - distanceM) <= 1e-9 * Math.max(1, distanceM), `${line.distanceM} vs ${distanceM}`);
  }
  // The start's own distance is added to the exact length difference along the shape.
  assert.equal(shape.legPolyline(3, 3, start).distanceM, (0 + greatCircleKm(0.0015, 0.0002, 0.002, 0)) * 1000);

  const bounds = 'Invalid shape clipping bounds.';
  const endpoint = 'Shape endpoint must contain two finite coordinates.';
  fails(() => shape.legPolyline(5, 4), 'GenericFailure', bounds);
  fails(() => shape.legPolyline(0, 6), 'GenericFailure', bounds);
  fails(() => shape.legPolyline(0, 1, Float64Array.of(1, 2, 3)), 'GenericFailure', endpoint);
  fails(() => shape.legPolyline(0, 1, null, Float64Array.of(1, NaN)), 'GenericFailure', endpoint);
  fails(() => shape.legPolyline(0, 9, Float64Array.of(Infinity, 0)), 'GenericFailure', endpoint); // endpoints first
  fails(() => shape.legPolyline(0, 1, Uint32Array.of(1, 2)), 'InvalidArg', 'Expected Float64Array, got Uint32Array');
});

test('empty and two-equal-point shapes, constructor errors and the memory estimate', () => {
  const empty = new ShapeGeometry(new Float64Array(0));
  assert.equal(empty.pointCount, 0);
  assert.equal(empty.estimatedBytes, 0);
  fails(() => empty.legPolyline(0, 0), 'GenericFailure', 'Invalid shape clipping bounds.');
  assert.deepEqual([...empty.alignStops(Float64Array.of(0, 0, 1, 1))], []);

  const twin = new ShapeGeometry(Float64Array.of(0, 0, 0, 0));
  assert.equal(twin.pointCount, 2);
  const line = twin.legPolyline(0, 1);
  assert.deepEqual([...line.coordinates], [0, 0, 0, 0]);
  assert.ok(Object.is(line.distanceM, 0));
  // 2 points (16 + 8 bytes each), one tree node (64), one distinct index (4).
  assert.equal(twin.estimatedBytes, 2 * 24 + 64 + 4);

  const line17 = new ShapeGeometry(Float64Array.from({ length: 34 }, (_, i) => (i % 2 ? 45 : 7 + i * 0.0001)));
  assert.equal(line17.estimatedBytes, 17 * 24 + 3 * 64); // three tree nodes: a root and two leaves
  assert.equal(new ShapeGeometry(Float64Array.from({ length: 32 }, (_, i) => i)).estimatedBytes, 16 * 24 + 64);

  const message = 'Shape coordinates must be finite longitude/latitude pairs.';
  for (const values of [[1], [1, 2, 3], [1, NaN], [0, 0, Infinity, 0]]) {
    fails(() => new ShapeGeometry(Float64Array.from(values)), 'GenericFailure', message);
    fails(() => twin.alignStops(Float64Array.from(values)), 'GenericFailure', message);
  }
  fails(() => new ShapeGeometry([0, 0, 1, 1]), 'InvalidArg', 'Get TypedArray info failed');
});

test('alignStops equals the recurrence over brute-force nearest points', () => {
  let aligned = 0;
  for (let seed = 1; seed <= 600; ++seed) {
    const { shape, stops } = randomCase(seed);
    const geometry = new ShapeGeometry(shape);
    const expected = referenceAlignment(shape, stops);
    for (let pass = 0; pass < 2; ++pass) { // the second pass answers from the cache
      const result = geometry.alignStops(stops);
      assert.ok(result instanceof Uint32Array);
      assert.deepEqual([...result], expected, `seed ${seed}, pass ${pass}`);
    }
    if (expected.length) {
      ++aligned;
      for (let j = 1; j < expected.length; ++j) assert.ok(expected[j - 1] <= expected[j]);
    }
  }
  assert.ok(aligned > 200, `${aligned} cases aligned`);
});

test('stops 30 m apart share a point freely; 100 m apart it costs 2.0', () => {
  const m = 1 / 111195.08; // degrees of longitude per metre at the equator
  const shape = new ShapeGeometry(Float64Array.of(0, 0, 0.008983, 0, 0.017966, 0));
  assert.deepEqual([...shape.alignStops(Float64Array.of(-15 * m, 0, 15 * m, 0, 0.017966, 0))], [0, 0, 2]);
  assert.deepEqual([...shape.alignStops(Float64Array.of(-50 * m, 0, 50 * m, 0, 0.017966, 0))], [0, 1, 2]);
  // A stop beyond 1 km of every point, or too few stops: no alignment.
  assert.deepEqual([...shape.alignStops(Float64Array.of(0, 0, 0, 0.05, 0.017966, 0))], []);
  assert.deepEqual([...shape.alignStops(Float64Array.of(0, 0))], []);
});

test('the nearest-point cache holds 2048 coordinates and evicts the oldest first', () => {
  const shape = new ShapeGeometry(Float64Array.from({ length: 40 }, (_, i) => (i % 2 ? 0 : i * 0.00005)));
  const base = shape.estimatedBytes;
  const near = Float64Array.of(0.0001, 0, 0.0001, 0); // 16 candidates, asked twice: one cache entry
  shape.alignStops(near);
  const withNear = shape.estimatedBytes;
  assert.equal(withNear, base + 16 + 3 * 64 + 16 * 16);
  // Far stops have no candidates: each call asks for its first stop only.
  const far = (i) => Float64Array.of(10 + i * 0.01, 10, 0, 0);
  for (let i = 1; i < 2048; ++i) shape.alignStops(far(i));
  const full = shape.estimatedBytes;
  assert.equal(full, base + 16 * 2048 + 64 * 3584 + 16 * 16);
  shape.alignStops(far(2048)); // evicts the near stop and its 16 candidates
  assert.equal(shape.estimatedBytes, full - 16 * 16);
  shape.alignStops(near); // asked again: it comes back and evicts the first far stop
  assert.equal(shape.estimatedBytes, full);
  for (let i = 3000; i < 6000; ++i) shape.alignStops(far(i));
  assert.equal(shape.estimatedBytes, full - 16 * 16);
});

// A shape that crowds one place makes every stop's nearest-point search read all of it: 65,000
// points and 65,000 stops (2 MB) would take minutes. The searches of one call share a budget,
// so such a call is refused within a second or two; each runs in a node child in a 1 GiB memory
// group (an address-space limit where no group can be made) with a time limit.
const { assertConfined, confinedCall, confinementSkip } = require('./helpers/confined');

test('alignStops on a shape that crowds one place is refused within its search budget', { skip: confinementSkip }, () => {
  const shapes = {
    'all one point': '(i) => [8.4, 49.4]',
    'a zigzag between two points': '(i) => [i % 2 ? 8.404 : 8.4, 49.4]',
  };
  for (const [name, point] of Object.entries(shapes)) {
    const answer = confinedCall(`(k, attempt) => {
      const n = 65000, at = ${point}, shape = new Float64Array(2 * n), stops = new Float64Array(2 * n);
      for (let i = 0; i < n; i++) {
        shape.set(at(i), 2 * i);
        stops.set([8.4 + 0.004 * i / n, 49.4 + 1e-5 * (i % 7)], 2 * i);
      }
      return attempt(() => new k.ShapeGeometry(shape).alignStops(stops).length);
    }`, { timeoutMs: 60000 });
    assert.deepEqual(assertConfined(answer, 200, name), { code: 'GenericFailure',
      message: 'Shape alignment must search at most 16777216 shape points and tree nodes, or 256 per stop.' }, name);
  }
});
