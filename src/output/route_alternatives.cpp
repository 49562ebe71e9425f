// Alternative-search options and the selection of alternative journeys.
//
// Candidates are ordered by (arrival, boardings, walking) in IEEE total order, then by
// their signature text. In that order every earlier candidate arrives no later than the
// current one, so the Pareto test against earlier survivors only has to look at boardings
// and walking: a staircase of the survivors answers it in logarithmic time.
#include "output/route_alternatives.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>

#include "json/reader.h"
#include "json/writer.h"

namespace kesu::output {

namespace {

bool is_string(const Value& value, std::string_view text) {
  const auto s = value.string_if();
  return s.has_value() && *s == text;
}

bool is_nonempty_array(const Value& value) { return value.is_array() && !value.as_array().empty(); }
// Zero and negative numbers do not count, so a window of 0 minutes does not conflict with
// alternatives.
bool is_positive_number(const Value& value) { return value.is_number() && value.number() > 0; }

// A key whose unsigned order is the IEEE total order of the doubles (-NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN).
std::uint64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  // A positive double gets its top bit set, which puts it above every negative. A negative double
  // has all its bits inverted, so larger magnitudes get smaller keys. -0 maps to 0x7FFF…F, just
  // below +0 at 0x8000…0.
  return (bits >> 63) ? ~bits : bits | (std::uint64_t(1) << 63);
}

// "HH:MM:SS" (more pieces are ignored) as seconds; +infinity when unreadable.
double arrival_seconds(const Value& time) {
  // Each of the three pieces is parsed as a double by from_chars. For example, "08:15:30" gives
  // 8·3600 + 15·60 + 30 = 29730. Hours above 24 are kept as they are.
  constexpr double kUnreadable = std::numeric_limits<double>::infinity();
  const auto text = time.string_if();
  if (!text) return kUnreadable;
  double pieces[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    // The text ran out before the third piece. For example, with "08:15" the third piece would
    // start at 6, past the size of 5.
    if (start > text->size()) return kUnreadable;
    std::size_t end = text->find(':', start);
    if (end == std::string::npos) end = text->size();
    const char* first = text->data() + start;
    const char* last = text->data() + end;
    auto [ptr, ec] = std::from_chars(first, last, pieces[i]);
    // The `ptr != last` test rejects trailing text in a piece such as "08x". An empty piece fails
    // in from_chars. Infinite and NaN pieces are refused.
    if (ec != std::errc() || ptr != last || !std::isfinite(pieces[i])) return kUnreadable;
    start = end + 1;
  }
  return pieces[0] * 3600 + pieces[1] * 60 + pieces[2];
}

// The three keys are computed once from the signature with total_order_key, so sorting compares
// integers rather than doubles.
struct Candidate {
  std::size_t index;  // position in the caller's list
  JourneySignature signature;
  std::uint64_t arrival_key, boardings_key, walking_key;
};

bool sorted_before(const Candidate& a, const Candidate& b) {
  if (a.arrival_key != b.arrival_key) return a.arrival_key < b.arrival_key;
  if (a.boardings_key != b.boardings_key) return a.boardings_key < b.boardings_key;
  if (a.walking_key != b.walking_key) return a.walking_key < b.walking_key;
  return a.signature.signatureText < b.signature.signatureText;
}

bool same_trips(const std::vector<const Value*>& a, const std::vector<const Value*>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Value* x, const Value* y) { return *x == *y; });
}

// The hash is seeded with the trip count and depends on trip order. Collisions are settled by
// same_trips.
std::size_t trips_hash(const std::vector<const Value*>& trips) {
  std::size_t h = trips.size();
  for (const Value* trip : trips) h = h * 1000003 ^ json::hash_value(*trip);
  return h;
}

// Ranked: a candidate that rides exactly the trips of the primary or of an earlier
// survivor is a repeat; one without transit legs never is.
std::vector<const Candidate*> ranked_survivors(const JourneySignature& primary, const std::vector<Candidate>& sorted) {
  // The primary's trips are entered first, so a candidate riding exactly the primary's trips is
  // dropped. For example, a primary on trips A, B rules out a candidate whose legs ride A, A, B,
  // since runs of one trip are merged. The stored pointers point into `primary` and `sorted`,
  // which must outlive the set.
  std::unordered_multimap<std::size_t, const std::vector<const Value*>*> seen;
  seen.emplace(trips_hash(primary.transitTrips), &primary.transitTrips);
  std::vector<const Candidate*> survivors;
  for (const Candidate& c : sorted) {
    const auto& trips = c.signature.transitTrips;
    // A candidate with no transit trips is never checked and never entered, so it always survives.
    if (!trips.empty()) {
      const std::size_t h = trips_hash(trips);
      auto [first, last] = seen.equal_range(h);
      if (std::any_of(first, last, [&](const auto& entry) { return same_trips(*entry.second, trips); })) continue;
      seen.emplace(h, &trips);
    }
    survivors.push_back(&c);
  }
  return survivors;
}

// Pareto: a candidate is dropped when the primary or an earlier survivor is no worse in
// arrival, boardings and walking (plain comparisons: NaN never dominates nor is dominated).
std::vector<const Candidate*> pareto_survivors(const Value& primary_journey, const JourneySignature& primary,
                                               const std::vector<Candidate>& sorted) {
  // Survivors by boardings, with walking strictly falling as boardings grow: the entry at
  // or below b holds the least walking of every survivor with at most b boardings.
  std::map<double, double> staircase;
  std::vector<const Candidate*> survivors;
  for (const Candidate& c : sorted) {
    const JourneySignature& s = c.signature;
    // Ties count as domination, so a candidate equal to the primary in all three values is
    // dropped. A NaN in either journey makes the comparison false.
    bool dominated = !primary_journey.is_null() && primary.arrivalSeconds <= s.arrivalSeconds &&
                     primary.boardings <= s.boardings && primary.walkingSeconds <= s.walkingSeconds;
    // Earlier survivors arrive no later (sorted order); nothing dominates a NaN.
    const bool comparable = !std::isnan(s.arrivalSeconds) && !std::isnan(s.boardings) && !std::isnan(s.walkingSeconds);
    if (!dominated && comparable) {
      // The entry at the largest boardings not above the candidate's holds the least walking among
      // survivors with no more boardings. For example, with staircase {1:600, 2:300}, a candidate
      // with 2 boardings and 400 walking is dropped, since 300 ≤ 400. One with 3 boardings and 200
      // walking survives.
      auto above = staircase.upper_bound(s.boardings);
      dominated = above != staircase.begin() && std::prev(above)->second <= s.walkingSeconds;
    }
    if (dominated) continue;
    survivors.push_back(&c);
    // A NaN candidate is shown but never enters the staircase, so it cannot knock out later
    // candidates.
    if (!comparable) continue;  // dominates nothing either
    auto it = staircase.lower_bound(s.boardings);
    while (it != staircase.end() && it->second >= s.walkingSeconds) it = staircase.erase(it);
    staircase[s.boardings] = s.walkingSeconds;
  }
  return survivors;
}

// Exactly `quota` of more survivors: the fewest boardings, then the least walking, then
// the rest in sorted order; returned in sorted order.
std::vector<const Candidate*> pareto_quota(const std::vector<const Candidate*>& survivors, std::size_t quota) {
  // This is only called with more survivors than `quota`, so survivors[0] exists. Ties on a key
  // keep the earliest in sorted order because the comparison is strict. If one survivor has both
  // the fewest boardings and the least walking, it is counted once and the filling loop supplies
  // the rest. For example, quota 2 with S3 best on both keys gives [S0, S3].
  std::vector<bool> chosen(survivors.size(), false);
  std::size_t count = 0;
  const auto choose_least = [&](auto key) {
    if (count == quota) return;
    std::size_t best = 0;
    for (std::size_t i = 1; i < survivors.size(); ++i) {
      if (key(*survivors[i]) < key(*survivors[best])) best = i;
    }
    if (!chosen[best]) {
      chosen[best] = true;
      ++count;
    }
  };
  choose_least([](const Candidate& c) { return c.boardings_key; });
  choose_least([](const Candidate& c) { return c.walking_key; });
  for (std::size_t i = 0; i < survivors.size() && count < quota; ++i) {
    if (!chosen[i]) {
      chosen[i] = true;
      ++count;
    }
  }
  std::vector<const Candidate*> out;
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    if (chosen[i]) out.push_back(survivors[i]);
  }
  return out;
}

}  // namespace

Result<std::optional<AlternativeOptions>> parse_alternative_options(const Value& request) {
  const auto fail = [](const char* message) { return CallError::generic(message); };
  std::uint64_t alternatives = 0;
  if (const Value* v = request.find("alternatives")) {
    // When the member is absent, alternatives stays 0, which means none.
    if (!v->is_unsigned() || v->as_unsigned() > 9) return fail("alternatives must be an integer 0..9");
    alternatives = v->as_unsigned();
  }
  std::string ranking = "pareto";
  if (const Value* v = request.find("alternativeRanking")) {
    if (!is_string(*v, "pareto") && !is_string(*v, "ranked")) return fail("alternativeRanking must be pareto or ranked");
    ranking = v->as_string();
  }
  // The default slack is 900 seconds, that is 15 minutes.
  double slack_seconds = 900;
  if (const Value* v = request.find("alternativeSlackMinutes")) {
    if (!v->is_number() || !(v->number() >= 0 && v->number() <= 120)) {
      return fail("alternativeSlackMinutes must be a number 0..120");
    }
    slack_seconds = v->number() * 60;
  }
  if (alternatives == 0) {
    // With zero alternatives, the two dependent options are errors rather than being ignored.
    if (request.contains("alternativeRanking") || request.contains("alternativeSlackMinutes")) {
      return fail("alternativeRanking and alternativeSlackMinutes require alternatives");
    }
    return std::optional<AlternativeOptions>();
  }
  if (is_string(request["timePreference"], "arrive") || is_string(request["timePreference"], "arrive_by")) {
    return fail("alternatives support depart_at searches");
  }
  // Only a string mode other than "transit" is refused; a non-string mode passes this check.
  if (request["mode"].is_string() && !is_string(request["mode"], "transit")) return fail("alternatives require transit mode");
  if (is_nonempty_array(request["via"]) || is_nonempty_array(request["waypoints"])) {
    return fail("alternatives cannot be combined with via points");
  }
  if (is_positive_number(request["windowMinutes"]) || is_positive_number(request["departureWindowMinutes"])) {
    return fail("alternatives cannot be combined with journey windows");
  }
  AlternativeOptions options;
  options.ranked = ranking == "ranked";
  options.ranking = std::move(ranking);
  // The best journey counts toward the maximum, so 3 alternatives give maximumJourneys 4.
  options.maximumJourneys = std::uint32_t(alternatives + 1);
  options.slackSeconds = slack_seconds;
  options.alternatives = alternatives;
  return std::optional<AlternativeOptions>(std::move(options));
}

Value build_alternative_search(const AlternativeOptions& options, const Value& given) {
  Value search = Value::object();
  search.set("coverage", "requested_time");
  search.set("ranking", options.ranking);
  search.set("maximumJourneys", options.maximumJourneys);
  // The slack goes back to minutes, so 900 seconds becomes 15.
  search.set("arrivalSlackMinutes", options.slackSeconds / 60.0);
  // The status is "complete" whenever `given` has no string status, including when `given` is
  // null.
  search.set("status", given["status"].is_string() ? given["status"] : Value("complete"));
  if (given["reason"].is_string()) search.set("reason", given["reason"]);
  return search;
}

Result<std::optional<RouteAlternativeRequestResult>> route_alternative_request(std::string_view text) {
  auto request = json::read_json(text);
  if (!request.ok()) return std::move(request).error();
  auto options = parse_alternative_options(request.value());
  if (!options.ok()) return std::move(options).error();
  if (!options->has_value()) return std::optional<RouteAlternativeRequestResult>();
  const AlternativeOptions& o = **options;
  RouteAlternativeRequestResult result;
  result.count = std::uint32_t(o.alternatives);
  result.ranking = o.ranking;
  result.arrivalSlackSeconds = o.slackSeconds;
  // The limit is set only for ranked searches. For example, 2 alternatives give a limit of 3.
  if (o.ranked) result.limit = std::uint32_t(o.alternatives + 1);
  return std::optional<RouteAlternativeRequestResult>(std::move(result));
}

std::vector<TransitLegKey> transit_leg_keys(const Value& journey) {
  std::vector<TransitLegKey> keys;
  const Value& legs = journey["legs"];
  if (!legs.is_array()) return keys;
  for (const Value& leg : legs.as_array()) {
    if (!is_string(leg["type"], "transit")) continue;
    // The stored pointers point into `journey`. Legs whose type is not "transit" are skipped, and
    // non-array legs give no keys.
    keys.push_back({&leg["trip"], &leg["from"]["stop"], &leg["to"]["stop"], &leg["departureTime"], &leg["arrivalTime"]});
  }
  return keys;
}

JourneySignature journey_alternative_signature(const Value& journey) {
  JourneySignature s;
  s.signatureText.push_back('[');
  bool first_key = true;
  for (const TransitLegKey& key : transit_leg_keys(journey)) {
    if (!first_key) s.signatureText.push_back(',');
    first_key = false;
    s.signatureText.push_back('[');
    bool first_value = true;
    for (const Value* v : {key.trip, key.fromStop, key.toStop, key.departureTime, key.arrivalTime}) {
      if (!first_value) s.signatureText.push_back(',');
      first_value = false;
      // For each transit leg the text gains one compact array of its five key values. A journey
      // without transit legs gives "[]".
      json::append_json(s.signatureText, *v);
    }
    s.signatureText.push_back(']');
    // Only consecutive legs on one trip are merged. For example, A, A, B gives [A, B], while A, B,
    // A stays [A, B, A].
    if (s.transitTrips.empty() || !(*s.transitTrips.back() == *key.trip)) s.transitTrips.push_back(key.trip);
  }
  s.signatureText.push_back(']');
  s.arrivalSeconds = arrival_seconds(journey["arrivalTime"]);
  s.boardings = journey["boardings"].number();
  s.walkingSeconds = journey["walkingSeconds"].number();
  return s;
}

std::vector<std::size_t> select_alternative_indices(const Value& primary, const std::vector<Value>& candidates,
                                                    const Value& search) {
  const Value& maximum = search["maximumJourneys"];
  // The primary takes one place, so maximumJourneys 4 leaves a quota of 3. A missing or zero
  // maximum gives 0 and selects nothing.
  const std::uint64_t quota = maximum.is_unsigned() && maximum.as_unsigned() > 0 ? maximum.as_unsigned() - 1 : 0;

  std::vector<Candidate> sorted;
  sorted.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    JourneySignature s = journey_alternative_signature(candidates[i]);
    const std::uint64_t a = total_order_key(s.arrivalSeconds), b = total_order_key(s.boardings),
                        w = total_order_key(s.walkingSeconds);
    sorted.push_back({i, std::move(s), a, b, w});
  }
  std::stable_sort(sorted.begin(), sorted.end(), sorted_before);

  const JourneySignature primary_signature = journey_alternative_signature(primary);
  std::vector<const Candidate*> survivors;
  if (is_string(search["ranking"], "ranked")) {
    survivors = ranked_survivors(primary_signature, sorted);
  } else {
    survivors = pareto_survivors(primary, primary_signature, sorted);
    // Only the Pareto ranking applies the quota rule. Ranked survivors are simply cut to the first
    // `quota` in sorted order by the loop below.
    if (survivors.size() > quota) survivors = pareto_quota(survivors, quota);
  }
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < survivors.size() && i < quota; ++i) chosen.push_back(survivors[i]->index);
  return chosen;
}

std::vector<Value> select_alternative_journeys(const Value& primary, std::vector<Value> candidates,
                                               const Value& search) {
  std::vector<Value> chosen;
  // The chosen indices are distinct, so each candidate is moved out at most once.
  for (std::size_t i : select_alternative_indices(primary, candidates, search)) chosen.push_back(std::move(candidates[i]));
  return chosen;
}

namespace {

// A hash of the parts that tell public journeys apart most often, so that equal journeys
// hash alike without hashing every polyline.
std::size_t journey_hash(const Value& journey) {
  // Equal journeys give equal hashes here, because only their members are mixed. Journeys that
  // differ only in geometry or distances collide and are told apart in keep.
  std::size_t h = 0;
  const auto mix = [&h](const Value& part) { h = h * 1000003 ^ json::hash_value(part); };
  mix(journey["departureTime"]);
  mix(journey["arrivalTime"]);
  mix(journey["boardings"]);
  mix(journey["walkingSeconds"]);
  const Value& legs = journey["legs"];
  if (legs.is_array()) {
    for (const Value& leg : legs.as_array()) {
      mix(leg["departureTime"]);
      mix(leg["trip"]);
      mix(leg["to"]["stop"]);
    }
  }
  return h;
}

}  // namespace

// `primary_` is a reference, so the caller's primary journey must outlive this object.
DistinctJourneys::DistinctJourneys(const Value& primary) : primary_(primary), primary_hash_(journey_hash(primary)) {}

bool DistinctJourneys::keep(Value journey) {
  if (journey.is_null()) return false;
  const std::size_t h = journey_hash(journey);
  // The full comparison with the primary runs only when the parts hash matches.
  if (h == primary_hash_ && journey == primary_) return false;
  if (auto alone = alone_.find(h); alone != alone_.end()) {
    // For example, J1 and J2 share a parts hash but differ in a polyline. J1 was kept alone. When
    // J2 arrives, J1 moves into the whole-hash map, J2 is whole-hashed and kept, and a later copy
    // of J1 is then found there.
    if (kept_[alone->second] == journey) return false;
    // A second journey alike in these parts: from now on journeys alike in them are found by
    // the hash of the whole journey.
    by_whole_hash_.emplace(json::hash_value(kept_[alone->second]), alone->second);
    alone_.erase(alone);
    shared_.insert(h);
  }
  if (shared_.contains(h)) {
    const std::size_t whole = json::hash_value(journey);
    auto [first, last] = by_whole_hash_.equal_range(whole);
    if (std::any_of(first, last, [&](const auto& entry) { return kept_[entry.second] == journey; })) return false;
    // The index stored is kept_.size() before the push below, which is the position the journey
    // will take.
    by_whole_hash_.emplace(whole, kept_.size());
  } else {
    alone_.emplace(h, kept_.size());
  }
  kept_.push_back(std::move(journey));
  return true;
}

}  // namespace kesu::output
