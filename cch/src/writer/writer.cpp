// The structure and metric file writers. The byte layout mirrors the readers in bundle/: a
// fixed little-endian header, then length-prefixed sections of 32-bit values, and for a
// customizable structure one gzip stream with the input-arc mapping.
#include <cstring>

#include "internal/file_format.h"
#include "kesu/cch/files.h"
#include "writer/sinks.h"

namespace kesu::cch {
namespace {

// Runs before stage_file, so a malformed Cch fails before any temporary file is created. n must
// stay strictly below the bound because up_first_out holds n + 1 entries.
void check_writable(const Cch& cch, bool with_customization) {
  const std::uint64_t n = cch.rank.size(), a = cch.up_head.size();
  require(n < internal::kMaxU32 && a <= internal::kMaxU32 && cch.input_arc_to_up.size() <= internal::kMaxU32,
          "malformed Cch: counts must fit u32");
  require(cch.elimination_tree_parent.size() == n && cch.up_first_out.size() == n + 1 &&
              cch.down_first_out.size() == n + 1 && cch.down_head.size() == a && cch.down_to_up.size() == a,
          "malformed Cch: array lengths disagree");
  // The mapping arrays are checked only when they are written; the lengths of the two extra
  // input-arc lists are not compared here.
  if (with_customization) {
    require(cch.forward_input_arc.size() == a && cch.backward_input_arc.size() == a &&
                cch.extra_forward_first_out.size() == a + 1 && cch.extra_backward_first_out.size() == a + 1,
            "malformed Cch: input-arc mapping lengths disagree");
  }
}

}  // namespace

// Returns the staged file without committing it, so the target path changes only when the caller
// calls commit.
StagedFile write_cch_bundle(const Cch& cch, const std::string& target_path, bool with_customization) {
  check_writable(cch, with_customization);
  return guarded([&] {
    return stage_file(target_path, [&](FileSink& sink) {
      unsigned char header[internal::kBundleHeaderBytes];
      const std::uint64_t magic = internal::kBundleMagic;
      const std::uint32_t version = internal::kBundleVersion;
      const std::uint32_t flag = with_customization ? 1 : 0;
      const std::uint64_t n = cch.rank.size(), a = cch.up_head.size();
      // Written as 0 when the mapping is left out, so the header still has the same layout.
      const std::uint64_t input_arcs = with_customization ? cch.input_arc_to_up.size() : 0;
      // Fixed offsets: magic at 0, version at 8, flag at 12, node count at 16, arc count at 24,
      // input-arc count at 32.
      std::memcpy(header, &magic, 8);
      std::memcpy(header + 8, &version, 4);
      std::memcpy(header + 12, &flag, 4);
      std::memcpy(header + 16, &n, 8);
      std::memcpy(header + 24, &a, 8);
      std::memcpy(header + 32, &input_arcs, 8);
      sink.write(header, sizeof header);
      // Each section is a 64-bit byte length followed by its values. With 3 nodes, for example,
      // up_first_out becomes a length of 16 followed by 4 values.
      for (const auto* values : {&cch.rank, &cch.elimination_tree_parent, &cch.up_first_out, &cch.up_head,
                                 &cch.down_first_out, &cch.down_head, &cch.down_to_up}) {
        internal::write_u32_section(sink, *values);
      }
      if (with_customization) {
        // The gzip stream writes through the same FileSink, so its bytes directly follow the last
        // section. Its destructor frees the zlib state even if a write throws.
        internal::GzipSink gzip(sink);
        // Both offset arrays come before the two lists they index.
        for (const auto* values :
             {&cch.input_arc_to_up, &cch.forward_input_arc, &cch.backward_input_arc, &cch.extra_forward_first_out,
              &cch.extra_backward_first_out, &cch.extra_forward_input_arcs, &cch.extra_backward_input_arcs}) {
          internal::write_u32_section(gzip, *values);
        }
        // Must run inside the body, before stage_file flushes and syncs the file; without it the
        // gzip trailer is never written.
        gzip.finish();
      }
    });
  });
}

StagedFile write_cch_query_index(const Cch& cch, const std::string& target_path) {
  return write_cch_bundle(cch, target_path, false);
}

StagedFile write_cch_bundle_with_customization(const Cch& cch, const std::string& target_path) {
  return write_cch_bundle(cch, target_path, true);
}

StagedFile write_cch_metric(const CchMetricView& metric, const std::string& target_path) {
  require(metric.forward.size() <= internal::kMaxU32 && metric.backward.size() <= internal::kMaxU32,
          "malformed CchMetric: counts must fit u32");
  return guarded([&] {
    return stage_file(target_path, [&](FileSink& sink) {
      // Zero-filled, because bytes 12 to 15 are not written.
      unsigned char header[internal::kMetricHeaderBytes] = {};
      const std::uint64_t magic = internal::kMetricMagic;
      const std::uint32_t version = internal::kMetricVersion;
      const std::uint64_t count = metric.forward.size();
      // Four bytes per value: a count of 3 gives a length of 12.
      const std::uint64_t forward_length = 4 * count;
      std::memcpy(header, &magic, 8);
      std::memcpy(header + 8, &version, 4);
      std::memcpy(header + 16, &count, 8);
      std::memcpy(header + 24, &forward_length, 8);
      sink.write(header, sizeof header);
      // The header already holds the forward length.
      internal::write_u32_values(sink, metric.forward);
      // Backward carries its own length prefix, and nothing here requires it to have as many
      // values as forward.
      internal::write_u32_section(sink, metric.backward);
    });
  });
}

StagedFile write_cch_metric(const CchMetric& metric, const std::string& target_path) {
  // Writes the same bytes as the view overload, through view_of.
  return write_cch_metric(view_of(metric), target_path);
}

}  // namespace kesu::cch
