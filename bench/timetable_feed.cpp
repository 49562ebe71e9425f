// Earliest-arrival, one-to-many, latest-departure, many-to-one and matrix queries on a real
// feed, measured in C++ with no Node-API cost. bench/timetable.js prepares the feed and writes what this reads:
//   <dir>/kernel-input.json  the column layout of kernel-input.bin and the kernel scalars
//   <dir>/kernel-input.bin   the TimetableKernelInput columns, back to back
//   <dir>/queries.json       the scalar, one-to-many, arrive-by and many-to-one queries and the
//                            matrix stops
// Prints one JSON object with the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "timetable/answer_digest.h"
#include "timetable/arrive_by_scan.h"
#include "timetable/kernel.h"
#include "timetable/many_scan.h"
#include "timetable/matrix.h"
#include "timetable/query_records.h"
#include "timetable/rounds/alternatives.h"
#include "timetable/rounds/overlay_scan.h"
#include "timetable/rounds/pareto_query.h"
#include "timetable/scalar_envelope.h"
#include "timetable/scalar_scan.h"
#include "read_file.h"

using namespace kesu;
using namespace kesu::timetable;
using Clock = std::chrono::steady_clock;

namespace {

// offset is a byte offset into the .bin file and length is an element count. For example, offset
// 800 and length 100 of uint32 need at least 1,200 bytes. memcpy copies the bytes into an owned
// vector, so the offset need not be aligned for T.
template <class T>
Column<T> column(const std::string& bytes, const nlohmann::json& field) {
  const std::size_t offset = field.at("offset"), length = field.at("length");
  std::vector<T> values(length);
  if (offset + length * sizeof(T) > bytes.size()) throw std::runtime_error("kernel-input.bin is too short");
  std::memcpy(values.data(), bytes.data() + offset, length * sizeof(T));
  return Column<T>::owned(std::move(values));
}

// Reads both files on every call, because each build consumes its input. Every column is required
// except sameStopTransferMinimum, and json::at throws on a missing key.
TimetableKernelInput load_input(const std::string& dir) {
  const auto layout = nlohmann::json::parse(kesu::bench::read_whole_file(dir + "/kernel-input.json"));
  const std::string bytes = kesu::bench::read_whole_file(dir + "/kernel-input.bin");
  const auto& f = layout.at("columns");
  TimetableKernelInput in;
  in.stopCount = layout.at("stopCount");
  in.runCount = layout.at("runCount");
  in.departureSeconds = column<std::uint32_t>(bytes, f.at("departureSeconds"));
  in.arrivalSeconds = column<std::uint32_t>(bytes, f.at("arrivalSeconds"));
  in.fromStop = column<std::uint32_t>(bytes, f.at("fromStop"));
  in.toStop = column<std::uint32_t>(bytes, f.at("toStop"));
  in.sequence = column<std::uint32_t>(bytes, f.at("sequence"));
  in.segmentTrip = column<std::uint32_t>(bytes, f.at("segmentTrip"));
  in.segmentRun = column<std::uint32_t>(bytes, f.at("segmentRun"));
  in.continuityBreak = column<std::uint8_t>(bytes, f.at("continuityBreak"));
  in.canBoard = column<std::uint8_t>(bytes, f.at("canBoard"));
  in.canAlight = column<std::uint8_t>(bytes, f.at("canAlight"));
  in.tripStart = column<std::uint32_t>(bytes, f.at("tripStart"));
  in.departureOffset = column<std::uint32_t>(bytes, f.at("departureOffset"));
  in.departureOrder = column<std::uint32_t>(bytes, f.at("departureOrder"));
  in.transferOffset = column<std::uint32_t>(bytes, f.at("transferOffset"));
  in.transferTo = column<std::uint32_t>(bytes, f.at("transferTo"));
  in.transferDuration = column<std::uint32_t>(bytes, f.at("transferDuration"));
  in.forbiddenSameStop = column<std::uint8_t>(bytes, f.at("forbiddenSameStop"));
  // When the layout has no such column, the field keeps its default value.
  if (f.contains("sameStopTransferMinimum")) {
    in.sameStopTransferMinimum = column<std::uint32_t>(bytes, f.at("sameStopTransferMinimum"));
  }
  return in;
}

// values is taken by copy, so sorting leaves the caller's vector in order of arrival. The index is
// p·(n−1) rounded. With 20 values, p = 0.95 gives 18.55, so index 18, the 19th smallest. With 4
// values, p = 0.5 gives index 2, the upper median. Empty input gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t at = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
  return values[at];
}

// A stop-to-stop query listed as [origin, destination, ...]: one seed each side, no walks.
template <class Query>
Query stop_pair(const nlohmann::json& q) {
  // Query must have the six seed fields. Each side gets one stop at zero walk, and candidate index
  // 0 points at that single seed.
  Query in;
  in.originStops = {q.at(0).get<std::uint32_t>()};
  in.originWalkSeconds = {0};
  in.originCandidateIndices = {0};
  in.destinationStops = {q.at(1).get<std::uint32_t>()};
  in.destinationWalkSeconds = {0};
  in.destinationCandidateIndices = {0};
  return in;
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

// Exits with 2 when no directory is given and with 1 at the first failed build or query. On
// success it prints the JSON figures and returns 0.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_timetable_feed <prepared-dir>\n";
    return 2;
  }
  const std::string dir = argv[1];
  const auto queries = nlohmann::json::parse(kesu::bench::read_whole_file(dir + "/queries.json"));

  // Build a few times and keep the fastest, the way a resident kernel is built once.
  double build_ms = 1e300;
  // Holds the kernel of the latest round; each successful round replaces it through emplace.
  std::optional<TimetableKernel> kernel;
  for (int round = 0; round < 5; ++round) {
    // Loading from disk happens before the clock starts, so build_ms covers only
    // build_timetable_kernel.
    TimetableKernelInput input = load_input(dir);
    auto start = Clock::now();
    auto built = build_timetable_kernel(std::move(input));
    // The minimum is taken before the ok check; a failed round ends the program anyway.
    build_ms = std::min(build_ms, us_since(start) / 1000.0);
    if (!built.ok()) {
      std::cerr << built.error().message << "\n";
      return 1;
    }
    kernel.emplace(std::move(built).value());
  }

  // Each scalar entry is an array [origin, destination, departure, horizon].
  std::vector<TimetableQueryInput> scalar;
  for (const auto& q : queries.at("scalar")) {
    auto in = stop_pair<TimetableQueryInput>(q);
    in.departure = q.at(2);
    in.horizon = q.at(3);
    in.allowPreRideTransfers = true;
    scalar.push_back(std::move(in));
  }

  // Warm-up pass, then the measured pass.
  for (const auto& q : scalar) benchmark::DoNotOptimize(route_scalar_csa(*kernel, q));
  // times_no_chain subtracts each answer's chainNs, converted from ns to µs, from its wall time.
  std::vector<double> times, times_no_chain;
  double scanned = 0, scan_ns = 0;
  AnswerDigest scalar_digest, many_digest;
  std::size_t ready = 0;
  // Each query is timed on its own, including building the result. The error check comes after the
  // time is recorded.
  for (const auto& q : scalar) {
    auto start = Clock::now();
    auto result = route_scalar_csa(*kernel, q);
    times.push_back(us_since(start));
    benchmark::DoNotOptimize(result);
    if (!result.ok()) {
      std::cerr << result.error().message << "\n";
      return 1;
    }
    // Every answer, ready or not, is folded into the digest whose hex string is printed.
    scalar_digest.add(*result);
    scanned += result->scannedDepartures;
    scan_ns += result->scanNs;
    ready += result->status == kStatusReady;
    // For example, a 40 µs query with chainNs 12,000 records 28 µs.
    times_no_chain.push_back(times.back() - result->chainNs / 1000.0);
  }

  std::vector<double> many_times;
  std::vector<TimetableManyQueryInput> many_queries;
  double many_scanned = 0;
  // Each entry has origin, destinations, departure and horizon.
  for (const auto& q : queries.at("many")) {
    TimetableManyQueryInput in;
    in.originStops = {q.at("origin").get<std::uint32_t>()};
    in.originWalkSeconds = {0};
    const auto& destinations = q.at("destinations");
    in.destinationOffsets.push_back(0);
    // Each destination is its own group. For destinations [7, 9, 12], destinationOffsets becomes
    // [0, 1, 2, 3].
    for (const auto& d : destinations) {
      in.destinationStops.push_back(d.get<std::uint32_t>());
      in.destinationWalkSeconds.push_back(0);
      in.destinationOffsets.push_back(std::uint32_t(in.destinationStops.size()));
    }
    in.departure = q.at("departure");
    in.horizon = q.at("horizon");
    in.allowPreRideTransfers = true;
    // Only route_many_csa is timed; assembling the input is not.
    auto start = Clock::now();
    auto result = route_many_csa(*kernel, in);
    many_times.push_back(us_since(start));
    if (!result.ok()) {
      std::cerr << result.error().message << "\n";
      return 1;
    }
    many_digest.add(*result);
    many_scanned += result->scannedDepartures;
    // The built inputs are kept so the overlay pass below can reuse the same seeds and groups.
    many_queries.push_back(std::move(in));
  }

  // Frequency overlays: 10 random directions of 8 served stops, 2 minutes apart, every 5 minutes
  // from 05:00 to 23:00; each overlay stop stands at its base stop, tied to it by zero-second
  // transfers both ways. The one-to-many queries above over it, then 200 single destinations
  // with certification.
  TimetableOverlayManyQueryInput overlay;
  {
    // Fixed seed, so every run draws the same overlay.
    std::mt19937 rng(20161115);
    // Served stops are the distinct fromStop values, sorted. Overlay stops are placed only at
    // stops some connection leaves from.
    std::vector<std::uint32_t> served(kernel->fromStop.data(), kernel->fromStop.data() + kernel->fromStop.size());
    std::sort(served.begin(), served.end());
    served.erase(std::unique(served.begin(), served.end()), served.end());
    overlay.directionOffsets = {0};
    for (int d = 0; d < 10; ++d) {
      for (int i = 0; i < 8; ++i) {
        // Draws are with replacement, so a base stop may carry several overlay stops.
        overlay.overlayBaseStops.push_back(std::int32_t(served[rng() % served.size()]));
        // Overlay stops are numbered 0 to 79 in order. Within a direction they are 0, 120, …, 840
        // seconds apart.
        overlay.directionStops.push_back(overlay.overlayStopCount++);
        overlay.directionStopOffsetsSeconds.push_back(120.0 * i);
      }
      // Prefix offsets: directionOffsets ends as [0, 8, 16, …, 80].
      overlay.directionOffsets.push_back(std::uint32_t(overlay.directionStops.size()));
      overlay.serviceStartSeconds.push_back(5 * 3600);
      overlay.serviceEndSeconds.push_back(23 * 3600);
      overlay.serviceHeadwaySeconds.push_back(300);
    }
    // Overlay stop k takes combined index stops + k, so walks covers base and overlay stops
    // together.
    const std::uint32_t stops = kernel->stopCount, total = stops + overlay.overlayStopCount;
    std::vector<std::vector<std::uint32_t>> walks(total);
    // Each overlay stop gets two zero-second walks. With 1,000 base stops and overlay stop 0 on
    // base 42, walks[42] gains 1000 and walks[1000] gains 42.
    for (std::uint32_t k = 0; k < overlay.overlayStopCount; ++k) {
      walks[std::uint32_t(overlay.overlayBaseStops[k])].push_back(stops + k);
      walks[stops + k].push_back(std::uint32_t(overlay.overlayBaseStops[k]));
    }
    // Flattens walks into offset form with total + 1 offsets; stops without walks get empty
    // ranges.
    overlay.supplementalTransferOffsets = {0};
    for (const auto& targets : walks) {
      for (std::uint32_t to : targets) {
        overlay.supplementalTransferTo.push_back(to);
        overlay.supplementalTransferDuration.push_back(0);
      }
      overlay.supplementalTransferOffsets.push_back(std::uint32_t(overlay.supplementalTransferTo.size()));
    }
  }
  std::vector<double> overlay_times, overlay_compile_times, certified_times;
  std::size_t certified = 0, uncertified = 0;
  for (std::size_t i = 0; i < many_queries.size(); ++i) {
    const TimetableManyQueryInput& m = many_queries[i];
    // The overlay template is copied for each query, and its seeds and destination groups are
    // taken from the matching one-to-many query.
    TimetableOverlayManyQueryInput q = overlay;
    q.originStops = m.originStops;
    q.originWalkSeconds = m.originWalkSeconds;
    q.destinationOffsets = m.destinationOffsets;
    q.destinationStops = m.destinationStops;
    q.destinationWalkSeconds = m.destinationWalkSeconds;
    q.departure = m.departure;
    q.horizon = m.horizon;
    q.allowPreRideTransfers = true;
    auto start = Clock::now();
    auto result = route_overlay_many_csa(*kernel, q);
    overlay_times.push_back(us_since(start));
    if (!result.ok()) {
      std::cerr << result.error().message << "\n";
      return 1;
    }
    // compileNs is converted to µs; the timing above includes it.
    overlay_compile_times.push_back(result->compileNs / 1000);
    // Only the first 200 queries also run the certified single-destination variant.
    if (i >= 200) continue;
    // Keeps only the first destination as a single group and asks for certification.
    q.destinationOffsets = {0, 1};
    q.destinationStops.resize(1);
    q.destinationWalkSeconds.resize(1);
    q.certifyJourney = true;
    start = Clock::now();
    result = route_overlay_many_csa(*kernel, q);
    certified_times.push_back(us_since(start));
    if (!result.ok()) {
      std::cerr << result.error().message << "\n";
      return 1;
    }
    // Certified answers and answers carrying a quality reason are counted apart; the latter become
    // overlayCertificationFailures.
    certified += result->lexicographicCertified;
    uncertified += result->qualityReason.has_value();
  }

  // Round queries on the reachable pairs: a Pareto query after the scalar query whose envelope
  // it reuses, the same query building its own forward envelope, ranked alternatives, and the
  // scalar query capped at three rides (on every pair).
  std::vector<double> pareto_times, pareto_cold_times, alternatives_times, capped_scalar_times;
  double pareto_labels = 0;
  std::vector<double> forward_us, reverse_us, round_us;
  std::size_t rounds_queries = 0;
  for (const auto& q : scalar) {
    // At most 2,000 ready pairs are used. Failed scalar queries already stopped the program above,
    // so here only unready ones are skipped.
    if (rounds_queries >= 2000) break;
    auto first = route_scalar_csa(*kernel, q);
    // Only ready answers get here, and their bestArrival and bestBoardings are dereferenced below.
    if (!first.ok() || first->status != kStatusReady) continue;
    ++rounds_queries;
    TimetableParetoQueryInput p;
    copy_query_seeds(q, p);
    p.earliestArrival = *first->bestArrival;
    // One boarding more than the best, capped at 32. A best of 2 gives 3, and a best of 40 gives
    // 32.
    p.boardingUpperBound = std::min<std::uint32_t>(*first->bestBoardings + 1, 32);
    p.arrivalSlackSeconds = 600;
    p.transferPenaltySeconds = 300;
    p.walkReluctance = 2;
    // Order matters. The warm run comes straight after the scalar query above and reuses its
    // envelope. The cold run first drops the envelope key, so the Pareto query must build its own.
    for (bool cold : {false, true}) {
      if (cold) drop_scalar_envelope_key(kernel->envelope);
      auto start = Clock::now();
      auto result = route_pareto_round_csa(*kernel, p);
      (cold ? pareto_cold_times : pareto_times).push_back(us_since(start));
      if (!result.ok()) {
        std::cerr << result.error().message << "\n";
        return 1;
      }
      // The stage breakdown and label counts come only from warm runs.
      if (cold) continue;
      pareto_labels += result->paretoLabels;
      forward_us.push_back(result->forwardNs / 1000);
      reverse_us.push_back(result->reverseNs / 1000);
      round_us.push_back(result->roundNs / 1000);
    }
    // The alternatives query reuses the pair's best arrival and boardings with the same 600-second
    // slack, ranked, at most five.
    TimetableAlternativeQueryInput a;
    copy_query_seeds(q, a);
    a.earliestArrival = *first->bestArrival;
    a.arrivalSlackSeconds = 600;
    a.bestBoardings = *first->bestBoardings;
    a.ranking = "ranked";
    a.limit = 5;
    auto start = Clock::now();
    auto alternatives = route_alternatives_csa(*kernel, a);
    alternatives_times.push_back(us_since(start));
    if (!alternatives.ok()) {
      std::cerr << alternatives.error().message << "\n";
      return 1;
    }
  }
  // The three-ride cap runs on every scalar query, not just the round pairs.
  for (const auto& q : scalar) {
    TimetableQueryInput limited = q;
    limited.maximumBoardings = 3;
    auto start = Clock::now();
    auto result = route_scalar_csa(*kernel, limited);
    capped_scalar_times.push_back(us_since(start));
    if (!result.ok()) {
      std::cerr << result.error().message << "\n";
      return 1;
    }
  }

  // Latest departures, uncapped and capped at three boardings, without end transfers.
  std::vector<double> arrive_times, capped_times;
  std::size_t arrive_ready = 0;
  double arrive_scanned = 0, arrive_engine_ns = 0;
  // Each arriveBy entry is an array [origin, destination, earliest, deadline]; walks at both ends
  // are turned off.
  for (const auto& q : queries.at("arriveBy")) {
    auto in = stop_pair<TimetableArriveByQueryInput>(q);
    in.earliest = q.at(2);
    in.deadline = q.at(3);
    in.allowPreRideTransfers = false;
    in.allowPostRideTransfers = false;
    // Each query runs uncapped, then capped at 3. The reset is needed because in is reused, so the
    // cap from one pass would otherwise carry into the next uncapped pass.
    for (auto* times : {&arrive_times, &capped_times}) {
      in.maximumBoardings.reset();
      if (times == &capped_times) in.maximumBoardings = 3;
      auto start = Clock::now();
      auto result = route_arrive_by_csa(*kernel, in);
      times->push_back(us_since(start));
      if (!result.ok()) {
        std::cerr << result.error().message << "\n";
        return 1;
      }
      // Readiness and scan figures come only from the uncapped pass.
      if (times == &arrive_times) {
        arrive_ready += result->status == kStatusReady;
        arrive_scanned += result->scannedDepartures;
        arrive_engine_ns += result->engineQueryNs;
      }
    }
  }

  std::vector<double> many_to_one_times;
  for (const auto& q : queries.at("manyToOne")) {
    TimetableArriveByManyQueryInput in;
    in.originOffsets.push_back(0);
    // Each origin is its own group with its own pre-ride transfer flag, as in the matrix below.
    for (const auto& o : q.at("origins")) {
      in.originStops.push_back(o.get<std::uint32_t>());
      in.originWalkSeconds.push_back(0);
      in.allowPreRideTransfers.push_back(true);
      in.originOffsets.push_back(std::uint32_t(in.originStops.size()));
    }
    in.destinationStops = {q.at("destination").get<std::uint32_t>()};
    in.destinationWalkSeconds = {0};
    in.earliest = q.at("earliest");
    in.deadline = q.at("deadline");
    auto start = Clock::now();
    auto result = route_arrive_by_many_csa(*kernel, in);
    many_to_one_times.push_back(us_since(start));
    if (!result.ok()) {
      std::cerr << result.error().message << "\n";
      return 1;
    }
  }

  // Matrices of single-stop groups; the fastest of a few calls each.
  const auto& m = queries.at("matrix");
  // Uses the first origins and destinations entries of the matrix lists, each stop its own group;
  // at() throws if a list is shorter. The matrix runs three times and the fastest in ms is
  // returned. finite is overwritten each round with the count of finite cells.
  auto matrix_ms = [&](std::size_t origins, std::size_t destinations, bool journeys, double& finite) {
    TimetableMatrixQueryInput in;
    in.originOffsets.push_back(0);
    for (std::size_t i = 0; i < origins; ++i) {
      in.originStops.push_back(m.at("origins").at(i).get<std::uint32_t>());
      in.originWalkSeconds.push_back(0);
      in.allowPreRideTransfers.push_back(true);
      in.originOffsets.push_back(std::uint32_t(i + 1));
    }
    in.destinationOffsets.push_back(0);
    for (std::size_t i = 0; i < destinations; ++i) {
      in.destinationStops.push_back(m.at("destinations").at(i).get<std::uint32_t>());
      in.destinationWalkSeconds.push_back(0);
      in.destinationOffsets.push_back(std::uint32_t(i + 1));
    }
    in.departure = m.at("departure");
    in.horizon = m.at("horizon");
    if (journeys) in.includeJourneys = true;
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      auto result = route_matrix_csa(*kernel, in);
      best = std::min(best, us_since(start) / 1000.0);
      if (!result.ok()) {
        std::cerr << result.error().message << "\n";
        // Inside the lambda the value returned is a time, so a failure exits the process directly.
        std::exit(1);
      }
      finite = double(std::count_if(result->times.begin(), result->times.end(),
                                    [](double t) { return std::isfinite(t); }));
    }
    return best;
  };
  double finite100 = 0, finite1000 = 0;
  const double matrix100 = matrix_ms(100, 100, false, finite100);
  // The journeys run overwrites finite100; both 100 × 100 calls share the same seeds.
  const double matrix100Journeys = matrix_ms(100, 100, true, finite100);
  const double matrix1000 = matrix_ms(1000, 100, false, finite1000);

  // Floored at 1, so an empty scalar list divides by 1 instead of 0.
  const double n = double(std::max<std::size_t>(1, scalar.size()));
  nlohmann::json out = {
      {"stops", kernel->stopCount},
      {"connections", kernel->segment_count()},
      {"buildMs", build_ms},
      {"scalarQueries", scalar.size()},
      {"scalarReady", ready},
      {"scalarMedianUs", percentile(times, 0.5)},
      {"scalarP95Us", percentile(times, 0.95)},
      {"scalarNoChainMedianUs", percentile(times_no_chain, 0.5)},
      {"scannedPerQuery", scanned / n},
      {"nsPerScannedConnection", scanned > 0 ? scan_ns / scanned : 0},
      {"manyQueries", many_times.size()},
      {"manyMedianUs", percentile(many_times, 0.5)},
      {"manyP95Us", percentile(many_times, 0.95)},
      {"manyScannedPerQuery", many_times.empty() ? 0 : many_scanned / double(many_times.size())},
      {"scalarAnswerDigest", scalar_digest.hex()},
      {"manyAnswerDigest", many_digest.hex()},
      {"roundQueries", rounds_queries},
      {"paretoMedianUs", percentile(pareto_times, 0.5)},
      {"paretoP95Us", percentile(pareto_times, 0.95)},
      {"paretoColdMedianUs", percentile(pareto_cold_times, 0.5)},
      {"paretoForwardMedianUs", percentile(forward_us, 0.5)},
      {"paretoReverseMedianUs", percentile(reverse_us, 0.5)},
      {"paretoRoundMedianUs", percentile(round_us, 0.5)},
      {"paretoLabelsPerQuery", rounds_queries ? pareto_labels / double(rounds_queries) : 0},
      {"cappedScalar3MedianUs", percentile(capped_scalar_times, 0.5)},
      {"cappedScalar3P95Us", percentile(capped_scalar_times, 0.95)},
      {"alternativesRankedMedianUs", percentile(alternatives_times, 0.5)},
      {"overlayQueries", overlay_times.size()},
      {"overlayMedianUs", percentile(overlay_times, 0.5)},
      {"overlayP95Us", percentile(overlay_times, 0.95)},
      {"overlayCompileMedianUs", percentile(overlay_compile_times, 0.5)},
      {"overlayCertifiedMedianUs", percentile(certified_times, 0.5)},
      {"overlayCertified", certified},
      {"overlayCertificationFailures", uncertified},
      {"arriveByQueries", arrive_times.size()},
      {"arriveByReady", arrive_ready},
      {"arriveByMedianUs", percentile(arrive_times, 0.5)},
      {"arriveByP95Us", percentile(arrive_times, 0.95)},
      {"arriveByScannedPerQuery", arrive_times.empty() ? 0 : arrive_scanned / double(arrive_times.size())},
      {"arriveByNsPerScannedConnection", arrive_scanned > 0 ? arrive_engine_ns / arrive_scanned : 0},
      {"arriveByCapped3MedianUs", percentile(capped_times, 0.5)},
      {"arriveByCapped3P95Us", percentile(capped_times, 0.95)},
      {"manyToOneQueries", many_to_one_times.size()},
      {"manyToOneMedianUs", percentile(many_to_one_times, 0.5)},
      {"matrix100Ms", matrix100},
      {"matrix100JourneysMs", matrix100Journeys},
      {"matrix100FiniteCells", finite100},
      {"matrix1000x100Ms", matrix1000},
      {"matrix1000x100FiniteCells", finite1000},
  };
  // dump() without indent prints the object on one line.
  std::cout << out.dump() << std::endl;
  return 0;
}
