#!/usr/bin/env node
'use strict';
// Command line: removes the preparations of a city that no date's link names and no process uses
// (../tidy.js), saying each it removes on stdout and every failure on stderr. Ends with status 0
// when nothing failed, 1 otherwise (saying why, a line each; a folder that is no city's among
// them), 2 for a command line it does not take. Run it in the folder the city's paths start from,
// as the hosts that serve it.
const USAGE = 'usage: kesu-tidy <city-dir>';
const HELP = [
  USAGE,
  'Removes the preparations of the city no date\'s link names and no process uses: the folders <YYYY-MM-DD>.<number>.<six',
  'characters> a deploy made, those of an earlier version, <YYYY-MM-DD>.<six characters>, that hold a preparation\'s lock',
  'or record (prepared.lock, prepared.json) or nothing, and the links a killed deploy of that version left; never a file',
  'or any other name.',
  'A folder no deploy made (one without deploys.json, or a date\'s link to a preparation) is refused, and nothing touched.',
  'Says each folder it removes on stdout, each failure on stderr. Status 0: nothing failed; 1: something did; 2: a command',
  'line it does not take.',
].join('\n');

function main(argv) {
  if (argv.includes('-h') || argv.includes('--help')) {
    console.log(HELP);
    return 0;
  }
  const wrong = argv.find((arg) => arg.startsWith('-'));
  if (wrong !== undefined || argv.length !== 1) {
    console.error(`kesu-tidy: ${wrong === undefined ? `${argv.length} arguments, not 1` : `unknown option ${wrong}`} (${USAGE})`);
    return 2;
  }
  if (argv[0] === '') {
    console.error(`kesu-tidy: <city-dir> is empty (${USAGE})`);
    return 2;
  }
  return require('../tidy').tidy({ city: argv[0], warn: (line) => console.error(line) });
}

process.exitCode = main(process.argv.slice(2));
