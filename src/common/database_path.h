// Host-given paths of SQLite databases. SQLite gives some names a meaning of their own: a name
// starting with "file:" may be read as a URI, and the empty name opens a new private database,
// so that a reader would fail only at its first query ("no such table"). Its open would also
// wait for a writer to a FIFO. The readers hand SQLite what this makes of a path instead.
#pragma once

#include <optional>
#include <string>

namespace kesu {

// What to open for a path, or why not to.
struct DatabaseFileName {
  std::string name;                     // the path, never read as a URI
  std::optional<std::string> refusal;  // the text a reader puts after its prefix
};

// Refuses a path that names a FIFO, device or directory ("not a regular file"), the empty path
// (SQLite's own text for a file it cannot open), and a database whose header says it is in
// write-ahead mode, or of any version but a rollback journal's ("database in write-ahead mode,
// which is not opened: ..."): SQLite's read-only open of one would write files beside it. A
// missing file is left to SQLite, whose read-only open refuses it without creating it.
DatabaseFileName database_file_name(const std::string& path);

}  // namespace kesu
