// Telling an OpenStreetMap extract's format by its first bytes (osm_format.h).
#include "osm_format.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace kesu::tools {

namespace {

// The most bytes of a PBF's BlobHeader (the format's own bound), and of white space before an
// XML extract's first tag that is looked through.
constexpr std::uint32_t kMostBlobHeaderBytes = 64 * 1024;
constexpr std::size_t kMostLeadingBytes = 4096;

// The first `count` bytes of `file` (fewer where it is shorter).
std::string first_bytes(const std::string& path, const RegularFile& file, std::size_t count) {
  std::string bytes;
  FileOpenError error;
  while (bytes.size() < count) {
    const std::ptrdiff_t read = append_file_bytes(file, bytes.size(), count - bytes.size(), bytes, error);
    if (read < 0) throw std::runtime_error(path + ": " + error.text);
    if (read == 0) break;
  }
  return bytes;
}

// Whether `held` is `whole`, or its start where the file ends first (`cut`).
bool same_or_start(std::string_view held, std::string_view whole, bool cut) {
  return cut ? whole.starts_with(held) : held == whole;
}

// How a protobuf varint at `at` of `bytes` reads: its value, and where it ends (0 where the bytes
// end first or it runs past ten bytes).
struct Varint {
  std::uint64_t value = 0;
  std::size_t end = 0;
};
Varint read_varint(std::string_view bytes, std::size_t at) {
  Varint varint;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7, ++at) {
    const auto byte = static_cast<std::uint8_t>(bytes[at]);
    varint.value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      varint.end = at + 1;
      return varint;
    }
  }
  return varint;
}

enum class Header { osm, other, cut };

// Whether the BlobHeader `header` (`cut` where the file ends inside it) has the type
// "OSMHeader": its fields walked in order up to field 1, a string.
Header blob_header(std::string_view header, bool cut) {
  constexpr std::string_view kType = "OSMHeader";
  std::size_t at = 0;
  while (at < header.size()) {
    const Varint key = read_varint(header, at);
    if (key.end == 0) return cut ? Header::cut : Header::other;
    at = key.end;
    const std::uint64_t field = key.value >> 3;
    switch (key.value & 7) {
      case 0: {
        const Varint value = read_varint(header, at);
        if (value.end == 0) return cut ? Header::cut : Header::other;
        at = value.end;
        break;
      }
      case 1: at += 8; break;
      case 5: at += 4; break;
      case 2: {
        const Varint length = read_varint(header, at);
        if (length.end == 0) return cut ? Header::cut : Header::other;
        at = length.end;
        const std::string_view value = header.substr(at, length.value);
        if (field == 1) {
          if (length.value != kType.size()) return Header::other;
          return same_or_start(value, kType, cut) ? (value.size() == kType.size() ? Header::osm : Header::cut) : Header::other;
        }
        if (length.value > header.size() - at) return cut ? Header::cut : Header::other;
        at += static_cast<std::size_t>(length.value);
        break;
      }
      default: return Header::other;
    }
  }
  return cut ? Header::cut : Header::other;
}

bool pbf(const std::string& path, const RegularFile& file) {
  const std::string length_bytes = first_bytes(path, file, 4);
  if (length_bytes.empty()) return false;
  // Bytes of the length past the end of the file read as 0: a length whose bytes so far allow one
  // of at most 64 KiB.
  std::uint32_t length = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    length = length << 8 | (k < length_bytes.size() ? static_cast<std::uint8_t>(length_bytes[k]) : 0);
  }
  if (length > kMostBlobHeaderBytes || (length == 0 && length_bytes.size() == 4)) return false;
  if (length_bytes.size() < 4) return true;
  const std::string bytes = first_bytes(path, file, 4 + std::size_t{length});
  const bool cut = bytes.size() < 4 + std::size_t{length};
  const Header header = blob_header(std::string_view(bytes).substr(4), cut);
  return header == Header::osm || header == Header::cut;
}

bool xml(const std::string& path, const RegularFile& file) {
  const std::string bytes = first_bytes(path, file, kMostLeadingBytes);
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  text.remove_prefix(first);
  const bool cut = bytes.size() < kMostLeadingBytes;
  for (const std::string_view start : {std::string_view("<?xml"), std::string_view("<osm")}) {
    if (text.starts_with(start) || (cut && start.starts_with(text))) return true;
  }
  return false;
}

}  // namespace

OsmFormat osm_format(const std::string& path, const RegularFile& file) {
  if (pbf(path, file)) return OsmFormat::pbf;
  if (xml(path, file)) return OsmFormat::xml;
  return OsmFormat::none;
}

}  // namespace kesu::tools
