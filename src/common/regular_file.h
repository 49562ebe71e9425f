// Opening a prepared file that someone else handed us by path. Only a regular file (or a
// link to one) is opened: a FIFO at the path would block the JavaScript thread until some
// writer appears, and a device or directory is never what a reader wants. Every reader of a
// host-given path goes through here before it reads or maps it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace kesu {

// An open descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A regular file opened read-only, with what fstat said of it.
struct RegularFile {
  FileDescriptor descriptor;
  struct stat info {};
};

// Why a path could not be opened: the errno of the failing call (0 when the file opened but
// is not a regular file) and a text for messages: the operating system's own words, or
// "not a regular file".
struct FileOpenError {
  int os_error = 0;
  std::string text;
};

// Opens `path` read-only without blocking (O_NONBLOCK, so a FIFO never waits for a writer)
// and without becoming the controlling terminal, follows links, and accepts the result only
// when fstat says it is a regular file. A name of a descriptor, /proc/self/fd/<n> or
// /dev/fd/<n>, is that descriptor, duplicated rather than opened again (kesu/cch/descriptor_name.h):
// one not open, or open for writing only, is refused in EBADF's words, "Bad file descriptor". The
// file it gives is read with pread or a mapping: a duplicate shares the host's offset. On failure
// returns false and fills `error`.
bool open_regular_file(const std::string& path, RegularFile& file, FileOpenError& error);

// What stat says of the file at `path` into `info`: 0, or the errno of the failure. For a name of
// a descriptor, what fstat says of that descriptor's file (EBADF for one not open).
int stat_file(const std::string& path, struct stat& info);

// The same test for readers that must open the path themselves (SQLite): the path is opened
// and checked as above, then closed again.
bool check_regular_file(const std::string& path, FileOpenError& error);

// Reads up to `count` bytes of an open regular file from `offset` onto the end of `buffer`:
// returns how many it read, 0 at the end of the file. On a read failure returns -1 and fills
// `error`; allocation failure throws std::bad_alloc.
std::ptrdiff_t append_file_bytes(const RegularFile& file, std::uint64_t offset, std::size_t count,
                                 std::string& buffer, FileOpenError& error);

// The operating system's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int os_error);

}  // namespace kesu
