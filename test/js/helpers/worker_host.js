'use strict';
// A host that loads the module only inside worker threads (its main thread never requires it),
// for module_workers.test.js:
//
//   node worker_host.js <snapshot> end        one worker installs a profile and ends
//   node worker_host.js <snapshot> terminate  one worker is terminated while it installs one
//   node worker_host.js <snapshot> together   three workers at once, then one more after them
//
// The snapshot's street CCH index lies beside it (<snapshot>.cch, <snapshot>.metric). The
// main thread prints one JSON line: the exit code of every worker and the answers they sent.
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const ANCHORS = 2000;

// ANCHORS anchors, each serving its own member, scattered over the snapshot's 10 by 10 grid
// (see module_workers.test.js): their snapping runs on the process-wide parallel pool.
function profile() {
  const lons = [], lats = [], offsets = [0], members = [];
  for (let a = 0; a < ANCHORS; a++) {
    lons.push(8.47 + (a % 10) * 0.001 + ((a * 7) % 13) * 0.00003);
    lats.push(49.48 + (Math.floor(a / 10) % 10) * 0.001 + ((a * 5) % 11) * 0.00002);
    members.push(a);
    offsets.push(a + 1);
  }
  const ones = members.map(() => 1);
  return {
    profileKey: 'workers', anchorLons: lons, anchorLats: lats, anchorMemberOffsets: offsets, anchorMemberIndices: members,
    memberLons: lons, memberLats: lats, memberOriginEligible: ones, memberDestinationEligible: ones,
  };
}

function work({ snapshot, mode }) {
  const { CoordinateKernel } = require('../../..');
  const k = CoordinateKernel.openPrepared(snapshot, { structurePath: `${snapshot}.cch`, metricPath: `${snapshot}.metric` });
  const input = profile();
  if (mode === 'terminate') {
    parentPort.postMessage('installing');
    for (;;) k.setAccessProfile(input);
  }
  k.setAccessProfile(input);
  const access = k.routeEndpoint({ longitude: 8.4745, latitude: 49.4845, maximumWalkM: 300, role: 'origin' });
  parentPort.postMessage(access.memberIndices.length);
}

function start(snapshot, mode) {
  return new Promise((resolve) => {
    const worker = new Worker(__filename, { workerData: { snapshot, mode } });
    const report = { answers: [] };
    worker.on('message', (m) => {
      if (m === 'installing') worker.terminate();
      else report.answers.push(m);
    });
    worker.on('error', (e) => { report.error = String(e); });
    worker.on('exit', (code) => resolve({ ...report, exit: code }));
  });
}

async function host(snapshot, mode) {
  let workers;
  if (mode === 'together') {
    workers = await Promise.all([0, 1, 2].map(() => start(snapshot, 'end')));
    workers.push(await start(snapshot, 'end'));  // the module again after every worker ended
  } else {
    workers = [await start(snapshot, mode)];
  }
  process.stdout.write(`${JSON.stringify(workers)}\n`);
}

if (isMainThread) {
  host(process.argv[2], process.argv[3]);
} else {
  work(workerData);
}
