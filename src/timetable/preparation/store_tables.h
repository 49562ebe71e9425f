// The side tables of a timetable store, read for the JavaScript side through the connection that
// read its connections (one open of the store), so that it needs no copy of the store of its own.
// gtfs-to-store writes them beside the connections (doc/timetable-store.md):
//
//   store_info          key, value                  the store's id and what it was made from
//   filled_stop_times   trip_id, stop_sequence, arrival_filled, departure_filled
//                                                   the stop times whose times it filled in
//   frequency_runs      trip_id, template_trip_id   each stored run of a frequency trip
//
// What is read is one compact JSON object, every value as SQLite gives it (TEXT a string,
// INTEGER or REAL a number, NULL and BLOB null), a table the store does not hold null:
//
//   storeInfo        [[key, value], ...] of store_info
//   filledStopTimes  { columns: [its column names], rows: [[trip_id, stop_sequence,
//                    arrival_filled, departure_filled], ...] (none unless it has all four) }
//   frequencyRuns    { rows: [[trip_id, template_trip_id], ...] }, or { error: SQLite's words }
//                    where its rows cannot be read
//   storedTemplates  without frequency_runs: the stored trip ids that are the text before the
//                    last '@' of a stored trip id, else null
//   storedTrips      [[trip_id, MIN(departure), MAX(stop_sequence), own], ...] of the trips whose
//                    id holds '@' or that rows of filled_stop_times name (own, 1 or 0)
//
// The JavaScript side checks what the tables hold (tools/lib/filled-times.js).
#pragma once

#include <cstdint>
#include <string>

#include "common/call_error.h"

struct sqlite3;

namespace kesu::timetable {

// The side tables of the store open in `db`, whose queries run under the step budget the
// connection holds. A failure's message is what the reader puts after its prefix: a text of more
// than `limit` bytes is refused ("the store's side tables hold more than <limit> bytes"), as are
// rows of connections of more texts than that for the stored trips to sort, and a
// table the store holds that cannot be read otherwise (but frequency_runs' rows) gives SQLite's
// words.
Result<std::string> read_store_tables(sqlite3* db, std::uint64_t limit);

}  // namespace kesu::timetable
