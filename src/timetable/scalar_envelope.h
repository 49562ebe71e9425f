// What an uncapped earliest-arrival scan that reached a destination leaves in the kernel:
// the runs it activated and the key of its query, so that a following multi-criteria query
// with the same seeds and times can restrict itself to those runs.
#pragma once

#include <cstdint>
#include <vector>

#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::timetable {

ScalarEnvelopeKey build_scalar_envelope_key(const TimetableQueryInput& query, double bestArrival,
                                            std::uint64_t scanEndGroup);

// Rebuilds runBits from the runs activated by the scan and replaces the key.
void store_scalar_envelope(ScalarEnvelope& envelope, const std::vector<std::uint32_t>& touchedRuns,
                           const TimetableQueryInput& query, double bestArrival, std::uint64_t scanEndGroup);

void drop_scalar_envelope_key(ScalarEnvelope& envelope);

}  // namespace kesu::timetable
