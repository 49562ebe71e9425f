// The read-only file system the readers' connections are opened with. A connection is opened
// with a token for the file held (a name made here, taken from a table under a lock by the one
// open that asks for it); every read of its main database is a pread on that descriptor. The
// file system writes nothing and looks no name up: a write, a truncation or a sync is refused,
// locks are kept by nobody (the file is immutable to SQLite, which then takes none and looks for
// no journal), no journal or log exists, and the temporary files SQLite makes without a name
// are the default file system's, which also gives the randomness, the sleeps and the clock.
#include "common/database_vfs.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace kesu {
namespace {

constexpr const char* kVfsName = "kesu-held-file";
// The longest name a connection of this file system is opened with (its tokens are shorter).
constexpr int kMostNameBytes = 64;
// The kinds of file SQLite makes for itself, without a name, that the default file system keeps.
constexpr int kTemporaryKinds =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

// A connection's main database: the descriptor held and the bytes SQLite reads of it.
struct HeldDatabase {
  FileDescriptor descriptor;
  std::uint64_t bytes = 0;
};

// SQLite's handle of an open main database. SQLite allocates it (szOsFile bytes) and hands it to
// xOpen; the held database is ours from xOpen to xClose.
struct HeldFile {
  sqlite3_file base;
  HeldDatabase* database;
};

// The files handed to connections being opened, by the token each is opened with.
class PendingFiles {
 public:
  std::string add(std::unique_ptr<HeldDatabase> database) {
    std::lock_guard lock(mutex_);
    std::string token = "kesu-held-" + std::to_string(++count_);
    pending_.emplace(token, std::move(database));
    return token;
  }
  // The file of `token`, taken out of the table: one open takes it, or none.
  std::unique_ptr<HeldDatabase> take(const char* token) {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(token);
    if (found == pending_.end()) return nullptr;
    std::unique_ptr<HeldDatabase> database = std::move(found->second);
    pending_.erase(found);
    return database;
  }

 private:
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::unordered_map<std::string, std::unique_ptr<HeldDatabase>> pending_;
};

PendingFiles& pending_files() {
  static auto* files = new PendingFiles();  // lives until the process ends, as the file system
  return *files;
}

HeldDatabase& held(sqlite3_file* file) { return *reinterpret_cast<HeldFile*>(file)->database; }

int held_close(sqlite3_file* file) {
  delete reinterpret_cast<HeldFile*>(file)->database;  // closes the descriptor
  reinterpret_cast<HeldFile*>(file)->database = nullptr;
  return SQLITE_OK;
}

// Reads `amount` bytes from `offset`: as many as the file holds of the bytes SQLite reads, the
// rest zeros and SQLITE_IOERR_SHORT_READ, as SQLite expects of a read past the end. A file cut
// short after it was opened reads so too, where a mapping of it would have ended the process.
int held_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  const HeldDatabase& database = held(file);
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  auto* out = static_cast<unsigned char*>(buffer);
  const auto at = static_cast<std::uint64_t>(offset);
  const std::size_t wanted = static_cast<std::size_t>(amount);
  const std::size_t held_bytes =
      at < database.bytes ? static_cast<std::size_t>(std::min<std::uint64_t>(wanted, database.bytes - at)) : 0;
  std::size_t done = 0;
  while (done < held_bytes) {
    const ssize_t n = ::pread(database.descriptor.get(), out + done, held_bytes - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SQLITE_IOERR_READ;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == wanted) return SQLITE_OK;
  std::memset(out + done, 0, wanted - done);
  return SQLITE_IOERR_SHORT_READ;
}

int held_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int held_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int held_sync(sqlite3_file*, int) { return SQLITE_READONLY; }

// The bytes SQLite was told to read when the file was opened, whatever its length since.
int held_file_size(sqlite3_file* file, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(held(file).bytes);
  return SQLITE_OK;
}

int held_lock(sqlite3_file*, int) { return SQLITE_OK; }
int held_check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
int held_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int held_sector_size(sqlite3_file*) { return 4096; }
// Immutable: SQLite takes no lock and looks for no journal or log beside it.
int held_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

// Version 1: no memory mapping (xFetch) and no shared-memory index of a write-ahead log.
const sqlite3_io_methods kHeldMethods = {
    1,
    held_close,
    held_read,
    held_write,
    held_truncate,
    held_sync,
    held_file_size,
    held_lock,
    held_lock,
    held_check_reserved_lock,
    held_file_control,
    held_sector_size,
    held_device_characteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

sqlite3_vfs* default_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The main database of the token `name`; a temporary file, which SQLite opens without a name,
// from the default file system; nothing else (a journal, a log, another name).
int held_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  if ((flags & kTemporaryKinds) != 0 && name == nullptr) {
    sqlite3_vfs* system = default_vfs(vfs);
    return system->xOpen(system, name, file, flags, out_flags);
  }
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) return SQLITE_CANTOPEN;
  std::unique_ptr<HeldDatabase> database = pending_files().take(name);
  if (!database) return SQLITE_CANTOPEN;
  reinterpret_cast<HeldFile*>(file)->database = database.release();
  file->pMethods = &kHeldMethods;
  if (out_flags != nullptr) *out_flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int held_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// No journal, log or other file exists beside a held database.
int held_access(sqlite3_vfs*, const char*, int, int* result) {
  *result = 0;
  return SQLITE_OK;
}

// A token is its own full name: nothing is resolved.
int held_full_pathname(sqlite3_vfs*, const char* name, int out_bytes, char* out) {
  if (static_cast<int>(std::strlen(name)) >= out_bytes) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

void* held_dl_open(sqlite3_vfs* vfs, const char* name) { return default_vfs(vfs)->xDlOpen(default_vfs(vfs), name); }
void held_dl_error(sqlite3_vfs* vfs, int bytes, char* out) { default_vfs(vfs)->xDlError(default_vfs(vfs), bytes, out); }
void (*held_dl_sym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  return default_vfs(vfs)->xDlSym(default_vfs(vfs), library, symbol);
}
void held_dl_close(sqlite3_vfs* vfs, void* library) { default_vfs(vfs)->xDlClose(default_vfs(vfs), library); }
int held_randomness(sqlite3_vfs* vfs, int bytes, char* out) {
  return default_vfs(vfs)->xRandomness(default_vfs(vfs), bytes, out);
}
int held_sleep(sqlite3_vfs* vfs, int microseconds) { return default_vfs(vfs)->xSleep(default_vfs(vfs), microseconds); }
int held_current_time(sqlite3_vfs* vfs, double* now) { return default_vfs(vfs)->xCurrentTime(default_vfs(vfs), now); }
int held_get_last_error(sqlite3_vfs* vfs, int bytes, char* out) {
  return default_vfs(vfs)->xGetLastError(default_vfs(vfs), bytes, out);
}
int held_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  sqlite3_vfs* system = default_vfs(vfs);
  if (system->iVersion >= 2 && system->xCurrentTimeInt64 != nullptr) return system->xCurrentTimeInt64(system, now);
  double days = 0;
  const int code = system->xCurrentTime(system, &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return code;
}

// Registers the file system once, beside the default one (which stays the default): SQLite's
// code, SQLITE_OK once registered.
int register_held_vfs() {
  static sqlite3_vfs vfs{};
  static int registered = SQLITE_ERROR;
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (system == nullptr) return;
    vfs.iVersion = 2;
    // SQLite allocates this much for every file it opens: a held file or a temporary one.
    vfs.szOsFile = std::max(static_cast<int>(sizeof(HeldFile)), system->szOsFile);
    vfs.mxPathname = kMostNameBytes;
    vfs.zName = kVfsName;
    vfs.pAppData = system;
    vfs.xOpen = held_open;
    vfs.xDelete = held_delete;
    vfs.xAccess = held_access;
    vfs.xFullPathname = held_full_pathname;
    vfs.xDlOpen = held_dl_open;
    vfs.xDlError = held_dl_error;
    vfs.xDlSym = held_dl_sym;
    vfs.xDlClose = held_dl_close;
    vfs.xRandomness = held_randomness;
    vfs.xSleep = held_sleep;
    vfs.xCurrentTime = held_current_time;
    vfs.xGetLastError = held_get_last_error;
    vfs.xCurrentTimeInt64 = held_current_time_int64;
    registered = sqlite3_vfs_register(&vfs, 0);
  });
  return registered;
}

}  // namespace

int open_held_database(RegularFile file, std::uint64_t bytes, sqlite3** db) {
  *db = nullptr;
  if (const int registered = register_held_vfs(); registered != SQLITE_OK) return registered;
  auto database = std::make_unique<HeldDatabase>();
  database->descriptor = std::move(file.descriptor);
  database->bytes = bytes;
  const std::string token = pending_files().add(std::move(database));
  const int opened = sqlite3_open_v2(token.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kVfsName);
  // A file the open did not take (it failed before it opened it) is closed here.
  pending_files().take(token.c_str());
  return opened;
}

}  // namespace kesu
