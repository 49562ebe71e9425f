#include "common/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    error = {e, os_error_text(e)};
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
  // Reads block as usual from here on; O_NONBLOCK only guarded the open.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.descriptor = std::move(descriptor);
  file.info = info;
  return true;
}

bool read_whole_file(const RegularFile& file, std::string& contents, FileOpenError& error) {
  contents.clear();
  // The size fstat saw is a hint: the loop reads until the end, wherever that now is.
  contents.resize(static_cast<std::size_t>(std::max<off_t>(file.info.st_size, 0)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) contents.resize(contents.size() * 2);
    const ssize_t n = ::pread(file.descriptor.get(), contents.data() + filled, contents.size() - filled,
                              static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      error = {e, os_error_text(e)};
      contents.clear();
      return false;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  contents.resize(filled);
  return true;
}

bool check_regular_file(const std::string& path, FileOpenError& error) {
  RegularFile file;
  return open_regular_file(path, file, error);
}

}  // namespace kesu
