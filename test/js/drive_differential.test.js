'use strict';
// routeExact and routeMatrix against brute force in the test, on seeded random graphs with
// one-way and parallel streets, closed edges, several candidates per side and traffic.
//  - routeExact: the least time of any route whose distance keeps the bound; when the label
//    search decided, also the least distance among those routes.
//  - routeMatrix: a cell holds the fastest time over its candidate pairs (plain Dijkstra) when
//    that route keeps the bound, else Infinity. Fastest paths can differ in distance and the
//    hierarchy may return any of them, so a cell's distance must lie in their range.
const test = require('node:test');
const assert = require('node:assert/strict');
const { DriveKernel } = require('../..');
const { random } = require('../../tools/lib/random');
const { CLOSED, driveGraph, query, matrixQuery, referenceRoute, units, snapTime } = require('./helpers/drive');

function randomGraph(next, n) {
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  const edges = [];
  for (let i = 0; i < 2 * n; i += 1) {
    const a = int(0, n - 1);
    const b = int(0, n - 1);
    const t = int(1, 60);
    const d = next() < 0.5 ? t * int(1, 40) : int(1, 40) * 3;
    edges.push([a, b, next() < 0.05 ? CLOSED : t, d]);
    if (next() < 0.7) edges.push([b, a, t + int(0, 2), d]);
    if (next() < 0.1) edges.push([a, b, t + int(1, 5), Math.max(1, d - 2)]);
  }
  return edges;
}

// Per CSR position: [from, to, time, distance], the time being the one in force.
function csr(n, edges, times) {
  const input = driveGraph(n, edges);
  const out = [];
  for (let v = 0; v < n; v += 1) {
    for (let e = input.edgeOffsets[v]; e < input.edgeOffsets[v + 1]; e += 1) {
      out.push([v, input.edgeTargets[e], times[e], input.edgeDistanceUnits[e]]);
    }
  }
  return { input, edges: out };
}

// Least time from `source` to every node, and the least and greatest distance among the
// paths of that time (times are at least 1: those paths form a DAG).
function fastestTree(n, edges, source) {
  const time = new Array(n).fill(Infinity);
  const done = new Array(n).fill(false);
  const order = [];
  time[source] = 0;
  for (;;) {
    let v = -1;
    for (let x = 0; x < n; x += 1) if (!done[x] && time[x] < Infinity && (v < 0 || time[x] < time[v])) v = x;
    if (v < 0) break;
    done[v] = true;
    order.push(v);
    for (const [from, to, t] of edges) if (from === v && t !== CLOSED) time[to] = Math.min(time[to], time[v] + t);
  }
  const least = new Array(n).fill(Infinity);
  const greatest = new Array(n).fill(-Infinity);
  least[source] = 0;
  greatest[source] = 0;
  for (const v of order) {
    for (const [from, to, t, d] of edges) {
      if (from !== v || t === CLOSED || time[v] + t !== time[to]) continue;
      least[to] = Math.min(least[to], least[v] + d);
      greatest[to] = Math.max(greatest[to], greatest[v] + d);
    }
  }
  return { time, least, greatest };
}

test('routeExact and routeMatrix equal brute force on random graphs', () => {
  const counts = { certified: 0, fallback: 0, blocked: 0, finite: 0, infinite: 0 };
  for (let seed = 1; seed <= 120; seed += 1) {
    const next = random(seed);
    const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
    const n = 2 + (seed % 20);
    const listed = randomGraph(next, n);
    const base = driveGraph(n, listed);
    const kernel = new DriveKernel(base);
    let held = null;  // the traffic key and weights the kernel keeps
    const timesFor = (traffic) => {
      const baseTimes = Array.from(base.edgeTimeUnits);
      if (!traffic) return baseTimes;
      if (held && held.key === traffic.snapshotKey) return held.times;
      const times = baseTimes.slice();
      let changed = 0;
      traffic.edgeIndices.forEach((e, i) => {
        const given = traffic.edgeTimeUnits[i];
        const w = given === CLOSED ? CLOSED : Math.max(given, baseTimes[e]);
        if (w !== times[e]) { times[e] = w; changed += 1; }
      });
      held = changed === 0 ? null : { key: traffic.snapshotKey, times };
      return changed === 0 ? baseTimes : times;
    };
    const randomTraffic = () => (next() < 0.6 ? undefined : {
      snapshotKey: `k${int(0, 2)}`,
      edgeIndices: Array.from({ length: int(1, 3) }, () => int(0, listed.length - 1)),
      edgeTimeUnits: [int(1, 200), next() < 0.2 ? CLOSED : int(1, 200), int(1, 200)],
    });
    const snap = () => int(0, 30) * 0.37;

    for (let q = 0; q < 5; q += 1) {
      const origins = Array.from({ length: int(1, 3) }, () => [int(0, n - 1), snap()]);
      const targets = [...new Set(Array.from({ length: int(1, 3) }, () => int(0, n - 1)))].map((v) => [v, snap()]);
      const bound = 0.5 + next() * 40;
      const traffic = randomTraffic();
      if (traffic) traffic.edgeTimeUnits.length = traffic.edgeIndices.length;
      const { edges } = csr(n, listed, timesFor(traffic));
      const r = kernel.routeExact(query(origins, targets, bound, traffic));
      const ref = referenceRoute(n, edges, origins, targets, units(bound));
      const where = `seed ${seed} query ${q} ${r.algorithm}`;
      if (!ref) {
        assert.equal(r.status, 'blocked', where);
        assert.equal(r.reason, 'no_path', where);
        counts.blocked += 1;
        continue;
      }
      assert.equal(r.status, 'ready', where);
      assert.equal(r.durationSeconds, ref.t / 100, where);
      assert.ok(r.distanceMeters <= units(bound) / 100, where);
      if (r.fallbackUsed) {
        assert.equal(r.distanceMeters, ref.d / 100, where);
        counts.fallback += 1;
      } else {
        assert.ok(r.distanceMeters >= ref.d / 100, where);
        counts.certified += 1;
      }
    }

    const groups = () => Array.from({ length: int(1, 3) }, () => Array.from({ length: int(0, 3) },
      () => [int(0, n - 1), snap()]));
    const originGroups = groups();
    const targetGroups = groups();
    const bound = 0.5 + next() * 40;
    const traffic = randomTraffic();
    if (traffic) traffic.edgeTimeUnits.length = traffic.edgeIndices.length;
    const { edges } = csr(n, listed, timesFor(traffic));
    const r = kernel.routeMatrix(matrixQuery(originGroups, targetGroups, bound, traffic));
    const limit = units(bound);
    originGroups.forEach((from, i) => targetGroups.forEach((to, j) => {
      let best = Infinity;
      let low = Infinity;
      let high = Infinity;
      for (const [o, os] of from) {
        const tree = fastestTree(n, edges, o);
        for (const [t, ts] of to) {
          if (units(os) + units(ts) > limit || tree.time[t] === Infinity) continue;
          const time = snapTime(os) + tree.time[t] + snapTime(ts);
          const lo = units(os) + units(ts) + tree.least[t];
          const hi = units(os) + units(ts) + tree.greatest[t];
          if (time < best) { best = time; low = lo; high = hi; } else if (time === best) {
            low = Math.min(low, lo);
            high = Math.min(high, hi);
          }
        }
      }
      const cell = i * targetGroups.length + j;
      const where = `seed ${seed} cell ${cell}`;
      if (r.durationsS[cell] === Infinity) {
        assert.equal(r.distancesM[cell], Infinity, where);
        assert.ok(best === Infinity || high > limit, where);
        counts.infinite += 1;
      } else {
        assert.equal(r.durationsS[cell], best / 100, where);
        assert.ok(r.distancesM[cell] * 100 >= low - 1e-6 && r.distancesM[cell] * 100 <= Math.min(high, limit) + 1e-6, where);
        counts.finite += 1;
      }
    }));
  }
  for (const [kind, count] of Object.entries(counts)) assert.ok(count >= 30, `${kind}: ${count}`);
});
