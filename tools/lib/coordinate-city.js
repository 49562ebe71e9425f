'use strict';
// A city prepared for requests between coordinates: a GTFS feed and an OpenStreetMap extract
// turned into the files the kernel reads, and the kernels opened from them.
//
// The files of the folder, and what makes them:
//   timetable.sqlite, city.json    tools/gtfs-to-store.js (connections of one service day)
//   shapes.sqlite                  tools/gtfs-to-shapes.js (the feed's shapes.txt)
//   fares.json                     savedFareData (the columns of the feed's fare tables that
//                                  the fare catalog reads)
//   streets.snapshot               build/tools/kesu_street_snapshot (the extract's walking graph,
//                                  its street islands pruned: left out, or, where a stop
//                                  stands on one, joined to the streets or kept as it is)
//   barriers.json                  the same tool: what a walker cannot cross at grade, and where
//                                  the walkable ways cross it (./street-barriers.js), which the
//                                  stop walks step reads; no file a city opens
//   streets.cch, streets.metric    build/tools/kesu_street_cch (its street CCH index)
//   stops.profile, stops.json      persistAccessProfileSnapshot of an access profile with one
//                                  member per stop (stops.json names the members' stops)
//   stop-walks.json                the walks between nearby stops along the streets, and across
//                                  between stops standing together, added to the feed's
//                                  transfers (./stop-walks.js)
//
// The access profile step also reports the stops no walk along the city's streets reaches, and
// those on street networks apart from the city's (./stop-street-access.js); prepared.json
// records both with the step.
//
// A preparation reads one version of the feed and of the streets: each step that reads them, its
// tools too, reads a copy of its own of that version (PreparedFolder.prepare, ./prepared-inputs.js).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('../..');
const { PreparedFolder, inputProblem, codeFiles, beforeTool } = require('./prepared-steps');
const {
  checkPrepared, checkWhole, readableRecord, unreadableFile, processFailure, processCode, holdsRefusal, recordedOutput, fileList,
  userText, namedFiles, RECORD,
} = require('./prepared-record');
const { writeAtomically, writeError, readJsonFile, statOrNull, sideBeside } = require('./folder-files');
const { FolderOpening } = require('./prepared-opening');
const { memoryGroup, oomKills, chargeWatch } = require('./memory-group');
const { loadCity } = require('./city');
const { savedFareData, faresPublished } = require('./fare-data');
const { stopAccessProfile } = require('./stop-profile');
const { streetAccessReport } = require('./stop-street-access');
const { readStreetGraph } = require('./street-graph');
const { greatCircleMetres } = require('./footpaths');
const { stopWalks, readStopWalks, DEFAULT_TRANSFER_WALK_M, MAXIMUM_TRANSFER_WALK_M } = require('./stop-walks');
const { readBarriers } = require('./street-barriers');
const { checkedChangeSeconds, DEFAULT_CHANGE_SECONDS } = require('./walking');

const ROOT = path.join(__dirname, '..', '..');
const lib = (name) => path.join(__dirname, name);
// Each step's tool, first, with the code it writes its files with (codeFiles): a change to any
// of them makes the step's files again. Listed when a preparation first runs, since listing
// loads them: a process that only opens cities loads no tool.
let listed = null;
function stepTools() {
  listed ??= {
    store: codeFiles(path.join(ROOT, 'tools', 'gtfs-to-store.js')),
    shapes: codeFiles(path.join(ROOT, 'tools', 'gtfs-to-shapes.js')),
    fares: codeFiles(lib('fare-data.js')),
    snapshot: path.join(ROOT, 'build', 'tools', 'kesu_street_snapshot'),
    stops: codeFiles(lib('stop-profile.js')),
    streetCch: path.join(ROOT, 'build', 'tools', 'kesu_street_cch'),
    profile: codeFiles(lib('stop-profile.js'), lib('stop-street-access.js'), lib('street-graph.js')),
    walks: codeFiles(lib('stop-walks.js'), lib('city.js'), lib('street-barriers.js')),
  };
  return listed;
}
const WALKING_SPEED_KPH = 4.8;
const NO_STOP = 0xFFFFFFFF;
// The files each step makes, in the order the steps run: together, the files a city opens.
const OUTPUTS = {
  timetable: ['timetable.sqlite', 'city.json'],
  shapes: ['shapes.sqlite'],
  fares: ['fares.json'],
  streets: ['streets.snapshot'],
  'street CCH': ['streets.cch', 'streets.metric'],
  'access profile': ['stops.profile', 'stops.json'],
  'stop walks': ['stop-walks.json'],
};
// What the streets step writes beside the files a city opens, for the stop walks step.
const BARRIERS_FILE = 'barriers.json';
const PROFILE_KEY = 'stops';

const OOM_SCORE = '/proc/self/oom_score_adj';
const SHELL = '/bin/sh';

// Runs a tool quietly (a tool says nothing on its error output unless it fails) and returns
// nothing, or with `summary` the one JSON line the tool printed on standard output, parsed; the
// other steps need no summary. A tool that fails throws an Error whose message
// is what the tool said on its error output (its own message, which names the file at fault),
// or how it ended when it said nothing. A tool killed (SIGKILL) was killed by the system for
// lack of memory only when the system counts a process it killed for memory meanwhile
// (oomKills); else it is told that it was killed (by an operator, say). A tool ended by a signal
// is told in one line however much it printed: what node prints as it aborts (V8's last
// collections and stack traces) gives only its fatal error's own line.
//
// A tool starts only just after finding that the step's preparer still holds the folder's lock
// (beforeTool): one that lost it (stopped past its lease, another preparer at work since) writes
// nothing.
//
// The tool starts with the highest out-of-memory score (which any process may give itself), so
// that where the memory of a control group runs out it is the tool the system kills, not the
// preparer waiting for it in the same group, which then says so and releases the folder's lock.
// Once the tool has ended, the preparer goes on only when the group has the tool's memory back
// (chargeWatch): taken before, a page of the preparer's own could find the group at its limit,
// with the preparer the one process left to kill.
function runTool(tool, args, { summary = false } = {}) {
  const [command, list] = tool.endsWith('.js') ? [process.execPath, [tool, ...args]] : [tool, args];
  const [file, argv] = fs.existsSync(OOM_SCORE) && fs.existsSync(SHELL)
    ? [SHELL, ['-c', `echo 1000 > ${OOM_SCORE}; exec "$@"`, path.basename(tool), command, ...list]] : [command, list];
  beforeTool();
  const killsBefore = oomKills();
  const watch = chargeWatch();
  const run = spawnSync(file, argv, { stdio: ['ignore', summary ? 'pipe' : 'ignore', 'pipe'], maxBuffer: 16 * 1024 * 1024 });
  watch?.awaitReleased();
  if (run.status === 0) return summary ? JSON.parse(run.stdout.toString('utf8')) : undefined;
  const said = run.stderr ? run.stderr.toString('utf8') : '';
  const name = path.basename(tool);
  const fatal = /^FATAL ERROR: (.*)$/m.exec(said)?.[1].trim();
  let message = run.signal ? '' : said.trim();
  if (message === '') {
    if (run.error) message = `${name}: ${run.error.message}`;
    else if (run.signal === 'SIGKILL' && killsBefore !== null && oomKills() > killsBefore) {
      message = `${name} was killed (SIGKILL) by the system for lack of memory${memoryLimitText()}`;
    } else if (run.signal === 'SIGKILL') message = `${name} was killed (SIGKILL)`;
    else if (run.signal && /out of memory/i.test(fatal ?? '')) message = `${name} was killed (${run.signal}) for lack of memory: ${fatal}`;
    else if (run.signal) message = `${name} was ended by ${run.signal}${fatal === undefined ? '' : `: ${fatal}`}`;
    else message = `${name} failed with exit code ${run.status}`;
  }
  const error = new Error(message);
  Object.assign(error, { status: run.status, signal: run.signal });
  throw error;
}

// ": the memory control group <group> it shares with this process allows <n> MB" where a control
// group limits memory, or ''.
function memoryLimitText() {
  const group = memoryGroup();
  return group === null || group.limitBytes === Infinity ? ''
    : `: the memory control group ${group.group} it shares with this process allows ${Math.round(group.limitBytes / 1048576)} MB`;
}

// The step of a PreparedFolder that writes timetable.sqlite and city.json of the feed's
// connections on the service date, with `changeSeconds` the change time of the stops whose
// feed gives none. Like every step, it writes into the run's stage (here the tool does), from
// which the preparer moves the files into place: the store under the name the step's record
// names, not one of its rows' own.
function prepareTimetable(folder, feed, serviceDate, { changeSeconds = DEFAULT_CHANGE_SECONDS } = {}) {
  const tools = stepTools();
  folder.step('timetable', {
    data: [feed], inputs: tools.store, args: [serviceDate, changeSeconds], outputs: OUTPUTS.timetable,
  }, (stage) => runTool(tools.store[0],
    [stage.data(feed), serviceDate, stage.dir, '--change-time', String(changeSeconds), '--store-file', 'timetable.sqlite']));
}

// Prepares the files of `dir` from `feed` (GTFS zip), `streets` (.osm.pbf) and the service
// date, skipping the steps that are up to date. `transferWalkM` is the longest walk between two
// stops along the streets, `changeSeconds` the least time of a change where the feed gives
// none (0 to 120). Returns the log of the steps; the streets step's `report` is the snapshot
// tool's summary ({ nodeCount, edgeCount, ..., barrierLines, ..., islands, islandsDropped,
// islandsJoined, islandsKept, ... }: the barriers it read, the fragments of street joined to no
// other, those it left out, and those a stop stands on that it joined to the streets of stops
// beside them or kept as they are),
// the access profile step's { stopCount, stopsWithoutStreetAccess, separateStreetNetworks } (see
// streetAccessReport), the stop walks step's { maximumWalkM, walks, togetherWalks,
// togetherWalksBarred, servedStops, stopsWithoutWalk } (see stopWalks).
// `onWait(text)` is told what a step waits for while another process prepares the folder,
// `onNote(text)` what the preparation leaves that costs every later one time, and a data file of
// which the system cannot tell whether a process writes it (PreparedFolder).
function prepareCoordinateCity({
  feed, streets, serviceDate, transferWalkM = DEFAULT_TRANSFER_WALK_M, changeSeconds = DEFAULT_CHANGE_SECONDS,
}, dir, { onWait, onNote } = {}) {
  if (typeof transferWalkM !== 'number' || !(transferWalkM > 0 && transferWalkM <= MAXIMUM_TRANSFER_WALK_M)) {
    throw new RangeError(`prepareCoordinateCity: transferWalkM must be a number of metres above 0 and at most ${MAXIMUM_TRANSFER_WALK_M}`);
  }
  checkedChangeSeconds(changeSeconds, 'prepareCoordinateCity: changeSeconds', RangeError);
  // Refused before any step runs: a FIFO would hold a step's tool waiting for a writer, and with
  // it the folder's lock, for which every other preparer of the folder waits.
  for (const [what, input] of [['feed', feed], ['streets', streets]]) {
    const problem = inputProblem(input);
    if (problem !== null) throw new Error(`prepareCoordinateCity: the ${what} ${input} ${problem}`);
  }
  const tools = stepTools();
  const folder = new PreparedFolder(dir, { onWait, onNote });
  const file = (name) => folder.file(name);
  return folder.prepare([feed, streets], () => {
    prepareTimetable(folder, feed, serviceDate, { changeSeconds });
    folder.step('shapes', { data: [feed], inputs: tools.shapes, outputs: OUTPUTS.shapes },
      (stage) => runTool(tools.shapes[0], [stage.data(feed), stage.file('shapes.sqlite')]));
    // fares.json names the feed by its name, as the caller named it.
    folder.step('fares', { data: [feed], inputs: tools.fares, outputs: OUTPUTS.fares },
      (stage) => writeAtomically(stage.file('fares.json'), savedFareData(stage.data(feed), { source: path.basename(feed) })));
    // The stops' points (the access profile's anchors) tell the tool which street islands to join
    // rather than leave out; its summary, the step's report, counts both.
    folder.step('streets', {
      data: [streets, feed], inputs: [tools.snapshot, ...tools.stops], outputs: [...OUTPUTS.streets, BARRIERS_FILE],
    }, (stage) => {
      const { input } = stopAccessProfile(stage.data(feed), PROFILE_KEY);
      writeAtomically(stage.file('stop-points.json'), JSON.stringify(input.anchorLons.map((lon, k) => [lon, input.anchorLats[k]])));
      return runTool(tools.snapshot, [stage.data(streets), stage.file('streets.snapshot'), '--stops', stage.file('stop-points.json'),
        '--barriers', stage.file(BARRIERS_FILE)], { summary: true });
    });
    folder.step('street CCH', { inputs: [file('streets.snapshot'), tools.streetCch], outputs: OUTPUTS['street CCH'] },
      (stage) => runTool(tools.streetCch, [file('streets.snapshot'), stage.file('streets.cch'), stage.file('streets.metric')]));
    folder.step('access profile', {
      data: [feed],
      inputs: [file('streets.snapshot'), file('streets.cch'), file('streets.metric'), ...tools.profile],
      args: [WALKING_SPEED_KPH],
      outputs: OUTPUTS['access profile'],
    }, (stage) => {
      // The profile's street CCH buckets are built on install and saved with it.
      const { input, stopIds, stopNames } = stopAccessProfile(stage.data(feed), PROFILE_KEY);
      const streetsKernel = openStreets(dir);
      streetsKernel.setAccessProfile({ ...input, walkingSpeedKph: WALKING_SPEED_KPH });
      try {
        streetsKernel.persistAccessProfileSnapshot(stage.file('stops.profile'));
      } catch (error) {
        throw kernelWriteError(stage.file('stops.profile'), error);
      }
      writeAtomically(stage.file('stops.json'), JSON.stringify({ profileKey: PROFILE_KEY, stopIds }));
      const stops = stopIds.map((stopId, k) => ({ stopId, name: stopNames[k], lon: input.memberLons[k], lat: input.memberLats[k] }));
      const graph = readStreetGraph(file('streets.snapshot'));
      const report = { stopCount: stops.length, ...streetAccessReport(streetsKernel, stops, graph) };
      refuseUnreached(streets, report, graph);
      return report;
    });
    folder.step('stop walks', {
      inputs: [file('city.json'), file('streets.snapshot'), file('streets.cch'), file('streets.metric'), file('stops.profile'),
        file('stops.json'), file(BARRIERS_FILE), ...tools.walks],
      args: [transferWalkM],
      outputs: OUTPUTS['stop walks'],
    }, (stage) => {
      const { streets: streetsKernel, stopIds } = openStreetsWithProfile(dir);
      const { city } = loadCity(file('city.json'));
      const { walks, report } = stopWalks(streetsKernel, city, stopIds,
        { maximumWalkM: transferWalkM, walkingSpeedKph: WALKING_SPEED_KPH, barriers: readBarriers(file(BARRIERS_FILE)) });
      writeAtomically(stage.file('stop-walks.json'), JSON.stringify(walks));
      return report;
    });
  });
}

// Throws where the streets of extract `streets` reach none of the feed's stops (`report`, the
// access profile step's; `graph`, the snapshot's arrays): every stop snaps to no street. Such an
// extract is no extract of the feed's city as it is: one cut short (a download not yet done, or
// read while it was still being written, which a preparation runs again from) holds the ways of
// its first blocks only, and the extract of another city holds none near the stops. Where some
// stop is reached, the others are reported as the report says.
function refuseUnreached(streets, { stopCount, stopsWithoutStreetAccess }, graph) {
  const unattached = stopsWithoutStreetAccess.filter(({ reason }) => reason === 'no_street_attachment');
  if (stopCount === 0 || unattached.length < stopCount) return;
  // Folded, not spread into Math.min: a spread of some hundred thousand stops overflows the stack.
  const nearest = unattached.reduce((least, { nearestStreetM }) => Math.min(least, nearestStreetM), Infinity);
  const what = graph.edgeTargets.length === 0 ? `the extract ${streets} holds no street, and so reaches`
    : `the streets of the extract ${streets} reach`;
  const near = graph.edgeTargets.length === 0 ? '' : ` (the nearest lies ${nearest} m from a stop, beyond the snapping limit)`;
  throw new Error(`prepareCoordinateCity: ${what} none of the feed's ${stopCount} stops${near}: an extract cut short, as a `
    + 'download not yet done is, holds the ways of its first blocks only, often none near the stops, and the extract of another '
    + "city holds none near them: prepare the folder again from the whole extract of the feed's city");
}

// The error of the kernel's failed write of `file`, naming the file, which the kernel's reason
// does not: a failure of the system's ("... (os error <n>)") as writeError names a failed write
// ("cannot write <file>: no space left on its disk (ENOSPC)"), a refusal of what was to be
// written (a profile the load would refuse, buckets not built) as "<file>: <reason>".
function kernelWriteError(file, error) {
  const errno = Number(/\(os error (\d+)\)$/.exec(error.message)?.[1]);
  if (!errno) return Object.assign(new Error(`${file}: ${error.message}`, { cause: error }), { code: error.code });
  const code = Object.keys(os.constants.errno).find((name) => os.constants.errno[name] === errno) ?? error.code;
  return writeError(file, Object.assign(new Error(error.message, { cause: error }), { code, syscall: 'write' }));
}

// The street kernel of the folder with its street CCH index attached, its files read from
// `files` (namedFiles, or an opening's). What fails to open is marked with the files at fault
// (opening, streetFilesAtFault).
function openStreets(dir, files = namedFiles(dir)) {
  const streets = opening(() => streetFilesAtFault(dir, files), () => native.CoordinateKernel.openPrepared(files.path('streets.snapshot'), {
    structurePath: files.path('streets.cch'), metricPath: files.path('streets.metric'),
  }));
  STREET_FILES.forEach((name) => files.release?.(name));   // mapped: read no more through the descriptor
  return streets;
}
const STREET_FILES = [...OUTPUTS.streets, ...OUTPUTS['street CCH']];

// Which of the street files of folder `dir` (read from `files`) fail to open, the kernel's
// refusal of them naming none: the snapshot when it does not open alone; else the street CCH
// index's structure, when with a metric that is not there it fails otherwise than for want of a
// file (the structure is opened first); else its metric, unless the index opens, or is refused as
// one that does not match the snapshot: then all three, which do not fit together.
function streetFilesAtFault(dir, files) {
  let kernel;
  try {
    kernel = new native.CoordinateKernel(files.path('streets.snapshot'));
  } catch {
    return ['streets.snapshot'];
  }
  const refusal = (structurePath, metricPath) => {
    try {
      kernel.loadStreetCchIndex({ structurePath, metricPath });
      return null;
    } catch (error) {
      return error.message;
    }
  };
  const absent = path.join(dir, `streets.${process.pid}.absent`);
  if (refusal(files.path('streets.cch'), absent) !== refusal(absent, absent)) return ['streets.cch'];
  const index = refusal(files.path('streets.cch'), files.path('streets.metric'));
  if (index !== null && !/does not match/.test(index)) return ['streets.metric'];
  return [...STREET_FILES];
}

// The street kernel of the folder with the stops' access profile loaded, and the stop ids of
// the profile's members, read from `files` as openStreets's.
function openStreetsWithProfile(dir, files = namedFiles(dir)) {
  const { profileKey, stopIds } = opening(['stops.json'], () => readProfileStops(path.join(dir, 'stops.json'), files.text?.('stops.json')));
  const streets = openStreets(dir, files);
  opening(['stops.profile'], () => streets.loadAccessProfileSnapshot(files.path('stops.profile'), profileKey));
  files.release?.('stops.profile');
  return { streets, stopIds };
}

// stops.json as the access profile step writes it, { profileKey, stopIds }, or a one-line
// refusal naming the file; `text`, its text where the caller read it.
function readProfileStops(file, text) {
  const malformed = (what) => new Error(`malformed stops of the access profile ${file}: ${what}`);
  const stops = readJsonFile(file, malformed, { text });
  if (typeof stops?.profileKey !== 'string') throw malformed('profileKey is not a string');
  if (!Array.isArray(stops.stopIds) || !stops.stopIds.every((id) => typeof id === 'string')) throw malformed('stopIds is not a list of stop ids');
  return stops;
}

// The files a city opens, in the order the steps make them, and the store city.json names in a
// folder the steps prepared.
const CITY_FILES = Object.values(OUTPUTS).flat();
const STORE = 'timetable.sqlite';
// The files an opening reads whole as it opens them (the record among them), and closes at once.
const TEXT_FILES = new Set([RECORD, 'city.json', 'fares.json', 'stops.json', 'stop-walks.json']);

// Opens the kernels of a prepared folder:
//   transit      TimetableKernel over the service day's connections
//   streets      CoordinateKernel: street snapshot + street CCH + the stops' access profile
//   memberTimetableStops  profile member -> timetable stop (what the coordinate queries project with)
//   fares        FareCatalog of the feed's fare tables
//   shapes       ShapeGeometrySource of the feed's shapes
//   timetable    the readServiceTimetable result (trip and stop columns, names by index)
//   city         the parsed city.json (stop names and coordinates, routes, trips)
//   filledStopTimes  the store's stop times whose blank times were filled in (FilledStopTimes)
//   stop(k)      stop k of the timetable: { stopId, name, lon, lat }, and its `platformCode` and
//                `stopCode` where the feed gives them
//   walkMetres(a, b)  the metres of the walk from timetable stop a to b that a change takes:
//                along the streets for a walk the preparation added, else the straight line
//                (undefined when a stop has no position)
//   transfers    the walks between stops `transit` takes (the feed's transfers, the walks
//                between a station's platforms and those of stop-walks.json): from stop k to
//                stop to[j] in seconds[j] for j from offsets[k] to offsets[k + 1]
//   files        what was opened of each file of the folder, by name: { dev, ino, size, mtimeMs }
// The folder is opened in one pass (./prepared-opening.js): its record and each of its files
// opened once, and what was opened checked, before anything is read of it, to be one
// preparation's files as the record names them (checkWhole), and with `prepared`, the log
// prepareCoordinateCity returned, the ones that preparation made or found (checkPrepared):
// another preparer may have prepared the folder from other inputs since. The readers then read
// the files opened, whatever is put at their names meanwhile.
// Refused before anything is read: a folder that lacks a file (its preparation failed or stopped
// part-way), one with a file this process cannot read, and one whose record is missing or cannot
// be read (readableRecord), unless, with `withoutRecord`, the caller opens a folder that has no
// record, its files never prepared by the steps. A file that does not open is refused naming the
// folder and the file (openingError).
function openCoordinateCity(dir, { prepared, withoutRecord = false } = {}) {
  checkFolder(dir);
  const files = new FolderOpening(dir);
  try {
    const text = openEveryFile(dir, files);
    const unchecked = text === null && withoutRecord && !prepared;
    const record = unchecked ? null : readableRecord(dir, text);
    refuseWriteAhead(dir, files);
    if (!unchecked) {
      try {
        if (prepared) checkPrepared(dir, prepared, { text, files });
        else checkWhole(dir, text, files);
      } catch (error) {
        // A failure of the process as the checks read a file (one not held, opened to be proven
        // by its bytes) is no file's fault.
        const failure = processFailure(dir, typeof error?.path === 'string' ? [path.basename(error.path)] : [], error);
        if (failure !== null) throw failure;
        // Files of the record read that are no longer at their names: another preparation moved
        // its own in while they were opened.
        throw files.replacedSince(RECORD) ? preparedAgain(dir) : error;
      }
    }
    let city;
    try {
      city = openFiles(dir, files, { checked: !unchecked });
    } catch (error) {
      throw openingError(dir, error, record, files);
    }
    return { ...city, files: files.identities() };
  } finally {
    files.close();
  }
}

const preparedAgain = (dir) => new Error(`prepared folder ${dir} was prepared again while it was opened: open it again`);

// Throws unless `dir` is a folder this process may look into: "prepared folder <dir> does not
// exist: prepare it", or is not a folder, or may not be read.
function checkFolder(dir) {
  const stat = statOrNull(dir);
  if (stat === null) throw new Error(`prepared folder ${dir} does not exist: prepare it`);
  if (!stat.isDirectory()) throw new Error(`prepared folder ${dir} is not a folder: open the folder the city was prepared in`);
  try {
    fs.accessSync(dir, fs.constants.X_OK);
  } catch (error) {
    throw new Error(`prepared folder ${dir} may not be read by this process${userText()} (${error.code}): let that user read the `
      + 'folder and its files, or open it as the user that prepared it', { cause: error });
  }
}

// Opens the record of folder `dir` and every file a city opens, each once (`files`, a
// FolderOpening), and returns the record's text, or null where there is none. Throws unless every
// file is there: "prepared folder <dir> is not fully prepared: it has no <files> ...", rather than
// the error of the first file that fails to read; each a regular file (a FIFO would keep its
// reader waiting) that this process may read, as its record, when there is one, must be
// (unreadableFile: "prepared folder <dir> holds <file>, which this process (user <uid>) may not
// read (EACCES): ...").
function openEveryFile(dir, files) {
  const names = [...CITY_FILES, RECORD];
  const problems = new Map();
  let record = null;  // the record as read first, for the sizes it names
  for (const name of [RECORD, ...CITY_FILES]) {
    try {
      // A JSON file is read as it is opened only where the record names it at the size found:
      // one of another size is refused by it, however large, and one the record does not name
      // (none, or one that cannot be read) is read only once the folder is found to be opened.
      const size = name === RECORD ? undefined : (record === null ? null : recordedOutput(record, name)?.size ?? null);
      if (!files.open(name, { read: TEXT_FILES.has(name), size })) problems.set(name, 'missing');
      if (name === RECORD) record = recordOrNull(dir, files);
    } catch (error) {
      // The process out of descriptors or memory opens none of the others either.
      if (processCode(error) !== null) throw processFailure(dir, [name], error);
      problems.set(name, error);
    }
  }
  const unreadable = names.find((name) => problems.get(name) instanceof Error);
  if (unreadable !== undefined) throw unreadableFile(dir, unreadable, problems.get(unreadable));
  const missing = CITY_FILES.filter((name) => problems.has(name));
  if (missing.length > 0) {
    const what = missing.length === CITY_FILES.length ? 'none of the files of a prepared city' : `no ${missing.join(', ')}`;
    throw new Error(`prepared folder ${dir} is not fully prepared: it has ${what} (its preparation failed or stopped part-way, `
      + 'or has not run): prepare it again');
  }
  if (!files.has(RECORD)) return null;
  try {
    return files.text(RECORD);
  } catch (error) {
    throw unreadableFile(dir, RECORD, error);
  }
}

// The record of folder `dir` as opened (`files`), or null where there is none or it cannot be
// read as one (readableRecord, which refuses it later).
function recordOrNull(dir, files) {
  if (!files.has(RECORD)) return null;
  try {
    return readableRecord(dir, files.text(RECORD));
  } catch {
    return null;
  }
}

// Returns `open()`, which opens files `names` of a prepared folder (a list, or a function that
// gives it once the opening failed): what it throws is marked as those files' (`error.files`),
// unless a call inside marked it already, or names the file at fault itself (`error.file`). A
// failure of the process (processFailure: no descriptor or memory left) is no file's fault, and
// `names()` is not asked: it would open the files again to find one.
function opening(names, open) {
  try {
    return open();
  } catch (error) {
    if (error instanceof Error && error.files === undefined) {
      const named = typeof names !== 'function' ? names : processCode(error) === null ? names() : [];
      error.files = error.file !== undefined ? [path.basename(error.file)] : named;
    }
    throw error;
  }
}

// The refusal of folder `dir` whose files `error.files` (opening) do not open, `error` saying
// why: "prepared folder <dir> holds <file>, which does not open (<why>): ...", saying what it saw
// of them against what the folder's record (`record`, null for a folder opened without one)
// names (seen). A failure of the process (no descriptor or memory left: processFailure) is said
// as such, and no file blamed. An error that says what to do itself (`error.advised`), or is no
// file's, is thrown as it is.
function openingError(dir, error, record, files) {
  if (!(error instanceof Error) || error.files === undefined || error.advised) return error;
  const failure = processFailure(dir, error.files, error);
  if (failure !== null) return failure;
  const names = error.files;
  const one = names.length === 1;
  const why = error.message.split('\n')[0];
  const todo = record === null ? 'prepare the folder again' : seen(record, files, names);
  return holdsRefusal(dir, names, `${one ? 'does not open' : 'do not open together'} (${why}): ${todo}`, { cause: error });
}

// What an opening saw of its files `names` (`files`, a FolderOpening) that do not open, against
// what folder record `record` names of them, and what to do: which of their size, time and bytes
// differ from those recorded (a time that differs where the bytes are those recorded, as in a
// folder restored from an archive, is no fault), and whether they were written while they were
// opened. A file that differs by its size or time is made again by a preparation, which tells it
// so; one that differs by its bytes alone is to be removed first, as a preparation takes it for
// the one it recorded, and so is one whose bytes cannot be told (a record without digests).
// Files that hold the bytes their preparation wrote are as it made them.
function seen(record, files, names) {
  const one = names.length === 1;
  const said = [];
  // Whether any was written while opened, any is to be removed, all were seen as made.
  let [written, remove, asMade] = [false, false, names.length > 0];
  for (const name of names) {
    const recorded = files.has(name) ? recordedOutput(record, name) : null;
    if (recorded === null) {
      asMade = false;
      continue;
    }
    const now = files.now(name);
    written ||= now.written;
    const digest = now.size === recorded.size && recorded.digest !== undefined ? now.digest() : null;
    const sameBytes = digest !== null && digest === recorded.digest;
    const differ = [];
    if (now.size !== recorded.size) differ.push('size');
    if (!sameBytes && now.mtimeMs !== recorded.mtimeMs && now.mtimeMs !== recorded.provenMs) differ.push('time');
    if (digest !== null && !sameBytes) differ.push('bytes');
    asMade &&= sameBytes;
    // Bytes that differ at the size and time recorded, or that cannot be told: what a preparation
    // takes for the file it recorded.
    const bytesAlone = differ.length === 0 ? !sameBytes : differ.length === 1 && differ[0] === 'bytes';
    remove ||= bytesAlone;
    if (differ.length === 0) continue;
    const whose = one ? 'its' : `${name}'s`;
    said.push({
      bytesAlone,
      text: bytesAlone ? `${whose} bytes are not those its preparation wrote`
        : `${whose} ${fileList(differ)} ${differ.length === 1 ? 'differs' : 'differ'} from those recorded`,
    });
  }
  const [it, its, is] = one ? ['it', 'its', 'it is'] : ['them', 'their', 'they are'];
  if (said.length === 0 && asMade) {
    return `${one ? 'it holds' : 'they hold'} the bytes ${its} preparation wrote, as recorded: this build does not read what that `
      + 'preparation wrote; prepare the city again, in a folder of its own';
  }
  const though = `, though ${its} size and time are those recorded`;
  if (said.length === 0) return `${is} not as ${its} preparation made ${it}${though}: remove ${it} and prepare the folder again`;
  const what = `${written ? `${one ? 'it was' : 'they were'} written while ${one ? 'it was' : 'they were'} opened: ` : ''}`
    + `${said.map(({ text }) => text).join(', ')}${said.every(({ bytesAlone }) => bytesAlone) ? though : ''}`;
  return `${what}: ${remove ? `remove ${it} and ` : ''}prepare the folder again`;
}

// The databases of a prepared folder, each with the tool that writes it.
const DATABASES = { [STORE]: 'gtfs-to-store', 'shapes.sqlite': 'gtfs-to-shapes' };

// Throws where a database of folder `dir` as opened (`files`) is in write-ahead mode, or of a
// version no tool writes, as its header says (journalMode): the tools write their databases with
// a rollback journal, and a step makes again a database that is not so: such a database is
// refused before it is read, and the folder is to be prepared again (advised). Throws too where a
// journal, a write-ahead log or its index lies beside a database (`<name>-journal`, `-wal`,
// `-shm`): no preparation's (the tools write their databases without one), but an operator's
// session in WAL mode, or a folder copied while one was open, whose database is not as its tool
// left it. A step makes again a database with such a file beside it, and removes the file: such a
// file is to be removed, or the folder prepared again (advised). The readers read each database
// alone, through the descriptor held, whatever lies beside it.
function refuseWriteAhead(dir, files) {
  for (const name of Object.keys(DATABASES)) refuseDatabase(dir, files, name);
}

// refuseWriteAhead's refusal of database `name` of folder `dir` as opened (`files`), written by
// its tool (a timetable store city.json names otherwise, by gtfs-to-store).
function refuseDatabase(dir, files, name) {
  const tool = DATABASES[name] ?? DATABASES[STORE];
  const mode = files.journalMode(name);
  if (mode !== null) {
    throw Object.assign(new Error(`prepared folder ${dir} holds ${name} ${mode}, which ${tool} never writes (it writes ${name} with `
      + 'a rollback journal): prepare the folder again'), { advised: true, files: [name] });
  }
  const beside = sideBeside(path.join(dir, name));
  if (beside === null) return;
  throw Object.assign(new Error(`prepared folder ${dir} holds ${name}${beside.side}, ${beside.what(name)}, which ${tool} never `
    + `writes (it writes ${name} without one): remove it, or prepare the folder again`), { advised: true, files: [`${name}${beside.side}`] });
}

// The kernels and files of folder `dir`, as openCoordinateCity returns them, read from the files
// opened (`files`, a FolderOpening); `checked`: whether the record named them, and with them the
// store city.json names. What fails to open is marked with the files it opened (opening).
function openFiles(dir, files, { checked }) {
  const loaded = opening(['city.json'], () => loadCity(path.join(dir, 'city.json'), {
    text: files.text('city.json'),
    storeAt: (storeFile) => openedStore(dir, files, storeFile, checked),
  }));
  const walks = opening(['stop-walks.json'], () => readStopWalks(path.join(dir, 'stop-walks.json'),
    loaded.city.serviceTimetable.stopIds.length, { text: files.text('stop-walks.json') }));
  const store = path.basename(loaded.serviceTimetableInput.storePath);
  // The store's connections, and the filled stop times and id that city.json is checked against,
  // are read in one read of the store opened.
  const { timetable, filledStopTimes } = opening([store], () => loaded.readTimetable(native));
  files.release(store);
  // The kernel's input is kept for its walks between stops (`transfers`), which a journey's
  // planner joins to the walks to its first stop and from its last.
  const { input, transit } = opening(['city.json', store, 'stop-walks.json'], () => {
    const indexes = native.prepareTimetableIndexes(loaded.preparationInput(timetable, walks));
    const kernelInput = loaded.timetableKernelInput(timetable, indexes);
    return { input: kernelInput, transit: new native.TimetableKernel(kernelInput) };
  });

  const { streets, stopIds } = openStreetsWithProfile(dir, files);
  const stopIndex = new Map(timetable.stopIds.map((id, i) => [id, i]));
  const memberTimetableStops = Uint32Array.from(stopIds, (id) => stopIndex.get(id) ?? NO_STOP);

  // Stop k of the timetable read: its id, name, coordinates and codes (none in a city.json
  // written before them).
  const { stopNames, stopCodes = [], platformCodes = [] } = loaded.city;
  const cityStop = new Map(loaded.city.serviceTimetable.stopIds.map((id, i) => [id, i]));
  const { coordinates } = loaded.city.timetablePreparation;
  const stop = (k) => {
    const stopId = timetable.stopIds[k];
    const i = cityStop.get(stopId);
    const record = { stopId, name: stopNames[i] || stopId, lon: coordinates[2 * k], lat: coordinates[2 * k + 1] };
    if (platformCodes[i]) record.platformCode = platformCodes[i];
    if (stopCodes[i]) record.stopCode = stopCodes[i];
    return record;
  };
  // A walk the preparation added between nearby stops has its street metres; the feed's
  // transfers and the walks between the platforms of a station are timed by the straight line
  // between the two stops, and take its metres.
  const stopWalkMetres = new Map(walks.from.map((a, w) => [`${a} ${walks.to[w]}`, walks.metres[w]]));
  const walkMetres = (a, b) => {
    const along = stopWalkMetres.get(`${a} ${b}`);
    if (along !== undefined) return along;
    const [from, to] = [stop(a), stop(b)];
    const placed = [from.lon, from.lat, to.lon, to.lat].every(Number.isFinite);
    return placed ? greatCircleMetres(from.lon, from.lat, to.lon, to.lat) : undefined;
  };

  const fares = opening(['fares.json'], () => {
    const text = files.text('fares.json');
    return { catalog: new native.FareCatalog(text), published: faresPublished(text) };
  });
  // The shape database is read on through the kernel's own descriptor of it.
  const shapes = opening(['shapes.sqlite'], () => new native.ShapeGeometrySource(files.path('shapes.sqlite')));
  files.release('shapes.sqlite');
  return {
    city: loaded.city,
    filledStopTimes,
    stop,
    walkMetres,
    timetable,
    transit,
    transfers: { offsets: input.transferOffset, to: input.transferTo, seconds: input.transferDuration },
    streets,
    memberTimetableStops,
    walkingSpeedKph: WALKING_SPEED_KPH,
    fares: fares.catalog,
    faresPublished: fares.published,
    shapes,
  };
}

// The name the kernel reads the store `storeFile` of folder `dir` at, as city.json names it: the
// descriptor of the store opened (`files`). In a folder its record names (`checked`), that is the
// store the timetable step wrote: a city.json naming another would be read against a store no
// record names, and is refused as no city.json of that step. A folder opened without a record
// may name another, which is opened then, once, as every file of it.
function openedStore(dir, files, storeFile, checked) {
  const refusal = (why) => Object.assign(new Error(why), { file: path.join(dir, storeFile) });
  if (storeFile !== STORE && checked) {
    throw Object.assign(new Error(`malformed city description ${path.join(dir, 'city.json')}: storeFile names ${storeFile}, not `
      + `${STORE}, the store its step wrote`), { file: path.join(dir, 'city.json') });
  }
  const cannotOpen = (code, cause) => Object.assign(refusal(`cannot open the timetable store ${path.join(dir, storeFile)} (${code})`), { cause });
  let found;
  try {
    found = files.open(storeFile);
  } catch (error) {
    throw cannotOpen(error.code, error);
  }
  if (!found) throw cannotOpen('ENOENT');
  if (storeFile !== STORE) refuseDatabase(dir, files, storeFile);
  return files.path(storeFile);
}

module.exports = { prepareCoordinateCity, prepareTimetable, openCoordinateCity };
