// The street-only surface and the request checks both surfaces share.
#include "surface/street_surface.h"

#include <cmath>

#include "surface/street_layer.h"
#include "surface/surface_outputs.h"
#include "surface/surface_seeds.h"
#include "surface/surface_snap_cache.h"
#include "surface/terminal_surface.h"

namespace kesu::surface {
namespace {

// Stops at the first NaN or infinity and returns false; an empty vector passes.
bool all_finite(const std::vector<double>& values) {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Like all_finite, but also refuses negatives; -0.0 passes because -0.0 < 0 is false. An empty
// vector passes.
bool finite_nonnegative(const std::vector<double>& values) {
  for (const double v : values) {
    if (!std::isfinite(v) || v < 0) return false;
  }
  return true;
}

}  // namespace

// The checks run in a fixed order (bounds and raster, limits, coordinates, start values), and each
// returns its own message, so a request that fails several reports only the first.
Result<void> validate_street_surface(const StreetSurfaceInput& r, const std::vector<double>& given_durations,
                                     const std::optional<std::vector<double>>& given_walks) {
  const auto& b = r.bounds;
  // The box must be strictly west < east and south < north, so a box whose west equals its east is
  // refused. Width and height must each lie in 1..kMaximumRasterSide.
  if (b.size() != 4 || !all_finite(b) || !(b[0] < b[2]) || !(b[1] < b[3]) || r.width < 1 ||
      r.width > kMaximumRasterSide || r.height < 1 || r.height > kMaximumRasterSide) {
    return CallError::generic(kSurfaceBoundsMessage);
  }
  // A walking allowance of zero is allowed, but speed and maximum duration must be strictly
  // positive, because surface_limits divides by the speed.
  if (!std::isfinite(r.maximum_walk_m) || r.maximum_walk_m < 0 || !std::isfinite(r.walk_speed_kph) ||
      !(r.walk_speed_kph > 0) || !std::isfinite(r.maximum_duration_minutes) || !(r.maximum_duration_minutes > 0)) {
    return CallError::generic(kStreetAnalysisLimitsMessage);
  }
  // Two interleaved values per prepared seed: three seeds need six coordinates.
  if (r.seed_coordinates.size() != 2 * r.seed_durations_minutes.size() || !all_finite(r.seed_coordinates)) {
    return CallError::generic(kSurfaceSeedCoordinatesMessage);
  }
  // The start values as the caller gave them: a seed moved onto the street must not turn a
  // negative start into a valid one.
  if (!finite_nonnegative(given_durations) ||
      (given_walks && (given_walks->size() != given_durations.size() || !finite_nonnegative(*given_walks)))) {
    return CallError::generic(kSurfaceSeedValuesMessage);
  }
  return {};
}

// The first field is minutes per metre. At 5 kph it is 60 / 5000 = 0.012, so 1,000 m takes 12
// minutes. The seed start durations go in as well.
SurfaceLimits surface_limits(const StreetSurfaceInput& r) {
  return {60 / (r.walk_speed_kph * 1000), r.maximum_walk_m, r.maximum_duration_minutes, r.independent_terminal_walk,
          r.seed_durations_minutes};
}

// Reads bounds as west, south, east, north, which relies on validation having found exactly four
// values.
RasterFrame request_frame(const StreetSurfaceInput& r) {
  return {r.bounds[0], r.bounds[1], r.bounds[2], r.bounds[3], r.width, r.height};
}

namespace {

// Validates the request, seeds a search over the street graph, then leaves propagation, raster and
// evidence to finish_street_surface. The two timestamps let that step split the seed phase from
// the rest.
Result<StreetSurfaceResult> street_only_surface(const street::StreetSnapshot& snapshot, SurfaceSnapCache& snap_cache,
                                                street::SnapBudget& snap_budget, const StreetSurfaceInput& r,
                                                const std::vector<double>& given_durations,
                                                const std::optional<std::vector<double>>& given_walks) {
  // Taken before validation, so the seed phase's time includes the checks and the snaps.
  const auto start = SurfaceClock::now();
  if (auto valid = validate_street_surface(r, given_durations, given_walks); !valid.ok()) return std::move(valid).error();
  auto view = street::street_graph_view(snapshot);
  if (!view.ok()) return std::move(view).error();
  const StreetLayer graph{*view};
  Raster values(request_frame(r));
  SurfaceSearch<StreetLayer> search(graph, surface_limits(r));
  street::SnapScratch scratch;

  // The loop index doubles as the seed id for both the projection and the candidates.
  for (std::uint32_t i = 0; i < r.seed_durations_minutes.size(); ++i) {
    // With no walk distances given, every seed starts with 0 m already walked.
    const double w0 = r.seed_walk_distances_m ? (*r.seed_walk_distances_m)[i] : 0.0;
    const double d0 = r.seed_durations_minutes[i];
    // Coordinates are read as (longitude, latitude) at 2i and 2i+1. The snap charges the call's
    // shared budget, and a failed snap ends the whole call with its error.
    auto snapped =
        snap_surface_seed(snap_cache, snapshot, scratch, r.seed_coordinates[2 * i], r.seed_coordinates[2 * i + 1],
                          &snap_budget);
    if (!snapped.ok()) return std::move(snapped).error();
    // The candidates are seeded even when the projection succeeded; setting marked on its own line
    // keeps short-circuiting from skipping that call. A seed counts once if either one took.
    bool marked = snapped->projection && search.seed_projection(*snapped->projection, d0, w0, i);
    if (search.seed_candidates(snapped->candidates, d0, w0, i)) marked = true;
    if (marked) add_saturating(search.counters().snapped_seeds);
  }
  const auto seeded = SurfaceClock::now();

  StreetSurfaceResult result;
  if (auto finished = finish_street_surface(search, r, std::move(values), start, seeded, result); !finished.ok()) {
    return std::move(finished).error();
  }
  return result;
}

}  // namespace

// The input arrives by value, and the caller's durations and walks are copied first, because
// prepare_surface_seeds may move seeds before validation compares against those originals.
Result<StreetSurfaceResult> street_surface(const street::StreetSnapshot& snapshot,
                                           const street::TerminalAccessGraph* terminal_graph,
                                           const street_search::AccessProfile* profile, SurfaceSnapCache& snap_cache,
                                           StreetSurfaceInput input) {
  const std::vector<double> given_durations = input.seed_durations_minutes;
  const std::optional<std::vector<double>> given_walks = input.seed_walk_distances_m;
  // Every snap of the call, the seeds' attachment and their snaps onto the street, spends one
  // budget.
  street::SnapBudget snap_budget{kSurfaceCall};
  const SurfaceSeedContext context{&snapshot, terminal_graph, profile, nullptr, &snap_budget};
  auto permissions = prepare_surface_seeds(input, context);
  if (!permissions.ok()) return std::move(permissions).error();
  // Only the overlay path uses the permissions that preparation returned.
  if (terminal_graph != nullptr) {
    return street_surface_with_terminal_access(snapshot, *terminal_graph, snap_cache, snap_budget, input,
                                               given_durations, given_walks, *permissions);
  }
  return street_only_surface(snapshot, snap_cache, snap_budget, input, given_durations, given_walks);
}

}  // namespace kesu::surface
