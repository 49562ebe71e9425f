/*
 * Decides where an endpoint's walk attaches. A terminal-access overlay's answer replaces the plain
 * snap. With an access profile, candidates that all lie off its public components lead to a snap
 * restricted to those components. attach_surface_seed runs a plain snap through attach_endpoint as
 * an origin and turns the outcome into one entry coordinate and distance.
 */
#include "access/endpoint_attachment.h"

#include <algorithm>

#include "street/edge_attachment.h"

namespace kesu::access {

using street::ComponentSet;
using street::SnapCandidate;
using street::SnapScratch;
using street::StreetSnapshot;

Result<AttachedEndpoint> attach_endpoint(const StreetSnapshot& snapshot,
                                         const street::TerminalAccessGraph* terminal_graph,
                                         const street_search::AccessProfile* profile,
                                         std::vector<SnapCandidate> candidates, std::uint8_t direction,
                                         double longitude, double latitude, double walk_limit_m,
                                         const TerminalAccessSearch& search, street::SnapBudget* budget) {
  std::shared_ptr<const street::TerminalAccessAttachment> terminal;
  if (terminal_graph != nullptr) {
    auto attached = search.attach(*terminal_graph, snapshot, candidates, direction, longitude, latitude, walk_limit_m);
    if (!attached.ok()) return std::move(attached).error();
    terminal = std::move(attached).value();
  }
  // Keeps the plain snap, or hands over to the terminal attachment when there is one.
  auto keep = [&]() -> AttachedEndpoint {
    // keep and unattached move `candidates` out, so every read of `candidates` (the any_of below)
    // must come before either is called.
    if (!terminal) return {std::move(candidates), nullptr};
    return {terminal->reached, terminal};
  };
  // Nothing reached: the empty list, with the terminal attachment when there is one.
  auto unattached = [&]() -> AttachedEndpoint {
    if (!terminal) return {std::move(candidates), nullptr};
    // With a terminal attachment, the list is empty but the attachment is still returned.
    return {{}, terminal};
  };
  // With no profile there are no components to check, so the plain snap or the terminal answer
  // stands.
  if (profile == nullptr) {
    return keep();
  }
  auto components = component_by_node_view(snapshot);
  if (!components.ok()) return std::move(components).error();
  const ComponentSet& public_components = profile->public_components;
  // This tests the plain snap's candidates, not terminal->reached: one plain candidate on a public
  // component keeps the terminal's reached list as it is.
  const bool in_reach = std::any_of(candidates.begin(), candidates.end(), [&](const SnapCandidate& c) {
    return public_components.contains((*components)[c.node]);
  });
  if (in_reach) {
    return keep();
  }
  if (terminal) {
    // The terminal attachment reached something, so its list stands even though no plain candidate
    // is on a public component.
    if (!terminal->reached.empty()) return keep();
    // A seed whose node is at or beyond node_count() lies outside the snapshot's own nodes. Such a
    // seed returns an empty list with the attachment, and no re-snap happens.
    const bool overlay_seed = std::any_of(terminal->seeds.begin(), terminal->seeds.end(),
                                          [&](const SnapCandidate& s) { return s.node >= snapshot.node_count(); });
    if (overlay_seed) return AttachedEndpoint{{}, terminal};
  }
  // With no public components, no restricted re-snap is attempted.
  if (public_components.empty()) {
    return unattached();
  }
  SnapScratch scratch;
  // When the restricted snap finds candidates, they replace both the plain snap and any terminal
  // attachment, whose pointer becomes null.
  auto resnapped = snap_coordinate(snapshot, reciprocal_edge_flags(snapshot), scratch, &public_components, longitude,
                                   latitude, budget);
  if (!resnapped.ok()) return std::move(resnapped).error();
  if (!resnapped->candidates.empty()) {
    return AttachedEndpoint{std::move(resnapped->candidates), nullptr};
  }
  return unattached();
}

Result<SurfaceSeed> attach_surface_seed(const StreetSnapshot& snapshot,
                                        const street::TerminalAccessGraph* terminal_graph,
                                        const street_search::AccessProfile* profile, double lon, double lat,
                                        double walk_limit_m, const TerminalAccessSearch& search,
                                        street::SnapBudget* budget) {
  auto plain = snap_point(snapshot, reciprocal_edge_flags(snapshot), lon, lat, budget);
  if (!plain.ok()) return std::move(plain).error();
  auto attached = attach_endpoint(snapshot, terminal_graph, profile, *plain, 0, lon, lat, walk_limit_m, search, budget);
  if (!attached.ok()) return std::move(attached).error();
  const std::vector<SnapCandidate>& moved = attached->candidates;
  // The seed keeps its own coordinate when terminal access attached it, when nothing was attached,
  // or when any attached candidate shares a node with the plain snap. For example, plain nodes {7,
  // 9} with attached {9} stay, while attached {42} means the profile moved it.
  const bool stays =
      attached->attachment != nullptr || moved.empty() ||
      std::any_of(moved.begin(), moved.end(), [&](const SnapCandidate& c) {
        return std::any_of(plain->begin(), plain->end(), [&](const SnapCandidate& p) { return p.node == c.node; });
      });
  if (stays) {
    return SurfaceSeed{lon, lat, 0};
  }
  // The endpoint was moved, so it enters at the foot on one of the moved candidates' edges, with
  // that foot's distance.
  auto foot = attach_to_candidate_edge(snapshot, moved, lon, lat);
  if (!foot.ok()) return std::move(foot).error();
  if (*foot) {
    return SurfaceSeed{(*foot)->lon, (*foot)->lat, (*foot)->distance_m};
  }
  // With no foot, the entry is the first moved candidate's node coordinate and its snap distance;
  // `moved` is non-empty here because the empty case returned above.
  auto nodes = street_graph_view(snapshot);
  if (!nodes.ok()) return std::move(nodes).error();
  return SurfaceSeed{nodes->node_lons[moved.front().node], nodes->node_lats[moved.front().node],
                     moved.front().distance};
}

}  // namespace kesu::access
