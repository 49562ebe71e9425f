'use strict';
// A preparer in a process of its own, as a host runs one: `node -e PREPARE <dir> <feed>
// <streets> <serviceDate>` runs prepareCoordinateCity of its arguments and prints each step's
// status, or its error's message (status 1); and what a prepared folder holds, to compare two.
const fs = require('node:fs');
const path = require('node:path');

const CITY = path.join(__dirname, '..', '..', '..', 'tools', 'lib', 'coordinate-city.js');

const PREPARE = `
const { prepareCoordinateCity } = require(${JSON.stringify(CITY)});
const [dir, feed, streets, serviceDate] = process.argv.slice(1);
try {
  console.log(prepareCoordinateCity({ feed, streets, serviceDate }, dir).map(({ status }) => status).join(', '));
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}`;

// The files of a prepared folder but its record (which holds times) as name -> bytes.
function preparedFiles(dir) {
  return new Map(fs.readdirSync(dir).filter((name) => name !== 'prepared.json').sort().map((name) => [name, fs.readFileSync(path.join(dir, name))]));
}

module.exports = { PREPARE, preparedFiles };
