'use strict';
// Prepared files made step by step, each step run only when its files are missing or out of
// date, like make. A step names its inputs (data files and the tool that reads them), its
// arguments and its outputs; `prepared.json` in the folder records, per step, the size and
// modification time of every input, the arguments of its last run and what that run reported
// (the value `run` returned, if any). A step is up to date when all its outputs exist and the
// inputs and arguments recorded still match; its report is then the recorded one.

const fs = require('node:fs');
const path = require('node:path');

const RECORD = 'prepared.json';

class PreparedFolder {
  constructor(dir) {
    this.dir = dir;
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, RECORD);
    this.record = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
    this.log = [];  // { step, status: 'prepared' | 'up to date', seconds, report }
  }

  // The path of a file of the folder.
  file(name) {
    return path.join(this.dir, name);
  }

  // Runs `run()` unless step `name` is up to date; `outputs` are file names of the folder.
  // Returns the step's report: what `run()` returned (JSON-like, undefined for none), or the
  // one recorded when the step is up to date.
  step(name, { inputs, args = [], outputs }, run) {
    const stamp = { inputs: inputs.map(fileStamp), args };
    const recorded = this.record[name];
    const done = recorded !== undefined
      && JSON.stringify({ inputs: recorded.inputs, args: recorded.args }) === JSON.stringify(stamp)
      && outputs.every((output) => fs.existsSync(this.file(output)));
    if (done) {
      this.log.push({ step: name, status: 'up to date', seconds: 0, report: recorded.report });
      return recorded.report;
    }
    const start = process.hrtime.bigint();
    delete this.record[name];
    this.save();
    const report = run();
    this.record[name] = report === undefined ? stamp : { ...stamp, report };
    this.save();
    this.log.push({ step: name, status: 'prepared', seconds: Number(process.hrtime.bigint() - start) / 1e9, report });
    return report;
  }

  save() {
    writeAtomically(this.file(RECORD), `${JSON.stringify(this.record, null, 2)}\n`);
  }
}

// Writes `text` under a temporary name renamed into place, so that a reader never sees half a file.
function writeAtomically(file, text) {
  fs.writeFileSync(`${file}.tmp`, text);
  fs.renameSync(`${file}.tmp`, file);
}

function fileStamp(file) {
  const stat = fs.statSync(file);
  return [path.resolve(file), stat.size, stat.mtimeMs];
}

// The code files of a step: each of `files` with every module it requires by a relative path,
// and theirs, so that a step whose code changed anywhere is made again.
function codeFiles(...files) {
  const all = new Set();
  const visit = (file) => {
    if (all.has(file)) return;
    all.add(file);
    for (const [, name] of fs.readFileSync(file, 'utf8').matchAll(/require\('(\.{1,2}\/[^']+)'\)/g)) {
      visit(require.resolve(path.resolve(path.dirname(file), name)));
    }
  };
  files.forEach(visit);
  return [...all];
}

module.exports = { PreparedFolder, writeAtomically, codeFiles };
