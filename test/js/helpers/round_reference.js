'use strict';
// A plain multi-criteria reference for the round queries, straight from the kernel input
// columns: round r holds, for every (stop, phase), every journey with r rides that no other
// beats in both arrival and walking. Phases: 0 origin walk, 1 transfer before any ride,
// 6 transfer after a ride, 7 alighted. It shares no code with the kernel.
//
// The query: { origins: [[stop, walk, id]], destinations: [[stop, walk, id]], departure,
// horizon, deadline, pre, post, bound }. Journeys end at a destination stop after a ride (or
// a transfer after one when `post`), arrive there by the deadline, and ride at most `bound`
// times; no boarding or alighting after min(deadline, horizon).

const usable = (id) => id < 2 ** 31;

// Per stop: the seed a journey ends with (the smallest walk among usable ids, the first on
// ties); stops with only unusable ids end nothing.
function destinationTable(destinations) {
  const table = new Map();
  for (const [stop, walk, id] of destinations) {
    if (!usable(id)) continue;
    const held = table.get(stop);
    if (!held || walk < held.walk) table.set(stop, { walk, id });
  }
  return table;
}

function transferLists(t) {
  const lists = Array.from({ length: t.stopCount }, () => []);
  for (let s = 0; s < t.stopCount; s += 1) {
    for (let j = t.transferOffset[s]; j < t.transferOffset[s + 1]; j += 1) lists[s].push([t.transferTo[j], t.transferDuration[j]]);
  }
  return lists;
}

const stopChange = (t, i) => i > 0 && t.continuityBreak[i] === 0 && t.segmentRun[i - 1] === t.segmentRun[i]
  && t.toStop[i - 1] !== t.fromStop[i];

// Seconds at which a traveller in `phase` at `stop` since `at` can board there.
function readyAt(t, stop, phase, at) {
  const buffer = t.minimumTransferBufferSeconds ?? 0;
  if (phase <= 1) return at;
  if (phase === 6) return at + buffer;
  if (t.forbiddenSameStop[stop] === 1) return Infinity;
  return at + buffer + (t.sameStopTransferMinimum ? t.sameStopTransferMinimum[stop] : 0);
}

class Bags {
  constructor() { this.bags = new Map(); }
  add(stop, phase, arrival, walking) {
    const key = stop * 8 + phase;
    const bag = this.bags.get(key) || [];
    if (bag.some((l) => l.arrival <= arrival && l.walking <= walking)) return;
    const kept = bag.filter((l) => !(arrival <= l.arrival && walking <= l.walking));
    kept.push({ stop, phase, arrival, walking });
    this.bags.set(key, kept);
  }
  labels() { return [...this.bags.values()].flat(); }
}

// Every Pareto-optimal journey end: [{ arrival, boardings, walking, id, stop }].
function roundReference(t, q) {
  const transfers = transferLists(t);
  const window = Math.min(q.deadline, q.horizon);
  const table = destinationTable(q.destinations);
  const n = t.departureSeconds.length;

  const start = new Bags();
  for (const [stop, walk] of q.origins) {
    if (q.departure + walk <= q.deadline) start.add(stop, 0, q.departure + walk, Math.round(walk));
  }
  if (q.pre) {
    for (const l of start.labels().filter((x) => x.phase === 0)) {
      for (const [to, s] of transfers[l.stop]) if (l.arrival + s <= q.deadline) start.add(to, 1, l.arrival + s, l.walking + s);
    }
  }
  const ends = [];
  let previous = start;
  for (let r = 1; r <= q.bound; r += 1) {
    const next = new Bags();
    for (const l of previous.labels()) {
      for (let b = 0; b < n; b += 1) {
        if (t.fromStop[b] !== l.stop || t.canBoard[b] !== 1) continue;
        if (t.departureSeconds[b] < readyAt(t, l.stop, l.phase, l.arrival) || t.departureSeconds[b] > window) continue;
        for (let k = b; k < n && t.segmentRun[k] === t.segmentRun[b] && t.departureSeconds[k] <= window; k += 1) {
          if (k > b && stopChange(t, k)) next.add(t.fromStop[k], 7, t.departureSeconds[k], l.walking);
          if (t.canAlight[k] === 1 && t.arrivalSeconds[k] <= window) next.add(t.toStop[k], 7, t.arrivalSeconds[k], l.walking);
        }
      }
    }
    for (const l of next.labels()) {
      for (const [to, s] of transfers[l.stop]) if (l.arrival + s <= q.deadline) next.add(to, 6, l.arrival + s, l.walking + s);
    }
    for (const l of next.labels()) {
      const end = table.get(l.stop);
      if (!end || (l.phase === 6 && !q.post)) continue;
      const arrival = l.arrival + end.walk;
      if (arrival <= q.deadline) ends.push({ arrival, boardings: r, walking: l.walking + end.walk, id: end.id, stop: l.stop });
    }
    previous = next;
  }
  return ends;
}

// The journey ends no other beats in (arrival, boardings, walking), sorted by those; equal ones once.
function paretoEnds(ends) {
  const set = [];
  for (const e of ends) {
    if (set.some((h) => h.arrival <= e.arrival && h.boardings <= e.boardings && h.walking <= e.walking)) continue;
    for (let i = set.length - 1; i >= 0; i -= 1) {
      const h = set[i];
      if (e.arrival <= h.arrival && e.boardings <= h.boardings && e.walking <= h.walking) set.splice(i, 1);
    }
    set.push(e);
  }
  return set.sort((a, b) => a.arrival - b.arrival || a.boardings - b.boardings || a.walking - b.walking);
}

const cost = (e, penalty, reluctance) => e.arrival + penalty * Math.max(e.boardings - 1, 0) + reluctance * e.walking;

function lexLess(a, b) {
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return a[i] < b[i];
  return false;
}

// The round query's answer: the best journey end under the objective if it strictly beats
// the candidate, else the candidate. `ties` lists the destination ids of the equally good ends.
function bestAnswer(ends, { penalty, reluctance, deadlineObjective, candidate }) {
  const key = (e) => (deadlineObjective ? [e.boardings, e.walking, e.arrival]
    : [cost(e, penalty, reluctance), e.arrival, e.boardings, e.walking]);
  let best = candidate;
  let ties = [];
  for (const e of ends) {
    const k = key(e);
    if (lexLess(k, key(best))) { best = e; ties = [e.id]; } else if (best !== candidate && !lexLess(key(best), k)) ties.push(e.id);
  }
  return { improved: best !== candidate, best, cost: cost(best, penalty, reluctance), ties };
}

// Checks that the chain columns of `journey` describe a journey the rules allow and that it
// ends as reported. Returns null when it does, else what is wrong.
function chainProblem(t, q, journey) {
  const steps = journey.chainKinds.map((kind, i) => ({
    kind, from: journey.chainFromStops[i], to: journey.chainToStops[i], ref: journey.chainTripOrCandidate[i],
    board: journey.chainBoardSequences[i], alight: journey.chainAlightSequences[i],
    duration: journey.chainDurations[i], arrival: journey.chainArrivals[i],
  }));
  const window = Math.min(q.deadline, q.horizon);
  const first = steps[0];
  if (!first || first.kind !== 3 || first.from !== -1) return 'no origin step';
  const seed = q.origins.find(([stop, walk, id]) => stop === first.to && (id | 0) === first.ref
    && q.departure + walk === first.arrival && Math.round(walk) === first.duration);
  if (!seed) return 'origin step matches no seed';
  let at = first.to; let time = first.arrival; let phase = 0; let walking = first.duration; let rides = 0;
  for (const step of steps.slice(1)) {
    if (step.from !== at) return `step leaves ${step.from}, traveller at ${at}`;
    if (step.kind === 1) {
      if (phase === 1 || phase === 6 || (phase === 0 && !q.pre)) return 'transfer not allowed here';
      let found = false;
      for (let j = t.transferOffset[at]; j < t.transferOffset[at + 1]; j += 1) {
        if (t.transferTo[j] === step.to && t.transferDuration[j] === step.duration) found = true;
      }
      if (!found || step.arrival !== time + step.duration) return 'no such transfer';
      walking += step.duration; phase = phase === 0 ? 1 : 6;
    } else if (step.kind === 2) {
      const ready = readyAt(t, at, phase, time);
      let b = -1;
      for (let i = 0; i < t.departureSeconds.length; i += 1) {
        if (t.segmentTrip[i] === step.ref && t.sequence[i] === step.board && t.fromStop[i] === at && t.canBoard[i] === 1) b = i;
      }
      if (b < 0 || t.departureSeconds[b] < ready || t.departureSeconds[b] > window) return 'no such boarding';
      let ok = false;
      for (let k = b; k < t.departureSeconds.length && t.segmentRun[k] === t.segmentRun[b] && t.departureSeconds[k] <= window; k += 1) {
        if (Number.isInteger(step.alight)) {
          ok ||= t.sequence[k] === step.alight && t.canAlight[k] === 1 && t.toStop[k] === step.to
            && t.arrivalSeconds[k] === step.arrival && step.arrival <= window;
        } else {
          ok ||= k > b && stopChange(t, k) && t.sequence[k - 1] + 0.5 === step.alight && t.fromStop[k] === step.to
            && t.departureSeconds[k] === step.arrival;
        }
      }
      if (!ok) return 'no such alighting';
      if (step.duration !== 0) return 'ride with a duration';
      rides += 1; phase = 7;
    } else {
      return `step kind ${step.kind}`;
    }
    at = step.to; time = step.arrival;
    if (time > q.deadline) return 'step after the deadline';
  }
  if (phase !== 7 && !(phase === 6 && q.post)) return 'journey does not end with a ride';
  const end = destinationTable(q.destinations).get(at);
  if (!end) return `journey ends at ${at}, not a destination`;
  if (time + end.walk !== journey.bestArrival) return `arrival ${time + end.walk}, reported ${journey.bestArrival}`;
  if (rides !== journey.bestBoardings) return `${rides} rides, reported ${journey.bestBoardings}`;
  if (journey.bestWalkingSeconds !== undefined && walking + end.walk !== journey.bestWalkingSeconds) {
    return `walking ${walking + end.walk}, reported ${journey.bestWalkingSeconds}`;
  }
  if (end.id !== journey.bestDestinationIndex) return `destination id ${end.id}, reported ${journey.bestDestinationIndex}`;
  return null;
}

module.exports = { roundReference, paretoEnds, bestAnswer, chainProblem, cost };
