// Host-given paths of SQLite databases, and how the readers open them. SQLite gives some names a
// meaning of their own: a name starting with "file:" may be read as a URI, and the empty name
// opens a new private database, so that a reader would fail only at its first query ("no such
// table"). Its open would also wait for a writer to a FIFO. And SQLite reads a database with what
// lies beside it: it rolls the database back with a journal there (`<path>-journal`), reads it
// through a write-ahead log there (`-wal`), and writes that log's index there (`-shm`), a
// read-only reader too, whoever wrote the journal or the log. The readers refuse such a database
// naming the file beside it, and open the database as immutable (a URI of the path with
// immutable=1), so that SQLite reads the database file alone and writes nothing beside it,
// whatever is put there once the check is done.
#pragma once

#include <optional>
#include <string>

struct sqlite3;

namespace kesu {

// What to open for a path, or why not to.
struct DatabaseFileName {
  std::string uri;                     // "file:<the path, escaped>?immutable=1"
  std::optional<std::string> refusal;  // the text a reader puts after its prefix
};

// Refuses a path that names a FIFO, device or directory ("not a regular file"), the empty path
// (SQLite's own text for a file it cannot open), a database whose header says it is in
// write-ahead mode, or of any version but a rollback journal's ("database in write-ahead mode,
// which is not opened: ..."): SQLite's read-only open of one would write files beside it, and one
// with a journal, a write-ahead log or its index beside it ("database with <path>-wal beside it,
// which is not opened: a write-ahead log SQLite would read it through"). A missing file is left
// to SQLite, whose read-only open refuses it without creating it.
DatabaseFileName database_file_name(const std::string& path);

// Opens `file` (database_file_name's, without a refusal) as sqlite3_open_v2 does, read-only,
// without SQLite's own mutex (the connection never leaves its reader's thread), with the default
// file system layer, never creating it: SQLite's result code, and the connection in `db` (to be
// closed, as sqlite3_open_v2's, whatever the code).
int open_database_file(const DatabaseFileName& file, sqlite3** db);

}  // namespace kesu
