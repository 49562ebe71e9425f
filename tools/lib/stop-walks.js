'use strict';
// Walks between nearby stops along the streets: the changes a rider makes on foot, from one
// platform of a tram stop to the other or across the road to another line. Most feeds publish
// no transfers.txt and no parent_station, and without these walks a rider could change only at
// the very same stop id.
//
// The walks come from the stop transfer graph of the stops' access profile
// (CoordinateKernel.buildStopTransferGraph): every pair of stops the streets join within the
// walking distance, by the street metres. What the feed says stands: a pair with a transfers.txt
// row keeps its time, a forbidden pair stays forbidden, the platforms of one station keep the
// kernel's station walks, and a change at one stop keeps its rule. A walk takes at least the
// city's change time, as a change at one stop does.
//
// Stops standing together get a walk across where the streets give none within the walking
// distance, or a longer one: a rider sees the other stop and walks across. A roads-only extract
// joins the streets of two such stops only far away (RNV's Oppau: a bus stop and a tram stop 15 m
// apart whose streets meet 593 m away, by trunk links), or misses the crossing between them. Two
// stops stand together when they are less than TOGETHER_M apart in a straight line, or of one
// name and at most ONE_NAME_M apart; the walk is the straight line times DETOUR. The radii keep
// it from crossing the blocks between farther stops (see TOGETHER_M below); what no walker
// crosses at grade, a river, a water area, a railway, a motorway or a motorroad, the line may
// cross only where a way a walker may use crosses it beside the line (./street-barriers.js):
// else there is no walk across, and the walk along the streets, if any, stands. Stops at different levels (one on a
// bridge, one below) stay joined: the bridge crosses what lies below it beside them.
//
// The prepared file, stop-walks.json, holds the walks by the stop indices of city.json:
//   { maximumWalkM, walkingSpeedKph, changeSeconds, fromStops, toStops, metres, seconds }

const { greatCircleMetres, METRES_PER_DEGREE } = require('./footpaths');
const { readJsonFile } = require('./folder-files');
const { barrierCheck, KINDS } = require('./street-barriers');

const DEFAULT_TRANSFER_WALK_M = 300;
// The longest walk between two stops a preparation may ask for. The pairs grow with the square
// of the distance (RNV: 5,490 within 300 m, 90,780 within 2 km), and a change is seldom walked
// further.
const MAXIMUM_TRANSFER_WALK_M = 2000;
// Stops standing together, by the served stops of RNV (2016-11-15) and Porto Alegre's EPTC
// (2019-05-14): stops of one name are one stop's platforms, or the two sides of a street, up to
// about 100 m apart; past that Porto Alegre's names, which are its streets', mostly name the next
// stop along the street (its pairs of one name grow again from 100 m on: 538 at 75 to 100 m,
// 656 at 100 to 125 m, 1,146 at 150 to 175 m), and a straight line between RNV's platforms of
// one name crosses squares and buildings (Paradeplatz, Wasserturm, LU Rathaus). Under 25 m two
// stops of any name are one place: Porto Alegre names some stops by their district and street
// and the stop facing them by the street alone (LOMBA DO PINHEIRO SANTO DIAS DA SILVA and SANTO
// DIAS DA SILVA, 8 m apart).
const TOGETHER_M = 25;
const ONE_NAME_M = 100;
// The walk between stops standing together, against the straight line between them: the 90th
// percentile of the street walks between stops farther apart is 1.48 times the straight line on
// RNV and 1.56 on Porto Alegre (their median 1.13 and 1.17).
const DETOUR = 1.5;
// The stops the search for stops standing together may look at, and so the most walks it may
// add: as many as the walks between the platforms of stations that prepareTimetableIndexes
// takes in one call. Stops at one point cost the square of their number: 1,448 at one point are
// looked for, 1,449 refused.
const MAXIMUM_STOPS_LOOKED_AT = 2097152;

// Metres as stop-walks.json holds them: to a tenth.
const tenths = (metres) => Math.round(metres * 10) / 10;

// The walks between the stops of `city` (a parsed city.json) within `maximumWalkM` metres along
// the streets of `streets`, a CoordinateKernel with the stops' access profile installed whose
// member k stands at stop `memberStopIds[k]`, and across between stops standing together that
// the streets do not join within it or join by a longer walk, where no barrier of `barriers`
// (readBarriers; none when not given) bars the way. Returns { walks, report }: `walks` the
// content of stop-walks.json, `report` the counts the preparation records ({ maximumWalkM,
// walks, togetherWalks, togetherWalksBarred, servedStops, stopsWithoutWalk }: `walks` those along
// the streets, `togetherWalks` those between stops standing together, `togetherWalksBarred` the
// walks across left out for a barrier, { waterway, railway, motorway, motorroad, water, earthwork }
// (earthwork 0: a road in a cutting or on an embankment bars the walkways alone), one crossing
// several counted by the first of these; a served stop without a walk has no transfer
// to or from another stop, its own rows and station's included).
function stopWalks(streets, city, memberStopIds, { maximumWalkM, walkingSpeedKph, barriers = null }) {
  const { stopIds } = city.serviceTimetable;
  const prep = city.timetablePreparation;
  const changeSeconds = city.timetableKernel.changeSeconds ?? 0;
  const stopCount = stopIds.length;
  const index = new Map(stopIds.map((id, k) => [id, k]));
  const key = (a, b) => a * stopCount + b;
  const given = new Set(prep.transferFrom.map((a, k) => key(a, prep.transferTo[k])));
  const forbidden = new Set(prep.forbiddenFrom.map((a, k) => key(a, prep.forbiddenTo[k])));
  const station = new Int32Array(stopCount).fill(-1);
  for (let g = 0; g + 1 < prep.stationOffset.length; ++g) {
    for (let m = prep.stationOffset[g]; m < prep.stationOffset[g + 1]; ++m) station[prep.stationMembers[m]] = g;
  }
  const served = (k) => k !== undefined && prep.retainedStops[k] === 1;
  // A pair the feed times or forbids keeps its rule, the platforms of a station their walks.
  const walkable = (a, b) => served(a) && served(b) && a !== b && !given.has(key(a, b)) && !forbidden.has(key(a, b))
    && !(station[a] !== -1 && station[a] === station[b]);

  const graph = streets.buildStopTransferGraph({ maximumWalkM, maximumNeighbors: 0 });
  const walks = { maximumWalkM, walkingSpeedKph, changeSeconds, fromStops: [], toStops: [], metres: [], seconds: [] };
  const metresPerSecond = walkingSpeedKph / 3.6;
  const walked = new Map();  // pair key -> its walk's position in the columns
  const walk = (a, b, metres, at = walks.fromStops.length) => {
    walked.set(key(a, b), at);
    walks.fromStops[at] = a;
    walks.toStops[at] = b;
    walks.metres[at] = tenths(metres);
    walks.seconds[at] = Math.max(Math.ceil(metres / metresPerSecond), changeSeconds);
  };
  graph.fromMemberIndices.forEach((fromMember, i) => {
    const a = index.get(memberStopIds[fromMember]);
    const b = index.get(memberStopIds[graph.toMemberIndices[i]]);
    if (walkable(a, b)) walk(a, b, graph.distancesM[i]);
  });
  // Between stops standing together a rider walks across, unless the streets give a walk no
  // longer: a roads-only extract may go 208 m round a block between stops 4 m apart.
  const together = stopsStandingTogether(city, served);
  const barred = barriers === null ? () => null : barrierCheck(barriers);
  const { coordinates } = prep;
  let togetherWalks = 0;
  const togetherWalksBarred = Object.fromEntries(KINDS.map((kind) => [kind, 0]));
  together.from.forEach((a, i) => {
    const b = together.to[i];
    const across = together.metres[i] * DETOUR;
    const at = walked.get(key(a, b));
    if (!walkable(a, b) || (at !== undefined && walks.metres[at] <= tenths(across))) return;
    const kind = barred(coordinates[2 * a], coordinates[2 * a + 1], coordinates[2 * b], coordinates[2 * b + 1]);
    if (kind !== null) {
      ++togetherWalksBarred[kind];
      return;
    }
    walk(a, b, across, at);
    ++togetherWalks;
  });

  // The served stops with no transfer to or from another stop.
  const joined = new Uint8Array(stopCount);
  const join = (from, to) => from.forEach((a, k) => {
    if (a !== to[k]) joined[a] = joined[to[k]] = 1;
  });
  join(prep.transferFrom, prep.transferTo);
  join(walks.fromStops, walks.toStops);
  for (let g = 0; g + 1 < prep.stationOffset.length; ++g) {
    const members = prep.stationMembers.slice(prep.stationOffset[g], prep.stationOffset[g + 1]).filter(served);
    if (new Set(members).size > 1) members.forEach((k) => { joined[k] = 1; });
  }
  const servedStops = stopIds.filter((_, k) => served(k)).length;
  const stopsWithoutWalk = stopIds.filter((_, k) => served(k) && !joined[k]).length;
  const report = {
    maximumWalkM, walks: walks.fromStops.length - togetherWalks, togetherWalks, togetherWalksBarred, servedStops, stopsWithoutWalk,
  };
  return { walks, report };
}

// The ordered pairs of served stops of `city` that stand together, as columns { from, to,
// metres } with the straight line's metres: less than TOGETHER_M apart, or of one name (not
// empty) and at most ONE_NAME_M apart. A stop without a position, or at 0, 0 (which the access
// profile takes for none), stands with no other. Throws past MAXIMUM_STOPS_LOOKED_AT stops looked
// at.
function stopsStandingTogether(city, served) {
  const { coordinates } = city.timetablePreparation;
  const names = city.stopNames ?? [];
  const placed = city.serviceTimetable.stopIds.map((_, k) => k).filter((k) => {
    const [lon, lat] = [coordinates[2 * k], coordinates[2 * k + 1]];
    return served(k) && Number.isFinite(lon) && Number.isFinite(lat) && !(lon === 0 && lat === 0);
  });
  const pairs = pairsWithin(coordinates, placed, ONE_NAME_M, MAXIMUM_STOPS_LOOKED_AT);
  if (pairs === null) {
    throw new Error(`Stops standing together: more than ${MAXIMUM_STOPS_LOOKED_AT} stops looked at within ${ONE_NAME_M} m of the stops.`);
  }
  const together = { from: [], to: [], metres: [] };
  pairs.from.forEach((a, i) => {
    const [b, metres] = [pairs.to[i], pairs.metres[i]];
    if (!(metres < TOGETHER_M || (names[a] && names[a] === names[b]))) return;
    together.from.push(a);
    together.to.push(b);
    together.metres.push(metres);
  });
  return together;
}

// The walks of a stop-walks.json for a timetable of `stopCount` stops, as the transfer columns of
// the index preparation ({ from, to, seconds }) with each walk's street metres (`metres`). A file
// that is not what stopWalks writes throws, naming it. `text`: its text, where the caller read it.
function readStopWalks(file, stopCount, { text } = {}) {
  const malformed = (what) => new Error(`malformed stop walks ${file}: ${what}`);
  const walks = readJsonFile(file, malformed, { text });
  const columns = ['fromStops', 'toStops', 'seconds', 'metres'];
  if (walks === null || typeof walks !== 'object' || columns.some((name) => !Array.isArray(walks[name]))) {
    throw malformed(`it has no ${columns.join(', ')} arrays`);
  }
  const count = walks.fromStops.length;
  if (columns.some((name) => walks[name].length !== count)) throw malformed('its arrays differ in length');
  const isStop = (k) => Number.isInteger(k) && k >= 0 && k < stopCount;
  const at = walks.fromStops.findIndex((a, i) => !isStop(a) || !isStop(walks.toStops[i])
    || !Number.isInteger(walks.seconds[i]) || walks.seconds[i] < 0 || walks.seconds[i] > 0xFFFFFFFF
    || typeof walks.metres[i] !== 'number' || !(walks.metres[i] >= 0 && walks.metres[i] < Infinity));
  if (at !== -1) throw malformed(`walk ${at} is not a pair of its ${stopCount} stops with whole seconds and metres`);
  return { from: walks.fromStops, to: walks.toStops, seconds: walks.seconds, metres: walks.metres };
}

// The ordered pairs of `stops` (indices into `coordinates`, lon, lat per stop) at most `metres`
// apart in a straight line (great circle), as columns { from, to, metres }, each pair both
// ways; null when more than `maximumLooks` stops would be looked at, counted before any pair is
// measured. The stops are put in cubes of space `metres` wide around the earth's sphere (a hair
// wider, against rounding): the chord between two points is no longer than their arc, so a
// pair lies in the same or neighbouring cubes wherever on the earth it stands, near a pole as at
// the equator. Each stop looks at the stops of the 27 cubes around its own, itself among them,
// so stops sharing one point cost the square of their number. A cube's key is a number, its
// three indices in one (exact for cubes of 62 m and more; smaller ones may share a key, which
// costs looks, not pairs).
function pairsWithin(coordinates, stops, metres, maximumLooks) {
  const side = (metres * (1 + 1e-9)) / ((METRES_PER_DEGREE * 180) / Math.PI);
  const span = 2 * Math.ceil(1 / side) + 7;
  const cubes = new Map();
  const keys = stops.map((s) => {
    const [lon, lat] = [coordinates[2 * s] * (Math.PI / 180), coordinates[2 * s + 1] * (Math.PI / 180)];
    const [x, y, z] = [Math.cos(lat) * Math.cos(lon), Math.cos(lat) * Math.sin(lon), Math.sin(lat)].map((unit) => Math.floor(unit / side));
    const key = (x * span + y) * span + z;
    if (!cubes.has(key)) cubes.set(key, []);
    cubes.get(key).push(s);
    return key;
  });
  const around = [];
  for (const dx of [-1, 0, 1]) for (const dy of [-1, 0, 1]) for (const dz of [-1, 0, 1]) around.push((dx * span + dy) * span + dz);
  let looks = 0;
  for (const key of keys) {
    for (const step of around) looks += cubes.get(key + step)?.length ?? 0;
    if (looks > maximumLooks) return null;
  }
  const pairs = { from: [], to: [], metres: [] };
  stops.forEach((a, i) => {
    const [lonA, latA] = [coordinates[2 * a], coordinates[2 * a + 1]];
    for (const step of around) {
      for (const b of cubes.get(keys[i] + step) ?? []) {
        const d = greatCircleMetres(lonA, latA, coordinates[2 * b], coordinates[2 * b + 1]);
        if (a === b || d > metres) continue;
        pairs.from.push(a);
        pairs.to.push(b);
        pairs.metres.push(d);
      }
    }
  });
  return pairs;
}

module.exports = { stopWalks, readStopWalks, DEFAULT_TRANSFER_WALK_M, MAXIMUM_TRANSFER_WALK_M, TOGETHER_M, ONE_NAME_M, DETOUR };
