#include "common/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "kesu/cch/descriptor_name.h"

namespace kesu {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int os_error) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  return strerror_r(os_error, buffer, sizeof buffer);
}

bool open_regular_file(const std::string& path, RegularFile& file, FileOpenError& error) {
  if (path.find('\0') != std::string::npos) {
    error = {EINVAL, os_error_text(EINVAL)};
    return false;
  }
  // A name of a descriptor the host holds is that descriptor (kesu/cch/descriptor_name.h).
  const bool named = cch::named_descriptor(path).has_value();
  const int fd = cch::open_for_reading(path);
  if (fd < 0) {
    const int e = errno;
    // A socket cannot be opened at all (ENXIO): it is no regular file either.
    error = e == ENXIO ? FileOpenError{0, "not a regular file"} : FileOpenError{e, os_error_text(e)};
    return false;
  }
  FileDescriptor descriptor(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int e = errno;
    error = {e, os_error_text(e)};
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = {0, "not a regular file"};
    return false;
  }
  // Reads block as usual from here on; O_NONBLOCK only guarded the open. A duplicate's flags are
  // the host's descriptor's, left as they are: no read of a regular file waits either way.
  if (!named) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  file.descriptor = std::move(descriptor);
  file.info = info;
  return true;
}

std::ptrdiff_t append_file_bytes(const RegularFile& file, std::uint64_t offset, std::size_t count,
                                 std::string& buffer, FileOpenError& error) {
  const std::size_t start = buffer.size();
  buffer.resize(start + count);
  for (;;) {
    const ssize_t n = ::pread(file.descriptor.get(), buffer.data() + start, count, static_cast<off_t>(offset));
    if (n >= 0) {
      buffer.resize(start + static_cast<std::size_t>(n));
      return n;
    }
    if (errno == EINTR) continue;
    const int e = errno;
    error = {e, os_error_text(e)};
    buffer.resize(start);
    return -1;
  }
}

int stat_file(const std::string& path, struct stat& info) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  if (const std::optional<int> named = cch::named_descriptor(path)) {
    return ::fstat(*named, &info) == 0 ? 0 : errno;
  }
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

bool check_regular_file(const std::string& path, FileOpenError& error) {
  RegularFile file;
  return open_regular_file(path, file, error);
}

}  // namespace kesu
