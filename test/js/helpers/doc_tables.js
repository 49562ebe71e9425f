'use strict';
// The field tables of a page under doc/, for tests that check them against the module.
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
// And the fenced code blocks of a page, for tests that run a page's examples as written:
//   docCodeBlocks('streets.md')  // [{ heading: 'A surface over a small grid', lang: 'js', code }, ...]
const fs = require('node:fs');
const path = require('node:path');

const DOC = path.join(__dirname, '..', '..', '..', 'doc');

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

// Each fenced block with the text of the nearest heading above it and the language its fence
// names ('' when none).
function docCodeBlocks(page) {
  const text = fs.readFileSync(path.join(DOC, page), 'utf8');
  const blocks = [];
  let heading = '';
  let block = null;
  for (const line of text.split('\n')) {
    if (block) {
      if (line.startsWith('```')) {
        blocks.push(block);
        block = null;
      } else {
        block.code += `${line}\n`;
      }
    } else if (line.startsWith('```')) {
      block = { heading, lang: line.slice(3).trim(), code: '' };
    } else if (/^#{1,6} /.test(line)) {
      heading = line.replace(/^#+ /, '').trim();
    }
  }
  return blocks;
}

module.exports = { docFieldTables, documentedFields, docCodeBlocks };
