// Host-given paths of SQLite databases, and how the readers open them. SQLite gives some names a
// meaning of their own: a name starting with "file:" may be read as a URI, and the empty name
// opens a new private database, so that a reader would fail only at its first query ("no such
// table"). Its open would also wait for a writer to a FIFO. And SQLite reads a database with what
// lies beside it: it rolls the database back with a journal there (`<path>-journal`), reads it
// through a write-ahead log there (`-wal`), and writes that log's index there (`-shm`), a
// read-only reader too, whoever wrote the journal or the log. The readers refuse such a database
// naming the file beside it, and read the database file alone, writing nothing beside it,
// whatever is put there once the check is done.
//
// A reader reads the very file it checked: the path is opened once, without blocking, and the
// connection reads that file through the descriptor held (common/database_vfs.h), with pread,
// never a mapping: a file cut shorter in place while it is read is an error of the query that
// meets it, never a signal. SQLite's own open of a name would look the name up again (a name of
// the descriptor too, /proc/self/fd/<n>, which it resolves to the file's name), and wait for a
// writer where a FIFO was renamed in at that name meanwhile. SQLite is never handed a name. A path
// /proc/self/fd/<n> is the descriptor the host holds (common/regular_file.h): nothing lies beside
// that name, and what lies beside the file's own is for the host that opened it to look at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/regular_file.h"

struct sqlite3;

namespace kesu {

// What to open for a path, or why not to.
struct DatabaseFileName {
  std::optional<std::string> refusal;  // the text a reader puts after its prefix
  int os_error = 0;                    // the errno value of a refusal the system's call gave, else 0
  RegularFile held;                    // the file checked
  std::uint64_t bytes = 0;             // what SQLite reads of it (database_bytes)
};

// Refuses a path that names a FIFO, device or directory ("not a regular file"), a missing file
// and the empty path (SQLite's own text for a file it cannot open, "unable to open database
// file"), a database whose header says it is in
// write-ahead mode, or of any version but a rollback journal's ("database in write-ahead mode,
// which is not opened: ..."): SQLite's read-only open of one would write files beside it, and one
// with a journal, a write-ahead log or its index beside it ("database with <path>-wal beside it,
// which is not opened: a write-ahead log SQLite would read it through"), and a file with a hole
// among the bytes SQLite reads (those its header counts, else its length), which no database
// writer leaves: "database of <n> bytes with a hole at byte <k>, which is not read".
DatabaseFileName database_file_name(const std::string& path);

// Opens `file` (database_file_name's, without a refusal) read-only, never creating it, with the
// descriptor it holds handed to the connection, which reads the first `file.bytes` of it as its
// main database (open_held_database). The connection makes no value longer than the larger of
// `file.bytes` and 1 MiB ("string or blob too big"), and takes no schema of a statement longer
// than 64 KiB ("malformed database schema (<name>) - string or blob too big"). SQLite's result
// code, and the connection in `db` (to be closed, as sqlite3_open_v2's, whatever the code).
int open_database_file(DatabaseFileName& file, sqlite3** db);

}  // namespace kesu
