// What a drive kernel holds in memory, for the engine's count of native memory: every list by
// its capacity, and the mapped hierarchy files by the bytes the kernel reads in place. Each
// kernel maps its own files, so they count as its own.
#include "common/memory_estimate.h"
#include "drive/drive_cch.h"
#include "drive/drive_kernel.h"

namespace kesu::drive {

std::uint64_t DriveCch::memory_bytes() const {
  std::uint64_t bytes = source_.capacity() + structure_path_.capacity();
  if (owned_) bytes += cch::memory_bytes(*owned_);
  if (customizer_) bytes += cch::memory_bytes(*customizer_);
  bytes += cch::memory_bytes(owned_time_) + cch::memory_bytes(owned_distance_) + cch::memory_bytes(traffic_) +
           cch::memory_bytes(spare_traffic_);
  if (mapped_structure_) {
    bytes += mapped_structure_->has_payload() ? mapped_structure_->payload_offset() : mapped_structure_->mapping_length();
  }
  for (const auto* metric : {&mapped_time_, &mapped_distance_}) {
    if (*metric) bytes += (*metric)->mapping_length() + (*metric)->index_bytes();
  }
  if (query_) bytes += query_->memory_bytes();
  if (pairs_) bytes += pairs_->memory_bytes();
  for (const auto* sums : {&base_time_sums_, &traffic_time_sums_}) {
    if (*sums && **sums) bytes += (**sums)->memory_bytes();
  }
  return bytes;
}

NativeFootprint native_footprint(const DriveKernel& k) {
  const DriveLabelWorkspace& w = k.workspace;
  NativeFootprint footprint;
  footprint.own = k.edgeOffsets.owned_bytes() + k.edgeTargets.owned_bytes() + k.distanceUnits.owned_bytes() +
                  k.timeUnits.owned_bytes() + list_bytes(k.traffic.weights) + list_bytes(k.traffic.scratch) +
                  (k.traffic.snapshotKey ? k.traffic.snapshotKey->capacity() : 0) + list_bytes(w.liveRoot) +
                  list_bytes(w.labelStamp) + list_bytes(w.targetDistance) + list_bytes(w.targetTime) +
                  list_bytes(w.targetStamp) + list_bytes(w.labels) + list_bytes(w.heap) +
                  (k.cch ? k.cch->memory_bytes() : 0);
  return footprint;
}

}  // namespace kesu::drive
