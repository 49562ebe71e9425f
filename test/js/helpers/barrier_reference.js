'use strict';
// The barrier rule by brute force, for the differential tests: a straight walk from A to B is
// barred by a line it crosses at grade (any segment of barriers.json, touching included; a water
// area's outline only where the walk meets it at two points or more, in and out) unless some
// crossing of that line lies within 25 m of the walk (with `atGradeOnly`, as for a walkway, one at
// grade within 25 m of each point where the walk meets the line, an earthwork's but within 0.1 m
// of the walk's ends, where it ends on the road; without it an earthwork bars nothing); every
// segment and every crossing is looked at, in the local plane of the walk (metres
// east and north of A, the east scale at the walk's middle latitude). Returns the first barring
// kind (in the order of `kinds`) or null.
const { METRES_PER_DEGREE } = require('../../../tools/lib/footpaths');

function bruteForceBarred({ kinds, lineKinds, segments, segmentLines, crossings, crossingLines, crossingsAtGrade }, lonA, latA, lonB, latB,
  { atGradeOnly = false } = {}) {
  const kx = Math.cos(((latA + latB) / 2) * (Math.PI / 180)) * METRES_PER_DEGREE;
  const east = (lon) => {  // the short way round
    const d = lon - lonA;
    return d >= 180 ? d - 360 : d < -180 ? d + 360 : d;
  };
  const xy = (lon, lat) => [east(lon) * kx, (lat - latA) * METRES_PER_DEGREE];
  const [a, b] = [xy(lonA, latA), xy(lonB, latB)];
  const side = (p, q, r) => Math.sign((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]));
  const between = (p, q, r) => r[0] >= Math.min(p[0], q[0]) && r[0] <= Math.max(p[0], q[0])
    && r[1] >= Math.min(p[1], q[1]) && r[1] <= Math.max(p[1], q[1]);
  // Where pq meets rs: the point, or null.
  const meets = (p, q, r, s) => {
    const [d1, d2, d3, d4] = [side(p, q, r), side(p, q, s), side(r, s, p), side(r, s, q)];
    if (d1 * d2 < 0 && d3 * d4 < 0) {
      const area = (o, u, v) => (u[0] - o[0]) * (v[1] - o[1]) - (u[1] - o[1]) * (v[0] - o[0]);
      const t = area(r, s, p) / (area(r, s, p) - area(r, s, q));
      return [p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])];
    }
    if (d1 === 0 && between(p, q, r)) return r;
    if (d2 === 0 && between(p, q, s)) return s;
    if (d3 === 0 && between(r, s, p)) return p;
    if (d4 === 0 && between(r, s, q)) return q;
    return null;
  };
  const distance = (c) => {
    const [dx, dy] = [b[0] - a[0], b[1] - a[1]];
    const t = dx === 0 && dy === 0 ? 0 : Math.max(0, Math.min(1, ((c[0] - a[0]) * dx + (c[1] - a[1]) * dy) / (dx * dx + dy * dy)));
    return Math.hypot(a[0] + t * dx - c[0], a[1] + t * dy - c[1]);
  };
  const water = kinds.indexOf('water');
  const earthwork = kinds.indexOf('earthwork');
  const met = new Map();  // line -> the points where the walk meets it
  segmentLines.forEach((line, k) => {
    const point = meets(a, b, xy(segments[4 * k], segments[4 * k + 1]), xy(segments[4 * k + 2], segments[4 * k + 3]));
    if (point === null) return;
    // A walkway that meets an earthwork within 0.1 m of one of its ends ends on the road.
    if (atGradeOnly && lineKinds[line] === earthwork && [a, b].some((end) => Math.hypot(end[0] - point[0], end[1] - point[1]) < 0.1)) return;
    if (!met.has(line)) met.set(line, []);
    met.get(line).push(point);
  });
  let kind = null;
  for (const [line, points] of met) {
    const distinct = points.filter((p, i) => points.slice(0, i).every((o) => Math.hypot(o[0] - p[0], o[1] - p[1]) >= 0.01));
    if (lineKinds[line] === water && distinct.length < 2) continue;
    if (!atGradeOnly && lineKinds[line] === earthwork) continue;  // it bars walkways alone
    const bridged = atGradeOnly
      ? points.every((p) => crossingLines.some((l, c) => l === line && crossingsAtGrade[c] === 1
        && Math.hypot(xy(crossings[2 * c], crossings[2 * c + 1])[0] - p[0], xy(crossings[2 * c], crossings[2 * c + 1])[1] - p[1]) <= 25))
      : crossingLines.some((l, c) => l === line && distance(xy(crossings[2 * c], crossings[2 * c + 1])) <= 25);
    if (!bridged && (kind === null || lineKinds[line] < kind)) kind = lineKinds[line];
  }
  return kind === null ? null : kinds[kind];
}

module.exports = { bruteForceBarred };
