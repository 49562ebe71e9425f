'use strict';
// Footpaths between nearby stops, for feeds that publish none: every ordered pair of the given
// stops at most `metres` apart in a straight line (great circle) walks in floor(metres / speed)
// seconds, and the walks are closed transitively: stops joined by a chain of short walks get
// one walk each way, timed by the shortest chain. Returned as explicit transfer rows.

const EARTH_RADIUS_M = 6371008.8;
const RADIANS = Math.PI / 180;
const METRES_PER_DEGREE = EARTH_RADIUS_M * RADIANS;

function greatCircleMetres(lonA, latA, lonB, latB) {
  const rad = (deg) => (deg * Math.PI) / 180;
  const s1 = Math.sin(rad(latB - latA) / 2);
  const s2 = Math.sin(rad(lonB - lonA) / 2);
  const h = s1 * s1 + Math.cos(rad(latA)) * Math.cos(rad(latB)) * s2 * s2;
  return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(h)));
}

// The flat plane around a point, in metres east and north of it: how a snap measures the few
// metres to a street near the point.
function flatPlane(lon, lat) {
  return { lon, lat, metresPerLon: METRES_PER_DEGREE * Math.cos(lat * RADIANS) };
}

// Where the segment from (lonA, latA) to (lonB, latB) comes nearest to the plane's point:
// `along`, 0 at A and 1 at B, and the `metres` between them.
function nearestOnSegment(plane, lonA, latA, lonB, latB) {
  const ax = (lonA - plane.lon) * plane.metresPerLon;
  const ay = (latA - plane.lat) * METRES_PER_DEGREE;
  const dx = (lonB - plane.lon) * plane.metresPerLon - ax;
  const dy = (latB - plane.lat) * METRES_PER_DEGREE - ay;
  const length2 = dx * dx + dy * dy;
  const along = length2 > 0 ? Math.min(1, Math.max(0, -(ax * dx + ay * dy) / length2)) : 0;
  return { along, metres: Math.hypot(ax + along * dx, ay + along * dy) };
}

// coordinates: lon, lat per stop (NaN or null when unknown); stops: the stops to join.
function nearbyFootpaths(coordinates, stops, metres, metresPerSecond = 1.25) {
  const located = [...new Set(stops)].filter((s) => Number.isFinite(coordinates[2 * s])
    && Number.isFinite(coordinates[2 * s + 1])).sort((a, b) => a - b);
  // Direct walks, found through a grid of cells at least `metres` wide everywhere.
  const cellLat = metres / 110000;
  const widest = Math.max(0, ...located.map((s) => Math.abs(coordinates[2 * s + 1])));
  const cellLon = cellLat / Math.max(0.01, Math.cos((Math.min(89, widest) * Math.PI) / 180));
  const cells = new Map();
  const cellOf = (s) => [Math.floor(coordinates[2 * s + 1] / cellLat), Math.floor(coordinates[2 * s] / cellLon)];
  for (const s of located) {
    const key = cellOf(s).join(',');
    if (!cells.has(key)) cells.set(key, []);
    cells.get(key).push(s);
  }
  const direct = new Map();
  for (const a of located) {
    const [y, x] = cellOf(a);
    const near = [];
    for (let dy = -1; dy <= 1; dy += 1) {
      for (let dx = -1; dx <= 1; dx += 1) near.push(...(cells.get(`${y + dy},${x + dx}`) || []));
    }
    for (const b of near.sort((p, q) => p - q)) {
      if (a === b) continue;
      const d = greatCircleMetres(coordinates[2 * a], coordinates[2 * a + 1], coordinates[2 * b], coordinates[2 * b + 1]);
      if (d > metres) continue;
      if (!direct.has(a)) direct.set(a, []);
      direct.get(a).push([b, Math.floor(d / metresPerSecond)]);
    }
  }
  // Closure: shortest chains from every stop that has a walk (components are small).
  const from = [];
  const to = [];
  const seconds = [];
  for (const a of [...direct.keys()].sort((p, q) => p - q)) {
    const best = new Map([[a, 0]]);
    const queue = [[0, a]];
    while (queue.length) {
      queue.sort((p, q) => q[0] - p[0] || q[1] - p[1]);
      const [t, x] = queue.pop();
      if (t > best.get(x)) continue;
      for (const [y, w] of direct.get(x) || []) {
        if (!best.has(y) || t + w < best.get(y)) {
          best.set(y, t + w);
          queue.push([t + w, y]);
        }
      }
    }
    for (const [b, t] of [...best].sort((p, q) => p[0] - q[0])) {
      if (b === a) continue;
      from.push(a);
      to.push(b);
      seconds.push(t);
    }
  }
  return { from, to, seconds };
}

// `value` as degrees of longitude (`limit` 180) or latitude (90): a TypeError when it is not a
// number, a RangeError when it is not finite or lies beyond the limit; `name` starts the message.
function checkedDegrees(name, value, limit) {
  if (typeof value !== 'number') throw new TypeError(`${name} must be a number of degrees, got ${value === null ? 'null' : typeof value}`);
  if (!(Math.abs(value) <= limit)) throw new RangeError(`${name} must be a finite number from -${limit} to ${limit} degrees, got ${value}`);
  return value;
}

module.exports = { nearbyFootpaths, greatCircleMetres, flatPlane, nearestOnSegment, checkedDegrees, METRES_PER_DEGREE };
