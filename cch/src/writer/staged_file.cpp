// Temporary files for the writers: created exclusively under the target's name plus
// ".{pid}.{ns}.tmp" (never following or reusing whatever already sits at that name), removed
// on every failure, and renamed over the target only when the caller commits.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "internal/file_error.h"
#include "kesu/cch/files.h"

namespace kesu::cch {

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temporary_path_(std::move(other.temporary_path_)), target_path_(std::move(other.target_path_)) {
  other.temporary_path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    temporary_path_ = std::move(other.temporary_path_);
    target_path_ = std::move(other.target_path_);
    other.temporary_path_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
  if (!temporary_path_.empty()) {
    ::unlink(temporary_path_.c_str());
    temporary_path_.clear();
  }
}

void StagedFile::commit() {
  if (temporary_path_.empty()) {
    internal::throw_os_error(ENOENT);
  }
  if (::rename(temporary_path_.c_str(), target_path_.c_str()) != 0) {
    const int error = errno;
    discard();
    internal::throw_os_error(error);
  }
  temporary_path_.clear();
  // Make the rename itself durable; the file's bytes were synced before it was staged.
  // Best effort: the file is already in place, whatever the directory sync says.
  const std::size_t slash = target_path_.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target_path_.substr(0, slash);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

namespace {

// The descriptor, or -errno.
int open_exclusive(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return -EINVAL;
  }
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) {
      return fd >= 0 ? fd : -errno;
    }
  }
}

StagedFile write_staged(int fd, StagedFile staged, const std::function<void(FileSink&)>& body) {
  try {
    FileSink sink(fd);
    body(sink);
    sink.flush();
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        internal::throw_os_error(errno);
      }
    }
  } catch (...) {
    ::close(fd);
    throw;  // `staged` removes the temporary
  }
  // A close error can be the first report of a failed write (network file systems).
  if (::close(fd) != 0) {
    internal::throw_os_error(errno);
  }
  return staged;
}

}  // namespace

StagedFile stage_file_as(const std::string& temporary_path, const std::string& target_path,
                         const std::function<void(FileSink&)>& body) {
  if (target_path.empty() || target_path.find('\0') != std::string::npos) {
    internal::throw_os_error(EINVAL);
  }
  const int fd = open_exclusive(temporary_path);
  if (fd < 0) {
    internal::throw_os_error(-fd);
  }
  return write_staged(fd, StagedFile(temporary_path, target_path), body);
}

StagedFile stage_file(const std::string& target_path, const std::function<void(FileSink&)>& body) {
  if (target_path.empty() || target_path.find('\0') != std::string::npos) {
    internal::throw_os_error(EINVAL);
  }
  for (int attempt = 0;; ++attempt) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string path = target_path + "." + std::to_string(::getpid()) + "." + std::to_string(ns) + ".tmp";
    const int fd = open_exclusive(path);
    // A name that exists (something planted there, or a clock that did not move) is never
    // reused; a fresh name is tried a few times.
    if (fd == -EEXIST && attempt < 16) {
      continue;
    }
    if (fd < 0) {
      internal::throw_os_error(-fd);
    }
    return write_staged(fd, StagedFile(std::move(path), target_path), body);
  }
}

}  // namespace kesu::cch
