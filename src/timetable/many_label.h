// The label rule of the one-to-many workspace, shared by the scans that use it: a slot takes
// an arrival only when it is empty in this generation or the arrival is strictly earlier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "timetable/kernel.h"

namespace kesu::timetable {

// Writes `arrival` into slot (state, phase) under `generation` when the rule allows; returns
// whether it did.
inline bool write_many_slot(ManyScanWorkspace& ws, std::uint32_t generation, std::size_t state, std::uint32_t phase,
                            double arrival) {
  const std::size_t slot = state * 8 + phase;
  if (ws.slotStamp[slot] == generation && arrival >= ws.slotArrival[slot]) return false;
  if (ws.stateStamp[state] != generation) {
    ws.stateStamp[state] = generation;
    ws.stateFlags[state] = 0;
  }
  ws.slotStamp[slot] = generation;
  ws.stateFlags[state] |= std::uint8_t(1u << phase);
  ws.slotArrival[slot] = arrival;
  return true;
}

}  // namespace kesu::timetable
