#include "common/database_path.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "common/regular_file.h"

namespace kesu {
namespace {

// The first bytes of every SQLite database, and where its header gives the file format versions
// it is written and read with: 1 for a rollback journal (or none), 2 for write-ahead mode.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::size_t kWriteVersionAt = 18;
constexpr unsigned kRollbackVersion = 1;
constexpr unsigned kWriteAheadVersion = 2;

// Why not to open the database `file`, judged by its header, or nothing. A reader of one in
// write-ahead mode reads it through a log beside it, and writes that log's index there, read-only
// as it opens it, wherever it may write: such a database is refused before SQLite opens it, as is
// one of any other version than a rollback journal's. A file too short for a header, or without
// SQLite's, is left to SQLite, which opens it without writing beside it.
std::optional<std::string> journal_refusal(const RegularFile& file) {
  std::string header;
  if (FileOpenError error; append_file_bytes(file, 0, kWriteVersionAt + 2, header, error) < 0) return error.text;
  if (header.size() < kWriteVersionAt + 2 || std::string_view(header).substr(0, kSqliteMagic.size()) != kSqliteMagic) {
    return std::nullopt;
  }
  const unsigned write = static_cast<unsigned char>(header[kWriteVersionAt]);
  const unsigned read = static_cast<unsigned char>(header[kWriteVersionAt + 1]);
  if (write == kRollbackVersion && read == kRollbackVersion) return std::nullopt;
  if (write == kWriteAheadVersion && read == kWriteAheadVersion) {
    return "database in write-ahead mode, which is not opened: a reader would write its log and index beside it";
  }
  return "database of file format versions " + std::to_string(write) + " and " + std::to_string(read) +
         " (a rollback journal's are 1 and 1), which is not opened";
}

}  // namespace

DatabaseFileName database_file_name(const std::string& path) {
  if (path.empty()) return {{}, sqlite3_errstr(SQLITE_CANTOPEN)};
  DatabaseFileName out{path, std::nullopt};
  if (path.size() >= 5 && std::equal(path.begin(), path.begin() + 5, "file:", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    out.name.insert(0, "./");
  }
  RegularFile file;
  if (FileOpenError error; !open_regular_file(out.name, file, error)) {
    if (error.os_error != ENOENT) out.refusal = error.text;
    return out;
  }
  out.refusal = journal_refusal(file);
  return out;
}

}  // namespace kesu
