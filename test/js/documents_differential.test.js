'use strict';
// Public documents against plain JavaScript readings on seeded random inputs: reach grids and
// matrices formatted from minutes and then compared, and query fingerprints against
// node:crypto over a canonical text written here.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { formatPublicResult } = require('../..');
const { random } = require('../../tools/lib/random');

const format = (input) => JSON.parse(formatPublicResult(JSON.stringify(input)));

// Minutes as the documents publish them: whole seconds, halves up (all values here are >= 0).
const seconds = (minutes) => (typeof minutes === 'number' && minutes >= 0 ? Math.round(minutes * 60) : null);

// What a comparison counts, read the plain way.
function referenceCounts(before, after) {
  const counts = { comparable: 0, faster: 0, newlyReachable: 0, noLongerReachable: 0, slower: 0, unchanged: 0 };
  let sum = 0;
  before.forEach((b, i) => {
    const a = after[i];
    if (b !== null && a !== null) {
      counts.comparable += 1;
      sum += a - b;
      if (a < b) counts.faster += 1;
      else if (a > b) counts.slower += 1;
      else counts.unchanged += 1;
    } else if (b !== null) {
      counts.noLongerReachable += 1;
    } else if (a !== null) {
      counts.newlyReachable += 1;
    }
  });
  return { counts, meanChangeSeconds: counts.comparable ? sum / counts.comparable : null };
}

test('comparisons of formatted grids and matrices equal a plain count', () => {
  const next = random(2306);
  const int = (n) => Math.floor(next() * n);
  const minutes = () => {
    const r = next();
    if (r < 0.2) return null;
    if (r < 0.25) return -1;  // unreachable: null seconds
    return r < 0.6 ? int(240) : int(24000) / 100;
  };
  let cells = 0;
  for (let round = 0; round < 150; ++round) {
    const width = 1 + int(12);
    const height = 1 + int(12);
    const grid = () => Array.from({ length: height }, () => Array.from({ length: width }, minutes));
    const beforeMinutes = grid();
    const afterMinutes = round % 5 === 0 ? beforeMinutes : grid();
    const flat = (g) => g.flat().map(seconds);

    const surface = (values) => ({ width, height, bounds: [8, 49, 9, 50], values });
    const reachBefore = format({ kind: 'reach', result: { surface: surface(beforeMinutes) } });
    const reachAfter = format({ kind: 'isochrone', result: { surface: surface(afterMinutes) } });
    assert.deepEqual(reachBefore.surface.valuesSeconds.flat(), flat(beforeMinutes));

    const origins = Array.from({ length: height }, (_, i) => `O${i}`);
    const destinations = Array.from({ length: width }, (_, j) => ({ stopId: `D${j}` }));
    const matrix = (durationsMinutes) => format({ kind: 'matrix', request: { origins, destinations }, result: { durationsMinutes } });
    const matrixBefore = matrix(beforeMinutes);
    const matrixAfter = matrix(afterMinutes);

    const expected = referenceCounts(flat(beforeMinutes), flat(afterMinutes));
    for (const [before, after] of [[reachBefore, reachAfter], [matrixBefore, matrixAfter]]) {
      const compared = format({ kind: 'compare', result: { before, after } });
      assert.equal(compared.status, 'ok', JSON.stringify(compared));
      assert.deepEqual(compared.counts, expected.counts, `round ${round}`);
      assert.equal(compared.meanChangeSeconds, expected.meanChangeSeconds, `round ${round}`);
    }
    cells += width * height;
  }
  assert.ok(cells > 5000);
});

// The canonical text of a value made of null, booleans, strings, integers and floats with a
// fraction (no exponent): keys in byte order, no whitespace. Keys are ASCII here.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

// The request as its fingerprint sees it: {stop: {feed, id}} becomes a stopId, and the
// presentation options leave the top level.
function fingerprintQuery(request) {
  const normalise = (value) => {
    if (Array.isArray(value)) return value.map(normalise);
    if (value === null || typeof value !== 'object') return value;
    const out = {};
    for (const [key, member] of Object.entries(value)) {
      if (key !== 'stop') out[key] = normalise(member);
    }
    if ('stop' in value) {
      const { feed, id } = value.stop;
      out.stopId = typeof feed === 'string' ? `${feed}\u001f${id}` : id;
    }
    return out;
  };
  const query = normalise(request);
  for (const key of ['id', 'kind', 'diagnostics', 'includeGeometry', 'reachFormat', 'includeLimitations']) delete query[key];
  return query;
}

test('query fingerprints are SHA-256 of the canonical text', () => {
  const next = random(1101);
  const int = (n) => Math.floor(next() * n);
  const pick = (list) => list[int(list.length)];
  const shuffled = (entries) => {
    for (let i = entries.length - 1; i > 0; --i) {
      const j = int(i + 1);
      [entries[i], entries[j]] = [entries[j], entries[i]];
    }
    return Object.fromEntries(entries);
  };
  const leaf = () => pick([
    () => null, () => next() < 0.5, () => int(2 ** 40) - 2 ** 39, () => int(1e6) + pick([0.25, 0.5, 0.125]),
    () => `s${int(100)}`, () => pick(['', 'é', '"q"', 'tab\t', '\u001f', 'a/b']),
  ])();
  const place = () => {
    const entries = [['name', `Place ${int(50)}`]];
    if (next() < 0.5) entries.push(['stop', next() < 0.5 ? { feed: `f${int(3)}`, id: `S${int(90)}` } : { id: `S${int(90)}`, feed: null }]);
    if (next() < 0.3) entries.push(['coordinate', [8 + int(1000) / 1000, 49 + int(1000) / 1000]]);
    return shuffled(entries);
  };
  const value = (depth) => {
    const r = next();
    if (depth > 2 || r < 0.5) return leaf();
    if (r < 0.7) return Array.from({ length: int(4) }, () => value(depth + 1));
    if (r < 0.8) return place();
    return shuffled(Array.from({ length: int(4) }, (_, i) => [`k${i}${int(9)}`, value(depth + 1)]));
  };
  for (let round = 0; round < 400; ++round) {
    const entries = [];
    if (next() < 0.7) entries.push(['origin', place()]);
    if (next() < 0.7) entries.push(['destination', place()]);
    if (next() < 0.5) entries.push(['time', pick(['08:30', 510, '7:05'])]);
    if (next() < 0.3) entries.push(['id', value(0)]);
    if (next() < 0.3) entries.push(['diagnostics', pick(['none', 'summary'])]);
    if (next() < 0.3) entries.push(['includeGeometry', next() < 0.5]);
    if (next() < 0.3) entries.push(['includeLimitations', next() < 0.5]);
    if (next() < 0.3) entries.push(['reachFormat', 'full']);
    if (next() < 0.3) entries.push(['kind', value(0)]);
    for (let i = int(4); i > 0; --i) entries.push([`extra${int(20)}`, value(0)]);
    const request = shuffled(entries);
    const kind = pick(['route', 'reach', 'isochrone', 'matrix']);
    const revision = next() < 0.5 ? `rev-${int(10)}` : null;
    const document = format({ kind, request, result: revision === null ? {} : { cityRevision: revision } });
    const expected = canonical({ cityRevision: revision, kind: kind === 'isochrone' ? 'reach' : kind, query: fingerprintQuery(request) });
    assert.equal(document.meta.queryFingerprint, crypto.createHash('sha256').update(expected).digest('hex'), expected);
  }
});
