'use strict';
// Realtime changes to a timetable read by readServiceTimetable, as the argument of
// compileRealtimeTimetable: trips to cancel, and trips replaced by their own calls shifted in
// time (what a delay report amounts to).

// The calls of trip `t`, `shift` seconds later: one call per stop the trip's segments join.
// A call's boarding flag is that of the segment leaving it, its alighting flag that of the
// segment reaching it. A trip that changes stop inside a run keeps the stops its segments
// leave from. Sequences are kept and made strictly increasing; the last call takes the one after.
function tripCalls(timetable, t, shift = 0) {
  const first = timetable.tripStart[t];
  const end = timetable.tripStart[t + 1];
  const calls = [];
  let lastSequence = -1;
  const sequenceAfter = (value) => { lastSequence = Math.max(value, lastSequence + 1); return lastSequence; };
  for (let i = first; i < end; i += 1) {
    const arrival = i === first ? timetable.departureSeconds[i] : timetable.arrivalSeconds[i - 1];
    calls.push({
      stop: timetable.fromStop[i],
      arrival: arrival + shift,
      departure: Math.max(arrival, timetable.departureSeconds[i]) + shift,
      sequence: sequenceAfter(timetable.sequence[i]),
      canBoard: timetable.canBoard[i] === 1,
      canAlight: i > first && timetable.canAlight[i - 1] === 1,
    });
  }
  if (end > first) {
    const arrival = Math.max(timetable.arrivalSeconds[end - 1], calls[calls.length - 1].departure - shift);
    calls.push({
      stop: timetable.toStop[end - 1],
      arrival: arrival + shift,
      departure: arrival + shift,
      sequence: sequenceAfter(lastSequence + 1),
      canBoard: false,
      canAlight: timetable.canAlight[end - 1] === 1,
    });
  }
  return calls;
}

// The argument of compileRealtimeTimetable: `canceled` lists trip indexes, `replacements`
// holds { trip, stops } records (see tripCalls).
function realtimeInput(timetable, { canceled = [], replacements = [] } = {}) {
  const flags = new Uint8Array(timetable.tripStart.length - 1);
  for (const t of canceled) flags[t] = 1;
  return {
    stopCount: timetable.stopCount,
    departureSeconds: timetable.departureSeconds,
    arrivalSeconds: timetable.arrivalSeconds,
    fromStop: timetable.fromStop,
    toStop: timetable.toStop,
    sequence: timetable.sequence,
    segmentRun: timetable.segmentRun,
    continuityBreak: timetable.continuityBreak,
    canBoard: timetable.canBoard,
    canAlight: timetable.canAlight,
    tripStart: timetable.tripStart,
    canceled: flags,
    replacements,
  };
}

module.exports = { realtimeInput, tripCalls };
