'use strict';
// The demo's command line: --help prints the usage; a missing value, an unknown option or a
// stray argument prints the usage on standard error and exits with status 2, with no stack and
// before anything is prepared. So does a --prepared path that is no folder it can make and
// write to, without a stack and without waiting.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const DEMO = path.join(__dirname, '..', '..', 'tools', 'demo.js');
const USAGE = /^usage: node tools\/demo\.js \[--prepared <dir>\]\n/m;

const runDemo = (args) => spawnSync(process.execPath, [DEMO, ...args], { encoding: 'utf8', timeout: 60_000 });

test('--help and -h print the usage and exit 0', () => {
  for (const flag of ['--help', '-h']) {
    const { status, stdout, stderr } = runDemo([flag]);
    assert.deepEqual([status, stderr], [0, ''], flag);
    assert.match(stdout, USAGE, flag);
  }
});

test('a bad command line prints the usage and exits 2 before preparing anything', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-demo-options-'));
  try {
    const prepared = path.join(dir, 'prepared');
    const cases = [
      // label, arguments, what the message names
      ['a missing value', ['--prepared'], /'--prepared <value>' argument missing/],
      ['a misspelt option', ['--prepard', prepared], /Unknown option '--prepard'/],
      ['an option for a value', ['--prepared', '--help'], /'--prepared' argument is ambiguous/],
      ['an empty value', ['--prepared='], /names no folder/],
      ['a stray argument', [prepared], /Unexpected argument/],
      ['an argument after the folder', ['--prepared', prepared, 'extra'], /Unexpected argument 'extra'/],
      ['an unknown option after --help', ['--help', '--verbose'], /Unknown option '--verbose'/],
    ];
    for (const [label, args, message] of cases) {
      const { status, stdout, stderr } = runDemo(args);
      assert.deepEqual([status, stdout], [2, ''], `${label}: ${stderr}`);
      assert.match(stderr, /^demo: /, label);
      assert.match(stderr, message, label);
      assert.match(stderr, USAGE, label);
      assert.doesNotMatch(stderr, /Error|\n\s+at /, `${label}: no stack`);
      assert.equal(fs.existsSync(prepared), false, `${label}: nothing prepared`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a --prepared path that is no folder the demo can make and write to prints why and exits 2', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-demo-folder-'));
  try {
    const file = path.join(dir, 'file');
    fs.writeFileSync(file, '');
    const cityIsAFile = path.join(dir, 'prepared');
    fs.mkdirSync(cityIsAFile);
    fs.writeFileSync(path.join(cityIsAFile, 'terre-haute'), '');
    const cases = [
      // label, folder, what the message says
      ['a file', file, /is not a folder/],
      ['a folder under a file', path.join(file, 'sub'), /lies under a file/],
      ['a device', '/dev/null', /is not a folder/],
      ['a name of 300 bytes', path.join(dir, 'n'.repeat(300)), /has too long a name/],
      // mkdir answers ENOENT there, and Node's recursive mkdir retries it for ever.
      ['a folder /proc cannot hold', '/proc/kesu-x', /cannot be made/],
      ['a city folder that is a file', cityIsAFile, /its folder .*terre-haute is not a folder/],
    ];
    for (const [label, folder, message] of cases) {
      const { status, stdout, stderr } = spawnSync(process.execPath, [DEMO, '--prepared', folder], { encoding: 'utf8', timeout: 60_000 });
      assert.deepEqual([status, stdout], [2, ''], `${label}: ${stderr}`);
      assert.match(stderr, /^demo: --prepared /, label);
      assert.match(stderr, message, label);
      assert.doesNotMatch(stderr, /Error|\n\s+at /, `${label}: no stack`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
