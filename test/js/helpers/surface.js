'use strict';
// References for the walking surfaces: a Dijkstra over a street graph read from its snapshot
// (readStreetGraph), walking from one node as a surface search does, written plainly.

// A binary min-heap of [key, value] pairs.
class MinHeap {
  constructor() { this.items = []; }
  get size() { return this.items.length; }
  push(key, value) {
    const a = this.items;
    a.push([key, value]);
    for (let i = a.length - 1; i > 0;) {
      const p = (i - 1) >> 1;
      if (a[p][0] <= a[i][0]) break;
      [a[p], a[i]] = [a[i], a[p]];
      i = p;
    }
  }
  pop() {
    const a = this.items;
    const top = a[0];
    const last = a.pop();
    if (a.length > 0) {
      a[0] = last;
      for (let i = 0; ;) {
        const l = 2 * i + 1, r = l + 1;
        let m = i;
        if (l < a.length && a[l][0] < a[m][0]) m = l;
        if (r < a.length && a[r][0] < a[m][0]) m = r;
        if (m === i) break;
        [a[m], a[i]] = [a[i], a[m]];
        i = m;
      }
    }
    return top;
  }
}

// Walks from `source` (start minute `start`, minutes per metre `m`) within `maximumWalkM` and
// `maximumDurationMinutes`: an edge hands its target a label only when the walk left at its
// tail covers the whole edge. Returns per node the walk and duration (Infinity when unreached)
// and the reached-edge figures: the count and the metres of every edge walked from a reached
// tail, summed in edge id order.
function surfaceReference(g, source, { start, m, maximumWalkM, maximumDurationMinutes }) {
  const n = g.nodeLons.length;
  const walk = new Float64Array(n).fill(Infinity);
  const duration = new Float64Array(n).fill(Infinity);
  const remainingAt = (u) => Math.min(maximumWalkM - walk[u], (maximumDurationMinutes - duration[u]) / m);
  walk[source] = 0;
  duration[source] = start;
  const heap = new MinHeap();
  heap.push(0, source);
  const done = new Uint8Array(n);
  while (heap.size > 0) {
    const [, u] = heap.pop();
    if (done[u]) continue;
    done[u] = 1;
    const remaining = remainingAt(u);
    if (!(remaining > 1e-6)) continue;
    for (let e = g.edgeOffsets[u]; e < g.edgeOffsets[u + 1]; e++) {
      const length = g.edgeDistances[e];
      const end = length <= 0 ? 1 : Math.min(0 + remaining / length, 1);
      if (end !== 1) continue;
      const x = g.edgeTargets[e];
      const w = walk[u] + length * (end - 0);
      if (w < walk[x]) {
        walk[x] = w;
        duration[x] = duration[u] + m * length * (end - 0);
        heap.push(w, x);
      }
    }
  }
  let reachedEdgeCount = 0;
  let reachedEdgeLengthM = -0;
  for (let u = 0; u < n; u++) {
    if (walk[u] === Infinity) continue;
    const remaining = remainingAt(u);
    if (!(remaining > 1e-6)) continue;
    for (let e = g.edgeOffsets[u]; e < g.edgeOffsets[u + 1]; e++) {
      const length = g.edgeDistances[e];
      const end = length <= 0 ? 1 : Math.min(0 + remaining / length, 1);
      reachedEdgeCount++;
      reachedEdgeLengthM += (end - 0) * length;
    }
  }
  return { walk, duration, reachedEdgeCount, reachedEdgeLengthM };
}

// Walking metres from a list of (metres, node) starting candidates within `maximumWalkM`
// (and `limitMinutes` at `start` plus m per metre): a plain Dijkstra.
function walkingDistances(g, candidates, { start, m, maximumWalkM, limitMinutes }) {
  const dist = new Float64Array(g.nodeLons.length).fill(Infinity);
  const heap = new MinHeap();
  const fits = (w) => w <= maximumWalkM + 1e-6 && start + m * w <= limitMinutes + 1e-9;
  for (const [metres, node] of candidates) {
    if (fits(metres) && metres < dist[node]) {
      dist[node] = metres;
      heap.push(metres, node);
    }
  }
  while (heap.size > 0) {
    const [w, u] = heap.pop();
    if (w > dist[u]) continue;
    for (let e = g.edgeOffsets[u]; e < g.edgeOffsets[u + 1]; e++) {
      const x = g.edgeTargets[e];
      const next = w + g.edgeDistances[e];
      if (fits(next) && next < dist[x]) {
        dist[x] = next;
        heap.push(next, x);
      }
    }
  }
  return dist;
}

// The walk from p to q along the two-way street both stand beside, or Infinity. A point beside
// a street carries `street`: its lower and upper node, the street's length, where the point's
// foot lies along it (0 at the lower node) and the metres from the point to its foot.
function alongStreet(p, q) {
  const [a, b] = [p.street, q.street];
  if (!a || !b || a.lower !== b.lower || a.upper !== b.upper) return Infinity;
  return a.metres + b.metres + Math.abs(b.fraction - a.fraction) * a.length;
}

// The best (minutes, metres, seed index) of every target over seeds walked one by one: the
// earlier arrival, then (within 1e-9 minutes) the shorter walk, then (within 1e-6 m) the
// smaller seed index. Seeds and targets carry their snap candidates ([metres, node] pairs) and
// points, and those beside a street their `street` (see alongStreet).
function connectorReference(g, seeds, targets, { m, limitMinutes }) {
  const best = targets.map(() => [Infinity, Infinity, -1]);
  const offer = (t, d, w, k) => {
    const [bd, bw, bk] = best[t];
    const sameD = Math.abs(d - bd) <= 1e-9;
    if (d < bd - 1e-9 || (sameD && w < bw - 1e-6) || (sameD && Math.abs(w - bw) <= 1e-6 && (bk === -1 || k < bk))) {
      best[t] = [d, w, k];
    }
  };
  for (const seed of seeds) {
    const dist = walkingDistances(g, seed.candidates, { start: seed.start, m, maximumWalkM: seed.maximumWalkM, limitMinutes });
    targets.forEach((target, t) => {
      if (target.point[0] === seed.point[0] && target.point[1] === seed.point[1] && seed.start <= limitMinutes + 1e-9) {
        offer(t, seed.start, 0, seed.index);
      }
      for (const w of [...target.candidates.map(([metres, node]) => dist[node] + metres), alongStreet(seed, target)]) {
        if (w <= seed.maximumWalkM + 1e-6 && seed.start + m * w <= limitMinutes + 1e-9) offer(t, seed.start + m * w, w, seed.index);
      }
    });
  }
  return best;
}

module.exports = { MinHeap, surfaceReference, walkingDistances, connectorReference };
