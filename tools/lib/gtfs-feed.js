'use strict';
// Reading the tables of a zipped GTFS feed as arrays of records keyed by column name.
// Files may sit in a folder inside the archive, start with a UTF-8 byte order mark and
// quote fields; a missing optional file reads as an empty table.

const AdmZip = require('adm-zip');
const { parse } = require('csv-parse/sync');

class GtfsFeed {
  constructor(zipPath) {
    this.zipPath = zipPath;
    this.zip = new AdmZip(zipPath);
    this.entries = new Map();
    for (const entry of this.zip.getEntries()) {
      if (entry.isDirectory) continue;
      const base = entry.entryName.split('/').pop();
      // A file at the archive's top level wins over one of the same name in a folder.
      const existing = this.entries.get(base);
      if (!existing || entry.entryName.split('/').length < existing.entryName.split('/').length) {
        this.entries.set(base, entry);
      }
    }
  }

  has(fileName) {
    return this.entries.has(fileName);
  }

  // Records of one table; `required` makes a missing file an error instead of an empty table.
  table(fileName, { required = false } = {}) {
    const entry = this.entries.get(fileName);
    if (!entry) {
      if (required) throw new Error(`feed ${this.zipPath} has no ${fileName}`);
      return [];
    }
    return parseTable(entry.getData(), fileName);
  }
}

function parseTable(buffer, fileName) {
  try {
    return parse(buffer, {
      bom: true,
      columns: (header) => header.map((name) => name.trim()),
      skip_empty_lines: true,
      relax_column_count: true,
      trim: true,
    });
  } catch (error) {
    throw new Error(`${fileName}: ${error.message}`);
  }
}

module.exports = { GtfsFeed, parseTable };
