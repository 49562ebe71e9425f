// One round of the multi-criteria search: from the labels of the previous round (the
// frontier), board every useful run once, ride it, alight into new labels, then walk one
// transfer from each new ride label. Round r makes the labels with r rides.
#pragma once

#include <cstdint>
#include <vector>

#include "timetable/kernel.h"
#include "timetable/rounds/round_labels.h"

namespace kesu::timetable {

// Runs round `round` (1 ... the boarding bound) under context.generation, reading the stop
// deadlines and run flags of the restriction layer that leaves bound - round boardings.
// Returns the next frontier: this round's labels still alive, in store order; empty when
// none is left or the label budget ran out.
std::vector<std::uint32_t> scan_pareto_round(const TimetableKernel& kernel, RoundInsertContext& context,
                                             std::vector<std::uint32_t> frontier, std::uint16_t round,
                                             const std::vector<std::uint32_t>& stopLayer,
                                             const std::vector<std::uint8_t>& runLayer);

// One footpath from `stop` reached at `arrival` by label `parent`, into every forward
// transfer target whose deadline in `stopLayer` admits it.
void relax_round_transfers(const TimetableKernel& kernel, RoundInsertContext& context, std::uint32_t stop,
                           double arrival, const std::vector<std::uint32_t>& stopLayer, std::uint32_t parent,
                           bool afterRide);

}  // namespace kesu::timetable
