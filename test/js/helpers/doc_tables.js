'use strict';
// The field tables and the code examples of a page under doc/, for tests that check them
// against the module.
//
// A table belongs to the nearest heading above it that names something in backticks (the
// first backticked name of the heading is the table's key, e.g. "### `routePath` result" ->
// "routePath"); a heading without one ends the table's section. A row is a field when its first
// cell begins with a name in backticks; "`a`, `b`" names several fields that share the row.
//
//   const tables = docFieldTables('streets.md');
//   tables.routePath            // [{ fields: ['found'], cells: ['`found`', 'boolean', '', ...] }, ...]
//   documentedFields(tables.routePath)   // Set of every field named in the section
//
// A code example belongs to the heading above it; runDocExample runs a JavaScript one as
// written, its free names given by the test:
//
//   const example = docExample('access.md', 'Endpoints the city does not cover');   // its one block
//   const { cityBounds } = runDocExample(example, { streets, snapshotPath }, ['cityBounds']);
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..', '..');
const DOC = path.join(ROOT, 'doc');

function splitRow(line) {
  // Cells between the outer bars; a bar inside backticks is part of the cell.
  const cells = [];
  let cell = '';
  let code = false;
  for (const ch of line.trim().slice(1, -1)) {
    if (ch === '`') code = !code;
    if (ch === '|' && !code) {
      cells.push(cell.trim());
      cell = '';
    } else {
      cell += ch;
    }
  }
  cells.push(cell.trim());
  return cells;
}

function docFieldTables(page) {
  const text = fs.readFileSync(path.join(DOC, page), 'utf8');
  const tables = {};
  let key = null;
  let fence = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('```')) fence = !fence;
    if (fence) continue;
    if (/^#{1,6} /.test(line)) {
      const named = /`([^`]+)`/.exec(line);
      key = named ? named[1] : null;
      if (key && !tables[key]) tables[key] = [];
      continue;
    }
    if (!key || !/^\|.*\|\s*$/.test(line)) continue;
    const cells = splitRow(line);
    if (!/^`[^`]+`/.test(cells[0])) continue;
    const fields = [...cells[0].matchAll(/`([^`]+)`/g)].map((m) => m[1]);
    tables[key].push({ fields, cells });
  }
  return tables;
}

const documentedFields = (rows) => new Set((rows ?? []).flatMap((row) => row.fields));

// What a value of each type the tables name looks like; the pages spell a type with or without
// a capital ("Array of numbers", "array of numbers") and call objects records too.
const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const VALUE_TYPES = {
  number: (v) => typeof v === 'number',
  integer: (v) => Number.isInteger(v) && v >= 0 && v <= 0xFFFFFFFF,
  boolean: (v) => typeof v === 'boolean',
  string: (v) => typeof v === 'string',
  object: isRecord,
  'array of numbers': (v) => Array.isArray(v) && v.every((x) => typeof x === 'number'),
  'array of integers': (v) => Array.isArray(v) && v.every((x) => Number.isInteger(x) && x >= 0),
  'array of objects': (v) => Array.isArray(v) && v.every(isRecord),
  'array of records': (v) => Array.isArray(v) && v.every(isRecord),
  'array of objects or null': (v) => Array.isArray(v) && v.every((x) => x === null || isRecord(x)),
  float64array: (v) => v instanceof Float64Array,
  uint32array: (v) => v instanceof Uint32Array,
};

// The check of a table's type (undefined for a type the tables do not use).
const valueType = (type) => VALUE_TYPES[type.toLowerCase()];

// The fenced code blocks of a page in order: { heading, lang, code }, `heading` being the text
// of the nearest heading above the block.
function docCodeBlocks(page) {
  const blocks = [];
  let heading = '';
  let block = null;
  for (const line of fs.readFileSync(path.join(DOC, page), 'utf8').split('\n')) {
    if (block && line.startsWith('```')) {
      blocks.push(block);
      block = null;
    } else if (block) {
      block.code += `${line}\n`;
    } else if (line.startsWith('```')) {
      block = { heading, lang: line.slice(3).trim(), code: '' };
    } else if (/^#{1,6} /.test(line)) {
      heading = line.replace(/^#+ /, '').trim();
    }
  }
  return blocks;
}

// The text of the one JavaScript block under `heading`.
function docExample(page, heading) {
  const blocks = docCodeBlocks(page).filter((block) => block.heading === heading);
  if (blocks.length !== 1 || blocks[0].lang !== 'js') throw new Error(`${page}: no single js example under "${heading}"`);
  return blocks[0].code;
}

// Runs a page's example as its reader would: in the folder `dir`, with the package installed
// under its name and the checkout's build folder beside it (where the page's shell lines look),
// `files` written, the shell block `sh` run, then the JavaScript block `js`; returns what the
// script prints.
function runPageExample(dir, { sh, js, files = {} }) {
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'kesu-routing-kernel'));
  fs.symlinkSync(path.join(ROOT, 'build'), path.join(dir, 'build'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  fs.writeFileSync(path.join(dir, 'example.js'), js);
  execFileSync('bash', ['-euo', 'pipefail', '-c', sh], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  return execFileSync(process.execPath, ['example.js'], { cwd: dir }).toString();
}

// Runs JavaScript `text` with the names of `scope` defined and `require('kesu-routing-kernel…')`
// resolved in this checkout; returns the values of the `names` it declares.
function runDocExample(text, scope, names) {
  const docRequire = (id) => require(id.replace(/^kesu-routing-kernel(?=\/|$)/, ROOT));
  const run = new Function(...Object.keys(scope), 'require', `${text}\nreturn { ${names.join(', ')} };`);
  return run(...Object.values(scope), docRequire);
}

const thrown = (call) => { try { call(); return null; } catch (e) { return e; } };

// The rows of the table `key` of `tables` (docFieldTables) one field each: { field, cells }.
const fieldRows = (tables, key) => (tables[key] ?? []).flatMap((row) => row.fields.map((field) => ({ field, cells: row.cells })));

// Checks the conversion of one input record against its table rows ({ field, cells }, cells
// [field, type, unit, required, meaning, default]): `run` accepts `base()`; a required field
// left out throws "Missing field"; an optional one left out gives the message `leftOut[field]`
// (none: no error) and is accepted as `optional[field]`; a value of another JavaScript type
// (true, or 1 for a boolean) throws the code `wrongTypeCode[type]`, naming `where` and the field;
// and each array of another kind `otherArrays[type]` lists for the table's type, [value, why],
// throws naming `where` and the field, its message "<why> on <where>.<field>" unless `why` is
// null.
function checkInputFields(key, rows, { base, run, where, optional = {}, leftOut = {} }, wrongTypeCode, otherArrays = {}) {
  assert.equal(thrown(() => run(base())), null, key);
  for (const { field, cells: [, type, , required] } of rows) {
    const left = thrown(() => run({ ...base(), [field]: undefined }));
    if (required === 'yes') {
      assert.deepEqual([left?.code, left?.message], ['InvalidArg', `Missing field \`${field}\``], `${key}.${field}`);
    } else {
      assert.equal(left?.message, leftOut[field], `${key}.${field} left out`);
      assert.ok(field in optional, `${key}.${field}: no value to give it`);
      assert.equal(thrown(() => run({ ...base(), [field]: optional[field] })), null, `${key}.${field} given`);
    }
    const wrong = thrown(() => run({ ...base(), [field]: type === 'boolean' ? 1 : true }));
    assert.equal(wrong?.code, wrongTypeCode[type], `${key}.${field}: ${wrong?.message}`);
    assert.ok(wrong.message.endsWith(` on ${where}.${field}`), `${key}.${field}: ${wrong.message}`);
    for (const [value, why] of otherArrays[type] ?? []) {
      const refused = thrown(() => run({ ...base(), [field]: value }));
      assert.ok(refused?.message.endsWith(` on ${where}.${field}`), `${key}.${field}: ${refused?.message}`);
      if (why !== null) assert.equal(refused.message, `${why} on ${where}.${field}`);
    }
  }
}

// Checks that each input table of `tables` lists the fields its method reads, in the order it
// reads them: `records` maps a table's key to { base, run }, `run` the method given a record.
function checkFieldsReadInOrder(tables, records) {
  for (const [key, { base, run }] of Object.entries(records)) {
    assert.deepEqual(fieldsRead(run, base()), fieldRows(tables, key).map((r) => r.field), key);
  }
}

// The fields `call` reads of the record `record`, in the order it reads them.
function fieldsRead(call, record) {
  const reads = [];
  call(new Proxy(record, {
    get(target, field, receiver) {
      reads.push(field);
      return Reflect.get(target, field, receiver);
    },
  }));
  return reads;
}

module.exports = {
  docFieldTables, documentedFields, valueType, docCodeBlocks, docExample, runDocExample, runPageExample, fieldsRead,
  fieldRows, checkInputFields, checkFieldsReadInOrder, thrown,
};
