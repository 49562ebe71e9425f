// The structure file reader: maps the file, checks the header, the seven length-prefixed
// sections and the tail against the file length, then validates the mapped arrays (chordality
// included) so that queries and path unpacking can index through them without further checks. Nothing is
// copied; the view points into the mapping.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/chordal.h"
#include "internal/file_error.h"
#include "internal/file_format.h"
#include "kesu/cch/files.h"

namespace kesu::cch {
namespace {

using internal::require_data;
using internal::throw_invalid_data;
using SectionOffsets = std::array<std::uint64_t, MappedCch::kSectionCount>;

// Values per section, in section order.
std::array<std::uint64_t, MappedCch::kSectionCount> section_counts(std::uint64_t n, std::uint64_t a) {
  return {n, n, n + 1, a, n + 1, a, a};
}

// Builds one span per section from its recorded data offset and the value count that
// section_counts gives it, so a caller must already have checked those offsets against the
// mapping's length.
CchView sections_view(std::span<const std::byte> bytes, const SectionOffsets& offsets, std::uint64_t n,
                      std::uint64_t a) {
  const auto counts = section_counts(n, a);
  std::span<const std::uint32_t> s[MappedCch::kSectionCount];
  for (std::size_t i = 0; i < MappedCch::kSectionCount; ++i) {
    s[i] = internal::u32_section(bytes, offsets[i], counts[i]);
  }
  return CchView{s[0], s[1], s[2], s[3], s[4], s[5], s[6]};
}

}  // namespace

// Rebuilt from the stored offsets and counts on every call, so the view points into mapping_ and
// lives only as long as that mapping does.
CchView MappedCch::view() const {
  return sections_view(mapping_.bytes(), section_offsets_, node_count_, cch_arc_count_);
}

// The order of checks matters: lengths come first, so every later loop indexes within bounds, and
// down_to_up is range-checked before the per-rank loop uses it as an index into up_head and
// up_first_out.
void validate_cch_structure(const CchView& view, std::uint64_t node_count, std::uint64_t cch_arc_count) {
  const std::uint64_t n = node_count, a = cch_arc_count;
  // Both counts must fit in 32 bits, because open_cch_bundle narrows them to uint32_t after this
  // check passes.
  require_data(n <= internal::kMaxU32, "CCH node_count exceeds the u32 node domain");
  require_data(a <= internal::kMaxU32, "CCH arc count exceeds the u32 arc domain");
  require(view.rank.size() == n && view.elimination_tree_parent.size() == n && view.up_first_out.size() == n + 1 &&
              view.up_head.size() == a && view.down_first_out.size() == n + 1 && view.down_head.size() == a &&
              view.down_to_up.size() == a,
          "malformed CchView: array lengths disagree with the counts");

  // A bitset with one bit per node, for example two words when n = 100. Because n comes from the
  // file, a failed allocation is reported as invalid data rather than passed on as an allocation
  // error.
  std::vector<std::uint64_t> seen;
  try {
    seen.assign((n + 63) / 64, 0);
  } catch (const std::exception&) {
    throw_invalid_data("CCH rank validation allocation failed");
  }
  for (const std::uint32_t r : view.rank) {
    require_data(r < n, "CCH rank references an out-of-range node");
    const std::uint64_t bit = 1ull << (r % 64);
    // A rank seen twice is refused; n values, each below n and none repeated, form a permutation.
    require_data((seen[r / 64] & bit) == 0, "CCH rank is not a permutation");
    seen[r / 64] |= bit;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t p = view.elimination_tree_parent[i];
    // A parent must sit strictly above its child, so following parents always climbs and stops at
    // a root marked kInvalidId; no cycle can pass this check.
    require_data(p == kInvalidId || (p < n && p > i), "CCH elimination tree contains an invalid or cyclic parent");
  }
  require_data(internal::csr_consistent(view.up_first_out, view.up_head, a, n), "CCH up adjacency is inconsistent");
  require_data(internal::csr_consistent(view.down_first_out, view.down_head, a, n),
               "CCH down adjacency is inconsistent");
  require_data(std::all_of(view.down_to_up.begin(), view.down_to_up.end(), [a](std::uint32_t u) { return u < a; }),
               "CCH down_to_up references an out-of-range arc");

  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t ub = view.up_first_out[i], ue = view.up_first_out[i + 1];
    // Starting at i forces every upward head above its tail, and requiring each head to exceed the
    // one before keeps the list strictly increasing, so no head appears twice.
    std::uint64_t previous = i;
    for (std::uint32_t k = ub; k < ue; ++k) {
      require_data(view.up_head[k] > previous, "CCH upward adjacency or elimination parent is inconsistent");
      previous = view.up_head[k];
    }
    // The lowest upper neighbour must be the elimination-tree parent, and a rank with no upward
    // arcs must be a root.
    const std::uint32_t first = ub < ue ? view.up_head[ub] : kInvalidId;
    require_data(first == view.elimination_tree_parent[i],
                 "CCH upward adjacency or elimination parent is inconsistent");

    const std::uint32_t db = view.down_first_out[i], de = view.down_first_out[i + 1];
    // Downward heads must be strictly increasing, which means sorted and free of duplicates.
    for (std::uint32_t k = db + 1; k < de; ++k) {
      require_data(view.down_head[k] > view.down_head[k - 1], "CCH downward adjacency is not sorted");
    }
    for (std::uint32_t k = db; k < de; ++k) {
      const std::uint32_t z = view.down_head[k], u = view.down_to_up[k];
      // Every downward arc from i to a lower z must name, through down_to_up, an upward arc that
      // lies in z's range and points back to i.
      require_data(z < i && view.up_first_out[z] <= u && u < view.up_first_out[z + 1] && view.up_head[u] == i,
                   "CCH downward adjacency disagrees with upward arcs");
    }
  }
}

void validate_cch_chordal(const CchView& view) {
  // In open_cch_bundle this check runs only after validate_cch_structure has bounded the upward
  // arrays it reads.
  require_data(internal::is_chordal(view.up_first_out, view.up_head), "CCH structure is not chordal.");
}

MappedCch open_cch_bundle(const std::string& path) {
  return guarded([&] {
    MappedCch bundle;
    bundle.mapping_ = MappedFile::open(path);
    const auto bytes = bundle.mapping_.bytes();
    const std::uint64_t length = bytes.size();

    require_data(length >= internal::kBundleHeaderBytes, "bundle too small to contain header");
    // The header holds the magic at byte 0, the version at 8, the flag at 12, the node count at
    // 16, the arc count at 24 and the input-arc count at 32.
    const std::uint64_t magic = internal::load_u64(bytes, 0);
    if (magic != internal::kBundleMagic) {
      throw_invalid_data("bad magic in " + path + ": " + internal::hex_text(magic) + ", expected " +
                         internal::hex_text(internal::kBundleMagic));
    }
    const std::uint32_t version = internal::load_u32(bytes, 8);
    if (version != internal::kBundleVersion) {
      throw_invalid_data("unsupported struct version " + std::to_string(version));
    }
    const std::uint32_t flag = internal::load_u32(bytes, 12);
    const std::uint64_t n = internal::load_u64(bytes, 16);
    const std::uint64_t a = internal::load_u64(bytes, 24);
    const std::uint64_t input_arcs = internal::load_u64(bytes, 32);
    // The flag must be 0 or 1, and a query-only file (flag 0) must record zero input arcs.
    require_data(input_arcs <= internal::kMaxU32 && flag <= 1 && (flag == 1 || input_arcs == 0),
                 "CCH customization header is invalid");
    // Otherwise the n + 1 offset sections would wrap to a count of zero.
    if (n == UINT64_MAX) {
      throw_invalid_data("node_count " + std::to_string(n) + " overflows CSR offset length");
    }

    const auto counts = section_counts(n, a);
    // Each section is an 8-byte byte length followed by its data; cursor moves past the data after
    // each one.
    std::uint64_t cursor = internal::kBundleHeaderBytes;
    for (std::size_t i = 0; i < MappedCch::kSectionCount; ++i) {
      const std::string name = internal::kSectionNames[i];
      std::uint64_t data_start;
      // checked_add refuses any sum that wraps, so lengths read from the file cannot walk the
      // cursor backwards past the file's end.
      if (!internal::checked_add(cursor, 8, data_start) || data_start > length) {
        throw_invalid_data("truncated bundle at section '" + name + "'");
      }
      const std::uint64_t byte_length = internal::load_u64(bytes, cursor);
      std::uint64_t data_end;
      if (!internal::checked_add(data_start, byte_length, data_end) || data_end > length) {
        throw_invalid_data("section '" + name + "' extends past end of mmap");
      }
      bundle.section_offsets_[i] = data_start;
      cursor = data_end;
      // The count is bounded here, before the product 4 * counts[i] is formed on the next check.
      if (counts[i] > internal::kMaxElementCount) {
        throw_invalid_data("section '" + name + "' expected element count " + std::to_string(counts[i]) + " overflows");
      }
      // For example, with n = 3 the rank section must be exactly 12 bytes.
      if (byte_length != 4 * counts[i]) {
        throw_invalid_data("section '" + name + "' byte_length " + std::to_string(byte_length) +
                           " does not match expected " + std::to_string(4 * counts[i]) + " (= 4 * " +
                           std::to_string(counts[i]) + "); header count and section length disagree");
      }
    }

    // Every section ended at or before length, so this subtraction cannot underflow.
    const std::uint64_t rest = length - cursor;
    if (flag == 1) {
      const auto* tail = reinterpret_cast<const unsigned char*>(bytes.data() + cursor);
      // A customization payload must be at least 18 bytes long and begin with the three fixed
      // bytes checked here.
      require_data(rest >= 18 && tail[0] == 0x1F && tail[1] == 0x8B && tail[2] == 0x08,
                   "CCH customization payload is missing or invalid");
    } else {
      require_data(rest == 0, "CCH query-only index contains trailing data");
    }

    for (std::size_t i = 0; i < MappedCch::kSectionCount; ++i) {
      // The check uses the real address rather than the offset alone, because the spans read
      // uint32_t values directly from the mapping and that address depends on where the file was
      // mapped.
      const auto address = reinterpret_cast<std::uintptr_t>(bytes.data() + bundle.section_offsets_[i]);
      if (address % 4 != 0) {
        throw_invalid_data("section '" + std::string(internal::kSectionNames[i]) + "' is not u32-aligned (offset " +
                           std::to_string(bundle.section_offsets_[i]) +
                           "); bundle format would need padding or fall back to eager load");
      }
    }

    bundle.payload_flag_ = flag == 1;
    // The payload, if there is one, starts right after the last section.
    bundle.payload_offset_ = cursor;
    // The counts are kept as 32-bit values only after validation has checked their domain.
    const CchView view = sections_view(bytes, bundle.section_offsets_, n, a);
    validate_cch_structure(view, n, a);
    // Queries walk each rank's upper neighbours as elimination-tree ancestors; only a
    // chordal structure guarantees that they are.
    validate_cch_chordal(view);
    bundle.node_count_ = static_cast<std::uint32_t>(n);
    bundle.cch_arc_count_ = static_cast<std::uint32_t>(a);
    bundle.input_arc_count_ = static_cast<std::uint32_t>(input_arcs);
    return bundle;
  });
}

}  // namespace kesu::cch
