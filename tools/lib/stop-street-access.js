'use strict';
// The stops of an installed access profile that no walk along the city's streets reaches, and
// why: what the prepare step reports. A rider's journey never walks to or from such a stop.
//
//   no_street_attachment  the stop's point snaps to no street (the kernel's own diagnosis word:
//                         no street node or two-way street within the kernel's snapping limit)
//   street_island         the stop snaps to streets that no walk joins to the streets holding
//                         the most stops (a car park or driveway cut off in the extract), so
//                         only walks that start on that island reach it
//
// The kernel decides both (diagnoseEndpointStreetAccess at the stop's point, which snaps as the
// profile's anchor did; routeAccessMemberPath between stops); the snapshot's own arrays only
// measure how far the stop is from the city's streets, for the reader.

const { flatPlane, nearestOnSegment } = require('./footpaths');

// Longer than any walk between two stops of one city: the search stops at the stop it looks for
// (or when an island is exhausted), so the bound costs nothing.
const JOINING_WALK_M = 1e6;

// `streets`: a CoordinateKernel with the profile installed; `stops`: member k of the profile as
// { stopId, name, lon, lat } (the stop's point is its member's anchor); `graph`: the snapshot's
// arrays (readStreetGraph). Returns { stopId, name, reason, why, nearestStreetM }, the stops
// without a street first, then those on islands, each in member order; nearestStreetM is the
// metres to the nearest street of the city's street network (the largest component of the
// snapshot), and an island stop also has islandStreetM, the metres to its island's street.
function stopsWithoutStreetAccess(streets, stops, graph) {
  const attached = [];
  const unattached = new Set();
  stops.forEach((stop, member) => {
    const word = streets.diagnoseEndpointStreetAccess(stop.lon, stop.lat, []);
    if (word === 'no_street_attachment') unattached.add(member);
    else attached.push(member);
  });
  const joined = new Set(largestWalkingGroup(streets, attached));
  const city = largestComponent(graph.componentByNode);
  const report = [];
  stops.forEach((stop, member) => {
    if (!unattached.has(member) && joined.has(member)) return;
    const nearestStreetM = Math.round(nearestStreetMetres(graph, stop, (c) => c === city));
    if (unattached.has(member)) {
      report.push({ stopId: stop.stopId, name: stop.name, reason: 'no_street_attachment', nearestStreetM,
        why: `no street within the snapping limit; the nearest street is ${nearestStreetM} m away` });
    } else {
      const islandStreetM = Math.round(nearestStreetMetres(graph, stop, (c) => c !== city));
      report.push({ stopId: stop.stopId, name: stop.name, reason: 'street_island', nearestStreetM, islandStreetM,
        why: `its street, ${islandStreetM} m away, is an island no walk joins to the city's streets, `
          + `which are ${nearestStreetM} m away` });
    }
  });
  const order = (entry) => (entry.reason === 'no_street_attachment' ? 0 : 1);
  return report.sort((a, b) => order(a) - order(b));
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

function largestComponent(componentByNode) {
  const nodes = new Map();
  for (const c of componentByNode) nodes.set(c, (nodes.get(c) ?? 0) + 1);
  let best = null;
  for (const [c, count] of nodes) if (best === null || count > nodes.get(best)) best = c;
  return best;
}

// Metres from `point` to the nearest street segment whose ends lie in components `keep`
// accepts, on the flat plane around the point (metres as the snap measures them near a street).
function nearestStreetMetres(graph, point, keep) {
  const { nodeLons, nodeLats, edgeOffsets, edgeTargets, componentByNode } = graph;
  const plane = flatPlane(point.lon, point.lat);
  let best = Infinity;
  for (let u = 0; u + 1 < edgeOffsets.length; ++u) {
    if (!keep(componentByNode[u])) continue;
    for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1]; ++e) {
      const v = edgeTargets[e];
      best = Math.min(best, nearestOnSegment(plane, nodeLons[u], nodeLats[u], nodeLons[v], nodeLats[v]).metres);
    }
  }
  return best;
}

module.exports = { stopsWithoutStreetAccess };
