// Names of descriptors. A host that holds a file open may hand a reader the name of its
// descriptor, /proc/self/fd/<n> or /dev/fd/<n>, so that the reader reads the file it checked.
// Linux's own open of such a name opens the file again: a second open, of whatever file the
// number holds by then, and a look at the name (realpath) sees the file's current name, or
// "<name> (deleted)". Every reader of a host-given path takes such a name as that very
// descriptor instead: a duplicate of it, checked as the open of a path would be. A duplicate
// shares the host's file offset and flags, so the readers read it with pread or a mapping,
// never with read() or a seek, and leave its flags as they are.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kesu::cch {

// The descriptor `path` names: /proc/self/fd/<n> or /dev/fd/<n>, with n decimal, without a sign
// or a leading zero, and within an int. Any other path, none: it is a name like any other.
inline std::optional<int> named_descriptor(std::string_view path) {
  for (const std::string_view prefix : {std::string_view("/proc/self/fd/"), std::string_view("/dev/fd/")}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    if (digits.empty() || digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits.size() > 1)) {
      return std::nullopt;
    }
    int n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// A duplicate of the descriptor `n`, closed on exec and numbered 3 or above, or -1 with errno
// set: EBADF for a number that holds no open descriptor. With `readable`, one whose bytes cannot
// be read (open for writing only, or holding a path only, O_PATH) is refused with EBADF too, as a
// read of it would be.
inline int duplicate_descriptor(int n, bool readable) {
  const int fd = ::fcntl(n, F_DUPFD_CLOEXEC, 3);
  if (fd < 0 || !readable) return fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_WRONLY && (flags & O_PATH) == 0) return fd;
  const int error = flags < 0 ? errno : EBADF;
  ::close(fd);
  errno = error;
  return -1;
}

// A descriptor of the file at `path` open for reading, without blocking on the open (a FIFO never
// waits for a writer), closed on exec and never the controlling terminal; for a name of a
// descriptor, a duplicate of that descriptor (duplicate_descriptor), never a second open. -1 with
// errno set where none can be had.
inline int open_for_reading(const std::string& path) {
  if (const std::optional<int> named = named_descriptor(path)) return duplicate_descriptor(*named, true);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace kesu::cch
