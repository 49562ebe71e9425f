#include "common/database_path.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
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

// Read-only, never created, without SQLite's mutex, the name a URI (for immutable=1).
constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;

// What SQLite keeps beside a database, and what each is to it.
struct SideFile {
  std::string_view suffix;
  std::string_view what;
};
constexpr std::array<SideFile, 3> kSideFiles{{
    {"-journal", "a journal SQLite would roll it back with"},
    {"-wal", "a write-ahead log SQLite would read it through"},
    {"-shm", "the index of a write-ahead log SQLite would read it through"},
}};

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

// Why not to open the database at `path` for what lies beside it (anything at a side file's name:
// a file, a link, a folder), or nothing.
std::optional<std::string> side_refusal(const std::string& path) {
  for (const SideFile& side : kSideFiles) {
    const std::string name = path + std::string(side.suffix);
    struct stat status {};
    if (::lstat(name.c_str(), &status) == 0) {
      return "database with " + name + " beside it, which is not opened: " + std::string(side.what);
    }
  }
  return std::nullopt;
}

// The URI SQLite opens the file at `path` by, immutable: every byte that would end the path or
// start its query (`?`, `#`), every `%`, and every control byte or space escaped as %HH; an
// absolute path after an empty authority ("file:///..."), so that one starting with "//" is no
// authority.
std::string immutable_uri(const std::string& path) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  uri.reserve(uri.size() + path.size() + 16);
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '%' || c == '?' || c == '#') {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

DatabaseFileName database_file_name(const std::string& path) {
  if (path.empty()) return {{}, sqlite3_errstr(SQLITE_CANTOPEN)};
  DatabaseFileName out{immutable_uri(path), std::nullopt};
  RegularFile file;
  if (FileOpenError error; !open_regular_file(path, file, error)) {
    if (error.os_error != ENOENT) out.refusal = error.text;
    return out;
  }
  out.refusal = journal_refusal(file);
  if (!out.refusal) out.refusal = side_refusal(path);
  return out;
}

int open_database_file(const DatabaseFileName& file, sqlite3** db) {
  return sqlite3_open_v2(file.uri.c_str(), db, kOpenFlags, nullptr);
}

}  // namespace kesu
