// Endpoint attachment: where the walk of a journey endpoint really starts or ends. Its plain
// snap is handed to terminal access when an overlay is installed (the overlay's answer then
// replaces the street candidates), and with an access profile installed an endpoint whose
// candidates all lie outside the profile's public components is snapped again, restricted to
// them, so it moves onto a public street within 80 m when there is one. A street-surface seed
// enters the street the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "access/terminal_access.h"
#include "common/call_error.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"

namespace kesu::access {

struct AttachedEndpoint {
  std::vector<street::SnapCandidate> candidates;                       // empty: the endpoint cannot be attached
  std::shared_ptr<const street::TerminalAccessAttachment> attachment;  // set when attached through terminal access
};

// `candidates` is the plain snap of (longitude, latitude); direction 0 for an origin, 1 for a
// destination; the re-snap charges `budget` when one is given. Errors: terminal access's, the
// componentByNode view's and the re-snap's.
Result<AttachedEndpoint> attach_endpoint(const street::StreetSnapshot& snapshot,
                                         const street::TerminalAccessGraph* terminal_graph,
                                         const street_search::AccessProfile* profile,
                                         std::vector<street::SnapCandidate> candidates, std::uint8_t direction,
                                         double longitude, double latitude, double walk_limit_m,
                                         const TerminalAccessSearch& search = terminal_access_search(),
                                         street::SnapBudget* budget = nullptr);

struct SurfaceSeed {
  double lon = 0;
  double lat = 0;
  double distance_m = 0;
};

// Where a street-surface seed enters the street: its own coordinate, unless the access
// profile's components moved the endpoint elsewhere (then the foot or the node it moved to).
// Its snaps charge `budget` when one is given.
Result<SurfaceSeed> attach_surface_seed(const street::StreetSnapshot& snapshot,
                                        const street::TerminalAccessGraph* terminal_graph,
                                        const street_search::AccessProfile* profile, double lon, double lat,
                                        double walk_limit_m,
                                        const TerminalAccessSearch& search = terminal_access_search(),
                                        street::SnapBudget* budget = nullptr);

}  // namespace kesu::access
