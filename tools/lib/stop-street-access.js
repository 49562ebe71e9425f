'use strict';
// The stops of an installed access profile that no walk along the city's streets reaches, and
// why, and the stops on street networks of their own apart from the city's: what the prepare
// step reports. A rider's journey never walks to or from a stop no walk reaches.
//
//   no_street_attachment  the stop's point snaps to no street (the kernel's own diagnosis word:
//                         no street node or two-way street within the kernel's snapping limit)
//   street_island         the stop snaps to an island, a fragment of street that no walk joins
//                         to the streets holding the most stops (a car park or driveway cut off
//                         in the extract, which the snapshot tool kept as it is, finding no
//                         streets of stops, or island joined to them, within the kernel's
//                         snapping limit that no barrier parts it from), so only walks that
//                         start on that island reach it
//
// A stop whose street no walk joins to the city's but which stands on a larger network (a town
// whose roads to the city are closed to walkers, as a motorroad is, or lie more than 80 m off,
// farther than the snapshot tool joins a network) is no such stop: riders in the town walk to it
// and ride from it. Those stops are reported apart, network by network. An island is what the
// snapshot tool calls one (tools/street_islands.h): a street component of fewer than 50 nodes
// and less than 2 km of street; RNV's islands with a stop hold 4 to 44 nodes, the networks apart
// from its city that stops stand on 37 (2.1 km of street) to 319.
//
// The kernel decides which stops no walk reaches (diagnoseEndpointStreetAccess at the stop's
// point, which snaps as the profile's anchor did; routeAccessMemberPath between stops); the
// snapshot's own arrays measure how far the stop is from the city's streets and from its own,
// and how large its street's component is.

const { flatPlane, nearestOnSegment } = require('./footpaths');

// Longer than any walk between two stops of one city: the search stops at the stop it looks for
// (or when an island is exhausted), so the bound costs nothing.
const JOINING_WALK_M = 1e6;
// The snapshot tool's island: fewer nodes than this and less street.
const ISLAND_NODES = 50;
const ISLAND_METRES = 2000;

// `streets`: a CoordinateKernel with the profile installed; `stops`: member k of the profile as
// { stopId, name, lon, lat } (the stop's point is its member's anchor); `graph`: the snapshot's
// arrays (readStreetGraph). Returns { stopsWithoutStreetAccess, separateStreetNetworks }:
//   stopsWithoutStreetAccess  { stopId, name, reason, why, nearestStreetM }, the stops without
//                             a street first, then those on islands, each in member order;
//                             nearestStreetM is the metres to the nearest street of the city's
//                             street network (the largest component of the snapshot), and an
//                             island stop also has islandStreetM, the metres to its island's
//                             street
//   separateStreetNetworks    { nodes, streetMetres, nearestStreetM, stops: [{ stopId, name }] }
//                             for each street network apart from the city's that stops no walk
//                             from the city reaches stand on, most stops first (then most nodes);
//                             nearestStreetM is the metres from the nearest of its stops to the
//                             city's streets
// A stop's own street is its nearest street outside the city's network.
function streetAccessReport(streets, stops, graph) {
  const attached = [];
  const unattached = new Set();
  stops.forEach((stop, member) => {
    const word = streets.diagnoseEndpointStreetAccess(stop.lon, stop.lat, []);
    if (word === 'no_street_attachment') unattached.add(member);
    else attached.push(member);
  });
  const joined = new Set(largestWalkingGroup(streets, attached));
  const { nodes, metres } = componentSizes(graph);
  const city = nodes.reduce((best, count, c) => (count > nodes[best] ? c : best), 0);
  const nearest = nearestStreets(graph);
  const missed = [];
  const networks = new Map();
  stops.forEach((stop, member) => {
    if (!unattached.has(member) && joined.has(member)) return;
    const nearestStreetM = Math.round(nearest(stop, (c) => c === city).metres);
    if (unattached.has(member)) {
      missed.push({ stopId: stop.stopId, name: stop.name, reason: 'no_street_attachment', nearestStreetM,
        why: `no street within the snapping limit; the nearest street is ${nearestStreetM} m away` });
      return;
    }
    const ownStreet = nearest(stop, (c) => c !== city);
    const c = ownStreet.component;
    if (c !== null && (nodes[c] >= ISLAND_NODES || metres[c] >= ISLAND_METRES)) {
      if (!networks.has(c)) networks.set(c, { nodes: nodes[c], streetMetres: Math.round(metres[c]), nearestStreetM, stops: [] });
      const network = networks.get(c);
      network.nearestStreetM = Math.min(network.nearestStreetM, nearestStreetM);
      network.stops.push({ stopId: stop.stopId, name: stop.name });
      return;
    }
    const islandStreetM = Math.round(ownStreet.metres);
    missed.push({ stopId: stop.stopId, name: stop.name, reason: 'street_island', nearestStreetM, islandStreetM,
      why: `its street, ${islandStreetM} m away, is an island no walk joins to the city's streets, `
        + `which are ${nearestStreetM} m away` });
  });
  const order = (entry) => (entry.reason === 'no_street_attachment' ? 0 : 1);
  return {
    stopsWithoutStreetAccess: missed.sort((a, b) => order(a) - order(b)),
    separateStreetNetworks: [...networks.values()].sort((a, b) => b.stops.length - a.stops.length || b.nodes - a.nodes),
  };
}

// The stops no walk along the city's streets reaches: streetAccessReport's list alone.
function stopsWithoutStreetAccess(streets, stops, graph) {
  return streetAccessReport(streets, stops, graph).stopsWithoutStreetAccess;
}

// The members that walk to one another in the largest group: take a member, gather those that
// have a street path to it, and go on with the rest while they could still make a larger group.
// The walking graph has every street both ways, so one direction decides; the search starts at
// the member tested, so a member on an island explores only its island.
function largestWalkingGroup(streets, members) {
  let best = [];
  let rest = members;
  while (rest.length > best.length) {
    const hub = rest[0];
    const walks = (member) => member === hub || streets.routeAccessMemberPath({
      originMemberIndex: member, destinationMemberIndex: hub, maximumDistanceM: JOINING_WALK_M, maximumPoints: 2,
    }).found;
    const group = rest.filter(walks);
    if (group.length > best.length) best = group;
    const grouped = new Set(group);
    rest = rest.filter((member) => !grouped.has(member));
  }
  return best;
}

// The nodes and the metres of street of each component of the snapshot (a segment walked both
// ways counted once, as the snapshot's componentLengthKm counts it).
function componentSizes({ componentByNode, componentLengthKm }) {
  const nodes = new Array(componentLengthKm.length).fill(0);
  for (const c of componentByNode) nodes[c] += 1;
  return { nodes, metres: Array.from(componentLengthKm, (km) => km * 1000) };
}

// The grid of the graph's street segments: cells of CELL_DEGREES (more where the nodes spread
// over more than MOST_CELLS of them), each listing the segments whose bounding box meets it; a
// segment whose box spans more than SEGMENT_CELLS cells is listed apart and measured at every
// query. Returns nearest(point, accept) -> { metres, component }: the nearest segment of a
// component `accept` takes, in metres on the flat plane around the point (as a snap measures
// them near a street), { Infinity, null } where there is none. The cells are searched ring by
// ring outward from the point's, until no segment beyond can be nearer.
const CELL_DEGREES = 0.005;
const MOST_CELLS = 1 << 18;
const SEGMENT_CELLS = 64;
function nearestStreets({ nodeLons, nodeLats, edgeOffsets, edgeTargets, componentByNode }) {
  const n = nodeLons.length;
  if (n === 0) return () => ({ metres: Infinity, component: null });
  let [west, south, east, north] = [Infinity, Infinity, -Infinity, -Infinity];
  for (let u = 0; u < n; ++u) {
    [west, east] = [Math.min(west, nodeLons[u]), Math.max(east, nodeLons[u])];
    [south, north] = [Math.min(south, nodeLats[u]), Math.max(north, nodeLats[u])];
  }
  const size = Math.max(CELL_DEGREES, Math.sqrt(((east - west) * (north - south)) / MOST_CELLS));
  const [columns, rows] = [Math.floor((east - west) / size) + 1, Math.floor((north - south) / size) + 1];
  const column = (lon) => Math.floor((lon - west) / size);
  const row = (lat) => Math.floor((lat - south) / size);
  const cells = Array.from({ length: rows * columns }, () => []);
  const spread = [];
  const source = new Uint32Array(edgeTargets.length);
  for (let u = 0; u < n; ++u) {
    source.fill(u, edgeOffsets[u], edgeOffsets[u + 1]);
    for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1]; ++e) {
      const v = edgeTargets[e];
      const [c0, c1] = [column(Math.min(nodeLons[u], nodeLons[v])), column(Math.max(nodeLons[u], nodeLons[v]))];
      const [r0, r1] = [row(Math.min(nodeLats[u], nodeLats[v])), row(Math.max(nodeLats[u], nodeLats[v]))];
      if ((c1 - c0 + 1) * (r1 - r0 + 1) > SEGMENT_CELLS) spread.push(e);
      else for (let r = r0; r <= r1; ++r) for (let c = c0; c <= c1; ++c) cells[r * columns + c].push(e);
    }
  }

  return (point, accept) => {
    const plane = flatPlane(point.lon, point.lat);
    const best = { metres: Infinity, component: null };
    const measure = (e) => {
      const [u, v] = [source[e], edgeTargets[e]];
      if (!accept(componentByNode[u])) return;
      const { metres } = nearestOnSegment(plane, nodeLons[u], nodeLats[u], nodeLons[v], nodeLats[v]);
      if (metres < best.metres) Object.assign(best, { metres, component: componentByNode[u] });
    };
    const visit = (r, c) => { if (r >= 0 && r < rows && c >= 0 && c < columns) cells[r * columns + c].forEach(measure); };
    spread.forEach(measure);
    // A segment in a cell k + 1 rings out from the point's lies k cells' width (or height, no
    // less) away at least.
    const ring = size * plane.metresPerLon;
    const [r0, c0] = [row(point.lat), column(point.lon)];
    const last = Math.max(r0, rows - 1 - r0, c0, columns - 1 - c0);
    visit(r0, c0);
    for (let k = 1; k <= last && best.metres > (k - 1) * ring; ++k) {
      if (r0 - k >= 0 || r0 + k < rows) {
        for (let c = Math.max(c0 - k, 0); c <= Math.min(c0 + k, columns - 1); ++c) {
          visit(r0 - k, c);
          visit(r0 + k, c);
        }
      }
      if (c0 - k >= 0 || c0 + k < columns) {
        for (let r = Math.max(r0 - k + 1, 0); r <= Math.min(r0 + k - 1, rows - 1); ++r) {
          visit(r, c0 - k);
          visit(r, c0 + k);
        }
      }
    }
    return best;
  };
}

module.exports = { streetAccessReport, stopsWithoutStreetAccess, nearestStreets, ISLAND_NODES, ISLAND_METRES };
