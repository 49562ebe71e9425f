'use strict';
// What one public document may cost. Each input is a few hundred kilobytes that would make a
// document of gigabytes (a sparse grid sized by the request, a label or clock date copied into
// thousands of journeys, a long timing key repeated in every profile name). Each call runs in
// a child process confined as a host in a container is (1 GiB, a memory control group where one
// can be made, an address-space limit elsewhere: see helpers/confined.js), so a document that is
// not bounded gets the child killed, or fails there as an allocation failure, instead of
// filling the machine's memory; a bounded one is refused with its bound's message while the
// child stays small. Labels near the bound, made of bytes the writer escapes, are checked
// against their text as JSON.stringify counts it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { assertConfined, confinedCall, confinementSkip } = require('./helpers/confined');

const root = path.join(__dirname, '..', '..');

// Few malloc arenas, so the pool's threads reserve the same address space on every machine.
const ENV = { ...process.env, MALLOC_ARENA_MAX: '2' };
const SMALL_PEAK_MIB = 128;

// Runs `call` (the source of a function given the module's exports) in a confined child: the
// code and message of what it threw ({ value } when nothing), once the child has finished with
// a small peak.
function limited(call) {
  return assertConfined(confinedCall(`(k, attempt) => attempt(() => (${call})(k))`, { timeoutMs: 120000, env: ENV }),
    SMALL_PEAK_MIB);
}

// Engine journeys with one walk leg: n of them, departing a minute apart.
const journeys = `(n) => Array.from({ length: n }, (_, i) => ({ departure: 60 * i, arrival: 60 * i + 60,
  legs: [{ departure: 60 * i, arrival: 60 * i + 60 }] }))`;

const cases = [
  {
    name: 'a sparse grid of 8000 x 8000 cells with one row',
    call: `(k) => { const e = Array(8000).fill('S');
      k.formatPublicResult(JSON.stringify({ kind: 'matrix', request: { origins: e, destinations: e },
        result: { rows: [{ originIndex: 0, destinationIndex: 0, durationMinutes: 1 }] } })); }`,
    message: 'matrix origins x destinations must be at most 100000 cells',
  },
  {
    name: 'a sparse grid of 6000 x 6000 cells whose row carries a journey',
    call: `(k) => { const e = Array(6000).fill('S');
      k.formatPublicResult(JSON.stringify({ kind: 'matrix', request: { origins: e, destinations: e },
        result: { rows: [{ originIndex: 0, destinationIndex: 0, journey: (${journeys})(1)[0] }] } })); }`,
    message: 'matrix origins x destinations must be at most 100000 cells',
  },
  {
    name: 'a route whose 150 KB origin name would be copied into 4000 choices',
    call: `(k) => { const all = (${journeys})(4001);
      k.formatPublicResult(JSON.stringify({ request: { origin: { name: 'x'.repeat(150000) } },
        result: { result: all[0], choices: all.slice(1) } })); }`,
    message: 'origin label must be at most 1024 bytes',
  },
  {
    name: 'a route whose 150 KB clock date would be stamped on 4000 alternatives',
    call: `(k) => { const all = (${journeys})(4001);
      k.formatPublicResult(JSON.stringify({ result: { clockDate: 'x'.repeat(150000), result: all[0], choices: all.slice(1) } })); }`,
    message: 'clockDate must be at most 1024 bytes',
  },
  {
    name: 'dense matrix journeys of a 150 KB destination name in 4000 rows',
    call: `(k) => { const cells = (${journeys})(4000);
      k.formatPublicResult(JSON.stringify({ kind: 'matrix',
        request: { origins: cells.map(() => 'S'), destinations: [{ name: 'x'.repeat(150000) }] },
        result: { durationsMinutes: cells.map(() => [1]), journeys: cells.map((c) => [c]) } })); }`,
    message: 'destination label must be at most 1024 bytes',
  },
  {
    name: 'sparse row journeys of a 150 KB origin name in 4000 columns',
    call: `(k) => { const cells = (${journeys})(4000);
      k.formatPublicResult(JSON.stringify({ kind: 'matrix',
        request: { origins: [{ name: 'x'.repeat(150000) }], destinations: cells.map(() => 'S') },
        result: { rows: cells.map((journey, d) => ({ originIndex: 0, destinationIndex: d, journey })) } })); }`,
    message: 'origin label must be at most 1024 bytes',
  },
  {
    name: 'route choices of a 200 KB destination name over 6000 candidates',
    call: `(k) => { const all = (${journeys})(6000);
      k.selectDetailedRouteChoices(JSON.stringify({ request: { alternatives: 1, destination: { name: 'x'.repeat(200000) } },
        result: { choices: all } })); }`,
    message: 'destination label must be at most 1024 bytes',
  },
  {
    name: 'a profile of one 100 KB timing key over 10000 leaves',
    call: `(k) => { const leaves = {};
      for (let i = 0; i < 10000; i++) leaves['t' + i + 'Ms'] = i;
      k.formatPublicResult(JSON.stringify({ request: { diagnostics: 'profile' }, result: { timing: { ['x'.repeat(100000)]: leaves } } })); }`,
    message: 'timing name must be at most 256 bytes',
  },
];

for (const c of cases) {
  test(`refused before memory runs out: ${c.name}`, { skip: confinementSkip }, () => {
    assert.deepEqual(limited(c.call), { code: 'GenericFailure', message: c.message });
  });
}

test('a place label is refused exactly when its compact text is longer than 1024 bytes', () => {
  const { formatPublicResult } = require(root);
  let seed = 45;
  const next = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  // Pieces that the writer escapes (to 2 or 6 bytes) or copies (UTF-8 of 1 to 4 bytes).
  const pieces = ['a', 'é', '€', '😀', '"', '\\', '\n', '\u0001', '\u001f', '/', '\u007f'];
  const written = (value) => Buffer.byteLength(JSON.stringify(value));
  const journey = { departure: 0, arrival: 60, legs: [{ departure: 0, arrival: 60 }] };
  let refusedCount = 0;
  for (let i = 0; i < 300; i++) {
    let id = 'i';
    for (let n = next(next(2) ? 8 : 400); n > 0; n--) id += pieces[next(pieces.length)];
    const feed = next(2) ? null : 'F'.repeat(1 + next(6));
    const place = { stopId: feed === null ? id.replaceAll('\u001f', 'i') : `${feed}\u001f${id}` };
    // The public label, its keys in byte order as the writer prints them.
    const [stopFeed, ...rest] = place.stopId.split('\u001f');
    const stop = rest.length ? { feed: stopFeed, id: rest.join('\u001f') } : { feed: null, id: stopFeed };
    // A name that brings the label to a few bytes from the bound, on either side.
    const target = 1000 + next(48);
    let name = '';
    for (let bytes = written({ name, stop }); bytes < target;) {
      const piece = pieces[next(pieces.length)];
      name += piece;
      bytes += written(piece) - 2;
    }
    place.name = name;
    const bytes = written({ name, stop });
    const refused = bytes > 1024;
    refusedCount += refused;
    const run = () => formatPublicResult(JSON.stringify({ request: { origin: place }, result: journey }));
    if (refused) {
      assert.throws(run, { code: 'GenericFailure', message: 'origin label must be at most 1024 bytes' }, `${bytes} bytes`);
    } else {
      assert.doesNotThrow(run, `${bytes} bytes`);
    }
  }
  assert.ok(refusedCount > 50 && refusedCount < 250, `${refusedCount} of 300 refused`);
});

// Every engine leg becomes a whole public leg (about a kilobyte, and the request's labels on
// its journey's ends) and every stop a public stop whatever it holds, so a document of bare 0s
// as legs or stops would take hundreds of times its input. Each call runs in a node child in a
// 1 GiB memory group (an address-space limit where no group can be made), as a host in a
// container does; legs and stops are costed before any is formatted, so each is refused at once
// with a small peak instead of being killed.

const JOURNEY_BOUND = 'document legs and stops must be at most 64 MiB or 16 times the input';
// The text of an engine journey with `count` bare legs (or intermediate stops), departing at `at`.
const bare = `(count, at = 0) => '{"departure":' + at + ',"arrival":6000,"legs":[' + Array(count).fill('0').join(',') + ']}'`;
const tenByTen = `'{"origins":' + JSON.stringify(Array(10).fill('S')) + ',"destinations":' + JSON.stringify(Array(10).fill('S')) + '}'`;
const journeyCases = [
  ['a route of 1,000,000 bare legs (2 MB)', `k.formatPublicResult('{"result":' + bare(1000000) + '}')`],
  ['a route of 100 choices of 10,000 bare legs', `k.formatPublicResult('{"result":{"result":' + bare(10000)
    + ',"choices":[' + Array.from({ length: 100 }, (_, i) => bare(10000, i + 1)).join(',') + ']}}')`],
  ['a matrix of 100 cell journeys of 10,000 bare legs', `k.formatPublicResult('{"kind":"matrix","request":' + ${tenByTen}
    + ',"result":{"durationsMinutes":' + JSON.stringify(Array(10).fill(Array(10).fill(1)))
    + ',"journeys":[' + Array(10).fill('[' + Array(10).fill(bare(10000)).join(',') + ']').join(',') + ']}}')`],
  ['the same matrix as rows', `k.formatPublicResult('{"kind":"matrix","request":' + ${tenByTen} + ',"result":{"rows":['
    + Array.from({ length: 100 }, (_, i) => '{"originIndex":' + (i % 10) + ',"destinationIndex":' + Math.floor(i / 10)
      + ',"journey":' + bare(10000) + '}').join(',') + ']}}')`],
  ['route choices of 100 choices of 10,000 bare legs', `k.selectDetailedRouteChoices('{"request":{"alternatives":1},"result":{"result":'
    + bare(10000) + ',"choices":[' + Array.from({ length: 100 }, (_, i) => bare(10000, i + 1)).join(',') + ']}}')`],
  ['a transit leg of 1,000,000 bare intermediate stops', `k.formatPublicResult('{"result":{"departure":0,"arrival":60,"legs":[{"kind":"ride","intermediateStops":['
    + Array(1000000).fill('0').join(',') + ']}]}}')`],
  ['60,000 one-leg choices labelled with 1000-byte names', `k.formatPublicResult(JSON.stringify({ request: {
    origin: { name: 'o'.repeat(1000) }, destination: { name: 'd'.repeat(1000) } },
    result: { choices: Array.from({ length: 60000 }, (_, i) => ({ departure: i, arrival: 99999, legs: [0] })) } }))`],
  ['a reach of 1,000,000 bare stops', `k.formatPublicResult('{"kind":"reach","result":{"stops":[' + Array(1000000).fill('0').join(',') + ']}}')`],
];

for (const [name, call] of journeyCases) {
  test(`refused in a 1 GiB host before formatting: ${name}`, { skip: confinementSkip }, () => {
    const answer = confinedCall(`(k, attempt) => { const bare = ${bare}; return attempt(() => ${call}); }`, { timeoutMs: 60000 });
    assert.deepEqual(assertConfined(answer, 200), { code: 'GenericFailure', message: JOURNEY_BOUND });
  });
}

// A profile's timing names are sorted once, not placed one by one: in key order the
// "diagnostics." names come before the "timing." names written first, so placing each in turn
// would move all of those, timings x diagnostics in all (400,000 of each, 15 MB: minutes).
test('a profile of many timings and diagnostics is written in one sort', { skip: confinementSkip }, () => {
  const answer = confinedCall(`(k) => {
    const members = (letter, unit) => Array.from({ length: 400000 }, (_, i) => '"' + letter + i + unit + '":' + i).join(',');
    const text = '{"request":{"diagnostics":"profile"},"result":{"timing":{' + members('t', 'Ms') + '},"diagnostics":{' + members('d', 'Ns') + '}}}';
    const out = k.formatPublicResult(text);
    const at = (name) => out.indexOf('"' + name + '"');
    return [at('diagnostics.d0Us') < at('diagnostics.d9Us'), at('diagnostics.d9Us') < at('timing.t0Us'),
      out.includes('"timing.t7Us":7000,'), out.includes('"diagnostics.d7000Us":7,'), out.split('"timing.').length + out.split('"diagnostics.').length - 2];
  }`, { timeoutMs: 60000 });
  assert.deepEqual(assertConfined(answer), [true, true, true, true, 800000]);
});
