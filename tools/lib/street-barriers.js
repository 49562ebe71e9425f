'use strict';
// What a walker cannot cross at grade, as the snapshot tool read it from the extract
// (tools/street_barriers.h): a waterway (river, canal, stream; not in a culvert), a railway
// (rail, light rail, narrow gauge; not a tram line), a motorway, a motorroad (motorroad=yes, or a
// trunk road closed to walkers), a water area (natural=water, waterway=riverbank) and an
// earthwork (a motorway to tertiary road or link in a cutting or on an embankment, whatever its
// foot tags), each but where it runs on a bridge or in a tunnel, and where the ways a walker may
// use cross them (a bridge, a level crossing, a footbridge, an underpass; over water, a bridge or
// a tunnel). A straight walk between two stops may not cross a barrier unless a way a walker may
// use crosses that barrier's line within CROSSING_M of the walk. A line is one track, road or
// river: the ways that continue one another end to end with its kind and tags (railway=rail,
// its service and usage; the highway's class), bridges and tunnels included, never a spur, a
// siding or a ramp joined to it, whose crossings let nothing across it; or a water area's ways
// that share a node, a multipolygon's rings. A walk crosses a water area where it meets its
// outline at two points or more (in and out). An earthwork bars the tool's walkways alone: two
// stops standing together across such a road have their own crossing, which a roads-only
// extract lacks. Ordinary roads a walker may not walk along but crosses (foot=no on a secondary
// road, a bus corridor) are no barrier.
//
// The prepared file, barriers.json, written by the streets step beside streets.snapshot:
//   { kinds: ["waterway", "railway", "motorway", "motorroad", "water", "earthwork"],
//     lineKinds: [kind per line],
//     segments: [lon, lat, lon, lat per segment at grade], segmentLines: [line per segment],
//     crossings: [lon, lat per crossing], crossingLines: [line per crossing],
//     crossingsAtGrade: [per crossing 1 where a way meets the line at a node they share and goes
//     on across (a level crossing, a junction, a ford), 0 where it passes over or under it] }
//
// The check is the tool's own (its walkways between street islands and networks and the streets
// obey it, let across by the crossings at grade alone): a local plane around each walk (metres
// east and north of its first end, the east scale at its middle latitude), segments meeting where
// they cross or touch, and grids of cells CELL_M wide.

const { METRES_PER_DEGREE } = require('./footpaths');
const { readJsonFile } = require('./folder-files');

const KINDS = ['waterway', 'railway', 'motorway', 'motorroad', 'water', 'earthwork'];
const WATER = KINDS.indexOf('water');
const EARTHWORK = KINDS.indexOf('earthwork');
// Points where a walk meets a water area's outline this close are one (a walk through a vertex
// meets the two segments there).
const OUTLINE_POINT_M = 0.01;
const CROSSING_M = 25;
// A walkway that meets an earthwork (a road on an embankment, open to walkers) this close to one
// of its own ends ends on the road, which it reaches there, as the tool's check says; one that
// starts a metre beside the road and goes on across it crosses the road.
const ON_THE_ROAD_M = 0.1;
const CELL_M = 100;
// A segment whose box spans more cells than this is filed along its length instead.
const BOX_CELLS = 16;
// The most cells the segments at grade may be filed under, as the tool bounds them.
const MOST_FILED_CELLS = 2 ** 24;
const RADIANS = Math.PI / 180;

// The barriers of barriers.json at `file`, checked: a file that is not what the tool writes
// throws, naming it.
function readBarriers(file) {
  const malformed = (what) => new Error(`malformed barriers ${file}: ${what}`);
  const doc = readJsonFile(file, malformed);
  const columns = ['kinds', 'lineKinds', 'segments', 'segmentLines', 'crossings', 'crossingLines', 'crossingsAtGrade'];
  if (doc === null || typeof doc !== 'object' || columns.some((name) => !Array.isArray(doc[name]))) {
    throw malformed(`it has no ${columns.join(', ')} arrays`);
  }
  if (JSON.stringify(doc.kinds) !== JSON.stringify(KINDS)) throw malformed(`its kinds are not ${KINDS.join(', ')}`);
  const lines = doc.lineKinds.length;
  if (!doc.lineKinds.every((kind) => Number.isInteger(kind) && kind >= 0 && kind < KINDS.length)) {
    throw malformed('a line\'s kind is not one of its kinds');
  }
  const points = (name, perItem, lineColumn) => {
    const values = doc[name];
    if (values.length !== perItem * doc[lineColumn].length) throw malformed(`${name} and ${lineColumn} differ in length`);
    for (let i = 0; i < values.length; i += 2) {
      if (!(typeof values[i] === 'number' && Math.abs(values[i]) <= 180 && typeof values[i + 1] === 'number' && Math.abs(values[i + 1]) <= 90)) {
        throw malformed(`${name} holds a position that is no longitude and latitude (at ${i})`);
      }
    }
    if (!doc[lineColumn].every((line) => Number.isInteger(line) && line >= 0 && line < lines)) {
      throw malformed(`${lineColumn} names a line it does not have`);
    }
  };
  points('segments', 4, 'segmentLines');
  points('crossings', 2, 'crossingLines');
  if (doc.crossingsAtGrade.length !== doc.crossingLines.length || !doc.crossingsAtGrade.every((flag) => flag === 0 || flag === 1)) {
    throw malformed('crossingsAtGrade is not a 0 or 1 per crossing');
  }
  if (segmentGrid(doc).filed > MOST_FILED_CELLS) {
    throw malformed(`its segments at grade lie in more than ${MOST_FILED_CELLS} cells of ${CELL_M} m, more than the tool writes`);
  }
  return doc;
}

// The longitude difference `lon` - `from`, the short way round the earth: in -180 to 180.
const east = (lon, from) => {
  const d = lon - from;
  return d >= 180 ? d - 360 : d < -180 ? d + 360 : d;
};

// A local plane: metres east and north of (lon0, lat0), the east scale that of `scaleLat`.
function plane(lon0, lat0, scaleLat) {
  const kx = Math.cos(scaleLat * RADIANS) * METRES_PER_DEGREE;
  return (lon, lat) => [east(lon, lon0) * kx, (lat - lat0) * METRES_PER_DEGREE];
}

const cross = (o, a, b) => (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
const within = (a, b, c) => Math.min(a[0], b[0]) <= c[0] && c[0] <= Math.max(a[0], b[0])
  && Math.min(a[1], b[1]) <= c[1] && c[1] <= Math.max(a[1], b[1]);

// Where segments pq and rs meet, as the point of pq (a touch at an end of either: that end), or
// null where they do not.
function meet(p, q, r, s) {
  const d1 = cross(p, q, r), d2 = cross(p, q, s), d3 = cross(r, s, p), d4 = cross(r, s, q);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) {
    const t = d3 / (d3 - d4);
    return [p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])];
  }
  if (d1 === 0 && within(p, q, r)) return r;
  if (d2 === 0 && within(p, q, s)) return s;
  if (d3 === 0 && within(r, s, p)) return p;
  if (d4 === 0 && within(r, s, q)) return q;
  return null;
}

// The metres from c to segment ab.
function distanceToSegment(a, b, c) {
  const [dx, dy] = [b[0] - a[0], b[1] - a[1]];
  const length = dx * dx + dy * dy;
  const t = length > 0 ? Math.min(1, Math.max(0, ((c[0] - a[0]) * dx + (c[1] - a[1]) * dy) / length)) : 0;
  return Math.hypot(a[0] + t * dx - c[0], a[1] + t * dy - c[1]);
}

// Cells wide enough at every latitude up to `widestLat`, keyed by row and column, the columns
// dividing the circle of longitude (so that cells meet across the antimeridian).
function cells(widestLat) {
  const cellLat = CELL_M / METRES_PER_DEGREE;
  const columns = Math.max(1, Math.floor(360 / Math.min(cellLat / Math.max(Math.cos(Math.min(widestLat, 90) * RADIANS), 1e-6), 360)));
  const cellLon = 360 / columns;
  const row = (lat) => Math.floor(lat / cellLat);
  const column = (lon) => Math.floor((lon + 180) / cellLon);
  const key = (r, c) => `${r},${((c % columns) + columns) % columns}`;
  // The keys of the cells about the segment from a to b (b's longitude taken the short way
  // round), `margin` metres around it: those of its box, or for a long one those about points
  // along it at most half a cell apart, each with the cells around it that hold every point
  // within a cell and the margin of it.
  const walk = (lonA, latA, lonB, latB, margin) => {
    const lonTo = lonA + east(lonB, lonA);
    const latMargin = margin / METRES_PER_DEGREE;
    const lonMargin = Math.min(latMargin / Math.max(Math.cos(Math.min(Math.max(Math.abs(latA), Math.abs(latB)), 90) * RADIANS), 1e-6), 360);
    const [r0, r1] = [row(Math.min(latA, latB) - latMargin), row(Math.max(latA, latB) + latMargin)];
    const [c0, c1] = [column(Math.min(lonA, lonTo) - lonMargin), column(Math.max(lonA, lonTo) + lonMargin)];
    const spans = Math.max(Math.abs(latB - latA) / cellLat, Math.abs(lonTo - lonA) / cellLon);
    return {
      lonTo, r0, r1, c0, c1, box: (r1 - r0 + 1) * (c1 - c0 + 1) <= BOX_CELLS, steps: Math.ceil(2 * spans) + 1,
      reachRows: 1 + Math.ceil(latMargin / cellLat), reachColumns: Math.min(columns, 1 + Math.ceil(lonMargin / cellLon)),
    };
  };
  // The most keys `about` gives for the segment.
  const bound = (lonA, latA, lonB, latB, margin) => {
    const w = walk(lonA, latA, lonB, latB, margin);
    return w.box ? (w.r1 - w.r0 + 1) * (w.c1 - w.c0 + 1) : (w.steps + 1) * (2 * w.reachRows + 1) * (2 * w.reachColumns + 1);
  };
  const about = (lonA, latA, lonB, latB, margin) => {
    const { lonTo, r0, r1, c0, c1, box, steps, reachRows, reachColumns } = walk(lonA, latA, lonB, latB, margin);
    const keys = new Set();
    if (box) {
      for (let r = r0; r <= r1; ++r) for (let c = c0; c <= c1; ++c) keys.add(key(r, c));
      return keys;
    }
    for (let k = 0; k <= steps; ++k) {
      const f = k / steps;
      const [r, c] = [row(latA + f * (latB - latA)), column(lonA + f * (lonTo - lonA))];
      for (let dr = -reachRows; dr <= reachRows; ++dr) for (let dc = -reachColumns; dc <= reachColumns; ++dc) keys.add(key(r + dr, c + dc));
    }
    return keys;
  };
  return { row, column, key, about, bound };
}

// The grid of the segments at grade of `barriers`, and the most cells they are filed under.
function segmentGrid({ segments, crossings }) {
  let widest = 0;
  for (let i = 1; i < segments.length; i += 2) widest = Math.max(widest, Math.abs(segments[i]));
  for (let i = 1; i < crossings.length; i += 2) widest = Math.max(widest, Math.abs(crossings[i]));
  const grid = cells(widest);
  let filed = 0;
  for (let k = 0; k < segments.length; k += 4) filed += grid.bound(segments[k], segments[k + 1], segments[k + 2], segments[k + 3], 0);
  return { grid, filed };
}

// The check of straight walks against `barriers` (readBarriers): a function of the walk's ends
// (lonA, latA, lonB, latB) that gives, of the lines the walk crosses at grade with no crossing
// of them within CROSSING_M of it (with `atGradeOnly`, as for a walkway the tool drew, no
// crossing at grade within CROSSING_M of each point where it meets the line; without it, an
// earthwork bars nothing), the first kind of KINDS by name, or null.
function barrierCheck(barriers, { atGradeOnly = false } = {}) {
  const { lineKinds, segments, segmentLines, crossings, crossingLines, crossingsAtGrade } = barriers;
  const { grid, filed } = segmentGrid(barriers);
  if (filed > MOST_FILED_CELLS) throw new Error(`barriers: their segments at grade lie in more than ${MOST_FILED_CELLS} cells of ${CELL_M} m`);
  const file = (map, key, k) => {
    if (!map.has(key)) map.set(key, []);
    map.get(key).push(k);
  };
  const segmentCells = new Map(), crossingCells = new Map();
  segmentLines.forEach((_, k) => {
    for (const key of grid.about(segments[4 * k], segments[4 * k + 1], segments[4 * k + 2], segments[4 * k + 3], 0)) file(segmentCells, key, k);
  });
  crossingLines.forEach((_, k) => {
    if (!atGradeOnly || crossingsAtGrade[k] === 1) file(crossingCells, grid.key(grid.row(crossings[2 * k + 1]), grid.column(crossings[2 * k])), k);
  });

  return (lonA, latA, lonB, latB) => {
    if (segmentLines.length === 0) return null;
    const at = plane(lonA, latA, (latA + latB) / 2);
    const [a, b] = [at(lonA, latA), at(lonB, latB)];
    const crossed = new Map();  // line crossed at grade -> whether a way crosses it near the walk
    // Where the walk meets a line, at distinct points: a water area's outline, which it crosses
    // where it meets it twice (in and out), not where it only leaves or enters it; for a walkway
    // every line's, each point of which a crossing at grade must lie beside.
    const metAt = new Map();
    for (const key of grid.about(lonA, latA, lonB, latB, 0)) {
      for (const k of segmentCells.get(key) ?? []) {
        const line = segmentLines[k];
        if (!atGradeOnly && (crossed.has(line) || lineKinds[line] === EARTHWORK)) continue;
        const met = meet(a, b, at(segments[4 * k], segments[4 * k + 1]), at(segments[4 * k + 2], segments[4 * k + 3]));
        if (met === null) continue;
        const water = lineKinds[line] === WATER;
        if (!water && !atGradeOnly) {
          crossed.set(line, false);
          continue;
        }
        // A walkway that meets an earthwork at one of its own ends ends on the road.
        if (lineKinds[line] === EARTHWORK && (Math.hypot(met[0] - a[0], met[1] - a[1]) < ON_THE_ROAD_M
          || Math.hypot(met[0] - b[0], met[1] - b[1]) < ON_THE_ROAD_M)) continue;
        if (!metAt.has(line)) metAt.set(line, []);
        const points = metAt.get(line);
        if (!points.some((o) => Math.hypot(o[0] - met[0], o[1] - met[1]) < OUTLINE_POINT_M)) points.push(met);
        if (!water || points.length >= 2) crossed.set(line, false);
      }
    }
    if (crossed.size === 0) return null;
    const besideWalk = new Map();  // for a walkway: line -> the crossings at grade within reach of the walk
    for (const key of grid.about(lonA, latA, lonB, latB, CROSSING_M)) {
      for (const k of crossingCells.get(key) ?? []) {
        const line = crossingLines[k];
        if (crossed.get(line) !== false) continue;
        const c = at(crossings[2 * k], crossings[2 * k + 1]);
        if (distanceToSegment(a, b, c) > CROSSING_M) continue;
        if (!atGradeOnly) {
          crossed.set(line, true);
        } else {
          if (!besideWalk.has(line)) besideWalk.set(line, []);
          besideWalk.get(line).push(c);
        }
      }
    }
    if (atGradeOnly) {
      for (const line of crossed.keys()) {
        const near = besideWalk.get(line) ?? [];
        crossed.set(line, metAt.get(line).every((p) => near.some((c) => Math.hypot(c[0] - p[0], c[1] - p[1]) <= CROSSING_M)));
      }
    }
    let kind = null;
    for (const [line, bridged] of crossed) if (!bridged && (kind === null || lineKinds[line] < kind)) kind = lineKinds[line];
    return kind === null ? null : KINDS[kind];
  };
}

module.exports = { readBarriers, barrierCheck, KINDS, CROSSING_M };
