// Records of the frequency-overlay query: its input (the base query plus overlay stops,
// directions served at a headway and supplemental transfers), the overlay compiled for one
// call, and the result. Stops and runs are numbered in one combined space: base stops keep
// their numbers and overlay stop k is stopCount + k; base runs keep theirs and overlay run j
// is runCount + j.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::timetable {

inline constexpr const char* kOverlayScanAlgorithm = "ondu_resident_query_overlay_connection_scan_one_to_many";
inline constexpr std::uint32_t kOverlayStopLimit = 4096;
inline constexpr std::uint64_t kOverlayConnectionLimit = 1'000'000;

struct TimetableOverlayManyQueryInput {
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalkSeconds;
  std::vector<std::uint32_t> destinationOffsets;
  std::vector<std::uint32_t> destinationStops;
  std::vector<double> destinationWalkSeconds;
  std::vector<std::uint32_t> excludedTrips;
  double departure = 0;
  double horizon = 0;
  bool allowPreRideTransfers = false;
  std::uint32_t overlayStopCount = 0;
  std::vector<std::int32_t> overlayBaseStops;  // -1: the overlay stop stands at no base stop
  std::vector<std::uint32_t> directionOffsets;
  std::vector<std::uint32_t> directionStops;  // overlay stop numbers
  std::vector<double> directionStopOffsetsSeconds;
  std::optional<std::vector<double>> directionArrivalOffsetsSeconds;
  std::vector<double> serviceStartSeconds;
  std::vector<double> serviceEndSeconds;
  std::vector<double> serviceHeadwaySeconds;
  std::vector<std::uint32_t> supplementalTransferOffsets;  // over the combined stops
  std::vector<std::uint32_t> supplementalTransferTo;
  std::vector<std::uint32_t> supplementalTransferDuration;
  std::optional<std::vector<std::uint32_t>> originCandidateIndices;
  std::optional<std::vector<std::uint32_t>> destinationCandidateIndices;
  std::optional<std::vector<std::uint8_t>> directionCanBoard;
  std::optional<std::vector<std::uint8_t>> directionCanAlight;
  std::optional<std::vector<bool>> allowPostRideTransfers;
  std::optional<std::uint32_t> maximumBoardings;
  std::optional<bool> certifyJourney;
};

// One ride between two consecutive stop positions of an expanded overlay run.
struct OverlayConnection {
  std::uint64_t fromStop;
  std::uint64_t toStop;
  std::uint64_t run;  // overlay run number, from 0
  std::uint32_t departure;
  std::uint32_t arrival;
  std::uint32_t sequence;  // the from-stop's position in its direction, from 0
  std::uint8_t canBoard;
  std::uint8_t canAlight;
};
inline constexpr std::uint64_t kOverlayConnectionBytes = 40;

// The overlay of one call: connections in scan order (departure, run, sequence), the
// direction of each overlay run, and the supplemental transfers with their same-stop flags.
struct CompiledOverlay {
  std::vector<OverlayConnection> connections;
  std::vector<std::uint32_t> runDirections;
  std::uint64_t stopTotal = 0;  // base plus overlay stops
  std::uint64_t runTotal = 0;   // base plus overlay runs
  std::vector<TransferWord> supplemental;
  std::vector<std::uint8_t> sameStopFlags;

  // Bytes of the compiled lists: room reserved, for the two that grow.
  std::uint64_t transient_bytes() const {
    return kOverlayConnectionBytes * connections.capacity() + 4 * std::uint64_t(runDirections.capacity()) +
           8 * std::uint64_t(supplemental.size()) + sameStopFlags.size();
  }
};

struct TimetableOverlayManyQueryResult {
  TimetableManyQueryResult timetable;
  std::uint32_t overlayConnections = 0;
  std::uint32_t overlayRuns = 0;
  std::vector<std::uint32_t> overlayRunDirections;
  std::uint32_t supplementalTransferEdges = 0;
  double compileNs = 0;
  double scanNs = 0;
  double transientBytes = 0;
  double workspaceBytes = 0;
  bool lexicographicCertified = false;
  double qualityQueryNs = 0;
  double qualityBytes = 0;
  std::optional<std::string> qualityReason;
};

// The base identity of a combined stop: itself for a base stop, the base stop an overlay stop
// stands at, or -1.
inline std::int64_t base_identity(const TimetableOverlayManyQueryInput& query, std::uint32_t stopCount,
                                  std::uint64_t stop) {
  if (stop < stopCount) return std::int64_t(stop);
  const std::uint64_t overlay = stop - stopCount;
  return overlay < query.overlayBaseStops.size() ? query.overlayBaseStops[overlay] : -1;
}

}  // namespace kesu::timetable
