'use strict';
// Databases as the tools write them (tools/lib/store-schema.js), for the tests that make their
// own: the statements of their objects, and rows under those declarations that no writer of them
// could store.
const { TIMETABLE_STORE, SHAPE_DATABASE } = require('../../../tools/lib/store-schema');

// The CREATE statement of object `name` of `schema`, ended by ';'.
const statement = (schema, name) => `${schema.objects.find((object) => object.name === name).sql};`;
// Of a timetable store, and of a shape database.
const storeStatement = (name) => statement(TIMETABLE_STORE, name);
const shapeStatement = (name) => statement(SHAPE_DATABASE, name);

// Declares table `name` of `db` (better-sqlite3, open for writing) as `schema` declares it,
// whatever it was made with: a database whose rows hold what that declaration would refuse (a
// NULL where it says NOT NULL, a text where it says REAL), as only a hostile writer's can. A table
// declared WITHOUT ROWID is to be made so, of the same key.
function declareAsWritten(db, schema, name) {
  db.unsafeMode(true);
  try {
    db.prepare('PRAGMA writable_schema=ON').run();
    db.prepare('UPDATE sqlite_master SET sql = ? WHERE name = ?').run(statement(schema, name).slice(0, -1), name);
    db.prepare('PRAGMA writable_schema=OFF').run();
  } finally {
    db.unsafeMode(false);
  }
}

module.exports = { TIMETABLE_STORE, SHAPE_DATABASE, storeStatement, shapeStatement, declareAsWritten };
