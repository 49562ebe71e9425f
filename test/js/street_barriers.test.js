'use strict';
// No straight walk across what a walker cannot cross at grade. A city made here lays scenes along
// two streets 60 m apart that meet only far away: between them a river, a railway, a motorway, a
// motorroad or a trunk road closed to walkers, a water area, or a way that bars no walker (a main
// road closed to walkers among them, and a ramp in a cutting, which bars walkways alone), crossed near some pairs of stops of one name by a bridge, a
// level crossing, a ford, a footbridge or an underpass, and touched by paths that end on it or run
// along it, or enter a water area at grade, which cross nothing. The walk across between the stops
// of a pair exists exactly where the rules say: the line between them crosses no barrier at grade,
// or a way a walker may use crosses that barrier within 25 m of it; else the walk along the
// streets stands, and the preparation's report counts the walk left out by its kind. An island
// whose nearest streets lie across a river is joined to streets on its own bank. The check itself
// agrees with a brute-force pass over every segment and crossing on seeded random barriers, for a
// walk across and for a walkway, which only a crossing at grade beside each point where it meets
// a line lets across.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, readStreetGraph, headerOf, WRITER } = require('./helpers/street');
const { writeOsmPbf } = require('./helpers/osm_pbf');
const { spawnSync } = require('node:child_process');
const { SyntheticExtract, metresFrom, lineFeed } = require('./helpers/synthetic_city');
const { bruteForceBarred } = require('./helpers/barrier_reference');
const { prepareCoordinateCity } = require('../../tools/lib/coordinate-city');
const { readStopWalks, DETOUR } = require('../../tools/lib/stop-walks');
const { readBarriers, barrierCheck, KINDS } = require('../../tools/lib/street-barriers');
const { greatCircleMetres } = require('../../tools/lib/footpaths');
const { random } = require('../../tools/lib/random');

const SERVICE_DATE = '2026-05-12';
const at = metresFrom(8.47, 49.48);
const SPACING = 400;

// The scenes, each 300 m of barrier ways along y = 30 between the streets (y = 0 and y = 60) at
// its own x: `barrier` the tags of the way (a list of [tags, from x, to x] for stretches), `roads`
// ways from street to street at dx ([dx, tags, shared]: `shared` puts a node of the road on the
// barrier, a level crossing or a ford), `spurs` ways from the north street at dx that end on a
// node of the barrier ([dx, tags]), `alongs` ways from the north street at dx0 to the barrier,
// along it through its nodes to dx1 and back to the north street ([dx0, dx1, tags]); or `area`
// the tags of a water area between the streets (y = 15 to 45, x - 150 to x + 150; a closed way,
// or with `multipolygon` the outer ring of one), `roads` crossing it, `piers` ways from the
// south street at dx into it, ending at y = 35 ([dx, tags]); `pairs` the stops of one name
// facing each other at dx (y = 5 and y = 55) with the barrier kind that bars their walk across,
// or null.
const river = { waterway: 'river' };
const rail = { railway: 'rail' };
const footway = { highway: 'footway' };
const pond = { natural: 'water' };
const SCENES = [
  { barrier: river, pairs: [[0, 'waterway']] },
  { barrier: river, roads: [[20, { highway: 'residential', bridge: 'yes' }]], pairs: [[0, null], [-60, 'waterway']] },
  { barrier: river, roads: [[-22, { highway: 'footway', bridge: 'yes' }]], pairs: [[0, null], [60, 'waterway']] },
  { barrier: river, roads: [[20, { highway: 'track', ford: 'yes' }, true]], pairs: [[0, null], [-60, 'waterway']] },
  // A path that ends on the river's line, and one that runs along it through two of its nodes
  // and back: they cross nothing, and bar the walks beside them as the river does.
  { barrier: river, spurs: [[10, footway]], pairs: [[0, 'waterway']] },
  { barrier: river, alongs: [[-20, 20, footway]], pairs: [[0, 'waterway']] },
  { barrier: { highway: 'motorway_link' }, spurs: [[10, { highway: 'service' }]], pairs: [[0, 'motorway']] },
  { barrier: { waterway: 'canal' }, pairs: [[0, 'waterway']] },
  { barrier: { waterway: 'stream', tunnel: 'culvert' }, pairs: [[0, null]] },
  { barrier: rail, roads: [[20, { highway: 'residential' }, true]], pairs: [[0, null], [-60, 'railway']] },
  { barrier: rail, roads: [[20, { highway: 'residential', bridge: 'yes' }]], pairs: [[0, null], [-60, 'railway']] },
  // The railway on a bridge from x - 10 to x + 10: walks pass under it there, not 60 m off.
  { barrier: [[rail, -150, -10], [{ ...rail, bridge: 'yes' }, -10, 10], [rail, 10, 150]], pairs: [[0, null], [-60, 'railway']] },
  { barrier: { railway: 'light_rail' }, pairs: [[0, 'railway']] },
  { barrier: { railway: 'narrow_gauge', tunnel: 'yes' }, pairs: [[0, null]] },
  { barrier: { railway: 'tram' }, pairs: [[0, null]] },
  { barrier: { highway: 'motorway' }, roads: [[20, { highway: 'residential', tunnel: 'yes' }]], pairs: [[0, null], [-60, 'motorway']] },
  { barrier: { highway: 'motorway_link' }, pairs: [[0, 'motorway']] },
  { barrier: { highway: 'motorway', foot: 'yes' }, pairs: [[0, null]] },
  // Roads for motor traffic closed to walkers: a motorroad (RNV's B 38), a trunk road walkers
  // may not use, crossed by a road where it meets the streets at a junction.
  { barrier: { highway: 'trunk', motorroad: 'yes', foot: 'no' }, roads: [[20, { highway: 'residential' }, true]],
    pairs: [[0, null], [-60, 'motorroad']] },
  { barrier: { highway: 'primary', motorroad: 'yes' }, pairs: [[0, 'motorroad']] },
  { barrier: { highway: 'trunk_link', foot: 'no' }, pairs: [[0, 'motorroad']] },
  { barrier: { highway: 'trunk' }, pairs: [[0, null]] },
  // A main road closed to walkers, sidewalk or none (RNV's Magdeburger Straße, foot=no,
  // sidewalk=none), and a lesser one: walkers cross them at the streets' crossings.
  { barrier: { highway: 'primary', foot: 'no' }, pairs: [[0, null]] },
  { barrier: { highway: 'secondary', foot: 'no', sidewalk: 'none' }, pairs: [[0, null]] },
  { barrier: { highway: 'service', access: 'no', bus: 'designated' }, pairs: [[0, null]] },
  // A ramp in a cutting (RNV's, foot=no, sidewalk=none) bars the tool's walkways alone: stops
  // facing each other across it have their own crossing, which a roads-only extract lacks.
  { barrier: { highway: 'secondary_link', cutting: 'yes', foot: 'no', sidewalk: 'none' }, pairs: [[0, null]] },
  // Water areas: a pond, crossed by a footbridge; a riverbank's multipolygon, into which a pier
  // at grade leads, which crosses no water.
  { area: pond, roads: [[20, { highway: 'footway', bridge: 'yes' }]], pairs: [[0, null], [-60, 'water']] },
  { area: { waterway: 'riverbank' }, multipolygon: true, piers: [[10, footway]], pairs: [[0, 'water']] },
];
const [TWO_RIVERS, LEVELS, ISLAND] = [SCENES.length, SCENES.length + 1, SCENES.length + 2];
const sceneX = (k) => k * SPACING;
const END = sceneX(ISLAND) + 700;

function city() {
  const streets = new SyntheticExtract(at);
  const residential = { highway: 'residential' };
  // The streets' nodes every 50 m, and where a road meets them.
  const xs = new Set();
  for (let x = -700; x <= END; x += 50) xs.add(x);
  SCENES.forEach(({ roads = [], spurs = [], alongs = [], piers = [] }, k) => {
    [...roads, ...spurs, ...piers].forEach(([dx]) => xs.add(sceneX(k) + dx));
    alongs.forEach(([dx0, dx1]) => xs.add(sceneX(k) + dx0).add(sceneX(k) + dx1));
  });
  xs.add(sceneX(ISLAND) + 200);
  const sorted = [...xs].sort((a, b) => a - b);
  const street = (y) => {
    const nodes = new Map(sorted.map((x) => [x, streets.node(x, y)]));
    sorted.slice(1).forEach((x, i) => streets.way([nodes.get(sorted[i]), nodes.get(x)], residential));
    return nodes;
  };
  const [south, north] = [street(0), street(60)];
  streets.way([south.get(-700), north.get(-700)], residential).way([south.get(END), north.get(END)], residential);
  SCENES.forEach(({ barrier, roads = [], spurs = [], alongs = [], area, multipolygon, piers = [] }, k) => {
    const x = sceneX(k);
    roads.filter(([, , shared]) => !shared).forEach(([dx, tags]) => streets.way([south.get(x + dx), north.get(x + dx)], tags));
    if (area) {
      const ring = [[x - 150, 15], [x + 150, 15], [x + 150, 45], [x - 150, 45]];
      if (multipolygon) streets.multipolygon([['outer', ring]], area);
      else streets.area(ring, area);
      piers.forEach(([dx, tags]) => streets.way([south.get(x + dx), [x + dx, 35]], tags));
      return;
    }
    const stretches = Array.isArray(barrier) ? barrier : [[barrier, -150, 150]];
    const crossing = [...roads.filter(([, , shared]) => shared).map(([dx]) => dx), ...spurs.map(([dx]) => dx),
      ...alongs.flatMap(([dx0, dx1]) => [dx0, dx1])];
    const nodeAt = new Map();
    let previous = null;
    for (const [tags, from, to] of stretches) {
      const dxs = [...new Set([from, to, ...crossing.filter((dx) => dx > from && dx < to)])].sort((a, b) => a - b);
      const nodes = dxs.map((dx, i) => (i === 0 && previous !== null ? previous : streets.node(x + dx, 30)));
      streets.way(nodes, tags);
      previous = nodes[nodes.length - 1];
      dxs.forEach((dx, i) => nodeAt.set(dx, nodes[i]));
    }
    roads.filter(([, , shared]) => shared).forEach(([dx, tags]) => streets.way([south.get(x + dx), nodeAt.get(dx), north.get(x + dx)], tags));
    spurs.forEach(([dx, tags]) => streets.way([north.get(x + dx), nodeAt.get(dx)], tags));
    alongs.forEach(([dx0, dx1, tags]) => streets.way([north.get(x + dx0), nodeAt.get(dx0), nodeAt.get(dx1), north.get(x + dx1)], tags));
  });
  let x = sceneX(TWO_RIVERS);
  streets.way([[x - 150, 25], [x + 150, 25]], river).way([[x - 150, 35], [x + 150, 35]], { waterway: 'canal' });
  streets.way([[x + 10, 15], [x + 10, 30]], { highway: 'footway', bridge: 'yes' });
  x = sceneX(LEVELS);
  streets.way([[x - 150, 30], [x + 150, 30]], rail).way([south.get(x), north.get(x)], { highway: 'residential', bridge: 'yes' });
  x = sceneX(ISLAND);
  streets.way([[x - 150, 75], [x + 150, 75]], river);
  streets.chain([[x, 90], [x, 100]], { highway: 'service' });
  streets.way([[x + 60, 140], [x + 200, 140], north.get(x + 200)], residential);
  return streets;
}

// The pairs of stops of one name: [south stop, north stop, barrier kind or null], named by scene.
function pairs() {
  const out = [];
  SCENES.forEach(({ pairs: scenePairs }, k) => scenePairs.forEach(([dx, kind]) => {
    out.push({ name: `P${k}/${dx}`, south: [sceneX(k) + dx, 5], north: [sceneX(k) + dx, 55], kind });
  }));
  out.push({ name: 'Two rivers', south: [sceneX(TWO_RIVERS), 5], north: [sceneX(TWO_RIVERS), 55], kind: 'waterway' });
  out.push({ name: 'Levels', south: [sceneX(LEVELS) + 30, 5], north: [sceneX(LEVELS) + 3, 35], kind: null });
  return out;
}

const dir = tempDir('barriers');
let log;
test.before(() => {
  const files = { streets: path.join(dir, 'streets.osm.pbf'), feed: path.join(dir, 'feed.zip') };
  city().write(files.streets);
  const names = {};
  const ids = (side) => pairs().map(({ name, [side]: [x, y] }) => {
    const id = `${name} ${side}`;
    names[id] = name;
    return [id, x, y];
  });
  const lines = { S: ids('south'), N: [...ids('north'), ['SI', sceneX(ISLAND) + 3, 95]] };
  lineFeed(at, lines, { headways: { S: 30, N: 30 }, names }).writeZip(files.feed);
  log = prepareCoordinateCity({ ...files, serviceDate: SERVICE_DATE }, path.join(dir, 'city'));
});
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const report = (step) => log.find((entry) => entry.step === step).report;

test('a walk across between stops of one name exists exactly where no barrier lies between them, or a way crosses it beside them', () => {
  const city = JSON.parse(fs.readFileSync(path.join(dir, 'city', 'city.json'), 'utf8'));
  const { stopIds } = city.serviceTimetable;
  const walks = readStopWalks(path.join(dir, 'city', 'stop-walks.json'), stopIds.length);
  const metres = new Map(walks.from.map((a, i) => [`${stopIds[a]}>${stopIds[walks.to[i]]}`, walks.metres[i]]));
  const barred = Object.fromEntries(KINDS.map((kind) => [kind, 0]));
  let across = 0;
  for (const { name, south, north, kind } of pairs()) {
    const straight = greatCircleMetres(...at(...south), ...at(...north));
    const acrossM = Math.round(straight * DETOUR * 10) / 10;
    for (const [a, b] of [['south', 'north'], ['north', 'south']]) {
      const walked = metres.get(`${name} ${a}>${name} ${b}`);
      if (kind === null) {
        assert.equal(walked, acrossM, `${name}: the walk across ${a} to ${b}`);
        across += 1;
      } else {
        // The walk along the streets, if any, is longer.
        assert.ok(walked === undefined || walked > acrossM, `${name}: ${walked} m from ${a} to ${b}, barred by a ${kind}`);
        barred[kind] += 1;
      }
    }
  }
  const { togetherWalks, togetherWalksBarred } = report('stop walks');
  assert.deepEqual({ togetherWalks, togetherWalksBarred }, { togetherWalks: across, togetherWalksBarred: barred });
  // Every kind bars walks across but an earthwork, which bars walkways alone.
  const { earthwork, ...others } = barred;
  assert.ok(earthwork === 0 && Object.values(others).every((count) => count >= 4), JSON.stringify(barred));
});

test('an island whose nearest streets lie across a river is joined to streets on its own bank, and no walkway crosses a barrier', () => {
  const { islands, islandsJoined, islandWalkways, islandWalkwaysBarred, barrierLines } = report('streets');
  // The island's two nodes each lie 30 m and more from the north street, across the river, and
  // 78 m from the road on its bank. (The footbridge over one of the two rivers, the trunk road
  // and the motorway walkers may use are islands too, with no stop: left out.)
  assert.deepEqual({ islands, islandsJoined, islandWalkways, islandWalkwaysBarred },
    { islands: 4, islandsJoined: 1, islandWalkways: 2, islandWalkwaysBarred: 2 });
  assert.deepEqual(barrierLines, { waterway: 10, railway: 5, motorway: 3, motorroad: 3, water: 2, earthwork: 1 });
  // An extract whose ways come before their nodes, read in two passes, gives the same barriers.
  const unsorted = path.join(dir, 'unsorted.osm.pbf');
  city().write(unsorted, { waysFirst: true });
  spawnSync(WRITER, [unsorted, path.join(dir, 'unsorted.snapshot'), '--barriers', path.join(dir, 'unsorted.json')]);
  assert.deepEqual(readBarriers(path.join(dir, 'unsorted.json')), readBarriers(path.join(dir, 'city', 'barriers.json')));
  const snapshot = path.join(dir, 'city', 'streets.snapshot');
  const bytes = fs.readFileSync(snapshot);
  const { offset } = headerOf(bytes).arrays.reciprocalEdgeFlags;
  const { nodeLons, nodeLats, edgeOffsets, edgeTargets } = readStreetGraph(snapshot);
  const barriers = readBarriers(path.join(dir, 'city', 'barriers.json'));
  const walkways = [];
  for (let u = 0; u + 1 < edgeOffsets.length; u++) {
    for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1]; e++) {
      if (bytes[offset + e] === 0) walkways.push([nodeLons[u], nodeLats[u], nodeLons[edgeTargets[e]], nodeLats[edgeTargets[e]]]);
    }
  }
  assert.equal(walkways.length, 4);
  for (const walkway of walkways) assert.equal(bruteForceBarred(barriers, ...walkway, { atGradeOnly: true }), null, String(walkway));
  const islandRoad = at(sceneX(ISLAND) + 60, 140);
  assert.ok(walkways.every(([lonA, latA, lonB, latB]) => [[lonA, latA], [lonB, latB]]
    .some(([lon, lat]) => greatCircleMetres(lon, lat, ...islandRoad) < 0.01)));
});

test('the check of a walk against the barriers agrees with a brute-force pass over every segment and crossing, for a walkway too', () => {
  let barredWalks = 0, bridgedWalks = 0, clearWalks = 0, besideABridge = 0, endingOnAnEarthwork = 0;
  for (let seed = 1; seed <= 30; seed++) {
    const next = random(seed);
    // Around a point, on the antimeridian or near a pole now and then: barrier lines of a few
    // segments of 5 to 600 m, crossings on and beside them (every other one at grade), and walks
    // of up to 200 m among them.
    const lon0 = seed % 5 === 0 ? 179.999 : -180 + next() * 360;
    const lat0 = seed % 7 === 0 ? 89.98 : -80 + next() * 160;
    const from = metresFrom(lon0, lat0);
    const here = (x, y) => {
      const [lon, lat] = from(x, y);
      return [lon >= 180 ? lon - 360 : lon, Math.min(lat, 89.9999)];
    };
    const within = (metres) => [(next() - 0.5) * metres, (next() - 0.5) * metres];
    const barriers = { kinds: KINDS, lineKinds: [], segments: [], segmentLines: [], crossings: [], crossingLines: [], crossingsAtGrade: [] };
    for (let line = 0; line < 8; line++) {
      barriers.lineKinds.push(Math.floor(next() * KINDS.length));
      let point = within(600);
      for (let k = 0, count = 1 + Math.floor(next() * 4); k < count; k++) {
        const length = 5 + next() * (next() < 0.2 ? 600 : 100), angle = next() * 2 * Math.PI;
        const to = [point[0] + Math.cos(angle) * length, point[1] + Math.sin(angle) * length];
        barriers.segments.push(...here(...point), ...here(...to));
        barriers.segmentLines.push(line);
        for (let c = 0; c < 2; c++) {
          const f = next(), off = within(next() < 0.5 ? 0 : 60);
          barriers.crossings.push(...here(point[0] + f * (to[0] - point[0]) + off[0], point[1] + f * (to[1] - point[1]) + off[1]));
          barriers.crossingLines.push(line);
          barriers.crossingsAtGrade.push((line + k + c) % 2);
        }
        point = to;
      }
    }
    const [check, walkwayCheck] = [barrierCheck(barriers), barrierCheck(barriers, { atGradeOnly: true })];
    for (let w = 0; w < 300; w++) {
      const from = within(700), angle = next() * 2 * Math.PI, length = next() * 200;
      const walk = [...here(...from), ...here(from[0] + Math.cos(angle) * length, from[1] + Math.sin(angle) * length)];
      const expected = bruteForceBarred(barriers, ...walk);
      assert.equal(check(...walk), expected, `seed ${seed}, walk ${walk}`);
      const asWalkway = bruteForceBarred(barriers, ...walk, { atGradeOnly: true });
      assert.equal(walkwayCheck(...walk), asWalkway, `seed ${seed}, walkway ${walk}`);
      if (asWalkway !== null && expected === null) besideABridge += 1;
      if (expected !== null) barredWalks += 1;
      else if (bruteForceBarred({ ...barriers, crossings: [], crossingLines: [] }, ...walk) !== null) bridgedWalks += 1;
      else clearWalks += 1;
    }
    // Walkways that end on a line, at a point along one of its segments (as a walkway to the
    // nearest point of a street on an embankment does), or start there.
    const onLine = random(1000 + seed);
    for (let w = 0; w < 60; w++) {
      const k = Math.floor(onLine() * barriers.segmentLines.length), f = onLine();
      const [lonA, latA, lonB, latB] = barriers.segments.slice(4 * k, 4 * k + 4);
      const d = lonB - lonA, lon = lonA + f * (d >= 180 ? d - 360 : d < -180 ? d + 360 : d);  // the short way round
      const end = [lon >= 180 ? lon - 360 : lon < -180 ? lon + 360 : lon, latA + f * (latB - latA)];
      const start = within(300);
      const walk = w % 2 === 0 ? [...here(...start), ...end] : [...end, ...here(...start)];
      const asWalkway = bruteForceBarred(barriers, ...walk, { atGradeOnly: true });
      assert.equal(walkwayCheck(...walk), asWalkway, `seed ${seed}, walkway ${walk} ending on a line`);
      if (KINDS[barriers.lineKinds[barriers.segmentLines[k]]] === 'earthwork') endingOnAnEarthwork += 1;
    }
  }
  assert.ok(barredWalks > 300 && bridgedWalks > 100 && clearWalks > 1000 && besideABridge > 30 && endingOnAnEarthwork > 100,
    `${barredWalks} barred, ${bridgedWalks} bridged, ${clearWalks} clear, ${besideABridge} walkways beside a bridge alone, `
    + `${endingOnAnEarthwork} ending on an earthwork`);
});

test('a barriers file that is not what the tool writes is refused, naming it', () => {
  const file = path.join(dir, 'bad-barriers.json');
  const good = { kinds: KINDS, lineKinds: [0], segments: [8.47, 49.48, 8.48, 49.48], segmentLines: [0],
    crossings: [8.475, 49.48], crossingLines: [0], crossingsAtGrade: [1] };
  for (const [doc, why] of [
    ['[1, 2', 'its text is not JSON (it ends early)'],
    [{ ...good, crossings: undefined }, 'it has no kinds, lineKinds, segments, segmentLines, crossings, crossingLines, crossingsAtGrade arrays'],
    [{ ...good, kinds: ['waterway', 'railway', 'motorway'] }, 'its kinds are not waterway, railway, motorway, motorroad, water, earthwork'],
    [{ ...good, lineKinds: [6] }, 'a line\'s kind is not one of its kinds'],
    [{ ...good, segments: [8.47, 49.48, 8.48] }, 'segments and segmentLines differ in length'],
    [{ ...good, segments: [8.47, 91, 8.48, 49.48] }, 'segments holds a position that is no longitude and latitude (at 0)'],
    [{ ...good, crossingLines: [1] }, 'crossingLines names a line it does not have'],
    [{ ...good, crossingsAtGrade: [2] }, 'crossingsAtGrade is not a 0 or 1 per crossing'],
    [{ ...good, crossingsAtGrade: [] }, 'crossingsAtGrade is not a 0 or 1 per crossing'],
    // Segments from pole to pole, each filed under millions of cells.
    [{ ...good, segments: Array(6).fill([-170, -80, 10, 80]).flat(), segmentLines: Array(6).fill(0) },
      'its segments at grade lie in more than 16777216 cells of 100 m, more than the tool writes'],
  ]) {
    fs.writeFileSync(file, typeof doc === 'string' ? doc : JSON.stringify(doc));
    assert.throws(() => readBarriers(file), { message: `malformed barriers ${file}: ${why}` });
  }
  fs.writeFileSync(file, JSON.stringify(good));
  assert.equal(readBarriers(file).segmentLines.length, 1);

  // The tool refuses an extract whose barrier ways would be filed under as many cells.
  const extract = path.join(dir, 'pole-to-pole.osm.pbf');
  const nodes = [[-170, -80], [10, 80], [8.47, 49.48], [8.48, 49.48]].map(([lon, lat], i) => ({ id: i + 1, lon, lat }));
  const ways = [...Array(6).keys()].map((k) => ({ id: k + 1, refs: [1, 2], tags: { waterway: 'river' } }));
  writeOsmPbf(extract, { nodes, ways: [...ways, { id: 7, refs: [3, 4], tags: { highway: 'residential' } }] });
  const run = spawnSync(WRITER, [extract, path.join(dir, 'pole.snapshot')], { encoding: 'utf8' });
  assert.deepEqual([run.status, run.stderr], [1, 'kesu_street_snapshot: barriers: the barrier ways\' segments lie in more than '
    + '16777216 cells of 100 m, more than an extract\'s may\n']);
});
