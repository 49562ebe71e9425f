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
// The prepared file, stop-walks.json, holds the walks by the stop indices of city.json:
//   { maximumWalkM, walkingSpeedKph, changeSeconds, fromStops, toStops, metres, seconds }

const fs = require('node:fs');

const DEFAULT_TRANSFER_WALK_M = 300;

// The walks between the stops of `city` (a parsed city.json) within `maximumWalkM` metres along
// the streets of `streets`, a CoordinateKernel with the stops' access profile installed whose
// member k stands at stop `memberStopIds[k]`. Returns { walks, report }: `walks` the content of
// stop-walks.json, `report` the counts the preparation records ({ maximumWalkM, walks,
// servedStops, stopsWithoutWalk }: a served stop without a walk has no transfer to or from
// another stop, its own rows and station's included).
function stopWalks(streets, city, memberStopIds, { maximumWalkM, walkingSpeedKph }) {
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

  const graph = streets.buildStopTransferGraph({ maximumWalkM, maximumNeighbors: 0 });
  const walks = { maximumWalkM, walkingSpeedKph, changeSeconds, fromStops: [], toStops: [], metres: [], seconds: [] };
  const metresPerSecond = walkingSpeedKph / 3.6;
  graph.fromMemberIndices.forEach((fromMember, i) => {
    const a = index.get(memberStopIds[fromMember]);
    const b = index.get(memberStopIds[graph.toMemberIndices[i]]);
    if (!served(a) || !served(b) || a === b || given.has(key(a, b)) || forbidden.has(key(a, b))) return;
    if (station[a] !== -1 && station[a] === station[b]) return;
    const metres = graph.distancesM[i];
    walks.fromStops.push(a);
    walks.toStops.push(b);
    walks.metres.push(Math.round(metres * 10) / 10);
    walks.seconds.push(Math.max(Math.ceil(metres / metresPerSecond), changeSeconds));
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
  return { walks, report: { maximumWalkM, walks: walks.fromStops.length, servedStops, stopsWithoutWalk } };
}

// The walks of a stop-walks.json for a timetable of `stopCount` stops, as the transfer columns of
// the index preparation ({ from, to, seconds }) with each walk's street metres (`metres`). A file
// that is not what stopWalks writes throws, naming it.
function readStopWalks(file, stopCount) {
  const malformed = (what) => new Error(`malformed stop walks ${file}: ${what}`);
  let walks;
  try {
    walks = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    if (error instanceof SyntaxError) throw malformed(error.message);
    throw error;
  }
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

module.exports = { stopWalks, readStopWalks, DEFAULT_TRANSFER_WALK_M };
