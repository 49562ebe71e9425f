'use strict';
// The schemas of the databases the tools write: the timetable store gtfs-to-store writes and the
// shape database gtfs-to-shapes writes, each object as its tool creates it.

// The timetable store gtfs-to-store writes (doc/timetable-store.md): connections and its index,
// connection_permissions and store_info since the first stores, filled_stop_times and
// frequency_runs since later ones.
const TIMETABLE_STORE = {
  tool: 'gtfs-to-store',
  objects: [
    {
      type: 'table', name: 'connections', sql: 'CREATE TABLE connections(trip_id TEXT NOT NULL, route_id TEXT NOT NULL, '
        + 'service_id TEXT NOT NULL, direction_id TEXT, from_stop_id TEXT NOT NULL, to_stop_id TEXT NOT NULL, '
        + 'departure INTEGER NOT NULL, arrival INTEGER NOT NULL, stop_sequence INTEGER NOT NULL)',
    },
    { type: 'index', name: 'connections_service', table: 'connections', sql: 'CREATE INDEX connections_service ON connections(service_id)' },
    {
      type: 'table', name: 'connection_permissions', sql: 'CREATE TABLE connection_permissions(trip_id TEXT NOT NULL, '
        + 'stop_sequence INTEGER NOT NULL, can_board INTEGER, can_alight INTEGER, PRIMARY KEY(trip_id, stop_sequence)) WITHOUT ROWID',
    },
    {
      type: 'table', name: 'filled_stop_times', sql: 'CREATE TABLE filled_stop_times(trip_id TEXT NOT NULL, stop_sequence INTEGER '
        + 'NOT NULL, arrival_filled INTEGER NOT NULL, departure_filled INTEGER NOT NULL, PRIMARY KEY(trip_id, stop_sequence)) '
        + 'WITHOUT ROWID',
    },
    { type: 'table', name: 'frequency_runs', sql: 'CREATE TABLE frequency_runs(trip_id TEXT PRIMARY KEY, template_trip_id TEXT NOT NULL) WITHOUT ROWID' },
    { type: 'table', name: 'store_info', sql: 'CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID' },
  ],
};

// The shape database gtfs-to-shapes writes (doc/shapes.md).
const SHAPE_DATABASE = {
  tool: 'gtfs-to-shapes',
  objects: [
    {
      type: 'table', name: 'shape_points', sql: 'CREATE TABLE shape_points(shape_id TEXT NOT NULL, sequence INTEGER NOT NULL, '
        + 'lon REAL NOT NULL, lat REAL NOT NULL, PRIMARY KEY(shape_id, sequence)) WITHOUT ROWID',
    },
    { type: 'table', name: 'store_info', sql: 'CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID' },
  ],
};

// The statements that create the objects of `schema` of type `type` ('table', 'index'), as its
// tool runs them: its tables before the rows, its indexes after.
function createStatements(schema, type) {
  return schema.objects.filter((object) => object.type === type).map(({ sql }) => `${sql};`).join('\n');
}

module.exports = { TIMETABLE_STORE, SHAPE_DATABASE, createStatements };
