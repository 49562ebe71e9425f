// The metric file reader: maps the file and checks the header and both weight sections against
// the file length; the weights are then used in place. A metric is not tied to a structure
// here: callers compare its arc count with their structure's.
#include <string>

#include "internal/file_error.h"
#include "internal/file_format.h"
#include "internal/unpack.h"
#include "kesu/cch/files.h"

namespace kesu::cch {

using internal::throw_invalid_data;

CchMetricView MappedCchMetric::view() const {
  const auto bytes = mapping_.bytes();
  // The view rebuilds both weight spans from the mapping on each call. Forward starts at
  // forward_offset() and backward at backward_offset_, each holding cch_arc_count_ u32 values. The
  // unpack index is passed as a raw pointer, so the metric must outlive the view.
  return CchMetricView{internal::u32_section(bytes, forward_offset(), cch_arc_count_),
                       internal::u32_section(bytes, backward_offset_, cch_arc_count_), unpack_index_.get()};
}

// A metric whose unpack index was never set, as a default-constructed one, reports 0 rather than
// dereferencing null.
std::uint64_t MappedCchMetric::index_bytes() const { return unpack_index_ ? unpack_index_->memory_bytes() : 0; }

MappedCchMetric open_cch_metric(const std::string& path) {
  return guarded([&] {
    MappedCchMetric metric;
    // The mapping is stored in the metric before parsing, so the byte span and the later view
    // point into memory the metric itself keeps alive.
    metric.mapping_ = MappedFile::open(path);
    const auto bytes = metric.mapping_.bytes();
    const std::uint64_t length = bytes.size();

    // Header layout as read below: u64 magic at 0, u32 version at 8, u64 arc count at 16, u64
    // forward length at 24; the forward weights follow the header directly.
    internal::require_data(length >= internal::kMetricHeaderBytes, "metric bundle too small to contain header");
    const std::uint64_t magic = internal::load_u64(bytes, 0);
    if (magic != internal::kMetricMagic) {
      throw_invalid_data("bad metric magic in " + path + ": " + internal::hex_text(magic));
    }
    const std::uint32_t version = internal::load_u32(bytes, 8);
    if (version != internal::kMetricVersion) {
      throw_invalid_data("unsupported metric version " + std::to_string(version));
    }
    const std::uint64_t count = internal::load_u64(bytes, 16);
    const std::uint64_t forward_length = internal::load_u64(bytes, 24);

    std::uint64_t forward_end;
    // checked_add rejects a forward_length so large that header plus length would wrap around to a
    // small end offset that passes the bound.
    if (!internal::checked_add(internal::kMetricHeaderBytes, forward_length, forward_end) || forward_end > length) {
      throw_invalid_data("section 'forward' extends past end of mmap");
    }
    // The backward section starts with its own 8-byte length field, which must fit before being
    // loaded.
    if (length - forward_end < 8) {
      throw_invalid_data("truncated bundle at section 'backward'");
    }
    const std::uint64_t backward_length = internal::load_u64(bytes, forward_end);
    const std::uint64_t backward_start = forward_end + 8;
    std::uint64_t backward_end;
    if (!internal::checked_add(backward_start, backward_length, backward_end) || backward_end > length) {
      throw_invalid_data("section 'backward' extends past end of mmap");
    }
    if (count > internal::kMaxElementCount) {
      throw_invalid_data("metric cch_arc_count " + std::to_string(count) + " overflows byte length");
    }
    if (forward_length != backward_length) {
      throw_invalid_data("metric forward/backward section lengths disagree: forward_len=" +
                         std::to_string(forward_length) + ", backward_len=" + std::to_string(backward_length));
    }
    // Example: count 3 needs both sections to be exactly 12 bytes.
    if (forward_length != 4 * count) {
      throw_invalid_data("metric section length " + std::to_string(forward_length) + " does not match expected " +
                         std::to_string(4 * count) + " (= 4 * cch_arc_count " + std::to_string(count) +
                         "); header count and section length disagree");
    }
    // The weights are indexed by upward arc ids, which are 32-bit.
    internal::require_data(count <= internal::kMaxU32, "CCH arc count exceeds the u32 arc domain");
    // Backward weights begin just past their 8-byte length field.
    metric.backward_offset_ = backward_start;
    metric.cch_arc_count_ = static_cast<std::uint32_t>(count);
    metric.unpack_index_ = std::make_shared<detail::UnpackIndex>();
    return metric;
  });
}

}  // namespace kesu::cch
