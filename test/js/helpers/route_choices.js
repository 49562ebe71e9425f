'use strict';
// A brute-force reading of the route choice selection, for engine journeys of a plain shape:
//
//   { departure, arrival, boardings?, walkingSeconds?, legs?: [
//       { kind: 'ride' | 'walk', departure, arrival, tripId?, fromStopId, toStopId } ] }
//
// (times in whole seconds, ids without a feed). For such journeys every field of the public
// form follows from the few read here, so two public forms are equal exactly when their
// `publicForm(...).key` texts are. The selection itself is written the slow, literal way.

const { formatTimeOfDay } = require('../../../tools/lib/clock');

const reference = (id) => ({ feed: null, id });

// What the selection needs of the public form of an engine journey, or null when it has
// none (no times, or blocked).
function publicForm(engine) {
  if (engine === null || engine === undefined || engine.status === 'blocked') return null;
  if (!Number.isInteger(engine.departure) || !Number.isInteger(engine.arrival)) return null;
  const legs = (engine.legs ?? []).map((leg) => ({
    type: leg.kind === 'ride' ? 'transit' : 'walk',
    trip: leg.tripId === undefined ? null : reference(leg.tripId),
    from: reference(leg.fromStopId),
    to: reference(leg.toStopId),
    departureTime: formatTimeOfDay(leg.departure),
    arrivalTime: formatTimeOfDay(leg.arrival),
    seconds: leg.arrival - leg.departure,
  }));
  const transit = legs.filter((leg) => leg.type === 'transit');
  const boardings = typeof engine.boardings === 'number' ? Math.max(0, Math.trunc(engine.boardings)) : transit.length;
  const walking = legs.length
    ? legs.filter((leg) => leg.type === 'walk').reduce((sum, leg) => sum + leg.seconds, 0)
    : (engine.walkingSeconds ?? null);
  const keys = transit.map((leg) => [leg.trip, leg.from, leg.to, leg.departureTime, leg.arrivalTime]);
  const trips = [];
  for (const leg of transit) {
    if (trips.length === 0 || JSON.stringify(trips[trips.length - 1]) !== JSON.stringify(leg.trip)) trips.push(leg.trip);
  }
  return {
    key: JSON.stringify([engine.departure, engine.arrival, boardings, walking, legs]),
    signatureText: JSON.stringify(keys),
    trips: JSON.stringify(trips),
    arrival: engine.arrival,
    boardings,
    walking: walking ?? 0,
  };
}

function byteCompare(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

// The engine journeys that selectDetailedRouteChoices shows for a document
// { request: { alternatives, alternativeRanking? }, result: { result, choices } }.
function referenceChoices(document) {
  const quota = document.request.alternatives;
  const ranked = document.request.alternativeRanking === 'ranked';
  const primaryEngine = document.result.result ?? null;
  const primary = publicForm(primaryEngine);

  const accepted = [];
  for (const engine of document.result.choices ?? []) {
    if (JSON.stringify(engine) === JSON.stringify(primaryEngine)) continue;
    const form = publicForm(engine);
    if (form === null) continue;
    if (primary !== null && form.key === primary.key) continue;
    if (accepted.some((a) => a.form.key === form.key)) continue;
    accepted.push({ engine, form });
  }

  const sorted = accepted.map((a, i) => ({ ...a, i })).sort((a, b) => a.form.arrival - b.form.arrival
    || a.form.boardings - b.form.boardings || a.form.walking - b.form.walking
    || byteCompare(a.form.signatureText, b.form.signatureText) || a.i - b.i);

  let survivors = [];
  if (ranked) {
    const seen = [primary ? primary.trips : '[]'];
    for (const c of sorted) {
      if (c.form.trips !== '[]' && seen.includes(c.form.trips)) continue;
      seen.push(c.form.trips);
      survivors.push(c);
    }
  } else {
    const front = primary ? [primary] : [];
    for (const c of sorted) {
      const f = c.form;
      if (front.some((p) => p.arrival <= f.arrival && p.boardings <= f.boardings && p.walking <= f.walking)) continue;
      front.push(f);
      survivors.push(c);
    }
    if (survivors.length > quota) {
      const chosen = new Set();
      const least = (key) => survivors.reduce((best, c) => (key(c) < key(best) ? c : best), survivors[0]);
      if (chosen.size < quota) chosen.add(least((c) => c.form.boardings));
      if (chosen.size < quota) chosen.add(least((c) => c.form.walking));
      for (const c of survivors) if (chosen.size < quota) chosen.add(c);
      survivors = survivors.filter((c) => chosen.has(c));
    }
  }
  return survivors.slice(0, quota).map((c) => c.engine);
}

module.exports = { referenceChoices, publicForm };
