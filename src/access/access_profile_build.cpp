/*
 * Turns an AccessProfileInput into an immutable AccessProfile and, optionally, role target buckets
 * for an attached street CCH. build_access_profile checks array shapes, fills omitted optional
 * columns with defaults and checks the reduced columns. It then derives per-station member lists
 * and forward and reverse linked-access edges before moving the columns into the profile. Next it
 * snaps every anchor to the street graph in parallel and builds the member-to-anchor, access grid
 * and street target tables from those snaps and the anchor-to-member rows. prepare_access_profile
 * adds the public components, which need the finished street targets, and only then builds the CCH
 * buckets; any failed check returns an error and no profile.
 */
#include "access/access_profile_build.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/utf8.h"
#include "kesu/cch/pool.h"
#include "street/geometry.h"
#include "street_search/street_cch_buckets.h"

namespace kesu::access {

using street_search::access_grid_index;
using street_search::access_grid_key;
using street_search::AccessProfile;
using street_search::AnchorSnap;
using street_search::kNoKey;
using street_search::LinkedAccessEdge;
using street_search::MemberPair;
using street_search::public_component_set;
using street_search::sort_member_pairs;
using street_search::street_target_entries;
using street_search::StreetTargetEntry;


namespace {

// Street target offsets are 32-bit, so more rows than this could not be addressed.
constexpr std::uint64_t kMaxRows = std::numeric_limits<std::uint32_t>::max();

bool flag(std::uint32_t value) { return value != 0; }

std::vector<std::uint8_t> flags_of(const std::vector<std::uint32_t>& values) {
  std::vector<std::uint8_t> flags(values.size());
  // Any nonzero value becomes 1 (7 becomes 1), so the profile's flag columns hold only 0 or 1.
  std::transform(values.begin(), values.end(), flags.begin(), [](std::uint32_t v) { return flag(v) ? 1 : 0; });
  return flags;
}

// allow_none lets kNoKey pass, for columns where it means no station.
bool all_below(const std::vector<std::uint32_t>& values, std::uint64_t bound, bool allow_none = false) {
  return std::all_of(values.begin(), values.end(),
                     [&](std::uint32_t v) { return v < bound || (allow_none && v == kNoKey); });
}

bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// CSR offsets of `keys` (each below `rows`) for entries already sorted by key.
std::vector<std::uint32_t> offsets_by_key(std::size_t rows, std::span<const std::uint32_t> keys) {
  std::vector<std::uint32_t> offsets(rows + 1, 0);
  // Each key is counted at key + 1 and then prefix-summed: rows 3 and keys {0, 0, 2} give counts
  // {0, 2, 0, 1} and offsets {0, 2, 2, 3}. The counts do not depend on order; the offsets only
  // match a values array laid out by key.
  for (const std::uint32_t key : keys) ++offsets[std::size_t{key} + 1];
  std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
  return offsets;
}

// ---- structural and reduction checks ------------------------------------------------

Result<void> check_structure(const AccessProfileInput& in) {
  const std::uint64_t anchors = in.anchor_lons.size(), members = in.member_lons.size();
  const auto& offsets = in.anchor_member_offsets;
  // The size test on offsets comes first, so front() and back() are never read from an empty
  // vector.
  const bool ok =
      in.anchor_lats.size() == anchors && offsets.size() == anchors + 1 &&
      // Offsets that do not start at 0 or that decrease would give reversed or out-of-range rows.
      offsets.front() == 0 && std::is_sorted(offsets.begin(), offsets.end()) && in.member_lats.size() == members &&
      in.member_origin_eligible.size() == members && in.member_destination_eligible.size() == members &&
      in.anchor_member_indices.size() == offsets.back() && all_below(in.anchor_member_indices, members);
  if (!ok) return CallError::generic(kProfileArraysInconsistent);
  return {};
}

// The input with every omitted optional column at its default.
struct ResolvedColumns {
  // Transfer columns run in parallel, one entry per transfer; omitted ones come out empty.
  std::vector<std::uint32_t> origin_expansion, destination_expansion, stop_keys, station_keys;
  std::vector<double> stop_lons, stop_lats;
  std::vector<std::uint32_t> transfer_from, transfer_to, transfer_station, transfer_durations, transfer_certified;
  std::vector<double> transfer_distances;
  double walking_speed_kph = 4.8, access_padding_factor = 1.0, access_overhead_seconds = 0.0;
};

// Consumes the optional columns of `in` by moving them out. Member coordinates are copied rather
// than moved, because the profile takes them later. Without member_stop_keys, member i is its own
// stop i, and stop coordinates default to the member coordinates.
ResolvedColumns resolve_defaults(AccessProfileInput& in) {
  ResolvedColumns r;
  const std::size_t members = in.member_lons.size();
  r.origin_expansion = in.member_origin_expansion_eligible.value_or(in.member_origin_eligible);
  r.destination_expansion = in.member_destination_expansion_eligible.value_or(in.member_destination_eligible);
  if (in.member_stop_keys) {
    r.stop_keys = std::move(*in.member_stop_keys);
  } else {
    r.stop_keys.resize(members);
    std::iota(r.stop_keys.begin(), r.stop_keys.end(), 0u);
  }
  r.station_keys = in.member_station_keys ? std::move(*in.member_station_keys) : std::vector(members, kNoKey);
  r.stop_lons = in.stop_lons ? std::move(*in.stop_lons) : in.member_lons;
  r.stop_lats = in.stop_lats ? std::move(*in.stop_lats) : in.member_lats;
  // Omitted transfer columns become empty, and check_reduction then needs all six to be the same
  // length.
  auto take = [](auto& column) { return column ? std::move(*column) : std::remove_reference_t<decltype(*column)>{}; };
  r.transfer_from = take(in.transfer_from_stop_keys);
  r.transfer_to = take(in.transfer_to_stop_keys);
  r.transfer_station = take(in.transfer_to_station_keys);
  r.transfer_durations = take(in.transfer_min_durations);
  r.transfer_certified = take(in.transfer_osm_certified);
  r.transfer_distances = take(in.transfer_path_distances_m);
  r.walking_speed_kph = in.walking_speed_kph.value_or(4.8);
  r.access_padding_factor = in.access_padding_factor.value_or(1.0);
  r.access_overhead_seconds = in.access_overhead_seconds.value_or(0.0);
  return r;
}

Result<void> check_reduction(const ResolvedColumns& r, std::size_t members) {
  const std::uint64_t stops = r.stop_lons.size(), transfers = r.transfer_from.size();
  // Station keys are held below the stop count because build_station_members uses them as row
  // indices over stops. Walking speed and padding must be positive and finite, and the overhead
  // must be finite and not negative.
  const bool ok =
      r.origin_expansion.size() == members && r.destination_expansion.size() == members &&
      r.stop_keys.size() == members && r.station_keys.size() == members && r.stop_lats.size() == stops &&
      all_below(r.stop_keys, stops) && all_below(r.station_keys, stops, true) && r.transfer_to.size() == transfers &&
      r.transfer_station.size() == transfers && r.transfer_durations.size() == transfers &&
      r.transfer_certified.size() == transfers && r.transfer_distances.size() == transfers &&
      all_below(r.transfer_from, stops) && all_below(r.transfer_to, stops) &&
      all_below(r.transfer_station, stops, true) && all_finite(r.stop_lons) && all_finite(r.stop_lats) &&
      r.walking_speed_kph > 0 && std::isfinite(r.walking_speed_kph) && r.access_padding_factor > 0 &&
      std::isfinite(r.access_padding_factor) && std::isfinite(r.access_overhead_seconds) &&
      r.access_overhead_seconds >= 0;
  if (!ok) return CallError::generic(kReductionArraysInconsistent);
  return {};
}

// ---- derived lookups -----------------------------------------------------------------

// Per station, the lowest member index of each of its stops among the role's expandable members.
void build_station_members(std::size_t stops, const ResolvedColumns& r, const std::vector<std::uint32_t>& expansion,
                           std::vector<std::uint32_t>& offsets, std::vector<std::uint32_t>& members) {
  struct Record {
    std::uint32_t station, stop, member;
  };
  std::vector<Record> records;
  for (std::uint32_t i = 0; i < expansion.size(); ++i) {
    // Only members flagged for expansion in this role that also have a station contribute.
    if (flag(expansion[i]) && r.station_keys[i] != kNoKey) records.push_back({r.station_keys[i], r.stop_keys[i], i});
  }
  // Sorting by (station, stop, member) puts the lowest member first in each (station, stop) run,
  // and unique keeps that one: members 4 and 2, both at stop 7 of station 3, leave member 2.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.station, a.stop, a.member) < std::tie(b.station, b.stop, b.member);
  });
  records.erase(std::unique(records.begin(), records.end(),
                            [](const Record& a, const Record& b) { return a.station == b.station && a.stop == b.stop; }),
                records.end());
  std::vector<std::uint32_t> stations(records.size());
  members.resize(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    stations[k] = records[k].station;
    members[k] = records[k].member;
  }
  offsets = offsets_by_key(stops, stations);
}

// The transfers with a station as edges grouped by their from stop, duplicates dropped.
void build_linked_access(std::size_t stops, const std::vector<std::uint32_t>& from, const std::vector<std::uint32_t>& to,
                         const std::vector<std::uint32_t>& station, const ResolvedColumns& r,
                         std::vector<std::uint32_t>& offsets, std::vector<LinkedAccessEdge>& edges) {
  for (std::size_t i = 0; i < from.size(); ++i) {
    // Transfers whose station argument is kNoKey are left out.
    if (station[i] == kNoKey) continue;
    edges.push_back({from[i], to[i], station[i], r.transfer_durations[i], r.transfer_distances[i],
                     flag(r.transfer_certified[i])});
  }
  // The stable sort keeps input order among edges that tie on every sort field; certification is
  // not a sort field.
  std::stable_sort(edges.begin(), edges.end(), [](const LinkedAccessEdge& a, const LinkedAccessEdge& b) {
    if (a.from_stop != b.from_stop) return a.from_stop < b.from_stop;
    if (a.station != b.station) return a.station < b.station;
    if (a.to_stop != b.to_stop) return a.to_stop < b.to_stop;
    if (a.min_duration_seconds != b.min_duration_seconds) return a.min_duration_seconds < b.min_duration_seconds;
    return street::total_order_less(a.path_distance_m, b.path_distance_m);
  });
  // Equal edges (the certification flag aside) are adjacent now; the first in input order stays.
  edges.erase(std::unique(edges.begin(), edges.end(),
                          [](const LinkedAccessEdge& a, const LinkedAccessEdge& b) {
                            // Distances compare by bit pattern, so 0.0 and -0.0 remain distinct
                            // edges.
                            return a.from_stop == b.from_stop && a.to_stop == b.to_stop && a.station == b.station &&
                                   a.min_duration_seconds == b.min_duration_seconds &&
                                   std::bit_cast<std::uint64_t>(a.path_distance_m) ==
                                       std::bit_cast<std::uint64_t>(b.path_distance_m);
                          }),
              edges.end());
  std::vector<std::uint32_t> keys(edges.size());
  std::transform(edges.begin(), edges.end(), keys.begin(), [](const LinkedAccessEdge& e) { return e.from_stop; });
  offsets = offsets_by_key(stops, keys);
}

// Every anchor's unfiltered street snap, in parallel on the default pool.
Result<void> snap_anchors(const street::StreetSnapshot& snapshot, AccessProfile& p) {
  const std::size_t anchors = p.anchor_lons.size();
  // Each anchor gets an empty list up front, so every thread writes only its own anchor's slot;
  // failures likewise hold one slot per anchor.
  p.anchor_snaps.assign(anchors, {});
  std::vector<std::optional<CallError>> failures(anchors);
  // The edge flags are computed once and shared read-only by all ranges.
  const auto flags = street::reciprocal_edge_flags(snapshot);
  cch::parallel_for_ranges(0, anchors, 64, [&](std::size_t begin, std::size_t end) {
    // Each range has its own scratch, reused across that range's snaps.
    street::SnapScratch scratch;
    for (std::size_t a = begin; a != end; ++a) {
      // Passing nullptr as the component set leaves the snap unrestricted.
      auto snapped = street::snap_coordinate(snapshot, flags, scratch, nullptr, p.anchor_lons[a], p.anchor_lats[a]);
      if (!snapped.ok()) {
        failures[a] = std::move(snapped).error();
        continue;
      }
      for (const street::SnapCandidate& c : snapped->candidates) p.anchor_snaps[a].push_back({c.node, c.distance});
    }
  });
  // After all ranges finish, the failure of the lowest-numbered anchor is reported, whichever
  // thread hit an error first.
  for (const auto& failure : failures) {
    if (failure) return CallError::generic(std::string(status_name(failure->status)) + ", " + failure->message);
  }
  return {};
}

void build_member_anchors(AccessProfile& p) {
  const std::size_t members = p.member_lons.size();
  // Inverts the anchor-to-member CSR: rows are counted per member, then each member's next free
  // slot advances as anchors are walked in order, so each member's anchors come out ascending.
  // Anchor 0 with member {1} and anchor 1 with members {0, 1} give offsets {0, 1, 3} and indices
  // {1, 0, 1}.
  p.member_anchor_offsets = offsets_by_key(members, p.anchor_member_indices);
  p.member_anchor_indices.resize(p.anchor_member_indices.size());
  std::vector<std::uint32_t> next(p.member_anchor_offsets.begin(), p.member_anchor_offsets.end() - 1);
  for (std::uint32_t a = 0; a + 1 < p.anchor_member_offsets.size(); ++a) {
    for (std::uint32_t k = p.anchor_member_offsets[a]; k < p.anchor_member_offsets[a + 1]; ++k) {
      p.member_anchor_indices[next[p.anchor_member_indices[k]]++] = a;
    }
  }
}

// Groups records sorted by key into distinct keys, CSR offsets and one value per record.
template <class Record, class Key, class Value, class KeyOf, class ValueOf>
void group_by_key(const std::vector<Record>& records, KeyOf key_of, ValueOf value_of, std::vector<Key>& keys,
                  std::vector<std::uint32_t>& offsets, std::vector<Value>& values) {
  // Only offsets is cleared; keys and values are appended to, so callers pass empty ones. Records
  // keyed 4, 4, 9 give keys {4, 9} and offsets {0, 2, 3}; no records give offsets {0}.
  offsets.clear();
  values.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (k == 0 || key_of(records[k]) != key_of(records[k - 1])) {
      keys.push_back(key_of(records[k]));
      offsets.push_back(static_cast<std::uint32_t>(k));
    }
    values.push_back(value_of(records[k]));
  }
  offsets.push_back(static_cast<std::uint32_t>(records.size()));
}

void build_access_grid(AccessProfile& p) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> cells(p.anchor_lons.size());
  for (std::uint32_t a = 0; a < cells.size(); ++a) {
    // The cell key combines the latitude and longitude grid indices. Sorting the pairs orders by
    // key, then by anchor index, so each cell's anchors come out ascending.
    cells[a] = {access_grid_key(access_grid_index(p.anchor_lats[a]), access_grid_index(p.anchor_lons[a])), a};
  }
  std::sort(cells.begin(), cells.end());
  group_by_key(
      cells, [](const auto& cell) { return cell.first; }, [](const auto& cell) { return cell.second; },
      p.access_grid_keys, p.access_grid_offsets, p.access_grid_anchors);
}

// The street nodes the anchors snapped to, each with its members at their least snap distance.
Result<void> build_street_targets(AccessProfile& p) {
  std::vector<MemberPair> records;  // (node, member, distance)
  std::uint64_t count = 0;
  for (std::uint32_t a = 0; a < p.anchor_snaps.size(); ++a) {
    // Each anchor contributes its member count times its snap count, so 3 members and 4 snaps give
    // 12 rows.
    count += std::uint64_t{p.anchor_member_offsets[a + 1] - p.anchor_member_offsets[a]} * p.anchor_snaps[a].size();
  }
  // A total beyond the 32-bit offset range fails the build instead of producing offsets that
  // cannot address their rows.
  if (count > kMaxRows) return CallError::generic(kProfileArraysInconsistent);
  records.reserve(count);
  for (std::uint32_t a = 0; a < p.anchor_snaps.size(); ++a) {
    for (std::uint32_t k = p.anchor_member_offsets[a]; k < p.anchor_member_offsets[a + 1]; ++k) {
      // Each record pairs a snap node (from) with a member (to) and carries the snap distance.
      for (const AnchorSnap& snap : p.anchor_snaps[a]) records.push_back({snap.node, p.anchor_member_indices[k], snap.distance_m});
    }
  }
  sort_member_pairs(records);
  // Duplicate (node, member) pairs from different anchors or snaps are adjacent after the sort.
  // unique keeps the first of each run, so a member appears at most once per node.
  records.erase(std::unique(records.begin(), records.end(),
                            [](const MemberPair& a, const MemberPair& b) { return a.from == b.from && a.to == b.to; }),
                records.end());
  group_by_key(
      records, [](const MemberPair& r) { return r.from; },
      [](const MemberPair& r) { return StreetTargetEntry{r.to, r.distance_m}; }, p.street_target_nodes,
      p.street_target_offsets, p.street_target_entries);
  return {};
}

Result<RoleTargetBuckets> prepare_role_target_buckets(const street_search::StreetCch& attached,
                                                      const AccessProfile& profile) {
  // Buckets are built on a separate StreetCch holding only the attached structure and metric. The
  // attached instance, taken as const, stays as it is, and the result comes back as standalone
  // role buckets.
  street_search::StreetCch aside;
  aside.structure = attached.structure;
  aside.metric = attached.metric;
  if (auto built = street_search::build_profile_target_buckets(profile, aside); !built.ok()) {
    return std::move(built).error();
  }
  return RoleTargetBuckets{std::move(aside.origin_buckets), std::move(aside.destination_buckets),
                           aside.bucket_build_ns};
}

}  // namespace

Result<std::shared_ptr<AccessProfile>> build_access_profile(const street::StreetSnapshot& snapshot,
                                                            AccessProfileInput in) {
  // Structure is checked before anything else reads the offsets. A key that is blank after
  // trimming white space is then rejected.
  if (auto structure = check_structure(in); !structure.ok()) return std::move(structure).error();
  if (trim_white_space(in.profile_key).empty()) return CallError::generic(kProfileKeyRequired);
  // resolve_defaults moves the optional columns out of `in`, so from here on only r holds them.
  ResolvedColumns r = resolve_defaults(in);
  const std::size_t members = in.member_lons.size();
  if (auto reduction = check_reduction(r, members); !reduction.ok()) return std::move(reduction).error();

  auto p = std::make_shared<AccessProfile>();
  const std::size_t stops = r.stop_lons.size();
  // The station tables read r's key columns, so they are built before those columns are moved into
  // the profile below.
  build_station_members(stops, r, r.origin_expansion, p->origin_station_member_offsets, p->origin_station_members);
  build_station_members(stops, r, r.destination_expansion, p->destination_station_member_offsets,
                        p->destination_station_members);
  // The reverse call below passes transfer_from as the station column. Its edges therefore carry
  // the original from stop as station, and none is dropped, because from stops were checked below
  // the stop count.
  build_linked_access(stops, r.transfer_from, r.transfer_to, r.transfer_station, r, p->linked_access_offsets,
                      p->linked_access_edges);
  // Reversed, every transfer is grouped under the stop it reaches, which always exists.
  build_linked_access(stops, r.transfer_to, r.transfer_from, r.transfer_from, r, p->reverse_linked_access_offsets,
                      p->reverse_linked_access_edges);

  p->profile_key = std::move(in.profile_key);
  p->anchor_lons = std::move(in.anchor_lons);
  p->anchor_lats = std::move(in.anchor_lats);
  p->anchor_member_offsets = std::move(in.anchor_member_offsets);
  p->anchor_member_indices = std::move(in.anchor_member_indices);
  p->member_lons = std::move(in.member_lons);
  p->member_lats = std::move(in.member_lats);
  // Eligibility is normalised to 0 or 1 rather than moved.
  p->member_origin_eligible = flags_of(in.member_origin_eligible);
  p->member_destination_eligible = flags_of(in.member_destination_eligible);
  p->member_stop_keys = std::move(r.stop_keys);
  p->member_station_keys = std::move(r.station_keys);
  p->stop_lons = std::move(r.stop_lons);
  p->stop_lats = std::move(r.stop_lats);
  p->walking_speed_kph = r.walking_speed_kph;
  p->access_padding_factor = r.access_padding_factor;
  p->access_overhead_seconds = r.access_overhead_seconds;

  // Snapping reads the anchor coordinates from p, so it must follow their move. The member-anchor,
  // grid and street target tables read p's columns or snaps, so they run after it.
  if (auto snapped = snap_anchors(snapshot, *p); !snapped.ok()) return std::move(snapped).error();
  build_member_anchors(*p);
  build_access_grid(*p);
  if (auto targets = build_street_targets(*p); !targets.ok()) return std::move(targets).error();
  return p;
}

Result<PreparedAccessProfile> prepare_access_profile(const street::StreetSnapshot& snapshot,
                                                     const street_search::StreetCch* street_cch,
                                                     AccessProfileInput input) {
  // The bucket option is read before `input` is moved into the build, and it defaults to true.
  const bool prepare_buckets = input.prepare_cch_buckets.value_or(true);
  auto built = build_access_profile(snapshot, std::move(input));
  if (!built.ok()) return std::move(built).error();
  std::shared_ptr<AccessProfile> profile = std::move(built).value();
  // Public components come from the finished street targets. They are set before bucket
  // preparation, which receives the completed profile.
  auto components = public_component_set(*profile, snapshot);
  if (!components.ok()) return std::move(components).error();
  profile->public_components = std::move(components).value();
  // Buckets stay default-constructed when no street CCH is attached or preparation is turned off.
  RoleTargetBuckets buckets;
  if (street_cch != nullptr && prepare_buckets) {
    auto prepared = prepare_role_target_buckets(*street_cch, *profile);
    if (!prepared.ok()) return std::move(prepared).error();
    buckets = std::move(prepared).value();
  }
  return PreparedAccessProfile{std::move(profile), std::move(buckets)};
}

}  // namespace kesu::access
