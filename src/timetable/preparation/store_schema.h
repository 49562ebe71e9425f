// The schema of a timetable store: the tables and the index gtfs-to-store creates
// (tools/lib/store-schema.js), declared as it declares them, which is all a store may hold
// (doc/timetable-store.md). The reader reads a store only where its schema is this.
#pragma once

#include "common/database_schema.h"

namespace kesu::timetable {

const DatabaseSchema& timetable_store_schema();

}  // namespace kesu::timetable
