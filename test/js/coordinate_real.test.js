'use strict';
// End to end on the RNV extract and feed for Tuesday 2016-11-15: 200 seeded random coordinate
// pairs through routeEndpointsTimetableScalar equal routeScalarCsa fed by hand with the
// routeEndpoints columns, and the rides of three journeys are the feed's own stop_times.
// Skipped when the shared data is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('../..');
const { convertOsm, tempDir } = require('./helpers/street');
const { sharedData } = require('./helpers/data');
const { random } = require('../../tools/lib/random');
const { stopAccessProfile } = require('../../tools/lib/stop-profile');
const { loadCity } = require('../../tools/lib/city');
const { GtfsFeed } = require('../../tools/lib/gtfs-feed');
const { parseTimeOfDay } = require('../../tools/lib/clock');

const roads = sharedData('rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf');
const feed = sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip');
const skip = roads && feed ? false : 'the RNV roads or feed are not in the shared data folder';
const DATE = '2016-11-15';
const NONE = 0xFFFFFFFF;

const withoutTimes = (o) => JSON.parse(JSON.stringify(o, (key, v) => (/Ns$/.test(key) ? undefined : v)));

test('RNV journeys between coordinates equal the stop-to-stop scan fed with their access', { skip }, () => {
  const dir = tempDir('coordinate-real');
  try {
    const snapshot = path.join(dir, 'rnv.snapshot');
    convertOsm(roads, snapshot);
    const index = { structurePath: path.join(dir, 'rnv.cch'), metricPath: path.join(dir, 'rnv.metric') };
    new kernel.CoordinateKernel(snapshot).buildStreetCchIndex(index);
    const k = kernel.CoordinateKernel.openPrepared(snapshot, index);
    const { input, stopIds } = stopAccessProfile(feed, 'rnv');
    k.setAccessProfile(input);
    execFileSync(process.execPath, [path.join(__dirname, '..', '..', 'tools', 'gtfs-to-store.js'), feed, DATE, dir], { stdio: 'ignore' });
    const { timetable, input: kernelInput } = loadCity(path.join(dir, 'city.json')).readKernelInput(kernel);
    const t = new kernel.TimetableKernel(kernelInput);
    const stopIndex = new Map(timetable.stopIds.map((id, i) => [id, i]));
    const memberTimetableStops = Uint32Array.from(stopIds, (id) => stopIndex.get(id) ?? NONE);

    const rnd = random(1115);
    const point = () => {
      const m = Math.floor(rnd() * input.memberLons.length);
      return [input.memberLons[m] + (rnd() - 0.5) * 0.008, input.memberLats[m] + (rnd() - 0.5) * 0.0054];
    };
    const journeys = [];
    let ready = 0;
    for (let q = 0; q < 200; q++) {
      const [o, d] = [point(), point()];
      const departure = 6 * 3600 + Math.floor(rnd() * 14 * 3600), maximumWalkM = 600 + Math.floor(rnd() * 600);
      const result = k.routeEndpointsTimetableScalar(t, {
        originLon: o[0], originLat: o[1], destinationLon: d[0], destinationLat: d[1], maximumWalkM,
        memberTimetableStops, departure, horizon: departure + 4 * 3600, allowPreRideTransfers: false,
        retainFullFrontier: true, enableDirectWalkDominance: false, disableCache: true,
      });
      const e = k.routeEndpoints({
        originLon: o[0], originLat: o[1], destinationLon: d[0], destinationLat: d[1], maximumWalkM, disableCache: true,
      });
      assert.deepEqual(withoutTimes(result.endpoints), withoutTimes({ ...e, queryToken: result.endpoints.queryToken }));
      const seeds = (role) => {
        const out = { stops: [], walks: [], candidates: [] };
        e[`${role}MemberIndices`].forEach((m, i) => {
          if (memberTimetableStops[m] === NONE) return;
          out.stops.push(memberTimetableStops[m]);
          out.walks.push(e[`${role}AccessSeconds`][i]);
          out.candidates.push(i);
        });
        return out;
      };
      if (!e.originMemberIndices.length || !e.destinationMemberIndices.length) {
        assert.equal('timetable' in result, false);
        continue;
      }
      const [os, ds] = [seeds('origin'), seeds('destination')];
      const expected = t.routeScalarCsa({
        originStops: os.stops, originWalkSeconds: os.walks, originCandidateIndices: os.candidates,
        destinationStops: ds.stops, destinationWalkSeconds: ds.walks, destinationCandidateIndices: ds.candidates,
        departure, horizon: departure + 4 * 3600, allowPreRideTransfers: false, allowPostRideTransfers: false,
      });
      assert.deepEqual(withoutTimes(result.timetable), withoutTimes(expected), `pair ${q}`);
      if (result.timetable.status === 'ready') {
        ready++;
        if (journeys.length < 3 && result.timetable.chainKinds.includes(2)) journeys.push(result.timetable);
      }
    }
    assert.ok(ready > 100, `${ready} journeys`);

    // The rides of three journeys, read against stop_times.
    const stopTimes = new Map();
    for (const row of new GtfsFeed(feed).table('stop_times.txt')) {
      if (!stopTimes.has(row.trip_id)) stopTimes.set(row.trip_id, new Map());
      stopTimes.get(row.trip_id).set(Number(row.stop_sequence), row);
    }
    assert.equal(journeys.length, 3);
    for (const j of journeys) {
      j.chainKinds.forEach((kind, s) => {
        if (kind !== 2) return;
        const trip = j.chainTripOrCandidate[s];
        const rows = stopTimes.get(timetable.tripIds[trip]);
        const offset = timetable.tripServiceDates[trip] === DATE ? 0 : -86400;
        const board = rows.get(j.chainBoardSequences[s]);
        assert.equal(board.stop_id, timetable.stopIds[j.chainFromStops[s]]);
        const sequences = [...rows.keys()].sort((a, b) => a - b);
        const alight = rows.get(sequences[sequences.indexOf(Number(j.chainAlightSequences[s])) + 1]);
        assert.equal(alight.stop_id, timetable.stopIds[j.chainToStops[s]]);
        assert.equal(j.chainArrivals[s], parseTimeOfDay(alight.arrival_time) + offset);
        const boardedAt = parseTimeOfDay(board.departure_time) + offset;
        assert.ok(boardedAt >= (s > 0 ? j.chainArrivals[s - 1] : 0), 'boards after arriving at the stop');
      });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
