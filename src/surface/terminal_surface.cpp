#include "surface/terminal_surface.h"

namespace kesu::surface {

// No overlay can be installed in this build yet; should one be, the surface fails plainly
// rather than ignoring it.
Result<StreetSurfaceResult> street_surface_with_terminal_access(street::CoordinateKernel&, const StreetSurfaceInput&,
                                                                const std::vector<double>&,
                                                                const std::optional<std::vector<double>>&,
                                                                const std::optional<std::vector<bool>>&) {
  return CallError::generic("Street surfaces over terminal access are not available in this build.");
}

}  // namespace kesu::surface
