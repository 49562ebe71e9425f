/*
 * Caches street snaps of surface seeds by exact coordinate. A lookup returns the cached copy. A
 * miss snaps afresh and caches only successes with at most kSurfaceSnapCacheCandidates candidates,
 * evicting the oldest queued key when the map is full and keeping candidate_bytes in step with the
 * stored lists.
 */
#include "surface/surface_snap_cache.h"

#include <bit>

namespace kesu::surface {

Result<street::SnapResult> snap_surface_seed(SurfaceSnapCache& cache, const street::StreetSnapshot& snapshot,
                                             street::SnapScratch& scratch, double lon, double lat,
                                             street::SnapBudget* budget) {
  // Keys compare bit patterns, so 0.0 and -0.0 are different entries.
  const SurfaceSnapKeyBits bits{std::bit_cast<std::uint64_t>(lon), std::bit_cast<std::uint64_t>(lat)};
  if (auto hit = cache.entries.find(bits); hit != cache.entries.end()) {
    return hit->second;
  }
  auto snapped =
      street::snap_coordinate(snapshot, street::reciprocal_edge_flags(snapshot), scratch, nullptr, lon, lat, budget);
  if (!snapped.ok() || snapped->candidates.size() > kSurfaceSnapCacheCandidates) return snapped;
  // Eviction happens only when the map is full and the queue holds a key. An evicted key whose
  // entry is absent just leaves the queue.
  if (cache.entries.size() >= kSurfaceSnapCacheEntries && !cache.keys.empty()) {
    const SurfaceSnapKey oldest = cache.keys.front();
    cache.keys.pop_front();
    const SurfaceSnapKeyBits old{std::bit_cast<std::uint64_t>(oldest.longitude),
                                 std::bit_cast<std::uint64_t>(oldest.latitude)};
    if (auto gone = cache.entries.find(old); gone != cache.entries.end()) {
      cache.candidate_bytes -= kSurfaceSnapCandidateBytes * gone->second.candidates.size();
      cache.entries.erase(gone);
    }
  }
  // The key goes first: should the map fail to grow, the ring only holds a key without entry.
  cache.keys.push_back({lon, lat});
  cache.entries.emplace(bits, *snapped);
  // Each cached candidate counts 16 bytes, so a 5-candidate snap adds 80.
  cache.candidate_bytes += kSurfaceSnapCandidateBytes * snapped->candidates.size();
  return snapped;
}

}  // namespace kesu::surface
