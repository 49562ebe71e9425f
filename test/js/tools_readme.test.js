'use strict';
// tools/README.md "The helpers in tools/lib" against the modules: every helper README.md and
// the rest of tools/README.md name, or the pages under doc/ require, has a signature line there
// (a line with "→") under its module's heading, and every signature line names a function one
// of its heading's modules exports.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const LIB = path.join(ROOT, 'tools', 'lib');
const read = (...parts) => fs.readFileSync(path.join(ROOT, ...parts), 'utf8');

// The exported functions (and classes) of each tools/lib module, by module file name. Modules
// that load the addon are read as text, so the test does not need a prepared city.
function exportedFunctions() {
  const modules = {};
  for (const file of fs.readdirSync(LIB).filter((name) => name.endsWith('.js'))) {
    const list = /module\.exports = \{([^}]*)\}/.exec(fs.readFileSync(path.join(LIB, file), 'utf8'))[1];
    const names = list.split(',').map((name) => name.trim()).filter((name) => /^[a-z]|^[A-Z][a-z]/.test(name));
    modules[file] = new Set(names);
  }
  return modules;
}

// Per heading of the section: the module files it names and the names of its signature lines.
function signatures() {
  const text = read('tools', 'README.md');
  const start = text.indexOf('## The helpers in tools/lib');
  assert.ok(start >= 0, 'the section is there');
  const headings = [];
  for (const line of text.slice(start).split('\n')) {
    if (line.startsWith('## ') && !line.startsWith('## The helpers')) break;
    if (line.startsWith('### ')) {
      headings.push({ modules: [...line.matchAll(/lib\/([\w-]+\.js)/g)].map((m) => m[1]), names: new Set() });
      continue;
    }
    for (const part of line.split(' → ').slice(0, -1)) {
      for (const [, name] of part.matchAll(/`(?:new )?(\w+)\(/g)) headings.at(-1)?.names.add(name);
    }
  }
  return headings;
}

// The helpers shown: names of tools/lib exports in backticks (or called) in README.md and in
// tools/README.md outside the reference, and those the pages under doc/ require.
function shownHelpers(exported) {
  const helpers = new Set(Object.values(exported).flatMap((names) => [...names]));
  const tools = read('tools', 'README.md');
  const texts = [read('README.md'), tools.slice(0, tools.indexOf('## The helpers in tools/lib'))];
  const shown = new Set();
  for (const text of texts) {
    for (const [, name] of text.matchAll(/`(?:new )?(\w+)[`(]/g)) if (helpers.has(name)) shown.add(name);
  }
  for (const page of fs.readdirSync(path.join(ROOT, 'doc'))) {
    const requires = read('doc', page).matchAll(/const \{([^}]+)\} = require\('kesu-routing-kernel\/tools\/lib\/[\w-]+'\)/g);
    for (const [, names] of requires) for (const name of names.split(',')) shown.add(name.trim());
  }
  return shown;
}

test('every helper the docs show has a signature line under its module in tools/README.md', () => {
  const exported = exportedFunctions();
  const headings = signatures();
  const shown = shownHelpers(exported);
  assert.ok(shown.size >= 15, [...shown].join(', '));
  for (const name of shown) {
    const modules = Object.keys(exported).filter((module) => exported[module].has(name));
    const documented = headings.some((h) => h.names.has(name) && h.modules.some((module) => modules.includes(module)));
    assert.ok(documented, `${name} (${modules.join(', ')})`);
  }
});

test('every signature line of tools/README.md names a function its module exports', () => {
  const exported = exportedFunctions();
  const headings = signatures();
  assert.ok(headings.length >= 12, `${headings.length} modules`);
  for (const { modules, names } of headings) {
    for (const module of modules) assert.ok(exported[module], `tools/lib/${module}`);
    for (const name of names) assert.ok(modules.some((module) => exported[module].has(name)), `${name} of ${modules.join(', ')}`);
  }
});
