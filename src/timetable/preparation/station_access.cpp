// Station path compilation. The station graph is kept as one flat arc list in insertion
// order, grouped by tail stop once complete, so each stop's arcs keep the order in which
// they were declared. Each source stop then runs a first-in, first-out label-correcting
// search over (seconds, metres): labels are only ever appended and flagged dead, so parent
// positions stay valid and every output order comes from the lists, never from a hash.
#include "timetable/preparation/station_access.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "timetable/preparation/preparation.h"
#include "timetable/preparation/stop_pairs.h"

namespace kesu::timetable {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::uint64_t kMaxPacked = 0xFFFFFFFF;

// What one call may build. Fallback walks join every ordered pair of a group's platforms, and
// walks whose seconds and metres trade off multiply along a chain of such choices, so a request
// of a few hundred kilobytes could ask for gigabytes or hours. These keep a call to a few
// hundred MiB and a few seconds, far above what the largest real stations need.
constexpr std::uint64_t kArcLimit = 1ull << 21;
constexpr std::uint64_t kSearchLabelLimit = 1ull << 21;
constexpr std::uint64_t kPathStopLimit = 1ull << 23;
constexpr std::uint64_t kComparisonLimit = 1ull << 30;

constexpr const char* kTooManyArcs = "more than 2097152 station arcs";
constexpr const char* kTooManyLabels = "more than 2097152 labels in one search";
constexpr const char* kTooManyPathStops = "more than 8388608 path stops";
constexpr const char* kTooManyComparisons = "more than 1073741824 label comparisons";
constexpr const char* kCostOverflow = "path cost overflow";

CallError station_paths_error(std::string_view reason) {
  return CallError::invalid_arg("Station paths: " + std::string(reason));
}

// Finite and not below zero; negative zero passes.
bool valid_cost(double value) { return value >= 0 && value <= std::numeric_limits<double>::max(); }

struct StationArc {
  std::uint32_t from;
  std::uint32_t to;
  double seconds;
  double distance;
  std::uint32_t source;
};

// At most one arc per ordered pair, kept in insertion order.
class ArcTable {
 public:
  bool contains(std::uint32_t from, std::uint32_t to) const { return index_.count(pair_key(from, to)) != 0; }

  void add(const StationArc& arc) {
    index_.emplace(pair_key(arc.from, arc.to), arcs_.size());
    arcs_.push_back(arc);
  }

  // A later arc of the same pair wins only with strictly fewer seconds.
  void add_or_improve(const StationArc& arc) {
    auto [it, inserted] = index_.try_emplace(pair_key(arc.from, arc.to), arcs_.size());
    if (inserted) {
      arcs_.push_back(arc);
    } else if (arc.seconds < arcs_[it->second].seconds) {
      arcs_[it->second] = arc;
    }
  }

  const std::vector<StationArc>& arcs() const { return arcs_; }

 private:
  std::vector<StationArc> arcs_;
  std::unordered_map<std::uint64_t, std::size_t, PairHash> index_;
};

// The arcs grouped by tail stop, insertion order kept within a stop.
struct ArcLists {
  std::vector<std::size_t> first;  // stops + 1 entries
  std::vector<StationArc> arcs;

  ArcLists(const std::vector<StationArc>& inserted, std::size_t stops) : first(stops + 1, 0), arcs(inserted.size()) {
    for (const StationArc& arc : inserted) ++first[std::size_t(arc.from) + 1];
    for (std::size_t s = 0; s < stops; ++s) first[s + 1] += first[s];
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (const StationArc& arc : inserted) arcs[next[arc.from]++] = arc;
  }
};

struct StationLabel {
  std::uint32_t parent;  // kNone for the root
  std::uint32_t stop;
  double seconds;
  double distance;
  std::uint32_t source;
  bool alive;
};

// The per-source search state, reused from one source stop to the next.
class ParetoSearch {
 public:
  explicit ParetoSearch(std::size_t stops) : slotOf_(stops, kNone) {}

  // Runs the search from `source`, counting label comparisons into `comparisons` (shared by
  // every search of a call); the reason it failed, or nullptr.
  const char* run(const ArcLists& graph, std::uint32_t source, std::uint64_t& comparisons) {
    reset();
    labels_.push_back({kNone, source, 0, 0, 0, true});
    list_of(source).push_back(0);
    for (std::size_t position = 0; position < labels_.size(); ++position) {
      if (!labels_[position].alive) continue;
      const StationLabel label = labels_[position];
      for (std::size_t a = graph.first[label.stop]; a < graph.first[label.stop + 1]; ++a) {
        const StationArc& arc = graph.arcs[a];
        const double seconds = label.seconds + arc.seconds;
        const double distance = label.distance + arc.distance;
        if (!std::isfinite(seconds) || !std::isfinite(distance)) return kCostOverflow;
        std::vector<std::uint32_t>& alive = list_of(arc.to);
        comparisons += 1 + alive.size();
        if (comparisons > kComparisonLimit) return kTooManyComparisons;
        bool dominated = false;
        for (std::uint32_t l : alive) {
          if (labels_[l].seconds <= seconds && labels_[l].distance <= distance) {
            dominated = true;
            break;
          }
        }
        if (dominated) continue;
        std::erase_if(alive, [&](std::uint32_t l) {
          StationLabel& other = labels_[l];
          if (other.seconds < seconds || other.distance < distance) return false;
          other.alive = false;
          return true;
        });
        if (labels_.size() >= kSearchLabelLimit) return kTooManyLabels;
        alive.push_back(std::uint32_t(labels_.size()));
        labels_.push_back({std::uint32_t(position), arc.to, seconds, distance, arc.source, true});
      }
    }
    return nullptr;
  }

  // Stops in order of first reach; the first is the source itself.
  const std::vector<std::uint32_t>& reached() const { return reached_; }
  const std::vector<std::uint32_t>& alive_labels(std::uint32_t stop) const { return lists_[slotOf_[stop]]; }
  const StationLabel& label(std::uint32_t position) const { return labels_[position]; }

 private:
  std::vector<std::uint32_t>& list_of(std::uint32_t stop) {
    if (slotOf_[stop] == kNone) {
      slotOf_[stop] = std::uint32_t(reached_.size());
      reached_.push_back(stop);
      if (lists_.size() < reached_.size()) lists_.emplace_back();
    }
    return lists_[slotOf_[stop]];
  }

  void reset() {
    for (std::size_t i = 0; i < reached_.size(); ++i) {
      slotOf_[reached_[i]] = kNone;
      lists_[i].clear();
    }
    reached_.clear();
    labels_.clear();
  }

  std::vector<std::uint32_t> slotOf_;  // per stop: its slot in lists_ and reached_, or kNone
  std::vector<std::vector<std::uint32_t>> lists_;
  std::vector<std::uint32_t> reached_;
  std::vector<StationLabel> labels_;
};

Result<StationPathsResult> compile(const StationPathsInput& in) {
  const std::uint64_t n = in.platforms.size();
  if (in.coordinates.size() != 2 * n || in.forbiddenFrom.size() != in.forbiddenTo.size() ||
      std::any_of(in.platforms.begin(), in.platforms.end(), [](std::uint8_t p) { return p > 1; }) ||
      !std::isfinite(in.walkingSpeedKph) || !(in.walkingSpeedKph > 0)) {
    return station_paths_error("invalid dimensions, platform mask or walking speed");
  }
  StopPairSet forbidden;
  for (std::size_t f = 0; f < in.forbiddenFrom.size(); ++f) {
    if (in.forbiddenFrom[f] >= n || in.forbiddenTo[f] >= n) return station_paths_error("forbidden endpoint out of range");
    forbidden.insert(in.forbiddenFrom[f], in.forbiddenTo[f]);
  }

  StopPairSet declared;
  ArcTable table;
  for (const StationEdge& edge : in.edges) {
    if (edge.from >= n || edge.to >= n) return station_paths_error("edge endpoint out of range");
    declared.insert(edge.from, edge.to);
    if (edge.from == edge.to || edge.street || forbidden.contains(edge.from, edge.to)) continue;
    const double distance =
        edge.distance ? *edge.distance : stop_distance_km(in.coordinates.span(), edge.from, edge.to) * 1000;
    if (!valid_cost(edge.seconds) || !valid_cost(distance)) return station_paths_error("non-finite or negative edge cost");
    if (table.arcs().size() >= kArcLimit && !table.contains(edge.from, edge.to)) {
      return station_paths_error(kTooManyArcs);
    }
    table.add_or_improve({edge.from, edge.to, edge.seconds, distance, edge.source});
  }

  // A group's platforms, each once: a repeat pairs up as its first listing did, adding nothing.
  // Each ordered pair of them asks for an arc, and counts against the arcs one call may build
  // whether it gets one or not (forbidden, declared, or joined already), since each costs its
  // look-ups: a group listing one platform a million times, or many groups listing the same
  // thousand, would otherwise be paired for hours to add little or nothing.
  std::vector<std::uint32_t> platforms;
  std::vector<std::uint8_t> listed(n, 0);
  std::uint64_t arcsAsked = table.arcs().size();
  for (const StationGroup& group : in.groups) {
    for (std::uint32_t member : group.members) {
      if (member >= n) return station_paths_error("station member out of range");
    }
    if (group.declared) continue;
    platforms.clear();
    for (std::uint32_t member : group.members) {
      if (in.platforms[member] && !listed[member]) {
        listed[member] = 1;
        platforms.push_back(member);
      }
    }
    for (std::uint32_t member : platforms) listed[member] = 0;
    arcsAsked += platforms.size() < 2 ? 0 : std::uint64_t(platforms.size()) * (platforms.size() - 1);
    if (arcsAsked > kArcLimit) return station_paths_error(kTooManyArcs);
    for (std::uint32_t a : platforms) {
      for (std::uint32_t b : platforms) {
        if (a == b || forbidden.contains(a, b) || declared.contains(a, b) || table.contains(a, b)) continue;
        const double km = stop_distance_km(in.coordinates.span(), a, b);
        const double distance = km * 1000;
        if (!std::isfinite(distance)) return station_paths_error("invalid station coordinates");
        table.add({a, b, walk_seconds_for_km(km, in.walkingSpeedKph), distance, in.fallbackSource});
      }
    }
  }

  const ArcLists graph(table.arcs(), n);
  StationPathsResult out;
  out.offsets.reserve(n + 1);
  out.offsets.push_back(0);
  out.pathOffsets.push_back(0);
  std::unordered_map<std::uint32_t, std::uint32_t> sourcePosition;
  auto position_of = [&](std::uint32_t source) {
    auto [it, inserted] = sourcePosition.try_emplace(source, std::uint32_t(out.sourceIds.size()));
    if (inserted) out.sourceIds.push_back(source);
    return it->second;
  };

  ParetoSearch search(n);
  std::uint64_t comparisons = 0;
  std::vector<std::uint32_t> chain;
  for (std::uint64_t s = 0; s < n; ++s) {
    if (graph.first[s] != graph.first[s + 1]) {
      // Stops with arcs are tails of edges or group members, so their numbers fit 32 bits.
      if (const char* failure = search.run(graph, std::uint32_t(s), comparisons)) return station_paths_error(failure);
      const auto& reached = search.reached();
      for (std::size_t r = 1; r < reached.size(); ++r) {
        const std::uint32_t target = reached[r];
        for (std::uint32_t position : search.alive_labels(target)) {
          const StationLabel& end = search.label(position);
          chain.clear();
          for (std::uint32_t p = position; p != kNone; p = search.label(p).parent) chain.push_back(p);
          if (out.pathStops.size() + chain.size() > kPathStopLimit) return station_paths_error(kTooManyPathStops);
          out.from.push_back(std::uint32_t(s));
          out.to.push_back(target);
          out.seconds.push_back(end.seconds);
          out.distanceM.push_back(end.distance);
          for (auto p = chain.rbegin(); p != chain.rend(); ++p) out.pathStops.push_back(search.label(*p).stop);
          for (auto p = chain.rbegin() + 1; p != chain.rend(); ++p) {
            out.pathSources.push_back(position_of(search.label(*p).source));
          }
          if (out.pathStops.size() > kMaxPacked) return station_paths_error("packed index exceeds Uint32");
          out.pathOffsets.push_back(std::uint32_t(out.pathStops.size()));
        }
      }
    }
    if (out.from.size() > kMaxPacked) return station_paths_error("packed index exceeds Uint32");
    out.offsets.push_back(std::uint32_t(out.from.size()));
  }
  return out;
}

}  // namespace

double stop_distance_km(std::span<const double> coordinates, std::uint32_t i, std::uint32_t j) {
  const std::size_t a = 2 * std::size_t(i);
  const std::size_t b = 2 * std::size_t(j);
  return great_circle_km(coordinates[a], coordinates[a + 1], coordinates[b], coordinates[b + 1]);
}

Result<StationPathsResult> compile_station_paths(StationPathsInput input) {
  return guard_preparation_memory("Station paths", [&] { return compile(input); });
}

}  // namespace kesu::timetable
