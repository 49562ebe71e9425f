#!/usr/bin/env node
'use strict';
// Command line: deploys a service date of a city from a GTFS feed and an OpenStreetMap extract
// (../deploy.js): prepares it in a folder of its own, checks it as checkCity does, and switches the
// date's link to it once the checks pass. What it prepares and checks goes to stdout, why it is
// not served (and what a served deploy left) to stderr. Ends with status 0 when the date is
// served from it, 1 when it is not (saying why), 2 for a command line it does not take, before
// anything is touched; output it cannot write changes neither (./output.js). Run it in the folder
// the city's paths start from, as the hosts that serve it.
const { out, err } = require('./output');
const { DEFAULT_TRANSFER_WALK_M, MAXIMUM_TRANSFER_WALK_M } = require('../../tools/lib/stop-walks');
const { DEFAULT_CHANGE_SECONDS, MAXIMUM_CHANGE_SECONDS } = require('../../tools/lib/walking');
const { isServiceDate } = require('../arguments');
const { deploy, checkCity, MOST_LEFT_OUT } = require('../deploy');

const USAGE = 'usage: kesu-deploy <city-dir> <YYYY-MM-DD> <feed.zip> <extract.osm.pbf> [--transfer-walk <m>] '
  + '[--change-time <seconds>] [--most-left-out <share>]';
// Each option: the field it sets, what it takes (said when a value is out of its bounds), whether
// a value is taken, what it sets, and its default.
const OPTIONS = {
  '--transfer-walk': {
    field: 'transferWalkM', takes: `metres above 0, at most ${MAXIMUM_TRANSFER_WALK_M}`,
    within: (value) => value > 0 && value <= MAXIMUM_TRANSFER_WALK_M, what: 'the longest walk between two stops along the streets',
    byDefault: DEFAULT_TRANSFER_WALK_M,
  },
  '--change-time': {
    field: 'changeSeconds', takes: `whole seconds from 0 to ${MAXIMUM_CHANGE_SECONDS}`,
    within: (value) => Number.isInteger(value) && value >= 0 && value <= MAXIMUM_CHANGE_SECONDS,
    what: 'the least time of a change where the feed gives none', byDefault: DEFAULT_CHANGE_SECONDS,
  },
  '--most-left-out': {
    field: 'mostLeftOut', takes: 'a share from 0 to 1', within: (value) => value >= 0 && value <= 1,
    what: 'the share of the trips, and of the shapes they name, the preparation may leave out before the date is not served',
    byDefault: MOST_LEFT_OUT,
  },
};
const HELP = [
  USAGE,
  'Prepares the date of the city in a folder of its own beside <city-dir>/<YYYY-MM-DD>, checks it and only then switches',
  'that link to it; a host\'s pool follows the link, and reopens on its own, unless made with follow: false.',
  ...Object.entries(OPTIONS).map(([option, { what, takes, byDefault }]) => `  ${option}: ${what}; ${takes} (default ${byDefault})`),
  'The city\'s first deploy gives it an identity, kept in deploys.json and deploys.last; each folder a deploy makes holds its',
  'mark (deploy-mark.json) naming that identity, the deploy\'s number and the folder: what kesu-tidy removes by. Where the',
  'records hold none (lost, or rewritten by a version that keeps none), it is taken back from the marks of the folders',
  'the dates serve, or of the city\'s folders where none of those is marked; marks naming different identities, and records',
  'naming one no folder is marked with while they are marked with another, are refused, nothing touched.',
  'What it prepares and checks goes to stdout; why the date is not served, and what a served deploy left, to stderr, each',
  'line beginning with the date. Output that cannot be written (a closed pipe, a full disk) changes neither the work nor the',
  'status. It waits for the city\'s lock while another deploy or kesu-tidy holds it (taken over from a holder that has',
  'not renewed it for 30 s), and runs until its preparation has ended.',
  'Status 0: the date is served from the new folder (what a disk turned read-only left after, said on stderr, is removed by',
  'the next deploy or kesu-tidy); 1: it is not served, and its folder is removed, or, where it cannot be (a disk turned',
  'read-only), left for kesu-tidy, said on stderr; 2: a command line it does not take, nothing touched.',
].join('\n');

// { city, serviceDate, feed, streets, transferWalkM?, changeSeconds?, mostLeftOut? } of the
// arguments, or { help } or { wrong: why } for a command line it does not take.
function readArguments(argv) {
  const positional = [];
  const options = {};
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '-h' || argv[i] === '--help') return { help: true };
    if (Object.hasOwn(OPTIONS, argv[i])) {
      const { field, takes, within } = OPTIONS[argv[i]];
      const value = Number(argv[i + 1]);
      if (argv[i + 1] === undefined || argv[i + 1].trim() === '' || !Number.isFinite(value)) return { wrong: `${argv[i]} takes a number` };
      if (!within(value)) return { wrong: `${argv[i]} takes ${takes}, not ${argv[i + 1]}` };
      options[field] = value;
      i += 1;
    } else if (argv[i].startsWith('-')) {
      return { wrong: `unknown option ${argv[i]}` };
    } else {
      positional.push(argv[i]);
    }
  }
  if (positional.length !== 4) return { wrong: `${positional.length} arguments, not 4` };
  const [city, serviceDate, feed, streets] = positional;
  const empty = [['<city-dir>', city], ['<feed.zip>', feed], ['<extract.osm.pbf>', streets]].find(([, value]) => value === '');
  if (empty !== undefined) return { wrong: `${empty[0]} is empty` };
  if (!isServiceDate(serviceDate)) return { wrong: `${serviceDate} is not a date, YYYY-MM-DD` };
  return { city, serviceDate, feed, streets, ...options };
}

async function main(argv) {
  const { help, wrong, city, serviceDate, feed, streets, transferWalkM, changeSeconds, mostLeftOut } = readArguments(argv);
  if (help) {
    out(HELP);
    return 0;
  }
  if (wrong !== undefined) {
    err(`kesu-deploy: ${wrong} (${USAGE})`);
    return 2;
  }
  // Loaded once the command line is taken: it loads the module's addon, which may not be built.
  let prepareCoordinateCity;
  try {
    ({ prepareCoordinateCity } = require('../../tools/lib/coordinate-city'));
  } catch (error) {
    err(`kesu-deploy: ${error.message.split('\n')[0]}`);
    return 1;
  }
  return deploy({
    city,
    serviceDate,
    prepare: (dir) => prepareCoordinateCity({ feed, streets, serviceDate, transferWalkM, changeSeconds }, dir),
    check: (dir, log) => checkCity(dir, log, { serviceDate, mostLeftOut, say: out }),
    say: out,
    warn: err,
  });
}

main(process.argv.slice(2)).then((status) => { process.exitCode = status; });
