/*
 * Holds the timetable store's schema as one constant list of six objects, five tables and the
 * index on connections' service_id. Each object gives its kind, its name, the table it belongs to
 * and its CREATE statement written out in full. The list is wrapped in a single DatabaseSchema
 * with a name and a description, and only that schema is handed out. Nothing here runs at call
 * time; everything is fixed when the program is built.
 */
#include "timetable/preparation/store_schema.h"

#include <array>

namespace kesu::timetable {
namespace {

// connections and its index, connection_permissions and store_info since the first stores;
// filled_stop_times and frequency_runs since later ones.
constexpr std::array<SchemaObject, 6> kObjects{{
    {"table", "connections", "connections",
     "CREATE TABLE connections(trip_id TEXT NOT NULL, route_id TEXT NOT NULL, service_id TEXT NOT NULL, direction_id TEXT, "
     "from_stop_id TEXT NOT NULL, to_stop_id TEXT NOT NULL, departure INTEGER NOT NULL, arrival INTEGER NOT NULL, "
     "stop_sequence INTEGER NOT NULL)"},
    {"index", "connections_service", "connections", "CREATE INDEX connections_service ON connections(service_id)"},
    {"table", "connection_permissions", "connection_permissions",
     "CREATE TABLE connection_permissions(trip_id TEXT NOT NULL, stop_sequence INTEGER NOT NULL, can_board INTEGER, "
     "can_alight INTEGER, PRIMARY KEY(trip_id, stop_sequence)) WITHOUT ROWID"},
    {"table", "filled_stop_times", "filled_stop_times",
     "CREATE TABLE filled_stop_times(trip_id TEXT NOT NULL, stop_sequence INTEGER NOT NULL, arrival_filled INTEGER NOT "
     "NULL, departure_filled INTEGER NOT NULL, PRIMARY KEY(trip_id, stop_sequence)) WITHOUT ROWID"},
    {"table", "frequency_runs", "frequency_runs",
     "CREATE TABLE frequency_runs(trip_id TEXT PRIMARY KEY, template_trip_id TEXT NOT NULL) WITHOUT ROWID"},
    {"table", "store_info", "store_info", "CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID"},
}};

// Joins the six objects to the schema's name and its description.
constexpr DatabaseSchema kSchema{"store", "timetable store", kObjects};

}  // namespace

// kSchema is a constexpr object at namespace scope, so the reference stays valid for the whole
// program and every call returns the same object.
const DatabaseSchema& timetable_store_schema() { return kSchema; }

}  // namespace kesu::timetable
