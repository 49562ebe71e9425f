// Loading a customizable structure: the mapped structure file plus its gzip payload, decoded
// straight from the mapping in pieces of at most 16 KiB. Declared lengths are never trusted
// for allocation: lists grow only as decoded data arrives. Exactly one gzip member with its
// CRC and length is accepted, with nothing after it, inside or outside the stream.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/file_error.h"
#include "internal/arc_order.h"
#include "internal/file_format.h"
#include "internal/permutation.h"
#include "kesu/cch/files.h"

namespace kesu::cch {
namespace {

using internal::require_data;
using internal::throw_invalid_data;

constexpr std::size_t kPiece = 16384;

class GzipReader {
 public:
  explicit GzipReader(std::span<const std::byte> input) : input_(input) {
    // windowBits 15 + 16: a gzip member (any valid header), CRC-32 and length checked.
    if (inflateInit2(&stream_, 15 + 16) != Z_OK) {
      throw_invalid_data("CCH customization allocation failed");
    }
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader() { inflateEnd(&stream_); }

  // Up to `size` decoded bytes; 0 only at the end of the member.
  std::size_t read(void* out, std::size_t size) {
    if (ended_ || size == 0) {
      return 0;
    }
    stream_.next_out = static_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out == size) {
      if (stream_.avail_in == 0 && fed_ < input_.size()) {
        const std::size_t piece = std::min<std::size_t>(kPiece, input_.size() - fed_);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input_.data() + fed_));
        stream_.avail_in = static_cast<uInt>(piece);
        fed_ += piece;
      }
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (status == Z_BUF_ERROR) {
        // No progress: either the next piece of input is due, or the input ended early.
        if (stream_.avail_in == 0 && fed_ < input_.size()) {
          continue;
        }
        throw_invalid_data("unexpected end of compressed data");
      }
      if (status != Z_OK) {
        throw_invalid_data(stream_.msg != nullptr ? stream_.msg : "invalid compressed data");
      }
    }
    return size - stream_.avail_out;
  }

  void read_exact(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
      const std::size_t got = read(bytes, size);
      if (got == 0) {
        throw_invalid_data("unexpected end of compressed data");
      }
      bytes += got;
      size -= got;
    }
  }

  // Input bytes after the end of the member (meaningful once read() returned 0).
  std::uint64_t remaining_input() const { return stream_.avail_in + (input_.size() - fed_); }

 private:
  std::span<const std::byte> input_;
  std::size_t fed_ = 0;
  bool ended_ = false;
  z_stream stream_{};
};

void grow(std::vector<std::uint32_t>& values, std::size_t needed) {
  if (needed <= values.capacity()) {
    return;
  }
  try {
    values.reserve(std::max({2 * values.capacity(), needed, std::size_t{4}}));
  } catch (const std::exception&) {
    throw_invalid_data("CCH customization allocation failed");
  }
}

// One section of at most (or, when exact, exactly) `expected` values.
std::vector<std::uint32_t> read_payload_section(GzipReader& reader, std::uint64_t expected, bool exact) {
  std::uint64_t byte_length;
  reader.read_exact(&byte_length, sizeof byte_length);
  const std::uint64_t count = byte_length / 4;
  require_data(byte_length % 4 == 0 && count <= expected && (!exact || count == expected),
               "CCH customization section length disagrees with graph counts");
  std::vector<std::uint32_t> values;
  std::uint32_t piece[kPiece / 4];
  for (std::uint64_t left = count; left > 0;) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece / 4));
    reader.read_exact(piece, 4 * k);
    grow(values, values.size() + k);
    values.insert(values.end(), piece, piece + k);
    left -= k;
  }
  return values;
}

bool ids_in_range(std::span<const std::uint32_t> ids, std::uint64_t limit) {
  return std::all_of(ids.begin(), ids.end(), [limit](std::uint32_t id) { return id == kInvalidId || id < limit; });
}

// Every input arc with an upward arc (all but loops) is listed exactly once, under that
// upward arc: in its forward or backward slot or its extra lists. Customization writes each
// input arc's weight into one slot, so a repeated arc would give arc values that depend on
// the order of writes (and on the thread count). Expects ids already range-checked.
bool each_input_arc_once(const Cch& cch) {
  const std::size_t a = cch.forward_input_arc.size();
  std::vector<bool> listed(cch.input_arc_to_up.size(), false);
  std::uint64_t count = 0;
  const auto list = [&](std::uint32_t input, std::size_t up) {
    if (input == kInvalidId) return true;
    if (listed[input] || cch.input_arc_to_up[input] != up) return false;
    listed[input] = true;
    ++count;
    return true;
  };
  for (std::size_t up = 0; up < a; ++up) {
    if (!list(cch.forward_input_arc[up], up) || !list(cch.backward_input_arc[up], up)) return false;
    for (std::uint32_t i = cch.extra_forward_first_out[up]; i < cch.extra_forward_first_out[up + 1]; ++i) {
      if (!list(cch.extra_forward_input_arcs[i], up)) return false;
    }
    for (std::uint32_t i = cch.extra_backward_first_out[up]; i < cch.extra_backward_first_out[up + 1]; ++i) {
      if (!list(cch.extra_backward_input_arcs[i], up)) return false;
    }
  }
  const auto loops = std::count(cch.input_arc_to_up.begin(), cch.input_arc_to_up.end(), kInvalidId);
  return count + static_cast<std::uint64_t>(loops) == cch.input_arc_to_up.size();
}

template <class T>
std::vector<T> copy_of(std::span<const T> values) {
  return std::vector<T>(values.begin(), values.end());
}

Cch load(const std::string& path) {
  const MappedCch bundle = open_cch_bundle(path);
  require_data(bundle.has_payload(), "CCH query-only index has no customization data");
  const std::uint64_t a = bundle.cch_arc_count(), m = bundle.input_arc_count();

  Cch cch;
  GzipReader reader(bundle.mapping().bytes().subspan(bundle.payload_offset()));
  cch.input_arc_to_up = read_payload_section(reader, m, true);
  cch.forward_input_arc = read_payload_section(reader, a, true);
  cch.backward_input_arc = read_payload_section(reader, a, true);
  cch.extra_forward_first_out = read_payload_section(reader, a + 1, true);
  cch.extra_backward_first_out = read_payload_section(reader, a + 1, true);
  cch.extra_forward_input_arcs = read_payload_section(reader, m, false);
  cch.extra_backward_input_arcs = read_payload_section(reader, m, false);
  unsigned char extra;
  require_data(reader.read(&extra, 1) == 0, "CCH customization contains trailing data");
  require_data(reader.remaining_input() == 0, "CCH customization contains trailing data");

  require_data(ids_in_range(cch.input_arc_to_up, a) && ids_in_range(cch.forward_input_arc, m) &&
                   ids_in_range(cch.backward_input_arc, m),
               "CCH customization references an out-of-range arc");
  require_data(internal::csr_consistent(cch.extra_forward_first_out, cch.extra_forward_input_arcs,
                                        cch.extra_forward_input_arcs.size(), m) &&
                   internal::csr_consistent(cch.extra_backward_first_out, cch.extra_backward_input_arcs,
                                            cch.extra_backward_input_arcs.size(), m),
               "CCH extra input-arc adjacency is inconsistent");

  require_data(each_input_arc_once(cch), "CCH customization does not list each input arc exactly once");

  const CchView view = bundle.view();  // chordal: open_cch_bundle checked it
  cch.order = internal::invert_permutation(view.rank);
  cch.up_tail = internal::tails_of(view.up_first_out);
  cch.rank = copy_of(view.rank);
  cch.elimination_tree_parent = copy_of(view.elimination_tree_parent);
  cch.up_first_out = copy_of(view.up_first_out);
  cch.up_head = copy_of(view.up_head);
  cch.down_first_out = copy_of(view.down_first_out);
  cch.down_head = copy_of(view.down_head);
  cch.down_to_up = copy_of(view.down_to_up);
  return cch;
}

}  // namespace

Cch load_customizable_cch(const std::string& path) {
  return guarded([&] { return load(path); });
}

}  // namespace kesu::cch
