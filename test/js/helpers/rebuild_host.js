'use strict';
// A host that rebuilds one kind of native object over and over and drops the old one, the way
// a back end rebuilds its kernels on a timer, for host_memory.test.js and bench/host_memory.js:
//
//   node rebuild_host.js '<job as JSON>'
//
// job: { kind, mode, count, waitMs, ...inputs } with
//   kind 'timetable' { record }        new TimetableKernel(record)
//        'drive'     { record }        new DriveKernel(record) (artefact paths as record fields)
//        'fares'     { text }          new FareCatalog(text of the file)
//        'streets'   { snapshot, reserveM } new CoordinateKernel(snapshot), then (with reserveM)
//                                      reserveEndpointWorkspaces(reserveM)
//        'prepared'  { snapshot, structure, metric, profile, key }
//                                      CoordinateKernel.openPrepared, then loadAccessProfileSnapshot
//        'shape'     { record }        new ShapeGeometry(record.coordinates)
//   mode 'rebuild': makes one object, then `count` more, each replacing the last, with `waitMs`
//        between them; reports how many of them the engine finalized and what the process grew
//        by from just after the first one.
//   mode 'keep': makes `count` objects and keeps them; reports what the process grew by (see
//        keepReport for what the engine was told).
// A rebuild runs without --expose-gc: whatever is collected, the engine decided to collect.
// Prints one JSON line. From another script: rebuildReport(job) and keepReport(job) run it in
// a child process and resolve to the figures.
//
// A record file holds a record whose typed arrays are written raw: an 8-byte length, the JSON
// of { fields, arrays: [[name, type, byteOffset, length]] }, then each array 8-byte aligned.
const { execFile } = require('node:child_process');
const fs = require('node:fs');

const TYPES = { Float64Array, Uint32Array, Int32Array, Uint8Array };

function writeRecord(file, record) {
  const fields = {}, arrays = [], chunks = [];
  let at = 0;
  for (const [name, value] of Object.entries(record)) {
    if (ArrayBuffer.isView(value)) {
      const bytes = Buffer.from(value.buffer, value.byteOffset, value.byteLength);
      arrays.push([name, value.constructor.name, at, value.length]);
      chunks.push(bytes, Buffer.alloc((8 - (bytes.length % 8)) % 8));
      at += Math.ceil(bytes.length / 8) * 8;
    } else {
      fields[name] = value;
    }
  }
  const head = Buffer.from(JSON.stringify({ fields, arrays }));
  const length = Buffer.alloc(8);
  length.writeUInt32LE(head.length);
  const pad = Buffer.alloc((8 - (head.length % 8)) % 8);
  fs.writeFileSync(file, Buffer.concat([length, head, pad, ...chunks]));
}

// Each array is copied into a buffer of its own.
function readRecord(file) {
  const bytes = fs.readFileSync(file);
  const headLength = bytes.readUInt32LE(0);
  const { fields, arrays } = JSON.parse(bytes.toString('utf8', 8, 8 + headLength));
  const base = 8 + Math.ceil(headLength / 8) * 8;
  const record = { ...fields };
  for (const [name, type, offset, length] of arrays) {
    const Type = TYPES[type];
    const array = new Type(length);
    new Uint8Array(array.buffer).set(bytes.subarray(base + offset, base + offset + length * Type.BYTES_PER_ELEMENT));
    record[name] = array;
  }
  return record;
}

// A function that makes one object of the job's kind.
function maker(job) {
  const kernel = require('../../..');
  switch (job.kind) {
    case 'timetable': {
      const input = readRecord(job.record);
      return () => new kernel.TimetableKernel(input);
    }
    case 'drive': {
      const input = readRecord(job.record);
      return () => new kernel.DriveKernel(input);
    }
    case 'fares': {
      const text = fs.readFileSync(job.text, 'utf8');
      return () => new kernel.FareCatalog(text);
    }
    case 'streets':
      return () => {
        const k = new kernel.CoordinateKernel(job.snapshot);
        if (job.reserveM) k.reserveEndpointWorkspaces(job.reserveM);
        return k;
      };
    case 'prepared':
      return () => {
        const k = kernel.CoordinateKernel.openPrepared(job.snapshot, { structurePath: job.structure, metricPath: job.metric });
        k.loadAccessProfileSnapshot(job.profile, job.key);
        return k;
      };
    case 'shape': {
      const { coordinates } = readRecord(job.record);
      return () => new kernel.ShapeGeometry(coordinates);
    }
    default:
      throw new Error(`unknown kind ${job.kind}`);
  }
}

const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const memory = () => process.memoryUsage();
const MB = 1024 * 1024;
const mb = (bytes) => Math.round((bytes / MB) * 100) / 100;

async function rebuild(make, { count, waitMs }) {
  let finalized = 0;
  const registry = new FinalizationRegistry(() => { finalized += 1; });
  let current = make();
  registry.register(current, 0);
  await pause(waitMs);
  const start = memory();
  const begun = process.hrtime.bigint();
  let peak = start.rss;
  for (let i = 0; i < count; i += 1) {
    current = make();
    registry.register(current, 0);
    await pause(waitMs);
    peak = Math.max(peak, memory().rss);
  }
  const end = memory();
  return {
    rebuilds: count,
    finalized,
    growthMB: mb(end.rss - start.rss),
    peakGrowthMB: mb(peak - start.rss),
    seconds: Number(process.hrtime.bigint() - begun) / 1e9,
  };
}

// Run with --expose-gc --trace-gc-verbose: the engine then prints after each collection what
// it was told of native memory ("External memory reported"), which the parent reads.
async function keep(make, { count, waitMs }) {
  const kept = [];
  // Array buffers a collection frees are counted off after it reports: a second one reports
  // what the first freed (the input files read).
  global.gc();
  await pause(waitMs);
  global.gc();
  const before = memory();
  for (let i = 0; i < count; i += 1) kept.push(make());
  await pause(waitMs);
  global.gc();
  const end = memory();
  return { kept: count, rssMB: mb(end.rss - before.rss) };
}

async function main() {
  const job = JSON.parse(process.argv[2]);
  const make = maker(job);
  const report = job.mode === 'keep' ? await keep(make, job) : await rebuild(make, job);
  process.stdout.write(`${JSON.stringify({ kind: job.kind, mode: job.mode, ...report })}\n`);
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`${e.stack}\n`);
    process.exit(1);
  });
}

// What the engine was told of native memory (array buffers included) after each collection the
// host asked for with gc(), in order, from the output of --trace-gc --trace-gc-verbose: a
// collection's one-line trace names its reason ("testing" for gc()), and its statistics follow.
function toldAtRequestedCollections(output) {
  const told = [];
  let requested = false;
  for (const line of output.split('\n')) {
    if (/Mark-Compact.*testing/.test(line)) requested = true;
    const reported = /External memory reported:\s*(-?\d+) KB/.exec(line);
    if (reported && requested) {
      told.push(Number(reported[1]) * 1024);
      requested = false;
    }
  }
  return told;
}

// Runs the host on `job` in a child process (with `flags` for the engine); resolves to its
// output.
function runHost(job, flags = []) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [...flags, __filename, JSON.stringify(job)], { maxBuffer: 64 << 20 },
      (error, stdout, stderr) => {
        if (error) reject(new Error(`${job.kind} ${job.mode}: ${error.message}\n${stderr}`));
        else resolve(stdout);
      });
  });
}

const reportOf = (output) => JSON.parse(output.split('\n').find((line) => line.startsWith('{')));

// Runs the host in `mode` 'rebuild'; resolves to its report.
async function rebuildReport(job) {
  return reportOf(await runHost({ ...job, mode: 'rebuild' }));
}

// Runs the host in `mode` 'keep' and weighs the objects kept: what the engine was told of
// native memory between the collections before and after they were made, and what the process
// grew by, in all and per object. Shared parts count once on both sides.
async function keepReport(job) {
  const output = await runHost({ ...job, mode: 'keep' }, ['--expose-gc', '--trace-gc', '--trace-gc-verbose']);
  const told = toldAtRequestedCollections(output);
  const report = reportOf(output);
  const toldBytes = told.length >= 3 ? told[told.length - 1] - told[told.length - 2] : NaN;
  return {
    kept: report.kept,
    toldMB: mb(toldBytes),
    rssMB: report.rssMB,
    estimateMB: mb(toldBytes / report.kept),
    growthMB: mb((report.rssMB * MB) / report.kept),
    ratio: Math.round((toldBytes / MB / report.rssMB) * 100) / 100,
  };
}

module.exports = { writeRecord, readRecord, rebuildReport, keepReport };
