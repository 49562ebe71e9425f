// The street surface over the street graph joined with a terminal overlay. It differs from the
// street-only surface in two places: the graph it walks (SurfaceGraph) and the seeding, where a
// permitted seed first asks the overlay's attachment search whether an overlay node or walkway
// lies nearer than its street snap. Everything after seeding is the shared search and outputs.
#include "surface/terminal_surface.h"

#include <algorithm>

#include "access/terminal_access.h"
#include "street/geometry.h"
#include "surface/surface_graph.h"
#include "surface/surface_outputs.h"
#include "surface/surface_snap_cache.h"

namespace kesu::surface {
namespace {

// Each vertex once, at its shortest distance, in ascending vertex order.
std::vector<street::SnapCandidate> merged_candidates(std::span<const street::SnapCandidate> starts,
                                                     std::span<const street::SnapCandidate> reached) {
  std::vector<street::SnapCandidate> out(starts.begin(), starts.end());
  out.insert(out.end(), reached.begin(), reached.end());
  std::sort(out.begin(), out.end(), [](const street::SnapCandidate& a, const street::SnapCandidate& b) {
    if (a.node != b.node) return a.node < b.node;
    return street::total_order_less(a.distance, b.distance);
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const street::SnapCandidate& a, const street::SnapCandidate& b) { return a.node == b.node; }),
            out.end());
  return out;
}

}  // namespace

Result<StreetSurfaceResult> street_surface_with_terminal_access(
    const street::StreetSnapshot& snapshot, const street::TerminalAccessGraph& overlay, SurfaceSnapCache& snap_cache,
    street::SnapBudget& snap_budget,
    const StreetSurfaceInput& r, const std::vector<double>& given_durations,
    const std::optional<std::vector<double>>& given_walks, const std::optional<std::vector<bool>>& permissions) {
  const auto start = SurfaceClock::now();
  if (auto valid = validate_street_surface(r, given_durations, given_walks); !valid.ok()) return std::move(valid).error();
  auto view = street::street_graph_view(snapshot);
  if (!view.ok()) return std::move(view).error();
  auto components = street::component_by_node_view(snapshot);
  if (!components.ok()) return std::move(components).error();
  const SurfaceGraph graph(*view, overlay, *components);
  Raster values(request_frame(r));
  SurfaceSearch<SurfaceGraph> search(graph, surface_limits(r));
  const double m = search.limits().minutes_per_metre;
  street::SnapScratch scratch;

  for (std::uint32_t i = 0; i < r.seed_durations_minutes.size(); ++i) {
    const double w0 = r.seed_walk_distances_m ? (*r.seed_walk_distances_m)[i] : 0.0;
    const double d0 = r.seed_durations_minutes[i];
    const double lon = r.seed_coordinates[2 * i], lat = r.seed_coordinates[2 * i + 1];
    auto snapped = snap_surface_seed(snap_cache, snapshot, scratch, lon, lat, &snap_budget);
    if (!snapped.ok()) return std::move(snapped).error();
    std::vector<street::SnapCandidate> candidates = std::move(snapped->candidates);
    bool projection_usable = snapped->projection.has_value();
    bool marked = false;

    if (!permissions || (*permissions)[i]) {
      auto attached = access::terminal_access_search().attach(overlay, snapshot, candidates, 0, lon, lat,
                                                              std::max(r.maximum_walk_m - w0, 0.0));
      if (!attached.ok()) return std::move(attached).error();
      if (const std::shared_ptr<const street::TerminalAccessAttachment>& a = *attached) {
        // The street projection belongs to the snap; once the overlay moved the start it is gone.
        if (a->seeds != candidates) projection_usable = false;
        auto starts = access::project_onto_terminal_edge(overlay, snapshot, a->seeds, lon, lat);
        if (!starts.ok()) return std::move(starts).error();
        for (const access::TerminalEdgePosition& p : *starts) {
          const auto span = search.edge_step(graph.public_edge_count() + p.edge, p.fraction, d0 + p.distance_m * m,
                                             w0 + p.distance_m, p.from_node, i);
          if (!span) continue;
          search.insert_span(*span);
          marked = true;
        }
        candidates = merged_candidates(a->seeds, a->reached);
      }
    }
    if (projection_usable && search.seed_projection(*snapped->projection, d0, w0, i)) marked = true;
    if (search.seed_candidates(candidates, d0, w0, i)) marked = true;
    if (marked) add_saturating(search.counters().snapped_seeds);
  }
  const auto seeded = SurfaceClock::now();

  StreetSurfaceResult result;
  if (auto finished = finish_street_surface(search, r, std::move(values), start, seeded, result); !finished.ok()) {
    return std::move(finished).error();
  }
  return result;
}

}  // namespace kesu::surface
