// A database read through the descriptor its reader holds. The readers' connections are opened
// with a small read-only SQLite file system of our own ("kesu-held-file"): the main database is
// a file the reader opened and checked, read with pread on its descriptor, never mapped, so a
// file cut short or rewritten in place while a connection reads it is an error of the query
// that meets it (zeros where bytes are missing, which SQLite finds malformed), never a signal
// that ends the process. The connection's name is a token for the file held, never a path:
// SQLite never looks a name up, and no journal, write-ahead log or other file beside the
// database is ever looked for, opened or written. Temporary files SQLite makes for itself
// (sorting, a temporary database) are the default file system's, without a name.
#pragma once

#include <cstdint>

#include "common/regular_file.h"

struct sqlite3;

namespace kesu {

// Opens a connection, read-only and without SQLite's own mutex (the connection never leaves its
// reader's thread), whose main database is the first `bytes` of `file`: what SQLite reads of the
// file, so that a file grown later is not read further. The connection keeps the descriptor and
// closes it when it closes. SQLite's result code, and the connection in `db` (to be closed, as
// sqlite3_open_v2's, whatever the code).
int open_held_database(RegularFile file, std::uint64_t bytes, sqlite3** db);

}  // namespace kesu
