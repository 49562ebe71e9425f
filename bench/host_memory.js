'use strict';
// Kernels rebuilt on a timer, at full size on real data, and the host of doc/back-end.md:
//   node bench/host_memory.js [--rebuilds 60] [--wait 5] [--keep 4] [--kinds timetable,drive,fares,prepared,guide]
//                             [--workers 1,2] [--requests 40]
// timetable: the RNV feed on 2016-11-15; drive: the RNV roads, hierarchy built in memory;
// fares: the MBTA fare tables; prepared: CoordinateKernel.openPrepared on the RNV roads with
// their street index and a loaded access profile of the RNV stops. Each kind runs in child
// processes without --expose-gc (test/js/helpers/rebuild_host.js): one rebuilds and drops the
// object `--rebuilds` times with `--wait` ms between, counting finalizers and the growth of
// the resident set; others keep one object, and `--keep` more, and weigh the first one and each
// further one by what the engine was told and by what the process grew (see keepReport).
// guide: the page's host on the bundled Terre Haute city and on RNV (2016-11-15), a pool of each
// size of `--workers` asked `--requests` journeys, then as many reach pictures, stops within 30
// minutes and drives, then journeys again: the process's resident set after each, and the most
// it held while each was answered, sampled every 50 ms and by the kernel's high-water mark
// (bench/guide_host.js). Prints one JSON object per kind to stderr as it finishes, and last one
// line with all of them to stdout.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('..');
const { loadCity } = require('../tools/lib/city');
const { readDriveGraph } = require('../tools/lib/drive-graph');
const { savedFareData } = require('../tools/lib/fare-data');
const { stopAccessProfile } = require('../tools/lib/stop-profile');
const { writeRecord, rebuildReport, keepReport } = require('../test/js/helpers/rebuild_host');
const { sharedData } = require('../test/js/helpers/data');
const { guideFigures } = require('./guide_host');

const { option } = require('./command_line');
const rebuilds = Number(option('rebuilds', 60));
const waitMs = Number(option('wait', 5));
const keepCount = Number(option('keep', 4));
const kinds = option('kinds', 'timetable,drive,fares,prepared,guide').split(',');
const workers = option('workers', '1,2').split(',').map(Number);
const requests = Number(option('requests', 40));

const ROOT = path.join(__dirname, '..');
const RNV_FEED = sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip');
const RNV_ROADS = sharedData('rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf');
const MBTA = sharedData('mbta-fares-2024-09');
if (!RNV_FEED || !RNV_ROADS || !MBTA) {
  console.error('the RNV feed and roads and the MBTA fare tables are needed (../shared/data)');
  process.exit(2);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bench-host-memory-'));

const inputs = {
  timetable() {
    const city = path.join(dir, 'city');
    execFileSync(process.execPath, [path.join(ROOT, 'tools', 'gtfs-to-store.js'), RNV_FEED, '2016-11-15', city],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    const record = path.join(dir, 'timetable.record');
    writeRecord(record, loadCity(path.join(city, 'city.json')).readKernelInput(kernel).input);
    return { kind: 'timetable', record };
  },
  drive() {
    const graph = path.join(dir, 'rnv.drive');
    execFileSync(path.join(ROOT, 'build', 'tools', 'osm-to-drive-graph'), [RNV_ROADS, graph]);
    const record = path.join(dir, 'drive.record');
    writeRecord(record, readDriveGraph(graph));
    return { kind: 'drive', record };
  },
  fares() {
    const text = path.join(dir, 'fares.json');
    fs.writeFileSync(text, savedFareData(MBTA));
    return { kind: 'fares', text };
  },
  prepared() {
    const snapshot = path.join(dir, 'roads.snapshot');
    execFileSync(path.join(ROOT, 'build', 'tools', 'kesu_street_snapshot'), [RNV_ROADS, snapshot]);
    const index = { structurePath: `${snapshot}.cch`, metricPath: `${snapshot}.metric` };
    new kernel.CoordinateKernel(snapshot).buildStreetCchIndex(index);
    const k = kernel.CoordinateKernel.openPrepared(snapshot, index);
    k.setAccessProfile(stopAccessProfile(RNV_FEED, 'rnv').input);
    const profile = path.join(dir, 'roads.profile');
    k.persistAccessProfileSnapshot(profile);
    return { kind: 'prepared', snapshot, structure: index.structurePath, metric: index.metricPath, profile, key: 'rnv' };
  },
};

const round = (x) => Math.round(x * 100) / 100;

async function main() {
  const figures = {};
  try {
    for (const kind of kinds) {
      if (kind === 'guide') {
        const rnv = { name: 'rnv', feed: RNV_FEED, streets: RNV_ROADS, date: '2016-11-15' };
        figures.guide = await guideFigures(dir, [{ name: 'terre-haute', date: '2017-09-26' }, { name: 'rnv', date: rnv.date, city: rnv }], workers, requests);
        continue;
      }
      const job = inputs[kind]();
      const rebuilt = await rebuildReport({ ...job, count: rebuilds, waitMs });
      // The first object also pays what only a first one costs (thread pools, shared mappings):
      // one object is weighed by what one kept object more adds to `keepCount` of them.
      const one = await keepReport({ ...job, count: 1, waitMs: 50 });
      const many = await keepReport({ ...job, count: keepCount + 1, waitMs: 50 });
      const estimateMB = round((many.toldMB - one.toldMB) / keepCount);
      const growthMB = round((many.rssMB - one.rssMB) / keepCount);
      figures[kind] = {
        rebuilt, first: { estimateMB: one.toldMB, growthMB: one.rssMB }, each: { estimateMB, growthMB },
        ratio: round(estimateMB / growthMB),
      };
      console.error(JSON.stringify({ [kind]: figures[kind] }));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(JSON.stringify(figures));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
