'use strict';
// From a coordinate to the candidates of a drive query (routeExact, routeMatrix): the point is
// projected onto every edge of a drive graph (the arrays readDriveGraph returns) within
// `radiusMeters` of it, always onto its nearest edges, and onto the nearest edge that leads
// into the graph's main part (its largest strongly connected component), found through a grid
// of the edges built once per graph. Each such edge gives the end node a car can use from
// there: an origin drives on toward the edge's head, a target is reached from the edge's tail.
// Offering the kernel every street around the point, not only the nearest, keeps a one-way
// street, a dead end, a parking aisle or a scrap of road cut off from the rest beside the point
// from deciding the route: the kernel picks the fastest candidate, snaps included.
//
// A candidate's snap metres are the way from the coordinate to its node: the straight metres
// to the edge, then the metres along the edge (its own length, shared in the proportion the
// projection cuts it). That is what the kernel adds before and after the route, in distance
// and in time at its snap speed.
//
//   const endpoints = new DriveEndpoints(readDriveGraph('roads.drive'));
//   const from = endpoints.origin(lon, lat);   // { nodes, snapMeters, edges, roadMeters }

const { flatPlane, nearestOnSegment, checkedDegrees, METRES_PER_DEGREE } = require('./footpaths');

// Edges this much farther than the nearest are as near: the two directions of a street, and
// every street meeting at a node the point projects onto, measure the same but for rounding.
const TIE_M = 1e-6;

// A segment is filed in a cell it only grazes within this share of a cell, so that rounding
// at a cell's border never leaves out a cell it passes through.
const GRAZE = 1e-9;

// The most cells an edge is filed in. An edge that passes through more cells of the grid is
// filed in a coarser grid instead, of cells GROWTH times as wide for each level, the first in
// which it passes through at most MOST_CELLS: however long a graph's roads, it files at most
// MOST_CELLS entries an edge (a road from pole to pole in cells of 0.005 degrees would fill
// 35,600). No real extract comes near: in cells of 0.005 degrees their edges pass through at
// most 17 cells (Beatty's desert roads), most through one.
const MOST_CELLS = 16;
const GROWTH = 4;
// Cells of 0.0005 degrees grown 4^10 times are wider than the globe: an edge passes through at
// most 3 columns and 3 rows of them.
const MOST_LEVELS = 11;

class DriveEndpoints {
  // `graph`: nodeCount, nodeLats, nodeLons, edgeOffsets, edgeTargets and edgeDistances (metres;
  // edgeDistanceUnits in hundredths serve when a graph has those instead). `cellDegrees`: the
  // side of the grid's cells; an edge is filed in every cell it passes through, or in a coarser
  // grid when they are more than MOST_CELLS. `radiusMeters`: every edge this near the point
  // gives a candidate; `maxCandidates`: the most candidates an end gets, those of least snap.
  constructor(graph, { cellDegrees = 0.005, radiusMeters = 100, maxCandidates = 16 } = {}) {
    if (!(cellDegrees >= 0.0005 && cellDegrees <= 360)) throw new RangeError('cellDegrees must be from 0.0005 to 360');
    if (!(radiusMeters >= 0 && radiusMeters <= 100000)) throw new RangeError('radiusMeters must be from 0 to 100000');
    if (!(Number.isInteger(maxCandidates) && maxCandidates >= 1)) throw new RangeError('maxCandidates must be a whole number of at least 1');
    const { nodeCount, nodeLons, nodeLats, edgeOffsets, edgeTargets, lengths } = checkedGraph(graph);
    this.seam = seamOf(nodeLons, edgeOffsets, edgeTargets);
    this.nodeLons = this.seam === null ? nodeLons : Float64Array.from(nodeLons, (lon) => this.inFrame(lon));
    this.nodeLats = nodeLats;
    this.edgeTargets = edgeTargets;
    this.lengths = lengths;
    this.cellDegrees = cellDegrees;
    this.radiusMeters = radiusMeters;
    this.maxCandidates = maxCandidates;
    this.edgeTails = new Uint32Array(edgeTargets.length);
    this.seen = new Uint32Array(edgeTargets.length);  // the query that last measured each edge
    this.queries = 0;
    this.main = largestComponent(nodeCount, edgeOffsets, edgeTargets);
    this.hasMain = this.main.includes(1);
    for (let u = 0; u < nodeCount; u += 1) this.edgeTails.fill(u, edgeOffsets[u], edgeOffsets[u + 1]);
    this.grids = this.fileEdges();
    this.filed = this.grids.reduce((sum, grid) => sum + grid.filed, 0);  // entries over all cells
  }

  // The candidates of an origin at (lon, lat): the heads of the edges near it.
  origin(lon, lat) {
    return this.candidates(this.inFrame(checkedLon(lon)), checkedLat(lat), 'origin');
  }

  // The candidates of a target at (lon, lat): the tails of the edges near it.
  target(lon, lat) {
    return this.candidates(this.inFrame(checkedLon(lon)), checkedLat(lat), 'target');
  }

  // A longitude as the grid and the measures read it: from the seam on, once round the globe.
  inFrame(lon) {
    return this.seam === null || lon >= this.seam ? lon : lon + 360;
  }

  // The cells of `degrees` that edge `e` passes through, walked as cellsOf does.
  cellsOf(e, degrees, most, visit) {
    const [u, v] = [this.edgeTails[e], this.edgeTargets[e]];
    return cellsOf(this.nodeLons[u] / degrees, this.nodeLats[u] / degrees,
      this.nodeLons[v] / degrees, this.nodeLats[v] / degrees, most, visit);
  }

  // The grids of the edges, the finest first: each edge (but a loop, which leads nowhere) in
  // the finest grid in which it passes through at most MOST_CELLS cells. Its cells are counted
  // before any is filed, and a grid's cells are counted before its table is made.
  fileEdges() {
    const levels = new Uint8Array(this.edgeTargets.length).fill(255);
    const grids = [];
    for (let e = 0; e < levels.length; e += 1) {
      if (this.edgeTails[e] === this.edgeTargets[e]) continue;
      let level = 0;
      while (level + 1 < MOST_LEVELS && this.cellsOf(e, this.cellDegrees * GROWTH ** level, MOST_CELLS, null) > MOST_CELLS) level += 1;
      levels[e] = level;
      grids[level] ??= new CellGrid(this.cellDegrees * GROWTH ** level);
    }
    for (const [level, grid] of grids.entries()) {
      if (grid === undefined) continue;
      for (let e = 0; e < levels.length; e += 1) {
        if (levels[e] === level) this.cellsOf(e, grid.degrees, Infinity, (x, low, high) => grid.count(x, low, high));
      }
      grid.close();
      for (let e = 0; e < levels.length; e += 1) {
        if (levels[e] === level) this.cellsOf(e, grid.degrees, Infinity, (x, low, high) => grid.place(e, x, low, high));
      }
    }
    return grids.filter((grid) => grid !== undefined);
  }

  // The node a car uses at `edge` as `role`.
  endNode(edge, role) {
    return role === 'origin' ? this.edgeTargets[edge] : this.edgeTails[edge];
  }

  candidates(lon, lat, role) {
    const near = this.edgesNear(lon, lat, role);
    const byNode = new Map();
    for (const { edge, along, metres } of near.edges) {
      const length = this.lengths[edge];
      const node = this.endNode(edge, role);
      const snap = metres + (role === 'origin' ? (1 - along) * length : along * length);
      if (!byNode.has(node) || snap < byNode.get(node).snap) byNode.set(node, { node, snap, edge });
    }
    const sorted = [...byNode.values()].sort((a, b) => a.snap - b.snap || a.node - b.node);
    const list = sorted.slice(0, this.maxCandidates);
    // The cap keeps a way into the main part when the point has one.
    const intoMain = sorted.find((c) => this.main[c.node]);
    if (intoMain && !list.some((c) => this.main[c.node])) list[list.length - 1] = intoMain;
    return {
      nodes: list.map((c) => c.node),
      snapMeters: list.map((c) => c.snap),
      edges: list.map((c) => c.edge),
      roadMeters: near.metres,
    };
  }

  // The edges within `radiusMeters` of the point, the nearest ones and the nearest ones whose
  // node for `role` lies in the main part, each with where the point projects on it (0 at its
  // tail, 1 at its head) and its metres; `metres` is the nearest's. In each grid the cells are
  // searched ring by ring around the point's cell, the grid whose rings reach least far first,
  // until nothing outside the rings of any grid can be that near. Once the rings would look up
  // more cells than the graph has edges (a point far from the graph, or in a wide empty stretch
  // of it), every edge is measured instead: a snap looks up no more cells than the graph has
  // edges, reads no filed entry twice and measures no edge twice.
  edgesNear(lon, lat, role) {
    this.queries += 1;
    const frame = flatPlane(lon, lat);
    const found = { role, metres: Infinity, mainMetres: Infinity, edges: [] };
    const searches = this.grids.map((grid) => grid.search(frame));
    let budget = this.edgeTargets.length;
    for (;;) {
      let next = null;
      for (const search of searches) {
        if (search.ring <= search.lastRing && (next === null || search.outside < next.outside)) next = search;
      }
      if (next === null || this.reach(found) < next.outside) break;
      const { grid, cx, cy, ring } = next;
      budget -= grid.ringCost(cx, cy, ring);
      if (budget < 0) {
        for (let edge = 0; edge < this.edgeTargets.length; edge += 1) {
          if (this.edgeTails[edge] !== this.edgeTargets[edge]) this.measure(frame, edge, found);
        }
        break;
      }
      grid.ringCells(cx, cy, ring, (first, end) => {
        for (let k = first; k < end; k += 1) this.measure(frame, grid.edges[k], found);
      });
      next.ring += 1;
      next.outside = grid.outside(frame, cx, cy, ring);
    }
    found.edges = found.edges.filter((hit) => this.counts(hit, found));
    return found;
  }

  // How near an edge may be and still count, by what is found so far: any edge within the
  // radius or as near as the nearest, one into the main part as near as the nearest such.
  reach(found) {
    return Math.max(this.radiusMeters, found.metres + TIE_M, this.hasMain ? found.mainMetres + TIE_M : 0);
  }

  counts(hit, found) {
    return hit.metres <= Math.max(this.radiusMeters, found.metres + TIE_M)
      || (this.main[this.endNode(hit.edge, found.role)] === 1 && hit.metres <= found.mainMetres + TIE_M);
  }

  // Measures `edge` into `found` unless this query measured it already.
  measure(frame, edge, found) {
    if (this.seen[edge] === this.queries) return;
    this.seen[edge] = this.queries;
    const [u, v] = [this.edgeTails[edge], this.edgeTargets[edge]];
    const { along, metres } = nearestOnSegment(frame, this.nodeLons[u], this.nodeLats[u], this.nodeLons[v], this.nodeLats[v]);
    const hit = { edge, along, metres };
    if (!this.counts(hit, found)) return;
    found.metres = Math.min(found.metres, metres);
    if (this.main[this.endNode(edge, found.role)] === 1) found.mainMetres = Math.min(found.mainMetres, metres);
    found.edges.push(hit);
  }
}

// Calls visit(x, low, high) for each column x of unit cells that the segment from (ax, ay) to
// (bx, by), in cells, passes through, with the rows it spans inside the column, and gives the
// number of cells; once they pass `most` it stops and gives Infinity, so that counting the
// cells of a long segment costs no more than `most` columns. The cells grow with the segment's
// length, not with its bounding box.
function cellsOf(ax, ay, bx, by, most, visit) {
  if (ax > bx) return cellsOf(bx, by, ax, ay, most, visit);
  const slope = (by - ay) / (bx - ax);
  const last = Math.floor(bx + GRAZE);
  let cells = 0;
  for (let x = Math.floor(ax - GRAZE); x <= last; x += 1) {
    // Where the segment enters and leaves the column. One that runs north-south lies in its
    // column (or on its border) from end to end.
    let [y0, y1] = [ay, by];
    if (bx > ax) {
      y0 = ay + (Math.min(bx, Math.max(ax, x)) - ax) * slope;
      y1 = ay + (Math.min(bx, Math.max(ax, x + 1)) - ax) * slope;
    }
    const low = Math.floor(Math.min(y0, y1) - GRAZE);
    const high = Math.floor(Math.max(y0, y1) + GRAZE);
    cells += high - low + 1;
    if (cells > most) return Infinity;
    if (visit) visit(x, low, high);
  }
  return cells;
}

// A row no cell has: marks a free slot of a grid's table.
const FREE = 0x7fffffff;

// One grid of the index: cells of `degrees`, the edges of each one stretch of `edges`, found
// through an open-addressing table from a cell's column and row. It is built in two passes
// over its edges' cells: count(), once per column of cells an edge passes through, then
// close(), then place() for the same columns in the same order, so that each cell lists its
// edges in the order they were placed.
class CellGrid {
  constructor(degrees) {
    this.degrees = degrees;
    this.extent = { west: Infinity, south: Infinity, east: -Infinity, north: -Infinity };  // in cells
    this.filed = 0;
    this.used = 0;
    this.table(64);
    this.edges = null;
  }

  // A free table of `size` slots (a power of two): per slot a cell's column and row, and its
  // edges' count and where their stretch of `edges` ends.
  table(size) {
    this.mask = size - 1;
    this.columns = new Int32Array(size);
    this.rows = new Int32Array(size).fill(FREE);
    this.sizes = new Uint32Array(size);
    this.ends = new Uint32Array(size);
  }

  // The slot of cell (x, y), or the free slot where it would go.
  slot(x, y) {
    let h = Math.imul(x, 0x9e3779b1) ^ Math.imul(y, 0x85ebca77);
    h ^= h >>> 15;
    for (let s = h & this.mask; ; s = (s + 1) & this.mask) {
      if (this.rows[s] === FREE || (this.rows[s] === y && this.columns[s] === x)) return s;
    }
  }

  count(x, low, high) {
    for (let y = low; y <= high; y += 1) {
      let s = this.slot(x, y);
      if (this.rows[s] === FREE) {
        if (2 * (this.used + 1) > this.mask + 1) {
          this.grow();
          s = this.slot(x, y);
        }
        this.columns[s] = x;
        this.rows[s] = y;
        this.used += 1;
      }
      this.sizes[s] += 1;
    }
    this.filed += high - low + 1;
    const { extent } = this;
    if (x < extent.west) extent.west = x;
    if (x > extent.east) extent.east = x;
    if (low < extent.south) extent.south = low;
    if (high > extent.north) extent.north = high;
  }

  // Twice the slots, the cells counted so far moved over.
  grow() {
    const { columns, rows, sizes } = this;
    this.table(2 * columns.length);
    for (let s = 0; s < rows.length; s += 1) {
      if (rows[s] === FREE) continue;
      const t = this.slot(columns[s], rows[s]);
      this.columns[t] = columns[s];
      this.rows[t] = rows[s];
      this.sizes[t] = sizes[s];
    }
  }

  // Gives each cell its stretch of `edges`, its end at the stretch's start until place() has
  // filled it.
  close() {
    this.edges = new Uint32Array(this.filed);
    let first = 0;
    for (let s = 0; s < this.sizes.length; s += 1) {
      this.ends[s] = first;
      first += this.sizes[s];
    }
  }

  place(edge, x, low, high) {
    for (let y = low; y <= high; y += 1) {
      const s = this.slot(x, y);
      this.edges[this.ends[s]] = edge;
      this.ends[s] += 1;
    }
  }

  // Where a query at the flat plane `frame` starts in this grid: the point's cell, the rings
  // around it that hold a cell of the grid, and the metres from the point to the nearest place
  // outside the rings searched (none yet; those that hold no cell count as searched).
  search(frame) {
    const cx = Math.floor(frame.lon / this.degrees);
    const cy = Math.floor(frame.lat / this.degrees);
    const { west, south, east, north } = this.extent;
    const ring = Math.max(0, west - cx, cx - east, south - cy, cy - north);
    const lastRing = Math.max(cx - west, east - cx, cy - south, north - cy);
    return { grid: this, cx, cy, ring, lastRing, outside: ring === 0 ? 0 : this.outside(frame, cx, cy, ring - 1) };
  }

  // Metres from the point of `frame` to the nearest place outside the rings up to `ring` around
  // its cell (cx, cy).
  outside(frame, cx, cy, ring) {
    const cell = this.degrees;
    return Math.min(
      (frame.lon - (cx - ring) * cell) * frame.metresPerLon, ((cx + ring + 1) * cell - frame.lon) * frame.metresPerLon,
      (frame.lat - (cy - ring) * cell) * METRES_PER_DEGREE, ((cy + ring + 1) * cell - frame.lat) * METRES_PER_DEGREE);
  }

  // The rows and cells ringCells steps through for `ring`.
  ringCost(cx, cy, ring) {
    const { west, south, east, north } = this.extent;
    const rows = Math.max(0, Math.min(cy + ring, north) - Math.max(cy - ring, south) + 1);
    const columns = Math.max(0, Math.min(cx + ring, east) - Math.max(cx - ring, west) + 1);
    const wholeRows = [cy - ring, cy + ring].filter((y, k) => y >= south && y <= north && (k === 0 || ring > 0)).length;
    return rows + wholeRows * columns;
  }

  // Calls visit(first, end) with the stretch of `edges` of each cell at `ring` cells from cell
  // (cx, cy) that the grid holds: its first and last rows whole, the two ends of the rows
  // between.
  ringCells(cx, cy, ring, visit) {
    const { west, south, east, north } = this.extent;
    for (let y = Math.max(cy - ring, south); y <= Math.min(cy + ring, north); y += 1) {
      const whole = y === cy - ring || y === cy + ring;
      const columns = whole ? [Math.max(cx - ring, west), Math.min(cx + ring, east)] : [cx - ring, cx + ring];
      for (let x = columns[0]; x <= columns[1]; x += whole ? 1 : 2 * ring) {
        if (x < west || x > east) continue;
        const s = this.slot(x, y);
        if (this.rows[s] !== FREE) visit(this.ends[s] - this.sizes[s], this.ends[s]);
      }
    }
  }
}

// Where the grid's longitudes start when an edge crosses the 180th meridian (its ends are more
// than 180 degrees apart, so the road runs the short way, across it): in the middle of the
// widest stretch of longitudes that no edge covers, so that from there every edge's ends are
// less than 180 degrees apart and it is filed, and measured, along its own length. null when
// no edge crosses the meridian: longitudes stay as they are. A graph whose edges cover every
// longitude is refused.
function seamOf(nodeLons, edgeOffsets, edgeTargets) {
  let crossing = false;
  for (let u = 0; u + 1 < edgeOffsets.length && !crossing; u += 1) {
    for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1] && !crossing; e += 1) {
      crossing = Math.abs(nodeLons[edgeTargets[e]] - nodeLons[u]) > 180;
    }
  }
  if (!crossing) return null;
  // From a to b the short way: -180 to 180 degrees east.
  const eastward = (a, b) => ((((b - a) % 360) + 540) % 360) - 180;
  const arcs = [];  // [west end from -180 up, degrees east]
  for (let u = 0; u + 1 < edgeOffsets.length; u += 1) {
    for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1]; e += 1) {
      const a = nodeLons[u];
      const east = eastward(a, nodeLons[edgeTargets[e]]);
      const west = Math.min(a, a + east);
      arcs.push([west >= 180 ? west - 360 : west < -180 ? west + 360 : west, Math.abs(east)]);
    }
  }
  arcs.sort((x, y) => x[0] - y[0]);
  // The widest gap between where the arcs so far reach (those that run on past 180 degrees
  // reach round to the start) and where the next begins, and the gap from the farthest reach
  // round to the first arc.
  const farthest = arcs.reduce((most, [west, degrees]) => Math.max(most, west + degrees), -Infinity);
  let [reach, widest, middle] = [Math.max(arcs[0][0], farthest - 360), 0, null];
  for (const [west, degrees] of arcs) {
    if (west - reach > widest) [widest, middle] = [west - reach, (west + reach) / 2];
    reach = Math.max(reach, west + degrees);
  }
  if (arcs[0][0] + 360 - reach > widest) [widest, middle] = [arcs[0][0] + 360 - reach, (arcs[0][0] + 360 + reach) / 2];
  if (!(widest > 0)) throw new RangeError('graph.edgeTargets join nodes round the whole globe: no longitude is free of edges');
  return middle >= 180 ? middle - 360 : middle;
}

const checkedLon = (lon) => checkedDegrees('lon', lon, 180);
const checkedLat = (lat) => checkedDegrees('lat', lat, 90);

// The graph's arrays, checked so that no index leaves them and no coordinate leaves the globe:
// a hostile graph gets an error naming the array, never a read past an end or a grid without end.
function checkedGraph(graph) {
  const fail = (Type, message) => { throw new Type(`graph.${message}`); };
  const { nodeCount, nodeLons, nodeLats, edgeOffsets, edgeTargets, edgeDistances, edgeDistanceUnits } = graph ?? {};
  if (!(Number.isInteger(nodeCount) && nodeCount >= 0 && nodeCount < 2 ** 32)) fail(RangeError, 'nodeCount must be a whole number of nodes');
  for (const [name, array] of [['nodeLons', nodeLons], ['nodeLats', nodeLats], ['edgeOffsets', edgeOffsets],
    ['edgeTargets', edgeTargets], ['edgeDistances', edgeDistances ?? edgeDistanceUnits]]) {
    if (!ArrayBuffer.isView(array) && !Array.isArray(array)) fail(TypeError, `${name} must be an array of numbers`);
  }
  const lengths = edgeDistances ?? Float64Array.from(edgeDistanceUnits, (units) => units / 100);
  if (nodeLons.length !== nodeCount || nodeLats.length !== nodeCount) fail(RangeError, 'nodeLons and nodeLats must hold nodeCount values');
  if (edgeOffsets.length !== nodeCount + 1) fail(RangeError, 'edgeOffsets must hold nodeCount + 1 values');
  if (lengths.length !== edgeTargets.length) fail(RangeError, 'edgeDistances must hold a value per edge');
  for (let u = 0; u < nodeCount; u += 1) {
    if (!(Math.abs(nodeLons[u]) <= 180 && Math.abs(nodeLats[u]) <= 90)) {
      fail(RangeError, `node ${u} must lie at a longitude from -180 to 180 and a latitude from -90 to 90 degrees`);
    }
  }
  if (edgeOffsets[0] !== 0 || edgeOffsets[nodeCount] !== edgeTargets.length) fail(RangeError, 'edgeOffsets must run from 0 to the edge count');
  for (let u = 0; u < nodeCount; u += 1) {
    if (!(Number.isInteger(edgeOffsets[u + 1]) && edgeOffsets[u + 1] >= edgeOffsets[u])) fail(RangeError, 'edgeOffsets must never decrease');
  }
  for (let e = 0; e < edgeTargets.length; e += 1) {
    if (!(Number.isInteger(edgeTargets[e]) && edgeTargets[e] >= 0 && edgeTargets[e] < nodeCount)) fail(RangeError, `edgeTargets[${e}] must be a node below nodeCount`);
    if (!(lengths[e] >= 0 && lengths[e] < Infinity)) fail(RangeError, `edgeDistances[${e}] must be finite metres, not below 0`);
  }
  return { nodeCount, nodeLons, nodeLats, edgeOffsets, edgeTargets, lengths };
}

// The nodes of the graph's largest strongly connected component, marked 1 (of two as large the
// one holding the lower node): every node of it reaches every other. A graph whose components
// are single nodes has none. Tarjan's algorithm, iterative so that a long chain of nodes does
// not exhaust the stack.
function largestComponent(nodeCount, edgeOffsets, edgeTargets) {
  const order = new Int32Array(nodeCount).fill(-1);  // visit order, -1 before the visit
  const low = new Int32Array(nodeCount);
  const onStack = new Uint8Array(nodeCount);
  const stack = new Uint32Array(nodeCount);
  const path = new Uint32Array(nodeCount);  // the nodes being visited, and their next edge
  const nextEdge = new Uint32Array(nodeCount);
  let [visits, stackSize, bestSize, bestLeast] = [0, 0, 0, Infinity];
  let best = null;
  for (let root = 0; root < nodeCount; root += 1) {
    if (order[root] >= 0) continue;
    let depth = 0;
    const enter = (v) => {
      order[v] = low[v] = visits;
      visits += 1;
      stack[stackSize] = v;
      stackSize += 1;
      onStack[v] = 1;
      path[depth] = v;
      nextEdge[depth] = edgeOffsets[v];
      depth += 1;
    };
    enter(root);
    while (depth > 0) {
      const v = path[depth - 1];
      if (nextEdge[depth - 1] < edgeOffsets[v + 1]) {
        const w = edgeTargets[nextEdge[depth - 1]];
        nextEdge[depth - 1] += 1;
        if (order[w] < 0) enter(w);
        else if (onStack[w]) low[v] = Math.min(low[v], order[w]);
        continue;
      }
      depth -= 1;
      if (depth > 0) low[path[depth - 1]] = Math.min(low[path[depth - 1]], low[v]);
      if (low[v] !== order[v]) continue;
      // v roots a component: the stack down to v.
      let start = stackSize;
      let least = Infinity;
      do {
        start -= 1;
        onStack[stack[start]] = 0;
        least = Math.min(least, stack[start]);
      } while (stack[start] !== v);
      const size = stackSize - start;
      if (size > bestSize || (size === bestSize && least < bestLeast)) {
        [bestSize, bestLeast] = [size, least];
        best = stack.slice(start, stackSize);
      }
      stackSize = start;
    }
  }
  const main = new Uint8Array(nodeCount);
  if (bestSize >= 2) for (const v of best) main[v] = 1;
  return main;
}

// DriveMatrixInput's arrays for one side: each element of `candidateLists` (what origin or
// target returns) is one group.
function matrixGroups(candidateLists) {
  const offsets = [0];
  const nodes = [];
  const snapMeters = [];
  for (const list of candidateLists) {
    nodes.push(...list.nodes);
    snapMeters.push(...list.snapMeters);
    offsets.push(nodes.length);
  }
  return { offsets, nodes, snapMeters };
}

module.exports = { DriveEndpoints, matrixGroups };
