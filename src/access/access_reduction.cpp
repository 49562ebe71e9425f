/*
 * Turns an endpoint frontier into per-stop access for one role. reduce_endpoint_access sizes the
 * caller's workspace and gathers the best label per member from frontier hits and coincident
 * anchors. It passes the labels of station members to their station and expands walked labels to
 * stop candidates, either directly or through the station's role members. It then follows the
 * role's linked-access edges from each reached member's stop and station, keeping one best link
 * per target station and expanding it to that station's members. Each level's slot counts only
 * while its stamp equals the current generation, so slots are never cleared between calls.
 */
#include "access/access_reduction.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "street/geometry.h"

namespace kesu::access {

using street_search::AccessProfile;
using street_search::AccessRole;
using street_search::coincident_anchor_members;
using street_search::EndpointFrontier;
using street_search::kNoKey;
using street_search::LinkedAccessEdge;

namespace {

constexpr double kCoincidentDistanceM = 2.220446049250313e-16;
constexpr std::uint32_t kMaxSeconds = 0xFFFFFFFF;

// Adds in 64 bits so the sum cannot wrap, then clamps: 4294967000 + 1000 gives 4294967295, not the
// wrapped 704.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > kMaxSeconds ? kMaxSeconds : static_cast<std::uint32_t>(sum);
}

// Great-circle metres between two stops, for transfers without a usable path distance.
double stop_distance_m(const AccessProfile& p, std::uint32_t a, std::uint32_t b) {
  const double phi1 = p.stop_lats[a] * street::kRadiansPerDegree, phi2 = p.stop_lats[b] * street::kRadiansPerDegree;
  const double lambda1 = p.stop_lons[a] * street::kRadiansPerDegree;
  const double lambda2 = p.stop_lons[b] * street::kRadiansPerDegree;
  const double s1 = std::sin((phi2 - phi1) * 0.5), s2 = std::sin((lambda2 - lambda1) * 0.5);
  const double h = s1 * s1 + std::cos(phi1) * std::cos(phi2) * (s2 * s2);
  // Haversine form: h is the squared half-chord, atan2 gives half the central angle, and
  // multiplying by the diameter turns that back into arc metres.
  return street::kEarthDiameterM * std::atan2(std::sqrt(h), std::sqrt(1 - h));
}

// Label order (members and stations): fewer seconds, a shorter walk (an unordered distance
// keeps the old label), coincident first, then the smaller member.
bool label_better(const AccessLabel& a, const AccessLabel& b) {
  if (a.access_seconds != b.access_seconds) return a.access_seconds < b.access_seconds;
  if (a.distance_m < b.distance_m) return true;
  if (!(a.distance_m == b.distance_m)) return false;
  if (a.coincident != b.coincident) return a.coincident;
  return a.member < b.member;
}

// Coincident ranks first, then walked, then linked.
int kind_rank(std::uint32_t kind) {
  return kind == static_cast<std::uint32_t>(AccessCandidateKind::Coincident) ? 0
         : kind == static_cast<std::uint32_t>(AccessCandidateKind::Walked)   ? 1
                                                                              : 2;
}

// Same order as label_better at stop level, with the candidate kind in place of the coincident
// flag: at equal seconds and distance a coincident candidate beats a walked one, which beats a
// linked one.
bool candidate_better(const AccessCandidate& a, const AccessCandidate& b) {
  if (a.access_seconds != b.access_seconds) return a.access_seconds < b.access_seconds;
  if (a.distance_m < b.distance_m) return true;
  if (!(a.distance_m == b.distance_m)) return false;
  if (a.kind != b.kind) return kind_rank(a.kind) < kind_rank(b.kind);
  return a.path_member < b.path_member;
}

// Best link per target station: fewer seconds, then shorter total distance (an unordered distance
// keeps the old link), then station, then the member walked to.
bool link_better(const AccessLink& a, const AccessLink& b) {
  if (a.access_seconds != b.access_seconds) return a.access_seconds < b.access_seconds;
  if (a.distance_m < b.distance_m) return true;
  if (!(a.distance_m == b.distance_m)) return false;
  if (a.station != b.station) return a.station < b.station;
  return a.member < b.member;
}

// Offers `value` to slot `key` of one level: the first offer of a generation takes the slot and
// touches the key, a later one replaces it only when better.
template <class T, class Better>
void offer(std::vector<std::uint32_t>& stamps, std::vector<T>& slots, std::vector<std::uint32_t>& touched,
           std::uint32_t generation, std::uint32_t key, const T& value, Better better) {
  // A stamp from another generation marks the slot as stale, so it is overwritten without
  // comparing; only this first offer appends to touched, which keeps touched free of duplicates.
  if (stamps[key] != generation) {
    stamps[key] = generation;
    slots[key] = value;
    touched.push_back(key);
  } else if (better(value, slots[key])) {
    slots[key] = value;
  }
}

// Row `key` of a CSR pair, or none when the offsets have no such row.
template <class T>
std::span<const T> row(const std::vector<std::uint32_t>& offsets, const std::vector<T>& values, std::uint32_t key) {
  // A key without a full row yields an empty span instead of reading past the offsets; within
  // range the offsets are taken as ordered and inside values.
  if (std::size_t{key} + 1 >= offsets.size()) return {};
  return std::span(values).subspan(offsets[key], offsets[key + 1] - offsets[key]);
}

void size_workspace(AccessReductionWorkspace& w, std::size_t members, std::size_t stops) {
  // Member arrays follow the profile's member count and the four stop-keyed levels its stop count;
  // they are reassigned and zeroed only when that size changes, so repeated queries on one profile
  // reuse them.
  if (w.member_stamps.size() != members) {
    w.member_stamps.assign(members, 0);
    w.member_labels.assign(members, {});
  }
  // One check covers all four stop-sized levels because this function assigns them together.
  if (w.candidate_stamps.size() != stops) {
    w.station_stamps.assign(stops, 0);
    w.station_labels.assign(stops, {});
    w.link_stamps.assign(stops, 0);
    w.links.assign(stops, {});
    w.candidate_stamps.assign(stops, 0);
    w.candidates.assign(stops, {});
  }
  // Zero is never a live generation, so freshly zeroed stamps read as unset; on wrap every stamp
  // is cleared first so a stamp left from 2^32 calls earlier cannot match.
  if (++w.generation == 0) {
    for (auto* stamps : {&w.member_stamps, &w.station_stamps, &w.link_stamps, &w.candidate_stamps}) {
      std::fill(stamps->begin(), stamps->end(), 0u);
    }
    w.generation = 1;
  }
  // Touched lists are per call; stale slots stay in place and are masked by the new generation.
  w.touched_members.clear();
  w.touched_stations.clear();
  w.touched_links.clear();
  w.touched_candidates.clear();
}

// The label may belong to another member of the same station: member is the one whose stop is
// reached, path_member the one actually walked to.
AccessCandidate walked_candidate(const AccessProfile& p, const AccessLabel& label, std::uint32_t member) {
  AccessCandidate c;
  c.distance_m = label.distance_m;
  c.stop = p.member_stop_keys[member];
  c.member = member;
  c.path_member = label.member;
  c.access_seconds = label.access_seconds;
  c.kind = static_cast<std::uint32_t>(label.coincident ? AccessCandidateKind::Coincident : AccessCandidateKind::Walked);
  return c;
}

}  // namespace

std::uint32_t access_seconds(double distance_m, const AccessTiming& timing) {
  // Negative and NaN distances count as 0. Example: 1200 m at 4.8 kph, padding 1.2, overhead 30 s
  // gives 0.25 h = 900 s, times 1.2 = 1080, plus 30 = 1110 s.
  const double d = std::isnan(distance_m) ? 0.0 : std::max(distance_m, 0.0);
  const double t = std::ceil(timing.access_overhead_seconds +
                             timing.access_padding_factor * (((d / 1000) / timing.walking_speed_kph) * 3600));
  // Also catches a NaN total, as from a zero walking speed with zero distance.
  if (!(t > 0)) return 0;
  // Infinity from a zero speed with a positive distance saturates here too.
  if (t >= 4294967295.0) return kMaxSeconds;
  return static_cast<std::uint32_t>(t);
}

EndpointAccess reduce_endpoint_access(const AccessProfile& p, const AccessTiming& timing,
                                      const EndpointFrontier& frontier, AccessReductionWorkspace& w,
                                      const EndpointQuery& query) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t member_count = p.member_lons.size();
  size_workspace(w, member_count, p.stop_lons.size());
  // Read after size_workspace has advanced it, so every offer in this call uses the new
  // generation.
  const std::uint32_t generation = w.generation;
  const bool origin = query.role == AccessRole::Origin;

  auto update_best_label = [&](const AccessLabel& label) {
    offer(w.member_stamps, w.member_labels, w.touched_members, generation, label.member, label, label_better);
  };
  auto offer_candidate = [&](const AccessCandidate& c) {
    offer(w.candidate_stamps, w.candidates, w.touched_candidates, generation, c.stop, c, candidate_better);
  };

  // Frontier hits; a hit at the member's own coordinate costs nothing.
  const std::size_t hits = std::min(frontier.hit_members.size(), frontier.hit_distances_m.size());
  // Only as many hits as both columns hold are read, and members outside the profile are skipped.
  for (std::size_t i = 0; i < hits; ++i) {
    const std::uint32_t m = frontier.hit_members[i];
    if (m >= member_count) continue;
    const double d = frontier.hit_distances_m[i];
    // Needs a distance no greater than kCoincidentDistanceM and exact equality of the member's
    // coordinates with the query's; such a hit costs 0 seconds even with a timing overhead.
    const bool coincident =
        !(d > kCoincidentDistanceM) && p.member_lons[m] == query.longitude && p.member_lats[m] == query.latitude;
    update_best_label({d, m, coincident ? 0 : access_seconds(d, timing), coincident});
  }

  // Anchors exactly at the endpoint: their role-eligible members, in one grid cell.
  for (const std::uint32_t m : coincident_anchor_members(p, query.role, query.longitude, query.latitude)) {
    update_best_label({0.0, m, 0, true});
  }

  // touched_members is in first-offer order; sorting makes the station and link passes visit
  // members by index, so equal-cost offers arrive in a fixed order.
  std::sort(w.touched_members.begin(), w.touched_members.end());

  // Direct members; a member of a station reaches stops through its station only.
  for (const std::uint32_t m : w.touched_members) {
    const AccessLabel& label = w.member_labels[m];
    const std::uint32_t station = p.member_station_keys[m];
    // A station member offers its label to the station rather than to its own stop; the station's
    // best label then reaches the station's members for this role.
    if (station != kNoKey) {
      offer(w.station_stamps, w.station_labels, w.touched_stations, generation, station, label, label_better);
    } else {
      offer_candidate(walked_candidate(p, label, m));
    }
  }

  // The role picks which station member lists are expanded, for walked and linked candidates
  // alike.
  const auto& station_offsets = origin ? p.origin_station_member_offsets : p.destination_station_member_offsets;
  const auto& station_members = origin ? p.origin_station_members : p.destination_station_members;
  for (const std::uint32_t s : w.touched_stations) {
    const AccessLabel& best = w.station_labels[s];
    for (const std::uint32_t sm : row(station_offsets, station_members, s)) {
      offer_candidate(walked_candidate(p, best, sm));
    }
  }

  // Linked transfers from each reached member's stop and station.
  const auto& link_offsets = origin ? p.linked_access_offsets : p.reverse_linked_access_offsets;
  // Origins follow linked edges forward and destinations the reverse lists, each keyed by stop or
  // station.
  const auto& link_edges = origin ? p.linked_access_edges : p.reverse_linked_access_edges;
  for (const std::uint32_t m : w.touched_members) {
    const AccessLabel& label = w.member_labels[m];
    const std::uint32_t stop = p.member_stop_keys[m], station = p.member_station_keys[m];
    const std::uint32_t keys[2] = {stop, station};
    // The station row is walked only when there is a station distinct from the stop, so no row is
    // walked twice.
    const std::size_t key_count = station != kNoKey && station != stop ? 2 : 1;
    for (std::size_t k = 0; k < key_count; ++k) {
      for (const LinkedAccessEdge& e : row(link_offsets, link_edges, keys[k])) {
        if (e.station == station) continue;  // back into the member's own station
        // A finite, non-negative path distance is used as given; otherwise the great-circle metres
        // from the member's stop to the edge's target stop are used instead.
        const double path = std::isfinite(e.path_distance_m) && e.path_distance_m >= 0
                                ? e.path_distance_m
                                : stop_distance_m(p, stop, e.to_stop);
        const double total = label.distance_m + path;
        // The walk to the member plus the transfer must fit the walk limit with 1e-6 m of slack:
        // at a 500 m limit, 400 + 100.0000005 still passes.
        if (total > query.maximum_walk_m + 0.000001) continue;
        // distance_m is the total used for ranking, while path_distance_m keeps the edge's raw
        // value for the output column; seconds add the walk and the transfer's minimum with
        // saturation.
        const AccessLink link{total,     e.path_distance_m,        e.from_stop, e.to_stop, e.station,
                              e.min_duration_seconds, e.osm_certified, m,
                              saturating_add(label.access_seconds, e.min_duration_seconds)};
        offer(w.link_stamps, w.links, w.touched_links, generation, e.station, link, link_better);
      }
    }
  }

  std::vector<AccessLink> links;
  links.reserve(w.touched_links.size());
  for (const std::uint32_t s : w.touched_links) links.push_back(w.links[s]);
  // The stable sort on seconds, total-order distance, station and member fixes the expansion
  // order, so exactly equal candidates for one stop go to the first-ranked link.
  std::stable_sort(links.begin(), links.end(), [](const AccessLink& a, const AccessLink& b) {
    if (a.access_seconds != b.access_seconds) return a.access_seconds < b.access_seconds;
    const std::int64_t da = street::total_order_key(a.distance_m), db = street::total_order_key(b.distance_m);
    if (da != db) return da < db;
    if (a.station != b.station) return a.station < b.station;
    return a.member < b.member;
  });
  for (const AccessLink& link : links) {
    // Each link reaches every role member of its target station; a stop's existing candidate is
    // replaced only when the linked one is strictly better by candidate_better.
    for (const std::uint32_t sm : row(station_offsets, station_members, link.station)) {
      AccessCandidate c;
      c.distance_m = link.distance_m;
      c.link_path_distance_m = link.path_distance_m;
      c.stop = p.member_stop_keys[sm];
      c.member = sm;
      c.path_member = link.member;
      c.access_seconds = link.access_seconds;
      c.kind = static_cast<std::uint32_t>(AccessCandidateKind::Linked);
      c.link_from_stop = link.from_stop;
      c.link_to_stop = link.to_stop;
      c.link_duration_seconds = link.min_duration_seconds;
      c.link_street_verified = link.osm_certified;
      offer_candidate(c);
    }
  }

  std::vector<AccessCandidate> candidates;
  candidates.reserve(w.touched_candidates.size());
  // One candidate per reached stop, read from its slot in first-offer order before sorting.
  for (const std::uint32_t stop : w.touched_candidates) candidates.push_back(w.candidates[stop]);
  std::stable_sort(candidates.begin(), candidates.end(), [](const AccessCandidate& a, const AccessCandidate& b) {
    const std::int64_t da = street::total_order_key(a.distance_m), db = street::total_order_key(b.distance_m);
    if (da != db) return da < db;
    if (a.stop != b.stop) return a.stop < b.stop;
    return a.path_member < b.path_member;
  });

  EndpointAccess out;
  const std::size_t n = candidates.size();
  // The eight uint32 columns are reserved in one loop; the two double columns need their own calls
  // because the pointer list holds one type.
  for (auto* column : {&out.member_indices, &out.path_member_indices, &out.access_seconds, &out.candidate_kinds,
                       &out.link_from_stop_keys, &out.link_to_stop_keys, &out.link_durations,
                       &out.link_street_verified}) {
    column->reserve(n);
  }
  out.distances_m.reserve(n);
  out.link_path_distances_m.reserve(n);
  for (const AccessCandidate& c : candidates) {
    out.member_indices.push_back(c.member);
    out.path_member_indices.push_back(c.path_member);
    out.distances_m.push_back(c.distance_m);
    out.access_seconds.push_back(c.access_seconds);
    out.candidate_kinds.push_back(c.kind);
    out.link_from_stop_keys.push_back(c.link_from_stop);
    out.link_to_stop_keys.push_back(c.link_to_stop);
    out.link_durations.push_back(c.link_duration_seconds);
    out.link_path_distances_m.push_back(c.link_path_distance_m);
    out.link_street_verified.push_back(c.link_street_verified ? 1 : 0);
  }
  // Counts target stations reached by at least one link, not the linked candidates made from them.
  out.linked_stations = static_cast<std::uint32_t>(links.size());
  out.access_reduction_ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return out;
}

}  // namespace kesu::access
