#include "common/database_budget.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace kesu {
namespace {

// SQLite calls the handler once per this many virtual-machine steps.
constexpr int kStepsPerProgressCall = 4096;

std::uint64_t file_bytes(sqlite3* db, int operation) {
  sqlite3_file* file = nullptr;
  sqlite3_int64 size = 0;
  if (sqlite3_file_control(db, "main", operation, &file) != SQLITE_OK || file == nullptr || file->pMethods == nullptr ||
      file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
    return 0;
  }
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// The bytes the file system gave the file at `path` (0 when there is none).
std::uint64_t allocated_bytes(const char* path) {
  struct stat status {};
  if (path == nullptr || *path == '\0' || ::stat(path, &status) != 0) return 0;
  return std::uint64_t(status.st_blocks) * 512;
}

}  // namespace

// What a file holds is its length, but no more than the blocks the file system gave it: a hole
// (a length never written, say a 4 KiB database extended to a terabyte) costs its writer nothing.
// The readers read their databases alone, no journal or log beside them (common/database_path.h),
// so the main file is all a query reads: mapped into memory, a database without a name, whose
// bytes are all held (a file with a hole among them is not read so).
std::uint64_t database_file_bytes(sqlite3* db) {
  if (sqlite3_vfs* vfs = nullptr; sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK && vfs != nullptr &&
                                   vfs->zName != nullptr && std::string_view(vfs->zName) == "memdb") {
    return file_bytes(db, SQLITE_FCNTL_FILE_POINTER);
  }
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr) return 0;
  return std::min(file_bytes(db, SQLITE_FCNTL_FILE_POINTER), allocated_bytes(name));
}

QueryStepBudget::QueryStepBudget(sqlite3* db)
    : db_(db), remaining_(kFloorSteps + kStepsPerByte * database_file_bytes(db)) {
  sqlite3_progress_handler(db_, kStepsPerProgressCall, count_down, this);
}

QueryStepBudget::~QueryStepBudget() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int QueryStepBudget::count_down(void* budget) {
  auto& remaining = static_cast<QueryStepBudget*>(budget)->remaining_;
  if (remaining < kStepsPerProgressCall) return 1;  // interrupts the statement
  remaining -= kStepsPerProgressCall;
  return 0;
}

}  // namespace kesu
