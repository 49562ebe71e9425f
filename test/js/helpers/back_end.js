'use strict';
// A back end's folder as doc/back-end.md makes one: the package installed under its name, the
// page's files written (a js block names its file on its first line) and its shell lines run.
// For the bundled Terre Haute city as the page prints it, or another city with the places that
// name the city changed as the page says (bench/guide_host.js).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { docCodeBlocks } = require('./doc_tables');

const ROOT = path.join(__dirname, '..', '..', '..');

// The page's files and shell lines for the city `{ name, feed, streets, date }` (Terre Haute's
// when not given): each place the page names the city in replaced, each replacement checked to
// find its place.
function pageFiles(city) {
  const files = {};
  let shell = '';
  for (const { lang, code } of docCodeBlocks('back-end.md')) {
    if (lang === 'js') files[/^\/\/ ([\w-]+\.js): /.exec(code)[1]] = code;
    if (lang === 'sh') shell += code;
  }
  if (city === undefined) return { files, shell };
  const replace = (text, from, to) => {
    if (!text.includes(from)) throw new Error(`the page no longer names the city as ${from}`);
    return text.split(from).join(to);
  };
  shell = replace(replace(shell, 'cities/terre-haute', `cities/${city.name}`), '$kesu/data/sample/terre-haute.osm.pbf', city.streets);
  files['city-files.js'] = replace(files['city-files.js'], "const CITY = 'cities/terre-haute';", `const CITY = 'cities/${city.name}';`);
  let prepare = replace(files['prepare.js'], '`${sample}/terre-haute-gtfs-2017-09.zip`', JSON.stringify(city.feed));
  prepare = replace(prepare, '`${sample}/terre-haute.osm.pbf`', JSON.stringify(city.streets));
  files['prepare.js'] = replace(prepare, "process.argv[2] ?? '2017-09-26'", `process.argv[2] ?? '${city.date}'`);
  return { files, shell };
}

// Writes the back end's folder `dir` for `city` (see pageFiles) and runs the page's shell lines
// in it; nothing is prepared yet.
function writeBackEnd(dir, city) {
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'kesu-routing-kernel'));
  const { files, shell } = pageFiles(city);
  for (const [name, code] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), code);
  execFileSync('bash', ['-euo', 'pipefail', '-c', shell], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
}

module.exports = { writeBackEnd };
