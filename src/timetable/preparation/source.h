// Reads the scheduled connections of chosen service instances out of a SQLite timetable
// store and returns them as flat segment, trip and run columns with stops numbered densely.
//
// The store (written by the GTFS import tool; see doc/timetable-store.md) is opened read-only
// and refused unless its schema is the tool's (store_schema.h); of it only these tables and
// columns are read:
//
//   connections             one row per hop of a trip, from one stop time to the next
//     trip_id        TEXT     (not NULL)
//     route_id       TEXT     (not NULL)
//     service_id     TEXT     (not NULL)  joined with the active service instances
//     direction_id   TEXT or NULL         (NULL reads as "")
//     from_stop_id   TEXT     (not NULL)
//     to_stop_id     TEXT     (not NULL)
//     departure      INTEGER or REAL      seconds at from_stop_id; a NULL row is skipped
//     arrival        INTEGER or REAL      seconds at to_stop_id (not NULL)
//     stop_sequence  INTEGER or REAL      sequence of the hop's departure stop time (not NULL)
//
//   connection_permissions  optional, read only when hasConnectionPermissions is set
//     trip_id        TEXT                 join key
//     stop_sequence  INTEGER              join key
//     can_board      INTEGER or NULL      exactly 1 (or NULL, or no row) = boarding allowed
//     can_alight     INTEGER or NULL      exactly 1 (or NULL, or no row) = alighting allowed
//
// Text must be valid UTF-8; a number column holding TEXT or BLOB fails the read. At most one
// permission row per (trip_id, stop_sequence): a duplicate row duplicates the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "timetable/preparation/records.h"

namespace kesu::timetable {

// Every failure has status GenericFailure and the message "Native service timetable: {}". A store
// whose schema is not what gtfs-to-store writes (timetable/preparation/store_schema.h) is refused
// before anything is read of it ("store with view connections, which is not read: a timetable
// store holds no view", common/database_schema.h). A read selects rows of at most the larger of 64 MiB and four bytes per byte of the store ("the service
// instances select more than {limit} bytes of connections"), and its query takes a budget of
// steps per byte of the store and per row it selects ("interrupted"). With storeTables it also
// reads the store's side tables (timetable/preparation/store_tables.h) through the same
// connection, under the same budget, into storeTablesJson, of at most the same bytes ("the
// store's side tables hold more than {limit} bytes").
Result<ServiceTimetableResult> read_service_timetable(const ServiceTimetableInput& input);

// Puts the trips in ascending instance-offset order (stable), renumbering the stops that
// the read appended (those at or after inputStopCount) by first appearance in the new order
// and recomputing tripStart, segmentTrip and segmentRun. No-op when already in order.
void order_service_runs(ServiceTimetableResult& columns, const std::vector<std::int32_t>& tripOffsets,
                        std::size_t inputStopCount);

}  // namespace kesu::timetable
