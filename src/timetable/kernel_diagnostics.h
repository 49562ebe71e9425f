// The size of a timetable kernel: its counts and the bytes of its source columns, its native
// index and its query workspaces. Only reads the kernel and cannot fail.
#pragma once

#include <cstdint>
#include <string>

#include "timetable/kernel.h"

namespace kesu::timetable {

inline constexpr const char* kDiagnosticsAlgorithm = "exact_connection_scan_no_heuristic";

struct TimetableKernelDiagnostics {
  std::uint32_t stopCount = 0;
  std::uint32_t stateCount = 0;
  std::uint32_t segmentCount = 0;
  std::uint32_t tripCount = 0;
  std::uint32_t runCount = 0;
  std::uint32_t transferCount = 0;
  double transferBoardSlackSeconds = 0;
  double workspaceBytes = 0;
  double sourceArrayBytes = 0;
  double nativeIndexBytes = 0;
  double arrayBytes = 0;
  bool zeroCopyArrays = true;
  std::string algorithm = kDiagnosticsAlgorithm;
};

// Bytes of the columns the kernel reads in place plus its native copy of the same-stop minimums.
std::uint64_t source_array_bytes(const TimetableKernel& kernel);
// Bytes of the native index, by capacity.
std::uint64_t native_index_bytes(const TimetableKernel& kernel);
// Bytes of every query workspace: a sum with one term per workspace.
std::uint64_t workspace_bytes(const TimetableKernel& kernel);
std::uint64_t scalar_envelope_bytes(const ScalarEnvelope& envelope);

TimetableKernelDiagnostics kernel_diagnostics(const TimetableKernel& kernel);

}  // namespace kesu::timetable
