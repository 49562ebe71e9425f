// The quality measure of an overlay journey: a temporary kernel with the same connections
// (base segments in the journey's window, the expanded overlay runs) and transfers, and a
// round query anchored at the journey that certifies it when nothing strictly better exists.
#pragma once

#include <cstdint>
#include <vector>

#include "common/call_error.h"
#include "timetable/rounds/overlay_records.h"
#include "timetable/rounds/pareto_records.h"

namespace kesu::timetable {

struct OverlayQuality {
  TimetableParetoQueryResult paretoResult;  // ride steps carry base trips, or -2 - overlay run
  double qualityBytes = 0;
};

// Certifies `chain` (arriving at `arrival`, destination walk included, at destination id
// `destination`) or returns why not. The base kernel is not changed.
Result<OverlayQuality> overlay_journey_quality(const TimetableKernel& base, const TimetableOverlayManyQueryInput& query,
                                               const std::vector<OverlayConnection>& connections,
                                               const std::vector<ChainStep>& chain, double arrival,
                                               std::uint32_t destination);

}  // namespace kesu::timetable
