'use strict';
// Route choices through the JavaScript surface: the alternative-search options of a request
// (routeAlternativeRequest), the JSON text that goes in and comes out, and the selection of
// detailed route choices, against explicit cases, a brute-force reading on seeded random
// candidates, and journeys of the bundled sample city.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('../..');
const { random } = require('../../tools/lib/random');
const { loadCity } = require('../../tools/lib/city');
const { referenceChoices } = require('./helpers/route_choices');
const { engineJourneyReader } = require('./helpers/city_journeys');
const { sampleData } = require('./helpers/data');

const { routeAlternativeRequest, selectDetailedRouteChoices } = kernel;

const at = (h, m = 0, s = 0) => h * 3600 + m * 60 + s;
const ride = (trip, from, to, departure, arrival) => ({ kind: 'ride', tripId: trip, fromStopId: from, toStopId: to, departure, arrival });
const walk = (from, to, departure, arrival) => ({ kind: 'walk', fromStopId: from, toStopId: to, departure, arrival });
const journey = (...legs) => ({ departure: legs[0].departure, arrival: legs[legs.length - 1].arrival, legs });
// A journey given by its numbers alone (no legs).
const summary = (arrival, boardings, walkingSeconds) => ({ departure: at(7), arrival, boardings, walkingSeconds });

function select(request, primary, choices) {
  return JSON.parse(selectDetailedRouteChoices(JSON.stringify({ request, result: { result: primary, choices } }))).choices;
}

function failure(fn, message) {
  assert.throws(fn, (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, message);
    return true;
  });
}

test('routeAlternativeRequest reads the options of a request', () => {
  const cases = [
    ['{}', null],
    ['{"alternatives":0}', null],
    ['[1,2]', null],
    ['{"alternatives":3}', { count: 3, ranking: 'pareto', arrivalSlackSeconds: 900 }],
    ['{"alternatives":3,"alternativeRanking":"ranked","alternativeSlackMinutes":2.5}',
      { count: 3, ranking: 'ranked', arrivalSlackSeconds: 150, limit: 4 }],
    ['{"alternatives":1,"alternativeSlackMinutes":0}', { count: 1, ranking: 'pareto', arrivalSlackSeconds: 0 }],
    ['{"alternatives":9,"alternativeSlackMinutes":120,"alternativeRanking":"pareto"}',
      { count: 9, ranking: 'pareto', arrivalSlackSeconds: 7200 }],
    ['{"alternatives":2,"mode":5,"via":[],"windowMinutes":0,"timePreference":"ARRIVE_BY"}',
      { count: 2, ranking: 'pareto', arrivalSlackSeconds: 900 }],
    ['{"alternatives":2,"mode":"transit","departureWindowMinutes":"5"}', { count: 2, ranking: 'pareto', arrivalSlackSeconds: 900 }],
  ];
  for (const [text, expected] of cases) {
    const result = routeAlternativeRequest(text);
    assert.deepStrictEqual(result, expected, text);
    if (result === null) continue;
    assert.deepStrictEqual(Object.keys(result), Object.keys(expected), text);
    for (const key of Object.keys(result)) {
      const d = Object.getOwnPropertyDescriptor(result, key);
      assert.ok(d.writable && d.enumerable && d.configurable, key);
    }
  }
});

test('routeAlternativeRequest refuses bad options with the first failing check', () => {
  const cases = [
    ['{"alternatives":2.0}', 'alternatives must be an integer 0..9'],
    ['{"alternatives":-1}', 'alternatives must be an integer 0..9'],
    ['{"alternatives":10,"alternativeRanking":"best"}', 'alternatives must be an integer 0..9'],
    ['{"alternatives":null}', 'alternatives must be an integer 0..9'],
    ['{"alternatives":"2"}', 'alternatives must be an integer 0..9'],
    ['{"alternativeRanking":"best"}', 'alternativeRanking must be pareto or ranked'],
    ['{"alternatives":1,"alternativeRanking":"Ranked"}', 'alternativeRanking must be pareto or ranked'],
    ['{"alternativeRanking":"best","alternativeSlackMinutes":-1}', 'alternativeRanking must be pareto or ranked'],
    ['{"alternatives":1,"alternativeSlackMinutes":120.5}', 'alternativeSlackMinutes must be a number 0..120'],
    ['{"alternatives":1,"alternativeSlackMinutes":-1}', 'alternativeSlackMinutes must be a number 0..120'],
    ['{"alternativeSlackMinutes":null}', 'alternativeSlackMinutes must be a number 0..120'],
    ['{"alternatives":0,"alternativeRanking":"ranked"}', 'alternativeRanking and alternativeSlackMinutes require alternatives'],
    ['{"alternativeSlackMinutes":5}', 'alternativeRanking and alternativeSlackMinutes require alternatives'],
    ['{"alternatives":1,"timePreference":"arrive_by","mode":"walk"}', 'alternatives support depart_at searches'],
    ['{"alternatives":1,"timePreference":"arrive"}', 'alternatives support depart_at searches'],
    ['{"alternatives":1,"mode":"walk","via":[1]}', 'alternatives require transit mode'],
    ['{"alternatives":1,"via":[1],"windowMinutes":5}', 'alternatives cannot be combined with via points'],
    ['{"alternatives":1,"waypoints":[{}]}', 'alternatives cannot be combined with via points'],
    ['{"alternatives":1,"windowMinutes":0.5}', 'alternatives cannot be combined with journey windows'],
    ['{"alternatives":1,"departureWindowMinutes":1}', 'alternatives cannot be combined with journey windows'],
    ['{"alternatives":1,\n "x":]', "parse error at line 2, column 6: syntax error while parsing value - unexpected ']'; "
      + "expected '[', '{', or a literal"],
  ];
  for (const [text, message] of cases) failure(() => routeAlternativeRequest(text), message);
  assert.throws(() => routeAlternativeRequest({}), { code: 'StringExpected' });
});

test('JSON text is read and written back canonically', () => {
  const text = '{"request":{"alternatives":1},"result":{"choices":[{"z":"\\u001F/\\u00e9","departure":0,"arrival":60,'
    + '"values":[1e300,0.10,1.0,30600,18446744073709551616,-0,-0.0,1E-7,1.5e16,{"b":1,"B":2,"a":{"y":1,"x":[]}}],'
    + '"repeat":1,"repeat":2}]}}';
  assert.equal(selectDetailedRouteChoices(text),
    '{"alternativeSearch":{"arrivalSlackMinutes":15.0,"coverage":"requested_time","maximumJourneys":2,'
    + '"ranking":"pareto","status":"complete"},"choices":[{"arrival":60,"departure":0,"repeat":2,'
    + '"values":[1e300,0.1,1.0,30600,1.8446744073709552e19,0,-0.0,1e-7,1.5e16,{"B":2,"a":{"x":[],"y":1},"b":1}],'
    + '"z":"\\u001f/\u00e9"}]}');

  failure(() => selectDetailedRouteChoices('{"request":\n\n  {"alternatives":1},}'),
    'parse error at line 3, column 22: syntax error while parsing object key - unexpected \'}\'; expected string literal');
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  failure(() => selectDetailedRouteChoices(deep), 'parse error at line 1, column 513: nesting deeper than 512 levels');
  failure(() => routeAlternativeRequest(deep), 'parse error at line 1, column 513: nesting deeper than 512 levels');
  failure(() => selectDetailedRouteChoices('{"request":{"alternatives":1},"x":1e999}'),
    "parse error at line 1, column 39: number overflow parsing '1e999'");
});

test('selection needs requested alternatives and valid options', () => {
  for (const text of ['{}', '[]', '{"request":{"alternatives":0}}', '{"request":"x"}']) {
    failure(() => selectDetailedRouteChoices(text), 'alternatives are required');
  }
  failure(() => selectDetailedRouteChoices('{"request":{"alternatives":0,"alternativeRanking":"ranked"}}'),
    'alternativeRanking and alternativeSlackMinutes require alternatives');
  for (const choices of [undefined, 5, {}]) {
    const out = JSON.parse(selectDetailedRouteChoices(JSON.stringify({
      request: { alternatives: 2, alternativeSlackMinutes: 2.5 },
      result: { choices, alternativeSearch: { status: 'partial', reason: 9 } },
    })));
    assert.deepStrictEqual(out, {
      alternativeSearch: { arrivalSlackMinutes: 2.5, coverage: 'requested_time', maximumJourneys: 3, ranking: 'pareto', status: 'partial' },
      choices: [],
    });
  }
});

test('ranked choices drop repeated trip lists and keep walking journeys', () => {
  const primary = journey(ride('T1', 'A', 'Z', at(8), at(8, 20)));
  const sameTrip = journey(walk('A', 'B', at(8), at(8, 2)), ride('T1', 'B', 'Z', at(8, 5), at(8, 30)));
  const walking = journey(walk('A', 'Z', at(8), at(8, 40)));
  const changing = journey(ride('T2', 'A', 'C', at(8), at(8, 10)), ride('T3', 'C', 'Z', at(8, 15), at(8, 35)));
  const stayingOnT2 = journey(ride('T2', 'A', 'B', at(8), at(8, 5)), ride('T2', 'B', 'C', at(8, 5), at(8, 10)),
    ride('T3', 'C', 'Z', at(8, 20), at(8, 45)));
  const other = journey(ride('T4', 'A', 'Z', at(8, 30), at(9)));
  const request = { alternatives: 3, alternativeRanking: 'ranked' };
  const choices = select(request, primary, [other, stayingOnT2, walking, changing, sameTrip]);
  assert.deepStrictEqual(choices, [changing, walking, other]);
  for (const choice of choices) assert.ok(!('__detailIndex' in choice));
  assert.deepStrictEqual(select({ alternatives: 1, alternativeRanking: 'ranked' }, primary, [walking, changing]), [changing]);
});

test('pareto choices keep the front and fill the quota by boardings, then walking', () => {
  const primary = summary(at(8, 30), 1, 0);
  // Same numbers as the primary, or worse in every one: dropped. Fewer boardings: kept.
  const twin = { ...summary(at(8, 30), 1, 0), departure: at(7, 1) };
  const worse = summary(at(8, 40), 2, 0);
  const fewerBoardings = summary(at(8, 50), 0, 1200);
  assert.deepStrictEqual(select({ alternatives: 3 }, primary, [twin, worse, fewerBoardings]), [fewerBoardings]);

  // Three that all survive: with one alternative the fewest boardings wins, arriving last.
  const p1 = summary(at(8), 3, 0);
  const p2 = summary(at(8, 10), 2, 100);
  const p3 = summary(at(8, 20), 1, 200);
  const late = summary(at(9), 5, 500);
  assert.deepStrictEqual(select({ alternatives: 1 }, late, [p1, p2, p3]), [p3]);
  // Two alternatives, the fewest boardings also walks least: the second place is the earliest.
  const q1 = summary(at(8), 2, 300);
  const q2 = summary(at(8, 10), 1, 400);
  const q3 = summary(at(8, 20), 0, 0);
  assert.deepStrictEqual(select({ alternatives: 2 }, null, [q3, q2, q1]), [q1, q3]);
  // Two alternatives, another walks least: fewest boardings and least walking, in sorted order.
  const r1 = summary(at(8), 2, 0);
  const r2 = summary(at(8, 10), 1, 400);
  const r3 = summary(at(8, 20), 0, 500);
  assert.deepStrictEqual(select({ alternatives: 2 }, null, [r3, r2, r1]), [r1, r3]);
});

test('ties sort by signature text; repeats of the primary and of earlier choices are dropped', () => {
  const viaT9 = journey(ride('T9', 'A', 'Z', at(8), at(8, 30)));
  const viaT1 = journey(ride('T1', 'A', 'Z', at(8), at(8, 30)));
  assert.deepStrictEqual(select({ alternatives: 2, alternativeRanking: 'ranked' }, null, [viaT9, viaT1]), [viaT1, viaT9]);

  // A missing arrival clock sorts after every full one (and formats to nothing: dropped).
  const primary = journey(ride('T1', 'A', 'Z', at(8), at(8, 20)));
  const first = { ...journey(ride('T5', 'A', 'Z', at(8), at(8, 50))), note: 'first' };
  const sameForm = { ...first, note: 'second' };
  const late = journey(ride('T6', 'A', 'Z', at(8), at(9)));
  const choices = select({ alternatives: 5, alternativeRanking: 'ranked' }, primary,
    [primary, late, first, { ...primary }, sameForm, { departure: at(8) }]);
  assert.deepStrictEqual(choices, [first, late]);
  // The engine form comes back, keys sorted and numbers canonical, without "__detailIndex".
  const text = selectDetailedRouteChoices(JSON.stringify({
    request: { alternatives: 1 }, result: { result: null, choices: [{ ...first, __detailIndex: 'mine' }] },
  }));
  assert.match(text, /"choices":\[\{"__detailIndex":"mine","arrival":31800,"departure":28800,"legs":\[\{"arrival":31800,/);
});

test('selection equals a brute-force reading on seeded random candidates', () => {
  const next = random(22);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const int = (n) => Math.floor(next() * n);
  const randomJourney = () => {
    const departure = at(6) + 600 * int(3);
    if (next() < 0.1) return { departure, arrival: departure + 600 * (1 + int(4)), walkingSeconds: 60 * int(3) };
    const legs = [];
    let t = departure;
    const count = 1 + int(3);
    for (let k = 0; k < count; ++k) {
      const d = 300 * (1 + int(2));
      legs.push(next() < 0.3 ? walk(`S${k}`, `S${k + 1}`, t, t + d) : ride(pick(['T1', 'T2', 'T3', 'T4']), `S${k}`, `S${k + 1}`, t, t + d));
      t += d + 60 * int(2);
    }
    const j = { departure, arrival: t, legs };
    if (next() < 0.2) j.boardings = int(4);
    if (next() < 0.05) j.status = 'blocked';
    return j;
  };
  let compared = 0;
  for (let round = 0; round < 400; ++round) {
    const primary = next() < 0.15 ? null : randomJourney();
    const choices = [];
    const count = int(14);
    for (let i = 0; i < count; ++i) {
      const r = next();
      if (r < 0.1 && primary) choices.push({ ...primary });
      else if (r < 0.2 && choices.length) choices.push({ ...pick(choices), extra: i });
      else choices.push(randomJourney());
    }
    const request = { alternatives: 1 + int(5) };
    if (next() < 0.5) request.alternativeRanking = 'ranked';
    const document = { request, result: { result: primary, choices } };
    assert.deepStrictEqual(select(request, primary, choices), referenceChoices(document), `round ${round}`);
    compared += choices.length;
  }
  assert.ok(compared > 2000);
});

test('choices among journeys of the sample city follow the brute-force reading', (t) => {
  const feed = sampleData('transcollines.zip');
  if (!feed) {
    t.skip('sample feed not present');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-choices-'));
  try {
    execFileSync(process.execPath, [path.join(__dirname, '..', '..', 'tools', 'gtfs-to-store.js'), feed, '2026-05-12', dir],
      { stdio: 'ignore' });
    const city = loadCity(path.join(dir, 'city.json'));
    const { timetable, input } = city.readKernelInput(kernel);
    const resident = new kernel.TimetableKernel(input);
    const stopIndex = new Map(timetable.stopIds.map((id, i) => [id, i]));
    const engineJourney = engineJourneyReader(timetable);
    const journeys = [];
    for (let departure = at(6); departure <= at(9); departure += 300) {
      const result = resident.routeScalarCsa({
        originStops: [stopIndex.get('F213-01')], originWalkSeconds: [0], originCandidateIndices: [0],
        destinationStops: [stopIndex.get('F912-01')], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
        departure, horizon: departure + 6 * 3600, allowPreRideTransfers: true,
      });
      if (result.status === 'ready' && result.chainKinds.length) journeys.push(engineJourney(result));
    }
    assert.ok(journeys.length >= 10);
    assert.ok(new Set(journeys.map((j) => JSON.stringify(j))).size >= 2, 'distinct journeys');
    const [primary, ...choices] = journeys;
    for (const request of [{ alternatives: 3 }, { alternatives: 3, alternativeRanking: 'ranked' }, { alternatives: 9 }]) {
      const document = { request, result: { result: primary, choices } };
      const selected = select(request, primary, choices);
      assert.deepStrictEqual(selected, referenceChoices(document), JSON.stringify(request));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Candidates are told apart by a hash of the whole public journey: 30,000 candidates alike in
// times, boardings, walking and every leg's departure, trip and stop, differing only in one
// leg's distance (1.7 MB), would all be compared with each other, minutes of work, if the hash
// left their distances out. Each call runs in a node child in a 1 GiB memory group (an
// address-space limit where no group can be made) with a time limit.
const { assertConfined, confinedCall, confinementSkip } = require('./helpers/confined');

test('candidates alike in all but one field are told apart without comparing each pair', { skip: confinementSkip }, () => {
  const candidates = `Array.from({ length: 30000 }, (_, i) => '{"departure":0,"arrival":60,"legs":[{"distanceMeters":' + i + '}]}').join(',')`;
  const calls = {
    selectDetailedRouteChoices: `(k) => JSON.parse(k.selectDetailedRouteChoices('{"request":{"alternatives":1},"result":{"choices":[' + ${candidates} + ']}}')).choices.length`,
    formatPublicResult: `(k) => JSON.parse(k.formatPublicResult('{"result":{"choices":[' + ${candidates} + ']}}')).alternatives.length`,
  };
  const expected = { selectDetailedRouteChoices: 1, formatPublicResult: 30000 }; // alike on the Pareto front: one survives
  for (const [name, call] of Object.entries(calls)) {
    assert.equal(assertConfined(confinedCall(call, { timeoutMs: 30000 }), undefined, name), expected[name], name);
  }
});
