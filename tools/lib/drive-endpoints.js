'use strict';
// From a coordinate to the candidates of a drive query (routeExact, routeMatrix): the point is
// projected onto the nearest edge of a drive graph (the arrays readDriveGraph returns), found
// through a grid of the edges built once per graph, and the candidates are the end nodes a car
// can use from there: an origin drives on toward an edge's head, a target is reached from an
// edge's tail, so a one-way street gives one candidate and a two-way street both ends.
//
// A candidate's snap metres are the way from the coordinate to its node: the straight metres
// to the road, then the metres along the edge (its own length, shared in the proportion the
// projection cuts it). That is what the kernel adds before and after the route, in distance
// and in time at its snap speed.
//
//   const endpoints = new DriveEndpoints(readDriveGraph('roads.drive'));
//   const from = endpoints.origin(lon, lat);   // { nodes, snapMeters, edges, roadMeters }

const { flatPlane, nearestOnSegment, METRES_PER_DEGREE } = require('./footpaths');

// Edges this much farther than the nearest are as near: the two directions of a street, and
// every street meeting at a node the point projects onto, measure the same but for rounding.
const TIE_M = 1e-6;

class DriveEndpoints {
  // `graph`: nodeCount, nodeLats, nodeLons, edgeOffsets, edgeTargets and edgeDistances (metres;
  // edgeDistanceUnits in hundredths serve when a graph has those instead). `cellDegrees`: the
  // side of the grid's cells; an edge is filed in every cell its bounding box meets.
  constructor(graph, { cellDegrees = 0.005 } = {}) {
    if (!(cellDegrees >= 0.0005)) throw new RangeError('cellDegrees must be at least 0.0005');
    const { nodeLons, nodeLats, edgeOffsets, edgeTargets } = graph;
    this.nodeLons = nodeLons;
    this.nodeLats = nodeLats;
    this.edgeTargets = edgeTargets;
    this.lengths = graph.edgeDistances ?? Float64Array.from(graph.edgeDistanceUnits, (units) => units / 100);
    this.cellDegrees = cellDegrees;
    this.edgeTails = new Uint32Array(edgeTargets.length);
    this.cells = new Map();
    this.seen = new Uint32Array(edgeTargets.length);  // the query that last measured each edge
    this.queries = 0;
    let [west, south, east, north] = [Infinity, Infinity, -Infinity, -Infinity];
    for (let u = 0; u < graph.nodeCount; u += 1) {
      for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1]; e += 1) {
        const v = edgeTargets[e];
        this.edgeTails[e] = u;
        if (v === u) continue;  // a loop leads nowhere
        const [x0, x1] = this.cellSpan(nodeLons[u], nodeLons[v]);
        const [y0, y1] = this.cellSpan(nodeLats[u], nodeLats[v]);
        for (let y = y0; y <= y1; y += 1) {
          for (let x = x0; x <= x1; x += 1) {
            const key = cellKey(x, y);
            if (!this.cells.has(key)) this.cells.set(key, []);
            this.cells.get(key).push(e);
          }
        }
        [west, east] = [Math.min(west, x0), Math.max(east, x1)];
        [south, north] = [Math.min(south, y0), Math.max(north, y1)];
      }
    }
    this.extent = { west, south, east, north };  // in cells
  }

  // The candidates of an origin at (lon, lat): the heads of the nearest edges.
  origin(lon, lat) {
    return this.candidates(lon, lat, 'origin');
  }

  // The candidates of a target at (lon, lat): the tails of the nearest edges.
  target(lon, lat) {
    return this.candidates(lon, lat, 'target');
  }

  cellSpan(a, b) {
    return [Math.floor(Math.min(a, b) / this.cellDegrees), Math.floor(Math.max(a, b) / this.cellDegrees)];
  }

  candidates(lon, lat, role) {
    const nearest = this.nearestEdges(lon, lat);
    const byNode = new Map();
    for (const { edge, along } of nearest.edges) {
      const length = this.lengths[edge];
      const node = role === 'origin' ? this.edgeTargets[edge] : this.edgeTails[edge];
      const snap = nearest.metres + (role === 'origin' ? (1 - along) * length : along * length);
      if (!byNode.has(node) || snap < byNode.get(node).snap) byNode.set(node, { node, snap, edge });
    }
    const list = [...byNode.values()].sort((a, b) => a.snap - b.snap || a.node - b.node);
    return {
      nodes: list.map((c) => c.node),
      snapMeters: list.map((c) => c.snap),
      edges: list.map((c) => c.edge),
      roadMeters: nearest.metres,
    };
  }

  // The edges nearest to the point, each with where the point projects on it (0 at its tail,
  // 1 at its head), and their distance in metres. Cells are searched ring by ring around the
  // point's cell until nothing outside the rings can be nearer.
  nearestEdges(lon, lat) {
    this.queries += 1;
    const frame = flatPlane(lon, lat);
    const cx = Math.floor(lon / this.cellDegrees);
    const cy = Math.floor(lat / this.cellDegrees);
    const { west, south, east, north } = this.extent;
    // Rings that hold no cell of the grid are passed over, and so is every cell of a ring
    // outside the grid.
    const firstRing = Math.max(0, west - cx, cx - east, south - cy, cy - north);
    const lastRing = Math.max(cx - west, east - cx, cy - south, north - cy);
    let metres = Infinity;
    let found = [];
    for (let ring = firstRing; ring <= lastRing; ring += 1) {
      for (const key of this.ringCells(cx, cy, ring)) {
        for (const edge of this.cells.get(key) ?? []) {
          if (this.seen[edge] === this.queries) continue;
          this.seen[edge] = this.queries;
          const hit = this.project(frame, edge);
          if (hit.metres > metres + TIE_M) continue;
          if (hit.metres < metres) found = found.filter((other) => other.metres <= hit.metres + TIE_M);
          metres = Math.min(metres, hit.metres);
          found.push(hit);
        }
      }
      // Metres from the point to the nearest place outside the rings searched so far.
      const cell = this.cellDegrees;
      const outside = Math.min(
        (lon - (cx - ring) * cell) * frame.metresPerLon, ((cx + ring + 1) * cell - lon) * frame.metresPerLon,
        (lat - (cy - ring) * cell) * METRES_PER_DEGREE, ((cy + ring + 1) * cell - lat) * METRES_PER_DEGREE);
      if (metres + TIE_M < outside) break;
    }
    return { metres, edges: found };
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

  // The point's projection onto edge `edge`, on the flat plane around the point.
  project(frame, edge) {
    const [u, v] = [this.edgeTails[edge], this.edgeTargets[edge]];
    const { along, metres } = nearestOnSegment(frame, this.nodeLons[u], this.nodeLats[u], this.nodeLons[v], this.nodeLats[v]);
    return { edge, along, metres };
  }
}

// Cells as one number: column and row each offset into 22 bits (cells of 0.0005 degrees or
// more number fewer than 2^21 around the globe).
function cellKey(x, y) {
  return (y + 2 ** 21) * 2 ** 22 + (x + 2 ** 21);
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
