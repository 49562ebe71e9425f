'use strict';
// A host for module_cpus.test.js, run as a child process (under taskset or not):
//
//   node cpu_host.js <scratch directory>
//
// builds a drive kernel, installs an access profile and builds a street CCH index, all of which
// run parallel loops, then prints one JSON line of answers. It writes nothing else.
const path = require('node:path');
const { DriveKernel, CoordinateKernel } = require('../../..');
const { driveGraph, matrixQuery } = require('./drive');
const { writeStreetSnapshot } = require('./street');

const SIDE = 24;  // a SIDE by SIDE grid, both for the roads and for the streets
const at = (r, c) => r * SIDE + c;

function answers(dir) {
  const roads = [];
  for (let r = 0; r < SIDE; r++) {
    for (let c = 0; c < SIDE; c++) {
      const slow = 1 + ((r * 7 + c * 3) % 5);
      if (c + 1 < SIDE) roads.push([at(r, c), at(r, c + 1), 500 * slow, 10000], [at(r, c + 1), at(r, c), 450 * slow, 10000]);
      if (r + 1 < SIDE) roads.push([at(r, c), at(r + 1, c), 700 * slow, 12000], [at(r + 1, c), at(r, c), 650 * slow, 12000]);
    }
  }
  const drive = new DriveKernel(driveGraph(SIDE * SIDE, roads));
  const corners = [at(0, 0), at(0, SIDE - 1), at(SIDE - 1, 0), at(SIDE - 1, SIDE - 1), at(11, 13)];
  const groups = corners.map((node) => [[node, 0]]);
  const matrix = drive.routeMatrix(matrixQuery(groups, groups, 1e6));

  const nodes = [], twoWay = [];
  for (let r = 0; r < SIDE; r++) {
    for (let c = 0; c < SIDE; c++) {
      nodes.push([8.47 + c * 0.001, 49.48 + r * 0.001]);
      if (c > 0) twoWay.push([at(r, c - 1), at(r, c)]);
      if (r > 0) twoWay.push([at(r - 1, c), at(r, c)]);
    }
  }
  const snapshot = path.join(dir, 'grid');
  writeStreetSnapshot({ nodes, twoWay }, snapshot);
  const k = new CoordinateKernel(snapshot);
  // More anchors than one chunk of the parallel snapping.
  const lons = [], lats = [], members = [], offsets = [0];
  for (let a = 0; a < 300; a++) {
    lons.push(8.47 + (a % SIDE) * 0.001 + 0.0002);
    lats.push(49.48 + (Math.floor(a / SIDE) % SIDE) * 0.001 + 0.0003);
    members.push(a);
    offsets.push(a + 1);
  }
  const ones = members.map(() => 1);
  k.setAccessProfile({
    profileKey: 'pinned', anchorLons: lons, anchorLats: lats, anchorMemberOffsets: offsets, anchorMemberIndices: members,
    memberLons: lons, memberLats: lats, memberOriginEligible: ones, memberDestinationEligible: ones,
  });
  const index = { structurePath: `${snapshot}.cch`, metricPath: `${snapshot}.metric` };
  const built = k.buildStreetCchIndex(index);
  k.loadStreetCchIndex(index);
  const both = k.routeEndpoints({
    originLon: 8.4705, originLat: 49.4805, destinationLon: 8.4855, destinationLat: 49.4915, maximumWalkM: 900,
  });
  const role = (name) => ({
    members: [...both[`${name}MemberIndices`]],
    metres: [...both[`${name}DistancesM`]],
    seconds: [...both[`${name}AccessSeconds`]],
  });
  return {
    durations: [...matrix.durationsS], distances: [...matrix.distancesM], cchArcCount: built.cchArcCount,
    origin: role('origin'), destination: role('destination'),
  };
}

process.stdout.write(`${JSON.stringify(answers(process.argv[2]))}\n`);
