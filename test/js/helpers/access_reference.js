'use strict';
// A brute-force reading of walking access for the differential tests: the street graph read
// back from a snapshot file, the snapping rules (nearest node within 160 m, or the foot on a
// two-way segment within 80 m when strictly nearer), the endpoint's move onto the profile's
// public components, whole-graph Dijkstra searches forward and backward, the walk along the
// endpoint's own edge, and the plain reduction (one stop per member) with coincidence and
// access seconds. No windows, chains, caches or early stops: the kernel must agree anyway.
const fs = require('node:fs');

const RAD = Math.PI / 180;
const NONE = 0xFFFFFFFF;

function readStreetGraph(file) {
  const bytes = fs.readFileSync(file);
  const header = JSON.parse(bytes.subarray(0, 4096).toString('utf8'));
  const array = (name) => {
    const { type, offset, length } = header.arrays[name];
    const Type = globalThis[type];
    const copy = bytes.buffer.slice(bytes.byteOffset + offset, bytes.byteOffset + offset + length * Type.BYTES_PER_ELEMENT);
    return new Type(copy);
  };
  const g = {
    n: header.nodeCount,
    lats: array('nodeLats'), lons: array('nodeLons'),
    offsets: array('edgeOffsets'), targets: array('edgeTargets'), lengths: array('edgeDistances'),
    rOffsets: array('reverseOffsets'), rSources: array('reverseSources'), rEdges: array('reverseEdgeIndices'),
    components: array('componentByNode'), flags: array('reciprocalEdgeFlags'),
  };
  g.tails = new Uint32Array(g.targets.length);
  for (let u = 0; u < g.n; u++) for (let e = g.offsets[u]; e < g.offsets[u + 1]; e++) g.tails[e] = u;
  // Nodes and two-way edges by 0.002-degree cells, for quick neighbourhood scans.
  g.cells = new Map();
  const add = (row, col, kind, id) => {
    const key = `${row},${col}`;
    if (!g.cells.has(key)) g.cells.set(key, { nodes: [], edges: [] });
    g.cells.get(key)[kind].push(id);
  };
  const cell = (x) => Math.floor(x / 0.002);
  for (let u = 0; u < g.n; u++) add(cell(g.lats[u]), cell(g.lons[u]), 'nodes', u);
  for (let e = 0; e < g.targets.length; e++) {
    if (g.flags[e] === 0) continue;
    const u = g.tails[e], v = g.targets[e];
    for (let r = cell(Math.min(g.lats[u], g.lats[v])); r <= cell(Math.max(g.lats[u], g.lats[v])); r++) {
      for (let c = cell(Math.min(g.lons[u], g.lons[v])); c <= cell(Math.max(g.lons[u], g.lons[v])); c++) add(r, c, 'edges', e);
    }
  }
  // Nodes within 160 m lie at most two cells away (east-west at these latitudes); an edge whose
  // foot lies within 80 m is listed in the foot's cell, one cell away at most.
  g.near = (lon, lat, kind) => {
    const out = new Set();
    const reach = kind === 'nodes' ? 2 : 1;
    for (let r = cell(lat) - reach; r <= cell(lat) + reach; r++) {
      for (let c = cell(lon) - reach; c <= cell(lon) + reach; c++) for (const id of g.cells.get(`${r},${c}`)?.[kind] ?? []) out.add(id);
    }
    return [...out];
  };
  return g;
}

function haversine(lat, lon, nodeLat, nodeLon) {
  const a = Math.sin(((nodeLat - lat) * RAD) / 2), b = Math.sin(((nodeLon - lon) * RAD) / 2);
  const h = a * a + (Math.cos(lat * RAD) * Math.cos(nodeLat * RAD)) * (b * b);
  return Math.atan2(Math.sqrt(h), Math.sqrt(1 - h)) * 12742017.6;
}

const snapLess = (a, b) => (a.d !== b.d ? a.d - b.d : a.node - b.node);

// [{d, node}]: one node, both ends of the winning edge with their costs, or none.
function snap(g, lon, lat, allowed = null) {
  const nodes = [];
  for (const u of g.near(lon, lat, 'nodes')) {
    const d = haversine(lat, lon, g.lats[u], g.lons[u]);
    if (d <= 160) nodes.push({ d, node: u });
  }
  nodes.sort(snapLess);
  const chosen = allowed
    ? nodes.find((c) => c.d <= 80 && allowed.has(g.components[c.node]))
    : nodes[0];
  const kx = Math.cos(lat * RAD) * 111.32, ky = 110.574;
  const rank = (u) => ({ d: haversine(lat, lon, g.lats[u], g.lons[u]), node: u });
  let best = null;
  for (const e of g.near(lon, lat, 'edges')) {
    let u = g.tails[e], v = g.targets[e];
    if (snapLess(rank(v), rank(u)) < 0) continue;  // projected from the end met first
    const xu = kx * (g.lons[u] - lon), yu = ky * (g.lats[u] - lat);
    const dx = kx * (g.lons[v] - lon) - xu, dy = ky * (g.lats[v] - lat) - yu;
    const L = dx * dx + dy * dy;
    if (L <= 0) continue;
    const t = -(xu * dx + yu * dy) / L;
    if (!(t >= 0 && t <= 1)) continue;
    const d = Math.sqrt((xu + t * dx) ** 2 + (yu + t * dy) ** 2) * 1000;
    if (d > 80) continue;
    if (allowed && !(allowed.has(g.components[u]) && allowed.has(g.components[v]))) continue;
    const p = { d, u, v, low: Math.min(u, v), high: Math.max(u, v), us: d + t * g.lengths[e], vs: d + (1 - t) * g.lengths[e] };
    if (!best || p.d < best.d || (p.d === best.d && (p.low < best.low || (p.low === best.low && p.high < best.high)))) best = p;
  }
  if (best && (!chosen || best.d < chosen.d)) {
    const out = [{ d: best.us, node: best.u }, { d: best.vs, node: best.v }].sort(snapLess);
    return out[0].node === out[1].node ? [out[0]] : out;
  }
  return chosen ? [chosen] : [];
}

function directEdgeLength(g, from, to) {
  let best = null;
  for (let e = g.offsets[from]; e < g.offsets[from + 1]; e++) {
    if (g.targets[e] === to && (best === null || g.lengths[e] < best)) best = g.lengths[e];
  }
  return best;
}

// The foot of (lon, lat) on the edge between exactly two candidates, when they are its projection.
function attachToEdge(g, candidates, lon, lat) {
  if (candidates.length !== 2) return null;
  const [a, b] = candidates[0].node < candidates[1].node ? candidates : [candidates[1], candidates[0]];
  const kx = 111.32 * Math.cos(lat * RAD), ky = 110.574;
  const dx = kx * (g.lons[b.node] - g.lons[a.node]), dy = ky * (g.lats[b.node] - g.lats[a.node]);
  const L = dx * dx + dy * dy;
  if (L <= 0) return null;
  const px = kx * (g.lons[a.node] - lon), py = ky * (g.lats[a.node] - lat);
  const t = -(px * dx + py * dy) / L;
  if (!(t >= 0 && t <= 1)) return null;
  const d = Math.hypot(px + t * dx, py + t * dy) * 1000;
  if (d > 80) return null;
  const forward = directEdgeLength(g, a.node, b.node), backward = directEdgeLength(g, b.node, a.node);
  if (forward === null || backward === null) return null;
  const matches = [forward, backward].some((len) =>
    Math.abs(a.d - d - len * t) < 1e-6 && Math.abs(b.d - d - len * (1 - t)) < 1e-6);
  return matches ? { fraction: t, d, low: a.node, high: b.node } : null;
}

// The walk from origin point p to destination point q along their shared edge, or null.
function sameEdgeDistance(g, originSeeds, originPoint, destinationSeeds, destinationPoint, bound) {
  if (originPoint[0] === destinationPoint[0] && originPoint[1] === destinationPoint[1] &&
      originSeeds.length > 0 && destinationSeeds.length > 0) return 0;
  const p = attachToEdge(g, originSeeds, ...originPoint), q = attachToEdge(g, destinationSeeds, ...destinationPoint);
  if (!p || !q || p.low !== q.low || p.high !== q.high) return null;
  const len = p.fraction <= q.fraction ? directEdgeLength(g, p.low, p.high) : directEdgeLength(g, p.high, p.low);
  if (len === null) return null;
  const d = p.d + q.d + Math.abs(q.fraction - p.fraction) * len;
  return d <= bound ? d : null;
}

// Distances from the seeds over the whole graph, forward (out-edges) or backward (in-edges).
function dijkstra(g, seeds, forward, limit) {
  const dist = new Float64Array(g.n).fill(Infinity);
  const heap = [];
  const push = (d, u) => {
    heap.push([d, u]);
    for (let i = heap.length - 1; i > 0;) {
      const p = (i - 1) >> 1;
      if (heap[p][0] <= heap[i][0]) break;
      [heap[p], heap[i]] = [heap[i], heap[p]];
      i = p;
    }
  };
  const pop = () => {
    const top = heap[0], last = heap.pop();
    if (heap.length) {
      heap[0] = last;
      for (let i = 0; ;) {
        let c = 2 * i + 1;
        if (c >= heap.length) break;
        if (c + 1 < heap.length && heap[c + 1][0] < heap[c][0]) c++;
        if (heap[i][0] <= heap[c][0]) break;
        [heap[i], heap[c]] = [heap[c], heap[i]];
        i = c;
      }
    }
    return top;
  };
  for (const s of seeds) if (s.d < dist[s.node]) { dist[s.node] = s.d; push(s.d, s.node); }
  while (heap.length) {
    const [d, u] = pop();
    if (d > dist[u] || d > limit) continue;
    const [begin, end] = forward ? [g.offsets[u], g.offsets[u + 1]] : [g.rOffsets[u], g.rOffsets[u + 1]];
    for (let k = begin; k < end; k++) {
      const v = forward ? g.targets[k] : g.rSources[k];
      const nd = d + g.lengths[forward ? k : g.rEdges[k]];
      if (nd < dist[v]) { dist[v] = nd; push(nd, v); }
    }
  }
  return dist;
}

// The profile as the kernel derives it: anchor snaps, member anchors, public components.
function referenceProfile(g, input) {
  const anchors = input.anchorLons.length, members = input.memberLons.length;
  const anchorSnaps = [], memberAnchors = Array.from({ length: members }, () => []);
  const publicComponents = new Set();
  for (let a = 0; a < anchors; a++) {
    anchorSnaps.push(snap(g, input.anchorLons[a], input.anchorLats[a]));
    for (let k = input.anchorMemberOffsets[a]; k < input.anchorMemberOffsets[a + 1]; k++) {
      memberAnchors[input.anchorMemberIndices[k]].push(a);
      for (const s of anchorSnaps[a]) publicComponents.add(g.components[s.node]);
    }
  }
  const eligible = [input.memberOriginEligible, input.memberDestinationEligible];
  const snapped = (m) => memberAnchors[m].some((a) => anchorSnaps[a].length > 0);
  return { input, anchorSnaps, memberAnchors, publicComponents, eligible, snapped };
}

// The endpoint's seeds: its snap, moved onto a public component when none of it lies in one.
function endpointSeeds(g, p, lon, lat) {
  const candidates = snap(g, lon, lat);
  if (candidates.some((c) => p.publicComponents.has(g.components[c.node])) || p.publicComponents.size === 0) return candidates;
  const moved = snap(g, lon, lat, p.publicComponents);
  return moved.length ? moved : candidates;
}

// Member -> walking metres of one endpoint frontier (role 0 origin, 1 destination), with
// `ambiguous` the members whose anchors lie within a rounding error of the radius or whose
// distance lies within one of the walk. `seeds` and `center` default to the endpoint's own.
function referenceFrontier(g, p, lon, lat, walk, role, seeds = endpointSeeds(g, p, lon, lat)) {
  const { input } = p;
  const dist = dijkstra(g, seeds, role === 0, walk);
  const hits = new Map(), ambiguous = new Set();
  for (let m = 0; m < input.memberLons.length; m++) {
    if (!p.eligible[role][m] || !p.snapped(m)) continue;
    const radii = p.memberAnchors[m].map((a) => haversine(lat, lon, input.anchorLats[a], input.anchorLons[a]));
    if (radii.some((r) => Math.abs(r - walk) < 1e-6)) ambiguous.add(m);
    if (!radii.some((r) => !(r > walk))) continue;
    let best = Infinity;
    for (const a of p.memberAnchors[m]) for (const s of p.anchorSnaps[a]) best = Math.min(best, dist[s.node] + s.d);
    if (Math.abs(best - walk) < 1e-6) ambiguous.add(m);
    if (best <= walk) hits.set(m, best);
  }
  // Members along the endpoint's own edge, listed at its two ends.
  const own = attachToEdge(g, seeds, lon, lat);
  if (own) {
    for (let m = 0; m < input.memberLons.length; m++) {
      if (!p.eligible[role][m]) continue;
      const atEnds = p.memberAnchors[m].some((a) => input.anchorMemberOffsets[a + 1] > input.anchorMemberOffsets[a] &&
        p.anchorSnaps[a].some((s) => s.node === own.low || s.node === own.high));
      if (!atEnds) continue;
      let best = null;
      for (const a of p.memberAnchors[m]) {
        const anchorPoint = [input.anchorLons[a], input.anchorLats[a]];
        const d = role === 0
          ? sameEdgeDistance(g, seeds, [lon, lat], p.anchorSnaps[a], anchorPoint, walk)
          : sameEdgeDistance(g, p.anchorSnaps[a], anchorPoint, seeds, [lon, lat], walk);
        if (d !== null && (best === null || d < best)) best = d;
      }
      if (best !== null && (!hits.has(m) || best < hits.get(m))) hits.set(m, best);
    }
  }
  return { hits, ambiguous };
}

function accessSeconds(d, speed = 4.8, padding = 1, overhead = 0) {
  const t = Math.ceil(overhead + padding * (((Math.max(d, 0) / 1000) / speed) * 3600));
  return t > 0 ? Math.min(t, 4294967295) : 0;
}

// The access of a profile whose stops are its members (no stations, no transfers): member ->
// {distance, kind} with kinds 0 walked, 2 coincident.
function referenceAccess(g, p, lon, lat, walk, role) {
  const { input } = p;
  const { hits, ambiguous } = referenceFrontier(g, p, lon, lat, walk, role);
  const access = new Map();
  for (const [m, d] of hits) {
    const coincident = !(d > 2.220446049250313e-16) && input.memberLons[m] === lon && input.memberLats[m] === lat;
    access.set(m, { distance: d, kind: coincident ? 2 : 0 });
  }
  for (let a = 0; a < input.anchorLons.length; a++) {
    if (input.anchorLons[a] !== lon || input.anchorLats[a] !== lat) continue;
    for (let k = input.anchorMemberOffsets[a]; k < input.anchorMemberOffsets[a + 1]; k++) {
      const m = input.anchorMemberIndices[k];
      // (0 m, 0 s, coincident) beats every walked label.
      if (p.eligible[role][m]) access.set(m, { distance: 0, kind: 2 });
    }
  }
  return { access, ambiguous };
}

module.exports = {
  readStreetGraph, haversine, snap, dijkstra, sameEdgeDistance, referenceProfile, endpointSeeds, referenceFrontier, referenceAccess,
  accessSeconds, NONE,
};
