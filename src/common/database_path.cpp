#include "common/database_path.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/database_vfs.h"
#include "common/regular_file.h"

namespace kesu {
namespace {

// The first bytes of every SQLite database, and where its header gives the file format versions
// it is written and read with: 1 for a rollback journal (or none), 2 for write-ahead mode.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::size_t kWriteVersionAt = 18;
// Where the header gives its page size (1 for 65536), its change counter, its count of pages,
// and the change counter that count is valid for; how long it is.
constexpr std::size_t kPageSizeAt = 16;
constexpr std::size_t kChangeCounterAt = 24;
constexpr std::size_t kPageCountAt = 28;
constexpr std::size_t kValidForAt = 92;
constexpr std::size_t kHeaderBytes = 100;
constexpr unsigned kRollbackVersion = 1;
constexpr unsigned kWriteAheadVersion = 2;

// What a value a connection makes may hold, and a statement of its schema. A value read from a
// table is some of the file's bytes, and the readers' queries make none longer, but a view, which
// the readers refuse (common/database_schema.h), could make one of any length from a few bytes:
// whatever a schema says, no value is longer than the file, or than 1 MiB beside a small one (the
// texts a caller binds). The writers' statements, kept in the schema, and the readers' own are
// under 1 KiB; a longer one in the schema, whose parse SQLite keeps while the connection is open
// (a view of a list of millions of terms takes gigabytes), fails as the schema is read; how many
// statements are parsed is the readers' to bound (schema_refusal, common/database_schema.h).
constexpr std::uint64_t kLeastValueBytes = std::uint64_t(1) << 20;
constexpr int kStatementBytes = 1 << 16;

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

// Why not to open a database whose first bytes are `header`, or nothing. A reader of one in
// write-ahead mode reads it through a log beside it, and writes that log's index there, read-only
// as it opens it, wherever it may write: such a database is refused before SQLite opens it, as is
// one of any other version than a rollback journal's. A file too short for a header, or without
// SQLite's, is left to SQLite, which opens it without writing beside it.
std::optional<std::string> journal_refusal(std::string_view header) {
  if (header.size() < kWriteVersionAt + 2 || header.substr(0, kSqliteMagic.size()) != kSqliteMagic) return std::nullopt;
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

// The bytes of the database `file`, whose first bytes are `header`, that SQLite reads: as many
// as its header counts (its pages times their size), where that count is valid (its change
// counter matches the version it is valid for, and its page size is one SQLite reads, as SQLite
// checks), and the file holds that many; else the file's length.
std::uint64_t database_bytes(const RegularFile& file, std::string_view header) {
  const auto length = static_cast<std::uint64_t>(file.info.st_size);
  if (header.size() < kHeaderBytes || header.substr(0, kSqliteMagic.size()) != kSqliteMagic) return length;
  const auto byte = [&](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(header[at])}; };
  const auto word = [&](std::size_t at) { return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3); };
  const std::uint64_t page_size = (byte(kPageSizeAt) << 8 | byte(kPageSizeAt + 1)) == 1 ? 65536 : byte(kPageSizeAt) << 8 | byte(kPageSizeAt + 1);
  const std::uint64_t pages = word(kPageCountAt);
  // A page size SQLite does not read (a power of two from 512 to 65536) counts nothing: SQLite
  // refuses such a file as no database.
  const bool valid_page_size = page_size >= 512 && (page_size & (page_size - 1)) == 0;
  if (!valid_page_size || pages == 0 || word(kChangeCounterAt) != word(kValidForAt)) return length;
  return std::min(length, pages * page_size);
}

// Why not to read the first `bytes` of the database `file`, or nothing: a hole among them (a
// length the file does not hold, which costs its writer nothing) would count as bytes of the
// database in the work its queries may take (common/database_budget.h), and no database writer
// leaves one among the pages it counts. Where the file system cannot tell holes, it says none.
// The descriptor may be a duplicate of the host's own (a name /proc/self/fd/<n>), whose offset
// it shares: the look for a hole moves that offset, and puts it back.
std::optional<std::string> hole_refusal(const RegularFile& file, std::uint64_t bytes) {
  const int fd = file.descriptor.get();
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (offset >= 0) ::lseek(fd, offset, SEEK_SET);
  if (hole < 0 || static_cast<std::uint64_t>(hole) >= bytes) return std::nullopt;
  return "database of " + std::to_string(bytes) + " bytes with a hole at byte " + std::to_string(hole) + ", which is not read";
}

}  // namespace

DatabaseFileName database_file_name(const std::string& path) {
  DatabaseFileName out;
  if (FileOpenError error; !open_regular_file(path, out.held, error)) {
    // A missing file (the empty path too) is refused in SQLite's words, as its read-only open of
    // the name would.
    out.refusal = error.os_error == ENOENT ? sqlite3_errstr(SQLITE_CANTOPEN) : error.text;
    out.os_error = error.os_error;
    return out;
  }
  std::string header;
  if (FileOpenError error; append_file_bytes(out.held, 0, kHeaderBytes, header, error) < 0) {
    out.refusal = error.text;
    out.os_error = error.os_error;
    return out;
  }
  out.refusal = journal_refusal(header);
  if (!out.refusal) out.refusal = side_refusal(path);
  out.bytes = database_bytes(out.held, header);
  if (!out.refusal) out.refusal = hole_refusal(out.held, out.bytes);
  return out;
}

int open_database_file(DatabaseFileName& file, sqlite3** db) {
  const std::uint64_t bytes = file.bytes;
  const int opened = open_held_database(std::move(file.held), bytes, db);
  if (opened == SQLITE_OK) {
    // Set before the schema is first read: it is parsed under them too.
    const std::uint64_t length = std::min<std::uint64_t>(std::max(bytes, kLeastValueBytes), INT_MAX);
    sqlite3_limit(*db, SQLITE_LIMIT_LENGTH, static_cast<int>(length));
    sqlite3_limit(*db, SQLITE_LIMIT_SQL_LENGTH, kStatementBytes);
  }
  return opened;
}

}  // namespace kesu
