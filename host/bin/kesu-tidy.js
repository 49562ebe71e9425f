#!/usr/bin/env node
'use strict';
// Command line: removes the preparations of a city that no date's link names and no process uses
// (../tidy.js), saying each it removes. Ends with status 0 when nothing failed, 1 otherwise
// (saying why, a line each), 2 for a command line it does not take. Run it in the folder the
// city's paths start from, as the hosts that serve it.
const USAGE = 'usage: kesu-tidy <city-dir>';

function main(argv) {
  if (argv.includes('-h') || argv.includes('--help')) {
    console.log(USAGE);
    return 0;
  }
  const wrong = argv.find((arg) => arg.startsWith('-'));
  if (wrong !== undefined || argv.length !== 1) {
    console.error(`kesu-tidy: ${wrong === undefined ? `${argv.length} arguments, not 1` : `unknown option ${wrong}`} (${USAGE})`);
    return 2;
  }
  return require('../tidy').tidy({ city: argv[0] });
}

process.exitCode = main(process.argv.slice(2));
