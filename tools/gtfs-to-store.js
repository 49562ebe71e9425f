#!/usr/bin/env node
'use strict';
// Command line: turns a zipped GTFS feed and a service date into a timetable store and a city
// description in an output folder (see tools/README.md).

const { buildCity, DEFAULT_WALKING_SPEED_KPH } = require('./lib/city-builder');
const { DEFAULT_CHANGE_SECONDS } = require('./lib/walking');

function usage() {
  return 'usage: node tools/gtfs-to-store.js <feed.zip> <YYYY-MM-DD> <out-dir> [--walking-speed <km/h>] [--change-time <seconds>] '
    + '[--store-file timetable.sqlite]';
}

function main(argv) {
  const positional = [];
  let walkingSpeedKph = DEFAULT_WALKING_SPEED_KPH;
  let changeSeconds = DEFAULT_CHANGE_SECONDS;
  let storeFile;
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--walking-speed') walkingSpeedKph = Number(argv[++i]);
    else if (argv[i] === '--change-time') changeSeconds = Number(argv[++i]);
    else if (argv[i] === '--store-file') storeFile = argv[++i] ?? '';
    else if (argv[i] === '-h' || argv[i] === '--help') { console.log(usage()); return 0; }
    else positional.push(argv[i]);
  }
  if (positional.length !== 3) {
    console.error(usage());
    return 2;
  }
  const [feedPath, date, outDir] = positional;
  // Another writer of the folder (a preparer, or another run) may hold its lock for a while.
  const onWait = (text) => console.error(`gtfs-to-store: ${text}`);
  const { city, summary } = buildCity({ feedPath, date, outDir, walkingSpeedKph, changeSeconds, storeFile, onWait });
  console.log(`${city.feed} on ${city.serviceDate} -> ${outDir}`);
  for (const [key, value] of Object.entries(summary)) console.log(`  ${key}: ${value}`);
  for (const line of city.skippedTrips.slice(0, 10)) console.log(`  skipped trip ${line}`);
  for (const line of city.feedProblems.slice(0, 10)) console.log(`  ${line}`);
  return 0;
}

// Run as a command only: prepared steps require the tool to list the code it loads.
if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    console.error(`gtfs-to-store: ${error.message}`);
    process.exitCode = 1;
  }
}
