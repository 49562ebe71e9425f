'use strict';
// Shape test helpers: the great-circle distance as the kernel measures it, seeded random
// shapes and stops, and the stop alignment written out plainly over brute-force nearest points.
const { random } = require('../../../tools/lib/random');

function greatCircleKm(lon1, lat1, lon2, lat2) {
  const rad = (d) => d * Math.PI / 180;
  const phi1 = rad(lat1);
  const phi2 = rad(lat2);
  const s1 = Math.sin((phi2 - phi1) / 2);
  const s2 = Math.sin((rad(lon2) - rad(lon1)) / 2);
  const a = Math.min(s1 * s1 + Math.cos(phi1) * Math.cos(phi2) * (s2 * s2), 1);
  return 12742.0176 * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a));
}

const KM = 1 / 111.32; // degrees of latitude per kilometre, roughly

// Shapes with repeated points, 16/17-point leaves, jumps beyond 1 km and loops back over
// their own points; stops near the shape, on its points, repeated, out of order or far away.
function randomCase(seed) {
  const next = random(seed);
  const uniform = (lo, hi) => lo + (hi - lo) * next();
  const chance = (p) => next() < p;
  const int = (n) => Math.floor(next() * n);
  const lon0 = uniform(-179, 179);
  const lat0 = uniform(-60, 60);
  const n = chance(0.3) ? [0, 1, 2, 16, 17, 33, 34][int(7)] : int(80);
  const points = [];
  let [lon, lat] = [lon0, lat0];
  const step = chance(0.5) ? 0.05 : 0.3;
  while (points.length < n) {
    if (points.length && chance(0.08)) { points.push(points[points.length - 1]); continue; }
    if (points.length > 4 && chance(0.04)) {
      for (let i = points.length - 1, from = int(points.length); i >= from && points.length < n; --i) points.push(points[i]);
      [lon, lat] = points[points.length - 1];
      continue;
    }
    const km = chance(0.05) ? uniform(1.2, 3) : uniform(0, step);
    const angle = uniform(0, 2 * Math.PI);
    lon += km * KM * Math.cos(angle) / Math.cos(lat * Math.PI / 180);
    lat += km * KM * Math.sin(angle);
    points.push([lon, lat]);
  }
  const stops = [];
  const m = chance(0.1) ? int(2) : 2 + int(9);
  let at = 0;
  for (let j = 0; j < m; ++j) {
    let [x, y] = [lon0, lat0];
    if (points.length) {
      at = Math.min(points.length - 1, at + (chance(0.8) ? int(6) : 0));
      if (chance(0.1)) at = int(points.length);
      [x, y] = points[at];
    }
    if (chance(0.05)) { x += 0.05; y += 0.05; } else if (!chance(0.2)) {
      const km = uniform(0, chance(0.5) ? 0.1 : 0.9);
      x += km * KM * uniform(-1, 1);
      y += km * KM * uniform(-1, 1);
    }
    if (j > 0 && chance(0.1)) [x, y] = stops[stops.length - 1];
    stops.push([x, y]);
  }
  return { shape: Float64Array.from(points.flat()), stops: Float64Array.from(stops.flat()) };
}

// Every shape point within 1 km, by distance then index, at most 16.
function bruteForceNearest(shape, lon, lat) {
  const all = [];
  for (let i = 0; i < shape.length / 2; ++i) {
    const d = greatCircleKm(lon, lat, shape[2 * i], shape[2 * i + 1]);
    if (d <= 1) all.push({ point: i, d });
  }
  all.sort((a, b) => a.d - b.d || a.point - b.point);
  return all.slice(0, 16);
}

// The alignment recurrence and its tie rules over brute-force candidates.
function referenceAlignment(shape, stops) {
  const n = shape.length / 2;
  const m = stops.length / 2;
  if (m < 2 || n === 0) return [];
  const along = [0];
  for (let i = 1; i < n; ++i) along.push(along[i - 1] + greatCircleKm(shape[2 * i - 2], shape[2 * i - 1], shape[2 * i], shape[2 * i + 1]));
  const layers = [bruteForceNearest(shape, stops[0], stops[1]).map((c) => ({ point: c.point, origin: c.point, cost: c.d, back: 0 }))];
  if (!layers[0].length) return [];
  for (let j = 1; j < m; ++j) {
    const gap = greatCircleKm(stops[2 * j - 2], stops[2 * j - 1], stops[2 * j], stops[2 * j + 1]);
    const allowance = Math.max(3 * gap, 0.2);
    const layer = [];
    for (const c of bruteForceNearest(shape, stops[2 * j], stops[2 * j + 1])) {
      let best = null;
      layers[j - 1].forEach((l, k) => {
        if (l.point > c.point) return;
        const excess = Math.max(along[c.point] - along[l.point] - allowance, 0);
        const penalty = c.point === l.point && gap > 0.05 ? 2 : 0;
        const cost = penalty + ((c.d + l.cost) + 0.05 * excess);
        if (!best || cost < best.cost || (cost === best.cost && l.origin > best.origin)) {
          best = { point: c.point, origin: l.origin, cost, back: k };
        }
      });
      if (best) layer.push(best);
    }
    if (!layer.length) return [];
    layers.push(layer);
  }
  let chosen = null;
  for (const l of layers[m - 1]) {
    if (l.point <= l.origin) continue;
    if (!chosen || l.cost < chosen.cost || (l.cost === chosen.cost && l.point - l.origin < chosen.point - chosen.origin)) chosen = l;
  }
  if (!chosen) return [];
  const result = new Array(m);
  for (let j = m - 1; j >= 0; --j) {
    result[j] = chosen.point;
    if (j > 0) chosen = layers[j - 1][chosen.back];
  }
  return result;
}

module.exports = { greatCircleKm, randomCase, bruteForceNearest, referenceAlignment };
