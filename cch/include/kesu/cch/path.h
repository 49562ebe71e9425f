// Shortest paths in the input graph: an elimination-tree search from both ends, a meeting
// rank, and the expansion of every shortcut on the way back into input arcs. The unpacker is
// a reusable workspace whose per-rank state lives in paged arrays, so a query costs only the
// pages it touches; a memory guard returns everything to the allocator once the workspace
// grows past its limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kesu/cch/detail/unpack_task.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/paged.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {

inline constexpr std::uint64_t kPathUnpackerMemoryLimit = 33554432;  // 32 MiB

class PathUnpacker {
 public:
  // Checks the view (see check_view); the view must outlive the unpacker. Throws CchError.
  explicit PathUnpacker(const CchView& view, std::uint64_t memory_limit = kPathUnpackerMemoryLimit);

  // Node ids from source to target, both included; nullopt when unreachable.
  std::optional<std::vector<std::uint32_t>> shortest_path(const CchMetricView& metric, std::uint32_t source,
                                                          std::uint32_t target);
  // One result per target, in order, sharing one forward search.
  std::vector<std::optional<std::vector<std::uint32_t>>> shortest_paths_from(
      const CchMetricView& metric, std::uint32_t source, std::span<const std::uint32_t> targets);

  // Estimated bytes held: the paged arrays' retained bytes plus the rank map and chain stack.
  std::uint64_t memory_bytes() const;

  const CchView& view() const { return view_; }

 private:
  void search_elim_paths(const CchMetricView& metric, std::uint32_t source);
  std::optional<std::vector<std::uint32_t>> collect_up_arc_path(const CchMetricView& metric, std::uint32_t source,
                                                                std::uint32_t target);
  void check_query(const CchMetricView& metric, std::uint32_t node) const;

  CchView view_;
  std::uint64_t memory_limit_;
  std::vector<std::uint32_t> rank_to_node_;
  PagedArray forward_distance_;  // distance XOR 0x7fffffff: the default 0 reads as unreachable
  PagedArray forward_pred_;
  PagedByteArray forward_mark_;
  PagedArray backward_distance_;
  PagedArray backward_pred_;
  std::vector<std::uint32_t> chain_;
  std::vector<detail::UnpackTask> unpack_stack_;
};

// A structure moved in together with an unpacker over it.
class OwnedPathUnpacker {
 public:
  explicit OwnedPathUnpacker(Cch cch, std::uint64_t memory_limit = kPathUnpackerMemoryLimit);
  OwnedPathUnpacker(const OwnedPathUnpacker&) = delete;
  OwnedPathUnpacker& operator=(const OwnedPathUnpacker&) = delete;

  const Cch& cch() const { return *cch_; }
  PathUnpacker& unpacker() { return unpacker_; }
  std::optional<std::vector<std::uint32_t>> shortest_path(const CchMetricView& metric, std::uint32_t source,
                                                          std::uint32_t target) {
    return unpacker_.shortest_path(metric, source, target);
  }

 private:
  std::unique_ptr<const Cch> cch_;  // on the heap, so the unpacker's view survives moves
  PathUnpacker unpacker_;
};

}  // namespace kesu::cch
