// Read-only whole-file mappings. An empty file is never handed to mmap (which rejects a
// zero length); it simply has no bytes. Only regular files are mapped, and the open does not
// block on a FIFO planted at the path. A name of a descriptor (/proc/self/fd/<n>) is mapped
// through a duplicate of that descriptor, never opened again.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal/file_error.h"
#include "kesu/cch/descriptor_name.h"
#include "kesu/cch/files.h"

namespace kesu::cch {
namespace internal {

std::string os_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

std::string hex_text(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

void throw_os_error(int error) { throw CchFileError(CchFileError::Kind::Io, os_error_text(error), error); }

void throw_invalid_data(const std::string& message) { throw CchFileError(CchFileError::Kind::InvalidData, message); }

}  // namespace internal

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    MappedFile old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    ::munmap(const_cast<std::byte*>(data_), size_);
  }
}

MappedFile MappedFile::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    internal::throw_os_error(EINVAL);
  }
  // A name of a descriptor the host holds is that descriptor (kesu/cch/descriptor_name.h).
  const int fd = open_for_reading(path);
  if (fd < 0) {
    internal::throw_os_error(errno);
  }
  Descriptor descriptor(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    internal::throw_os_error(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    internal::throw_os_error(EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    // The readers of other prepared files say the same of a FIFO, device or socket.
    throw CchFileError(CchFileError::Kind::Io, "not a regular file");
  }
  MappedFile file;
  if (info.st_size <= 0) {
    return file;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) {
    internal::throw_os_error(errno);
  }
  file.data_ = static_cast<const std::byte*>(data);
  file.size_ = size;
  return file;
}

MappedFile MappedFile::map_descriptor(int fd, std::uint64_t size) {
  MappedFile file;
  if (size == 0) {
    return file;
  }
  if (size > SIZE_MAX) {
    internal::throw_os_error(ENOMEM);
  }
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    internal::throw_os_error(errno);
  }
  file.data_ = static_cast<const std::byte*>(data);
  file.size_ = static_cast<std::size_t>(size);
  return file;
}

}  // namespace kesu::cch
