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

const { flatPlane, nearestOnSegment, METRES_PER_DEGREE } = require('./footpaths');

// Edges this much farther than the nearest are as near: the two directions of a street, and
// every street meeting at a node the point projects onto, measure the same but for rounding.
const TIE_M = 1e-6;

// A segment is filed in a cell it only grazes within this share of a cell, so that rounding
// at a cell's border never leaves out a cell it passes through.
const GRAZE = 1e-9;

class DriveEndpoints {
  // `graph`: nodeCount, nodeLats, nodeLons, edgeOffsets, edgeTargets and edgeDistances (metres;
  // edgeDistanceUnits in hundredths serve when a graph has those instead). `cellDegrees`: the
  // side of the grid's cells; an edge is filed in every cell it passes through. `radiusMeters`:
  // every edge this near the point gives a candidate; `maxCandidates`: the most candidates an
  // end gets, those of least snap.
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
    this.cells = new Map();
    this.filed = 0;  // entries over all cells: what a look at every cell costs
    this.seen = new Uint32Array(edgeTargets.length);  // the query that last measured each edge
    this.queries = 0;
    this.extent = { west: Infinity, south: Infinity, east: -Infinity, north: -Infinity };  // in cells
    this.main = largestComponent(nodeCount, edgeOffsets, edgeTargets);
    this.hasMain = this.main.includes(1);
    for (let u = 0; u < nodeCount; u += 1) {
      for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1]; e += 1) {
        const v = edgeTargets[e];
        this.edgeTails[e] = u;
        if (v === u) continue;  // a loop leads nowhere
        this.fileSegment(e, this.nodeLons[u] / cellDegrees, nodeLats[u] / cellDegrees,
          this.nodeLons[v] / cellDegrees, nodeLats[v] / cellDegrees);
      }
    }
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

  // Files edge `e` in the cells the segment from (ax, ay) to (bx, by), in cells, passes
  // through: column by column, the rows the segment spans inside the column. The cells grow
  // with the segment's length, not with its bounding box.
  fileSegment(e, ax, ay, bx, by) {
    if (ax > bx) {
      this.fileSegment(e, bx, by, ax, ay);
      return;
    }
    const { extent } = this;
    const slope = (by - ay) / (bx - ax);
    const last = Math.floor(bx + GRAZE);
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
      for (let y = low; y <= high; y += 1) {
        const key = cellKey(x, y);
        const list = this.cells.get(key);
        if (list) list.push(e); else this.cells.set(key, [e]);
      }
      this.filed += high - low + 1;
      if (x < extent.west) extent.west = x;
      if (x > extent.east) extent.east = x;
      if (low < extent.south) extent.south = low;
      if (high > extent.north) extent.north = high;
    }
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
  // tail, 1 at its head) and its metres; `metres` is the nearest's. Cells are searched ring by
  // ring around the point's cell until nothing outside the rings can be that near; when the
  // rings would cost more lookups than there are filed entries (a point far from the graph, or
  // in a wide empty stretch of it), every cell is read instead, so a snap never costs more than
  // about two passes over the grid.
  edgesNear(lon, lat, role) {
    this.queries += 1;
    const frame = flatPlane(lon, lat);
    const cx = Math.floor(lon / this.cellDegrees);
    const cy = Math.floor(lat / this.cellDegrees);
    const { west, south, east, north } = this.extent;
    const found = { role, metres: Infinity, mainMetres: Infinity, edges: [] };
    // Rings that hold no cell of the grid are passed over, and so is every cell of a ring
    // outside the grid.
    const firstRing = Math.max(0, west - cx, cx - east, south - cy, cy - north);
    const lastRing = Math.max(cx - west, east - cx, cy - south, north - cy);
    let budget = this.filed;
    for (let ring = firstRing; ring <= lastRing; ring += 1) {
      budget -= this.ringCost(cx, cy, ring);
      if (budget < 0) {
        for (const list of this.cells.values()) this.measure(frame, list, found);
        break;
      }
      for (const key of this.ringCells(cx, cy, ring)) this.measure(frame, this.cells.get(key) ?? [], found);
      // Metres from the point to the nearest place outside the rings searched so far.
      const cell = this.cellDegrees;
      const outside = Math.min(
        (lon - (cx - ring) * cell) * frame.metresPerLon, ((cx + ring + 1) * cell - lon) * frame.metresPerLon,
        (lat - (cy - ring) * cell) * METRES_PER_DEGREE, ((cy + ring + 1) * cell - lat) * METRES_PER_DEGREE);
      if (this.reach(found) < outside) break;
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

  // Measures the edges of one cell not yet measured by this query into `found`.
  measure(frame, edges, found) {
    for (const edge of edges) {
      if (this.seen[edge] === this.queries) continue;
      this.seen[edge] = this.queries;
      const [u, v] = [this.edgeTails[edge], this.edgeTargets[edge]];
      const { along, metres } = nearestOnSegment(frame, this.nodeLons[u], this.nodeLats[u], this.nodeLons[v], this.nodeLats[v]);
      const hit = { edge, along, metres };
      if (!this.counts(hit, found)) continue;
      found.metres = Math.min(found.metres, metres);
      if (this.main[this.endNode(edge, found.role)] === 1) found.mainMetres = Math.min(found.mainMetres, metres);
      found.edges.push(hit);
    }
  }

  // The rows and cells ringCells steps through for `ring`.
  ringCost(cx, cy, ring) {
    const { west, south, east, north } = this.extent;
    const rows = Math.max(0, Math.min(cy + ring, north) - Math.max(cy - ring, south) + 1);
    const columns = Math.max(0, Math.min(cx + ring, east) - Math.max(cx - ring, west) + 1);
    const wholeRows = [cy - ring, cy + ring].filter((y, k) => y >= south && y <= north && (k === 0 || ring > 0)).length;
    return rows + wholeRows * columns;
  }

  // The cells at `ring` cells from cell (cx, cy) that lie inside the grid: its first and last
  // rows whole, the two ends of the rows between.
  * ringCells(cx, cy, ring) {
    const { west, south, east, north } = this.extent;
    for (let y = Math.max(cy - ring, south); y <= Math.min(cy + ring, north); y += 1) {
      const whole = y === cy - ring || y === cy + ring;
      const columns = whole ? [Math.max(cx - ring, west), Math.min(cx + ring, east)] : [cx - ring, cx + ring];
      for (let x = columns[0]; x <= columns[1]; x += whole ? 1 : 2 * ring) {
        if (x >= west && x <= east) yield cellKey(x, y);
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

// Cells as one number: column and row each offset into 22 bits (cells of 0.0005 degrees or
// more number fewer than 2^21 around the globe).
function cellKey(x, y) {
  return (y + 2 ** 21) * 2 ** 22 + (x + 2 ** 21);
}

function checkedDegrees(name, value, limit) {
  if (typeof value !== 'number') throw new TypeError(`${name} must be a number of degrees, got ${value === null ? 'null' : typeof value}`);
  if (!(Math.abs(value) <= limit)) throw new RangeError(`${name} must be a finite number from -${limit} to ${limit} degrees, got ${value}`);
  return value;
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
