// Opening and reading a tool's input files through the kernel's regular-file check.
#include "input_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace kesu::tools {

RegularFile open_input_file(const std::string& path) {
  RegularFile file;
  FileOpenError error;
  // open_regular_file reports the reason in error, and the message puts it after the path.
  if (!open_regular_file(path, file, error)) throw std::runtime_error(path + ": " + error.text);
  return file;
}

std::string descriptor_name(const RegularFile& file) {
  // The name stays meaningful only while file holds the descriptor open.
  return "/proc/self/fd/" + std::to_string(file.descriptor.get());
}

void check_unchanged(const std::string& path, const RegularFile& file) {
  struct stat now {};
  const struct stat& then = file.info;
  // A failed fstat also counts as a change.
  if (::fstat(file.descriptor.get(), &now) == 0 && now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == then.st_mtim.tv_nsec) {
    return;
  }
  throw std::runtime_error(path + ": it changed while it was read (is it still being written?)");
}

FileText read_file_text(const RegularFile& file, std::uint64_t most_bytes, std::string& text) {
  // The size recorded at open is checked first, so a file that is already too large is refused
  // unread.
  if (static_cast<std::uint64_t>(file.info.st_size) > most_bytes) return FileText::too_large;
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
  const std::size_t start = text.size();
  FileOpenError error;
  for (;;) {
    // Offsets count from start, because text may already hold earlier bytes.
    const std::uint64_t held = text.size() - start;
    // One byte past the most, so that a file grown past it shows.
    const std::uint64_t chunk = most_bytes - held >= kChunk ? kChunk : most_bytes - held + 1;
    const std::ptrdiff_t read = append_file_bytes(file, held, static_cast<std::size_t>(chunk), text, error);
    if (read < 0) return FileText::failed;
    // With most_bytes 10 and 10 bytes held, the chunk is 1. One more byte makes 11, which is
    // too_large.
    if (text.size() - start > most_bytes) return FileText::too_large;
    if (read == 0) return FileText::read;
  }
}

}  // namespace kesu::tools
