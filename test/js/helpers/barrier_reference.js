'use strict';
// The barrier rule by brute force, for the differential tests: a straight walk from A to B is
// barred by a line it crosses at grade (any segment of barriers.json, touching included) unless
// some crossing of that line lies within 25 m of the walk; every segment and every crossing is
// looked at, in the local plane of the walk (metres east and north of A, the east scale at the
// walk's middle latitude). Returns the first barring kind (waterway, railway, motorway) or null.
const { METRES_PER_DEGREE } = require('../../../tools/lib/footpaths');

function bruteForceBarred({ kinds, lineKinds, segments, segmentLines, crossings, crossingLines }, lonA, latA, lonB, latB) {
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
  const meets = (p, q, r, s) => {
    const [d1, d2, d3, d4] = [side(p, q, r), side(p, q, s), side(r, s, p), side(r, s, q)];
    if (d1 * d2 < 0 && d3 * d4 < 0) return true;
    return (d1 === 0 && between(p, q, r)) || (d2 === 0 && between(p, q, s)) || (d3 === 0 && between(r, s, p)) || (d4 === 0 && between(r, s, q));
  };
  const distance = (c) => {
    const [dx, dy] = [b[0] - a[0], b[1] - a[1]];
    const t = dx === 0 && dy === 0 ? 0 : Math.max(0, Math.min(1, ((c[0] - a[0]) * dx + (c[1] - a[1]) * dy) / (dx * dx + dy * dy)));
    return Math.hypot(a[0] + t * dx - c[0], a[1] + t * dy - c[1]);
  };
  let kind = null;
  segmentLines.forEach((line, k) => {
    if (!meets(a, b, xy(segments[4 * k], segments[4 * k + 1]), xy(segments[4 * k + 2], segments[4 * k + 3]))) return;
    const bridged = crossingLines.some((l, c) => l === line && distance(xy(crossings[2 * c], crossings[2 * c + 1])) <= 25);
    if (!bridged && (kind === null || lineKinds[line] < kind)) kind = lineKinds[line];
  });
  return kind === null ? null : kinds[kind];
}

module.exports = { bruteForceBarred };
