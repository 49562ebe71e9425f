'use strict';
// A deploy of one service date of a city (./folders.js): it prepares the date in a folder of its
// own, checks it, and only then switches the date's link to it, so that a host serves the date
// from one whole, checked preparation or the other. Deploys of a date may overlap: each takes a
// number as it starts, holding the city's lock for a moment, and the link ends on the folder of
// the one that started last of those whose checks pass, whichever ends first. The folder a host
// serves is never written again. The link renamed into place is the deploy's commit point: from
// there on the date is served from its folder, and nothing of the deploy removes the folder or
// reports it not served.
const fs = require('node:fs');
const { CityFolders, cannotRemove, cityProblem, oneLine, newIdentity, leftToHand, ROOM_ERRORS } = require('./folders');
const { checkedOptions, quietly } = require('./arguments');
const { writeError } = require('../tools/lib/folder-files');

// The share of the trips, and of the shapes they name, that a preparation may leave out before
// checkCity finds the date not to be served.
const MOST_LEFT_OUT = 0.01;

// What anything thrown says, in one line: a full disk as a full disk ("cannot write <file>: no
// space left on its disk (ENOSPC)"), and a value that cannot be made a text so said.
function messageOf(error) {
  if (error instanceof Error && ROOM_ERRORS.has(error.code) && typeof error.path === 'string') return oneLine(writeError(error.path, error).message);
  return oneLine(textOf(error instanceof Error ? error.message : error));
}
function textOf(value) {
  try {
    return String(value);
  } catch {
    return 'a value that cannot be made a text';
  }
}

// Deploys `serviceDate` (YYYY-MM-DD) of the city in folder `city`: `prepare(dir)` prepares the
// date into the deploy's new folder `dir` (its error, a date without service say, is said as the
// date's), and `check(dir, prepared)` is given what prepare returned and returns the problems
// for which the date is not to be served (none: served). Either may be async: the deploy awaits
// it, and the folder is linked only once both have settled. Says what it waits for with `say`,
// and with `warn` (`say` unless given) why a deploy is not served and what a served deploy left,
// a line each, beginning with the date; a `say` or `warn` that fails changes nothing. Resolves
// with the status a deploy step ends with: 0 once the date's link names its folder (what fails
// after that, a lock or a stage left on a disk turned read-only, is said as a warning: the date
// is served), 1 when it is not served: a problem, the date serving a later deploy already (told
// by the folder it leads to, however an operator has led it there), the city's lock taken over
// from this one stopped past its lease, a date that is still a folder rather than a link, or
// anything else that failed (a full disk). Its folder is then removed (where it cannot be, a disk turned read-only, it is said and left for
// tidy). The city's lock is waited for without stopping the thread, and the deploy keeps its
// process alive until it ends, a prepare that never settles included. The city's first deploy
// gives it its identity (folders.js), and every folder a deploy makes holds its mark. Rejects,
// touching nothing, only for options it does not take (a TypeError or RangeError with its code).
async function deploy(options) {
  const checked = deployOptions(options);
  const { city, serviceDate, prepare, check } = checked;
  const [say, warn] = [quietly(checked.say), quietly(checked.warn)];
  const alive = setInterval(() => {}, 2 ** 30);   // a deploy under way is work of the process
  try {
    return await deployed({ city, serviceDate, prepare, check, say, warn });
  } finally {
    clearInterval(alive);
  }
}

async function deployed({ city, serviceDate, prepare, check, say, warn }) {
  const folders = new CityFolders(city);
  let served = false;   // once the date's link names this deploy's folder
  const told = (line) => warn(`${serviceDate}: ${line}`);
  const lockOptions = { who: 'this deploy', onWait: say, lockedFor: 'deploying', wait: 'async', warn: (line) => told(`${served ? 'served; ' : ''}${line}`) };
  let dir = null;
  const notServed = (problems) => {
    for (const problem of problems) told(`not to be served: ${problem}`);
    if (dir !== null) {
      try {
        fs.rmSync(dir, { recursive: true, force: true });
      } catch (error) {
        told(`${cannotRemove(dir, error)}; it is left for tidy`);   // a disk turned read-only: unmarked as used, tidy removes it
      }
      folders.release(dir);
    }
    return 1;
  };
  // What `call()` gives, awaited, or null for a failure (a throw or a rejection), said as the
  // date's. A preparation's error may say that the folder is left as it was: it is not, for the
  // deploy removes its own folder.
  const settled = async (call) => {
    try {
      return { value: await call() };
    } catch (error) {
      told(`not to be served: ${messageOf(error).replace(`; ${dir} is left as it was`, '')}`);
      return null;
    }
  };
  try {
    const problem = cityProblem(city);
    if (problem !== null) return notServed([problem]);
    // This deploy's number and its folder, named with the number, marked as this city's deploy's
    // and as used (tidy leaves it) for as long as this deploy goes on. The number is this deploy's
    // once it is recorded, the last write: one that loses the lock before then has taken none. A
    // record that cannot be read is written again, with a number above every one a record or a
    // name of the city holds, and the city's identity, where the other record holds it, or the
    // marks of the city's folders (where a version that keeps none rewrote the records:
    // knownIdentity()); a new identity is given only where neither holds one and no record is
    // there that cannot be read.
    const number = await folders.withLock((write) => {
      folders.served(serviceDate);   // throws for a date that is not a link
      const records = folders.records();
      const { identity: known, marked } = folders.knownIdentity(records);   // throws for marks that disagree
      for (const { file, why, folder } of records.unreadable) {
        if (folder) throw new Error(`${file} is a folder, not a record of the city's deploys: move it aside`);
        // Written again only where the other record, or a mark, proves the folder a city's: else
        // it may be another tool's file, in a folder no deploy made.
        if (known === null) throw new Error(`${file} cannot be read (${why}) and no record holds a city's identity: move it aside`);
        told(`${file} cannot be read (${why}): it is written again`);
      }
      const identity = known ?? newIdentity();
      const before = known === null ? folders.unmarked(identity) : [];
      const takenBack = marked === null ? null : folders.takenBack(marked);
      const taken = folders.started() + 1;
      dir = folders.makePreparation(`${serviceDate}.${taken}.${sixCharacters()}`, identity, taken);
      folders.using(dir);
      write.record(taken, identity);
      // Said once the identity is recorded: a deploy refused before then gives the city none.
      if (takenBack !== null) say(`${serviceDate}: ${takenBack}`);
      if (before.length > 0) {
        say(`${serviceDate}: ${city} is given its identity ${identity}, which marks the folder of each deploy from now on; `
          + `${leftToHand(city, before, 'made before it')}`);
      }
      return taken;
    }, lockOptions);
    const prepared = await settled(() => prepare(dir));
    if (prepared === null) return notServed([]);
    const checked = await settled(() => check(dir, prepared.value));
    if (checked === null) return notServed([]);
    const problems = checked.value;
    if (!Array.isArray(problems)) return notServed([`check returned ${typeof problems}, not a list of problems`]);
    if (problems.length > 0) return notServed(problems.map((each) => oneLine(textOf(each))));
    // Switched only from the folder of a deploy that started before this one, told by the folder
    // the date leads to, however an operator has led it there since.
    const newer = await folders.withLock((write) => {
      const now = folders.served(serviceDate);
      if (now !== null && now.number > number) return now;
      write.link(serviceDate, dir, () => { served = true; });
      return null;
    }, lockOptions);
    if (newer !== null) {
      return notServed([`${serviceDate} serves a later deploy, number ${newer.number} (${newer.folder}), than this one, number ${number}`]);
    }
  } catch (error) {
    if (!served) return notServed([messageOf(error)]);
    told(`served; ${messageOf(error)}`);
  }
  folders.release(dir);
  return 0;
}

// Six characters of a preparation's name, [A-Za-z0-9], as mkdtemp makes them.
const LETTERS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
const sixCharacters = () => Array.from(require('node:crypto').randomBytes(6), (byte) => LETTERS[byte % LETTERS.length]).join('');

// The options of deploy, checked, with their defaults.
function deployOptions(options) {
  const checked = checkedOptions(options, 'deploy', {
    city: 'folder', serviceDate: 'date', prepare: 'function', check: 'function', say: 'function', warn: 'function',
  }, { check: () => [], say: console.log, warn: undefined });
  checked.warn ??= checked.say;
  return checked;
}

// The checks of a coordinate city prepared into `dir` (prepareCoordinateCity, whose log is
// `log`, and which the city opened must be: openCoordinateCity's `prepared`): says what the city
// holds, which stops no walk reaches, and what the preparation left out of the feed (city.json
// records it: trips whose times it could not read, stop times it passed over, what the feed gets
// wrong, shapes the trips name that the shapes step found no points of), a line each with `say`
// (one that throws or rejects changes nothing); returns the problems for which it is not to be
// served: no connection on the date, more than 5% of the stops without a walk from the streets, no walks between stops, or
// more than `mostLeftOut` of the trips, or of the shapes the trips name, left out. Options it does
// not take, names among them, throw a TypeError or RangeError with its code.
function checkCity(dir, log, options) {
  const checked = checkedOptions(options, 'checkCity', { serviceDate: 'date', mostLeftOut: 'share', say: 'function' },
    { mostLeftOut: MOST_LEFT_OUT, say: console.log });
  const { serviceDate, mostLeftOut } = checked;
  const say = quietly(checked.say);   // a log that fails changes nothing of the check
  const city = require('../tools/lib/coordinate-city').openCoordinateCity(dir, { prepared: log });   // loads the module: deploy alone does not
  const { stopCount, segmentCount, transferCount } = city.transit.diagnostics();
  const { memberCount, snappedMemberCount } = city.streets.profileDiagnostics();
  const report = (step) => log.find((entry) => entry.step === step).report;
  const { stopsWithoutStreetAccess, separateStreetNetworks } = report('access profile');
  const { maximumWalkM, walks, togetherWalks, stopsWithoutWalk } = report('stop walks');
  say(`${serviceDate}: ${stopCount} stops, ${segmentCount} connections, ${transferCount} walks between stops`);
  say(`  ${walks} walks added along the streets, up to ${maximumWalkM} m, and ${togetherWalks} across between stops standing together; `
    + `${stopsWithoutWalk} stops served have none`);
  say(`  ${snappedMemberCount} of ${memberCount} stops on the streets; no walk reaches:`);
  for (const stop of stopsWithoutStreetAccess) say(`    ${stop.stopId} ${stop.name}: ${stop.why}`);
  const apart = separateStreetNetworks.reduce((sum, network) => sum + network.stops.length, 0);
  if (apart > 0) say(`  ${apart} stops on ${separateStreetNetworks.length} street networks apart from the city's, walked to along their own`);

  const { summary, skippedTrips, feedProblems, trips } = city.city;
  const shapeIds = [...new Set(Object.values(trips).map((trip) => trip.shapeId).filter((id) => id !== ''))];
  const shapesLeftOut = shapeIds.filter((id) => city.shapes.readShape(id) === null);
  city.shapes.close();
  const firstFew = (lines) => `${lines.slice(0, 3).join('; ')}${lines.length > 3 ? '; ...' : ''}`;
  const allTrips = summary.storedTrips + summary.skippedTrips;
  if (skippedTrips.length > 0) say(`  ${skippedTrips.length} of ${allTrips} trips left out: ${firstFew(skippedTrips)}`);
  const rows = summary.untimedStopTimesDropped + summary.stopTimesOfUnknownTrips;
  if (rows > 0) {
    say(`  ${rows} stop times left out: ${summary.untimedStopTimesDropped} without a time, ${summary.stopTimesOfUnknownTrips} of trips trips.txt does not list`);
  }
  if (feedProblems.length > 0) say(`  ${feedProblems.length} problems of the feed: ${firstFew(feedProblems)}`);
  if (shapesLeftOut.length > 0) say(`  ${shapesLeftOut.length} of the ${shapeIds.length} shapes the trips name left out, no points read: ${firstFew(shapesLeftOut)}`);

  const problems = [];
  if (segmentCount === 0) problems.push('no connection on the date');
  if (stopsWithoutStreetAccess.length > 0.05 * stopCount) problems.push('more than 5% of the stops have no walk from the streets');
  if (transferCount === 0) problems.push('no walks between stops: a rider would change vehicles only at the stop a ride ends at');
  if (skippedTrips.length > mostLeftOut * allTrips) problems.push(`more than ${100 * mostLeftOut}% of the trips left out`);
  if (shapesLeftOut.length > mostLeftOut * shapeIds.length) problems.push(`more than ${100 * mostLeftOut}% of the shapes left out`);
  return problems;
}

module.exports = { deploy, checkCity, MOST_LEFT_OUT };
