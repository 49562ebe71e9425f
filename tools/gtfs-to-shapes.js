#!/usr/bin/env node
'use strict';
// Command line: writes the shape database of a zipped GTFS feed (its shapes.txt) for
// ShapeGeometrySource (see tools/README.md).

const { GtfsFeed } = require('./lib/gtfs-feed');
const { writeShapeDatabase } = require('./lib/shape-database');

function main(argv) {
  if (argv.length !== 2 || argv[0].startsWith('-')) {
    console.error('usage: node tools/gtfs-to-shapes.js <feed.zip> <shapes.sqlite>');
    return 2;
  }
  const [feedPath, outPath] = argv;
  const summary = writeShapeDatabase(new GtfsFeed(feedPath), outPath);
  console.log(`${feedPath} -> ${outPath}`);
  for (const [key, value] of Object.entries(summary)) console.log(`  ${key}: ${value}`);
  return 0;
}

// Run as a command only: prepared steps require the tool to list the code it loads.
if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    console.error(`gtfs-to-shapes: ${error.message}`);
    process.exitCode = 1;
  }
}
