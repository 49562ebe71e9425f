// The street surface over the street graph joined with an installed terminal access overlay.
#pragma once

#include <optional>
#include <vector>

#include "common/call_error.h"
#include "street/street_snapshot.h"
#include "street/terminal_graph.h"
#include "surface/street_surface.h"
#include "surface/surface_snap_cache.h"

namespace kesu::surface {

// `input` holds the prepared seeds; `permissions` says which seeds may enter through the
// overlay (none: every seed may). Seeds snap through the kernel's `snap_cache`, charging
// `snap_budget`.
Result<StreetSurfaceResult> street_surface_with_terminal_access(
    const street::StreetSnapshot& snapshot, const street::TerminalAccessGraph& overlay, SurfaceSnapCache& snap_cache,
    street::SnapBudget& snap_budget,
    const StreetSurfaceInput& input, const std::vector<double>& given_durations,
    const std::optional<std::vector<double>>& given_walks, const std::optional<std::vector<bool>>& permissions);

}  // namespace kesu::surface
