// DriveKernel construction: the graph checks, the one weight representation, the conversion
// of metres and seconds to fixed point, and the hierarchy. The CSR arrays and unit arrays are
// kept as the host's typed arrays (read in place for the kernel's lifetime); only metres and
// seconds cost owned unit arrays.
#include <cmath>
#include <utility>

#include "drive/drive_kernel.h"

namespace kesu::drive {

Result<std::uint32_t> to_drive_fixed_point(const char* label, double value) {
  // std::round takes halves away from zero; -0.0 is not below zero.
  const double units = std::round(value * kUnitsPer);
  // std::isfinite must come first because a NaN product compares false against both bounds and
  // would otherwise slip through; the upper test is strict, so every accepted result stays below
  // kClosedUnits, the value reserved for a closed edge.
  if (!std::isfinite(units) || units < 0 || units >= kClosedUnits) {
    return CallError::generic(std::string(label) + " exceeds the exact fixed-point CCH domain.");
  }
  return static_cast<std::uint32_t>(units);
}

// Distance and time are rounded separately, time from the snap metres divided by
// kSnapMetresPerSecond, so both fields of the candidate hold whole units stored as doubles; either
// conversion failing returns its own labelled error.
Result<DriveCandidate> drive_candidate(NodeId node, double snap_metres, const char* distance_label,
                                       const char* time_label) {
  auto distance = to_drive_fixed_point(distance_label, snap_metres);
  if (!distance.ok()) return std::move(distance).error();
  auto time = to_drive_fixed_point(time_label, snap_metres / kSnapMetresPerSecond);
  if (!time.ok()) return std::move(time).error();
  return DriveCandidate{node, double(distance.value()), double(time.value())};
}

namespace {

// Stops at the first value outside the fixed-point domain and returns that error, so a caller
// never sees a partly filled vector.
Result<std::vector<std::uint32_t>> collect_units(const char* label, std::span<const double> values) {
  std::vector<std::uint32_t> units(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto u = to_drive_fixed_point(label, values[i]);
    if (!u.ok()) {
      return std::move(u).error();
    }
    units[i] = u.value();
  }
  return units;
}

// Checks that the graph is a non-empty CSR graph: finite coordinates for each node, offsets
// running from 0 to m without decreasing, and each head a valid node. For example, n = 2, m = 3
// and offsets {0, 2, 3} pass, while offsets {0, 3, 2} fail.
bool consistent_graph(const DriveKernelInput& in) {
  const std::uint64_t n = in.nodeCount;
  const std::uint64_t m = in.edgeTargets.size();
  if (n == 0 || in.nodeLats.size() != n || in.nodeLons.size() != n) {
    return false;
  }
  for (double v : in.nodeLats) {
    if (!std::isfinite(v)) return false;
  }
  for (double v : in.nodeLons) {
    if (!std::isfinite(v)) return false;
  }
  const Column<std::uint32_t>& offsets = in.edgeOffsets;
  // Short-circuiting guarantees offsets[n] is only read once the array is known to hold n + 1
  // entries.
  if (offsets.size() != n + 1 || offsets[0] != 0 || offsets[n] != m) {
    return false;
  }
  for (std::uint32_t t : in.edgeTargets) {
    if (t >= n) return false;
  }
  for (std::uint64_t v = 0; v < n; ++v) {
    if (offsets[v] > offsets[v + 1]) return false;
  }
  return true;
}

// Metres and seconds, or units, both of the edge count; anything else is refused.
enum class Representation { Invalid, Float, Units };

// Mixed or half-present inputs give Invalid. For example, edgeDistances with edgeTimeUnits sets
// both flags, and edgeDistances alone lacks edgeTravelTimes.
Representation representation_of(const DriveKernelInput& in) {
  const std::size_t m = in.edgeTargets.size();
  const bool floats = in.edgeDistances.has_value() || in.edgeTravelTimes.has_value();
  const bool units = in.edgeDistanceUnits.has_value() || in.edgeTimeUnits.has_value();
  if (floats && !units && in.edgeDistances && in.edgeTravelTimes && in.edgeDistances->size() == m &&
      in.edgeTravelTimes->size() == m) {
    return Representation::Float;
  }
  if (units && !floats && in.edgeDistanceUnits && in.edgeTimeUnits && in.edgeDistanceUnits->size() == m &&
      in.edgeTimeUnits->size() == m) {
    return Representation::Units;
  }
  return Representation::Invalid;
}

bool valid_float_weights(const Column<double>& values) {
  for (double v : values) {
    // The negated form refuses NaN as well as negatives; -0.0 passes, since it is not below zero.
    if (!(std::isfinite(v) && v >= 0)) return false;
  }
  return true;
}

// The hierarchy's 32-bit sums hold only for weights up to 0x7fffffff (a closed edge's time).
bool valid_unit_weights(const Column<std::uint32_t>& values) {
  for (std::uint32_t v : values) {
    if (v > kClosedUnits) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::uint32_t>> collect_edge_distance_units(std::span<const double> metres) {
  return collect_units("Drive edge distance", metres);
}

Result<std::vector<std::uint32_t>> collect_edge_time_units(std::span<const double> seconds) {
  return collect_units("Drive edge travel time", seconds);
}

// The checks run in a fixed order: graph shape, then weight representation, then weight values.
// Float weights are converted into owned unit arrays, while unit weights are moved from the host
// and stay borrowed. The hierarchy is then opened or built over the kernel's own arrays.
Result<DriveKernel> new_drive_kernel(DriveKernelInput&& input) {
  if (!consistent_graph(input)) {
    return CallError::generic(kGraphInconsistent);
  }
  const Representation representation = representation_of(input);
  if (representation == Representation::Invalid) {
    return CallError::generic(kRepresentationMessage);
  }
  DriveKernel kernel;
  kernel.nodeCount = input.nodeCount;
  // Offsets and heads are always borrowed, at four bytes a value. For example, with n = 2 and m =
  // 3 the float path gives 6 values (24 bytes), and the units path adds 6 more (48 bytes).
  std::uint64_t borrowed_values = input.edgeOffsets.size() + input.edgeTargets.size();
  if (representation == Representation::Float) {
    // Negative or non-finite values get kWeightsInvalid, while finite values too large for the
    // domain get the labelled error from the conversion.
    if (!valid_float_weights(*input.edgeDistances) || !valid_float_weights(*input.edgeTravelTimes)) {
      return CallError::generic(kWeightsInvalid);
    }
    auto distances = collect_edge_distance_units(input.edgeDistances->span());
    if (!distances.ok()) return std::move(distances).error();
    auto times = collect_edge_time_units(input.edgeTravelTimes->span());
    if (!times.ok()) return std::move(times).error();
    kernel.distanceUnits = Column<std::uint32_t>::owned(std::move(distances).value());
    kernel.timeUnits = Column<std::uint32_t>::owned(std::move(times).value());
  } else {
    // Unlike converted floats, unit weights may equal kClosedUnits; the label search skips an edge
    // whose time is exactly that value.
    if (!valid_unit_weights(*input.edgeDistanceUnits) || !valid_unit_weights(*input.edgeTimeUnits)) {
      return CallError::generic(kWeightsInvalid);
    }
    kernel.distanceUnits = std::move(*input.edgeDistanceUnits);
    kernel.timeUnits = std::move(*input.edgeTimeUnits);
    borrowed_values += kernel.distanceUnits.size() + kernel.timeUnits.size();
  }
  kernel.edgeOffsets = std::move(input.edgeOffsets);
  kernel.edgeTargets = std::move(input.edgeTargets);
  kernel.borrowedSourceBytes = 4 * borrowed_values;

  // The spans must come from the kernel after the moves above, because the input's edge columns
  // are moved-from by then.
  const DriveGraphArrays graph{input.nodeCount,           input.nodeLats.span(),       input.nodeLons.span(),
                               kernel.edgeOffsets.span(), kernel.edgeTargets.span(),   kernel.timeUnits.span(),
                               kernel.distanceUnits.span()};
  // Any failure to open or build the hierarchy is returned as the error, so a kernel is only
  // handed out with its hierarchy set.
  auto cch = open_or_build_drive_cch(
      graph, DriveCchPaths{std::move(input.cchStructurePath), std::move(input.cchTimeMetricPath),
                           std::move(input.cchDistanceMetricPath)});
  if (!cch.ok()) {
    return std::move(cch).error();
  }
  kernel.cch = std::move(cch).value();
  return kernel;
}

// Requires a kernel from new_drive_kernel, since it dereferences the hierarchy.
DriveDiagnosticsResult drive_kernel_diagnostics(const DriveKernel& kernel) {
  DriveDiagnosticsResult out;
  const std::uint64_t held = kernel.edgeOffsets.size() + kernel.edgeTargets.size() + kernel.distanceUnits.size() +
                             kernel.timeUnits.size();
  out.sourceArrayBytes = static_cast<double>(4 * held);
  out.borrowedSourceBytes = static_cast<double>(kernel.borrowedSourceBytes);
  // True only when all four arrays are borrowed, which is the units path; in the float example it
  // compares 24 bytes with 48 and gives false.
  out.zeroCopyArrays = kernel.borrowedSourceBytes == 4 * held;
  out.cchArcCount = kernel.cch->cch_arc_count();
  out.nodeCount = static_cast<std::uint32_t>(kernel.nodeCount);
  out.edgeCount = kernel.edge_count();
  out.cchSource = kernel.cch->source();
  return out;
}

// route_matrix refuses to run with kDetachedMessage when any of the four columns is no longer
// attached.
bool DriveKernel::columns_attached() const {
  return edgeOffsets.still_attached() && edgeTargets.still_attached() && distanceUnits.still_attached() &&
         timeUnits.still_attached();
}

// The label search reads edge times through this, so traffic weights replace the base times
// whenever the hierarchy reports traffic active.
const std::uint32_t* DriveKernel::time_weights() const {
  return cch->traffic_active() ? traffic.weights.data() : timeUnits.data();
}

}  // namespace kesu::drive
