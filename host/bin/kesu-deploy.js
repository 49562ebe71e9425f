#!/usr/bin/env node
'use strict';
// Command line: deploys a service date of a city from a GTFS feed and an OpenStreetMap extract
// (../deploy.js): prepares it in a folder of its own, checks it as checkCity does, and switches the
// date's link to it once the checks pass. Ends with status 0 when the date is served from it, 1
// when it is not (saying why), 2 for a command line it does not take. Run it in the folder the
// city's paths start from, as the hosts that serve it.
const USAGE = 'usage: kesu-deploy <city-dir> <YYYY-MM-DD> <feed.zip> <extract.osm.pbf> [--transfer-walk <m>] '
  + '[--change-time <seconds>] [--most-left-out <share>]';
const OPTIONS = { '--transfer-walk': 'transferWalkM', '--change-time': 'changeSeconds', '--most-left-out': 'mostLeftOut' };

// { city, serviceDate, feed, streets, transferWalkM?, changeSeconds?, mostLeftOut? } of the
// arguments, or { help } or { wrong: why } for a command line it does not take.
function readArguments(argv) {
  const positional = [];
  const options = {};
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '-h' || argv[i] === '--help') return { help: true };
    if (Object.hasOwn(OPTIONS, argv[i])) {
      const value = Number(argv[i + 1]);
      if (argv[i + 1] === undefined || !Number.isFinite(value) || value < 0) return { wrong: `${argv[i]} takes a number` };
      options[OPTIONS[argv[i]]] = value;
      i += 1;
    } else if (argv[i].startsWith('-')) {
      return { wrong: `unknown option ${argv[i]}` };
    } else {
      positional.push(argv[i]);
    }
  }
  if (positional.length !== 4) return { wrong: `${positional.length} arguments, not 4` };
  const [city, serviceDate, feed, streets] = positional;
  if (!/^\d{4}-\d\d-\d\d$/.test(serviceDate)) return { wrong: `${serviceDate} is not a date, YYYY-MM-DD` };
  return { city, serviceDate, feed, streets, ...options };
}

function main(argv) {
  const { help, wrong, city, serviceDate, feed, streets, transferWalkM, changeSeconds, mostLeftOut } = readArguments(argv);
  if (help) {
    console.log(USAGE);
    return 0;
  }
  if (wrong !== undefined) {
    console.error(`kesu-deploy: ${wrong} (${USAGE})`);
    return 2;
  }
  // Loaded once the command line is taken: they load the module.
  const { prepareCoordinateCity } = require('../../tools/lib/coordinate-city');
  const { deploy, checkCity } = require('../deploy');
  return deploy({
    city,
    serviceDate,
    prepare: (dir) => prepareCoordinateCity({ feed, streets, serviceDate, transferWalkM, changeSeconds }, dir),
    check: (dir, log) => checkCity(dir, log, { serviceDate, mostLeftOut }),
  });
}

process.exitCode = main(process.argv.slice(2));
