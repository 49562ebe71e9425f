// Surface seed preparation: the request's seeds become surface seeds, one (point, start
// duration, start walk) per starting point. Coordinate seeds are moved onto the street the
// access profile allows; an access member expands into seeds at its anchors and at the
// anchors of the stops its stop links to. With member seeds and a terminal overlay installed,
// only a first coordinate seed may enter through the overlay: the permission list says so.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "access/terminal_access.h"
#include "common/call_error.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"
#include "surface/street_surface.h"

namespace kesu::surface {

inline constexpr const char* kMemberSeedsInconsistent = "Street surface member seeds are inconsistent.";
inline constexpr const char* kMemberSeedsNeedProfile = "Street surface member seeds require a prepared access profile.";
inline constexpr const char* kInvalidSurfaceMember = "Invalid street surface access member.";
inline constexpr const char* kSurfaceWalksInconsistent = "Street surface walking distances are inconsistent.";
// The most seeds member seeds expand into. A member expands into its anchors and every anchor of
// the stops its stop links to, so the seeds grow with member seeds x linked anchors: 20,000 seeds
// of a member linked to 10,000 stops would be 200 million. Real member seeds expand into a few
// each.
inline constexpr std::size_t kSurfaceSeedLimit = std::size_t{1} << 22;

struct SurfaceSeedContext {
  const street::StreetSnapshot* snapshot = nullptr;
  const street::TerminalAccessGraph* terminal_graph = nullptr;  // null: none installed
  const street_search::AccessProfile* profile = nullptr;               // null: none installed
  const access::TerminalAccessSearch* terminal_search = nullptr;  // null: this build's
  street::SnapBudget* snap_budget = nullptr;                      // charged by the seeds' snaps when given
};

// Replaces the request's seed lists by the prepared ones; returns the terminal permission list
// (one flag per prepared seed) when member seeds meet an installed overlay.
Result<std::optional<std::vector<bool>>> prepare_surface_seeds(StreetSurfaceInput& request,
                                                               const SurfaceSeedContext& context);

}  // namespace kesu::surface
