#!/usr/bin/env node
'use strict';
// Command line: removes the preparations of a city that no date's link names and no process uses
// (../tidy.js), saying each it removes on stdout and every failure on stderr. Ends with status 0
// when nothing failed, 1 otherwise (saying why, a line each; a folder that is no city's among
// them), 2 for a command line it does not take; output it cannot write changes neither
// (./output.js). Run it in the folder the city's paths start from, as the hosts that serve it.
const { out, err } = require('./output');
const USAGE = 'usage: kesu-tidy <city-dir>';
const HELP = [
  USAGE,
  'Removes the preparations of the city no date\'s link names and no process uses: the folders <YYYY-MM-DD>.<number>.<six',
  'characters> whose deploy-mark.json names the city\'s identity (its records, deploys.json and deploys.last, hold it) and',
  'their own name, and the links <name>.link a killed deploy of an earlier version left to one; never a file, a',
  'folder without that mark (an earlier version\'s, an operator\'s copy, mark and all, another city\'s) or any other name.',
  'Where the records hold no identity (lost, or rewritten by a version that keeps none), it is taken back from the marks',
  'of the folders the dates serve, or of the city\'s folders where none of those is marked, and written into them again;',
  'marks naming different identities, and records naming one no folder is marked with while they are marked with another,',
  'are refused, nothing touched. A folder where neither holds one (no deploy of this version made it a city) is refused,',
  'and nothing touched. A folder a host serves is kept while it serves it: the host marks it in open/ beside it, however',
  'the date reaches it (through links, from another city).',
  'Says each folder it removes on stdout, each failure on stderr; output that cannot be written changes neither the work',
  'nor the status. It waits for the city\'s lock while a deploy holds it (taken over from a holder that has not renewed it',
  'for 30 s). Status 0: nothing failed; 1: something did (each said), a folder that is no city among them; 2: a command',
  'line it does not take, nothing touched.',
].join('\n');

function main(argv) {
  if (argv.includes('-h') || argv.includes('--help')) {
    out(HELP);
    return 0;
  }
  const wrong = argv.find((arg) => arg.startsWith('-'));
  if (wrong !== undefined || argv.length !== 1) {
    err(`kesu-tidy: ${wrong === undefined ? `${argv.length} arguments, not 1` : `unknown option ${wrong}`} (${USAGE})`);
    return 2;
  }
  if (argv[0] === '') {
    err(`kesu-tidy: <city-dir> is empty (${USAGE})`);
    return 2;
  }
  return require('../tidy').tidy({ city: argv[0], say: out, warn: err });
}

process.exitCode = main(process.argv.slice(2));
