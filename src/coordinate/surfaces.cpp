/*
 * Thin forwarders that pass the kernel's snapshot, attachments and snap cache to the surface and
 * street-search routines, so callers hand over only the kernel.
 */
#include "coordinate/surfaces.h"

#include "surface/street_analysis.h"

namespace kesu::coordinate {

Result<surface::StreetSurfaceResult> street_surface(CoordinateKernel& kernel, surface::StreetSurfaceInput input) {
  // The terminal access graph pointer is null while none is installed, and the surface routine
  // receives it as is.
  return surface::street_surface(*kernel.snapshot, kernel.terminal_access_graph.get(), kernel.access_profile.get(),
                                 kernel.surface_snap_cache, std::move(input));
}

Result<street_search::TimedConnectorResult> timed_connectors(CoordinateKernel& kernel,
                                                             const street_search::TimedConnectorInput& input) {
  // The surface module's street analysis goes in as a function pointer, alongside the kernel's
  // street CCH.
  return street_search::timed_connectors(*kernel.snapshot, kernel.street_cch.get(), input,
                                         &surface::street_timed_connectors);
}

}  // namespace kesu::coordinate
