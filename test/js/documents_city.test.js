'use strict';
// Public documents end to end on the bundled sample city: a journey from routeScalarCsa and
// a 70 x 70 matrix from routeManyCsa (with every cell's journey) become documents and text,
// and the matrices of a weekday and a Saturday compare.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('../..');
const { loadCity } = require('../../tools/lib/city');
const { formatTimeOfDay } = require('../../tools/lib/clock');
const { engineJourneyReader } = require('./helpers/city_journeys');
const { sampleData } = require('./helpers/data');

const { formatPublicResult, renderPublicText } = kernel;
const format = (input) => JSON.parse(formatPublicResult(JSON.stringify(input)));
const DEPARTURE = 6 * 3600;
const FEED = sampleData('transcollines.zip');

// The sample city on one service date: its kernel, and queries by stop id.
function cityOn(dir, date) {
  const out = path.join(dir, date);
  execFileSync(process.execPath, [path.join(__dirname, '..', '..', 'tools', 'gtfs-to-store.js'), FEED, date, out], { stdio: 'ignore' });
  const { timetable, input } = loadCity(path.join(out, 'city.json')).readKernelInput(kernel);
  const resident = new kernel.TimetableKernel(input);
  const stopIndex = new Map(timetable.stopIds.map((id, i) => [id, i]));
  const engineJourney = engineJourneyReader(timetable);
  return {
    stopIds: timetable.stopIds,
    // The engine journey from one stop to another, or null.
    journey(from, to) {
      const result = resident.routeScalarCsa({
        originStops: [stopIndex.get(from)], originWalkSeconds: [0], originCandidateIndices: [0],
        destinationStops: [stopIndex.get(to)], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
        departure: DEPARTURE, horizon: DEPARTURE + 6 * 3600, allowPreRideTransfers: true,
      });
      return result.status === 'ready' && result.chainKinds.length ? engineJourney(result) : null;
    },
    // Earliest arrivals from one stop at each of the destination stops (Infinity: none).
    arrivals(from, destinations) {
      return resident.routeManyCsa({
        originStops: [stopIndex.get(from)], originWalkSeconds: [0],
        destinationOffsets: destinations.map((_, j) => j).concat(destinations.length),
        destinationStops: destinations.map((id) => stopIndex.get(id)), destinationWalkSeconds: destinations.map(() => 0),
        excludedTrips: [], departure: DEPARTURE, horizon: DEPARTURE + 6 * 3600, allowPreRideTransfers: true,
      }).bestArrivals;
    },
  };
}

test('sample city journeys and matrices become documents, text and comparisons', (t) => {
  if (!FEED) {
    t.skip('sample feed not present');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-documents-'));
  try {
    const weekday = cityOn(dir, '2026-05-12');
    const saturday = cityOn(dir, '2026-05-16');

    // One journey: its document and its text.
    const engine = weekday.journey('F213-01', 'F912-01');
    assert.ok(engine);
    const request = { origin: { stopId: 'F213-01', name: 'Principale | Passe-Partout' }, destination: { stopId: 'F912-01', name: 'Station les Galeries de Hull' }, serviceDate: '2026-05-12' };
    const document = format({ request, result: { result: engine, cityRevision: 'transcollines-2026-05-12' } });
    assert.equal(document.status, 'ok');
    assert.equal(document.journey.departureTime, formatTimeOfDay(engine.departure));
    assert.equal(document.journey.arrivalTime, formatTimeOfDay(engine.arrival));
    assert.equal(document.journey.legs[0].from.name, 'Principale | Passe-Partout');
    assert.equal(document.journey.legs.at(-1).to.name, 'Station les Galeries de Hull');
    const text = renderPublicText(JSON.stringify(document));
    const lines = text.split('\n');
    assert.equal(lines[0], `${formatTimeOfDay(engine.departure)} \u2192 ${formatTimeOfDay(engine.arrival)} \u00b7 `
      + `${((engine.arrival - engine.departure) / 60).toFixed(1)} min \u00b7 ${document.journey.transfers} transfer(s)`);
    assert.equal(lines.length, 2 + document.journey.legs.filter((leg) => leg.durationSeconds !== 0).length);
    assert.match(lines[1], /Principale \| Passe-Partout \u2192 /);

    // A 70 x 70 matrix over stops spread through the list, with every cell's journey.
    const stops = weekday.stopIds.filter((_, i) => i % 6 === 0).slice(0, 70);
    assert.equal(stops.length, 70);
    const matrixOf = (city, withJourneys) => {
      const durationsMinutes = stops.map((from) => city.arrivals(from, stops).map((a) => (Number.isFinite(a) ? (a - DEPARTURE) / 60 : null)));
      if (!withJourneys) return { durationsMinutes };
      return { durationsMinutes, journeys: stops.map((from) => stops.map((to) => city.journey(from, to))) };
    };
    const endpoints = stops.map((stopId) => ({ stopId }));
    const matrixRequest = { origins: endpoints, destinations: endpoints, includeGeometry: true };
    const weekdayMatrix = matrixOf(weekday, true);
    const before = format({ kind: 'matrix', request: matrixRequest, result: weekdayMatrix });
    let reachable = 0;
    for (let i = 0; i < 70; ++i) {
      for (let j = 0; j < 70; ++j) {
        const minutes = weekdayMatrix.durationsMinutes[i][j];
        const cell = before.journeys[i][j];
        assert.equal(before.durationsSeconds[i][j], minutes === null ? null : Math.round(minutes * 60));
        if (cell === null) continue;
        reachable += 1;
        // The scalar journey arrives when the one-to-many scan says.
        assert.equal(cell.arrivalTime, formatTimeOfDay(DEPARTURE + before.durationsSeconds[i][j]), `${i} ${j}`);
        assert.deepEqual(cell.legs[0].from.stop, { feed: null, id: stops[i] });
        assert.deepEqual(cell.legs.at(-1).to.stop, { feed: null, id: stops[j] });
      }
    }
    assert.ok(reachable > 200, `${reachable} reachable cells`);
    assert.equal(renderPublicText(JSON.stringify(before)), null);

    // The Saturday matrix against the weekday one.
    const after = format({ kind: 'matrix', request: matrixRequest, result: matrixOf(saturday, false) });
    const compared = format({ kind: 'compare', result: { before, after } });
    const counts = { comparable: 0, faster: 0, newlyReachable: 0, noLongerReachable: 0, slower: 0, unchanged: 0 };
    let sum = 0;
    const afterCells = after.durationsSeconds.flat();
    before.durationsSeconds.flat().forEach((b, k) => {
      const a = afterCells[k];
      if (b !== null && a !== null) {
        counts.comparable += 1;
        sum += a - b;
        counts[a < b ? 'faster' : a > b ? 'slower' : 'unchanged'] += 1;
      } else if (b !== null) {
        counts.noLongerReachable += 1;
      } else if (a !== null) {
        counts.newlyReachable += 1;
      }
    });
    assert.deepEqual(compared.counts, counts);
    assert.equal(compared.meanChangeSeconds, counts.comparable ? sum / counts.comparable : null);
    assert.ok(counts.noLongerReachable > 0, 'the Saturday service reaches fewer stops');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
