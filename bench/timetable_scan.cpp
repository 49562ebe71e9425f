// Earliest-arrival and one-to-many scans on a synthetic grid city of about 137,000
// connections: 25 x 25 stops, a line along every row and column in both directions every
// 20 minutes from 05:00 to 24:00, times in whole minutes as in published feeds (so departure
// groups are large and many hold zero-minute hops), walks between grid neighbours. 10,000
// random stop-to-stop queries depart between 06:00 and 20:00. Reports the median and 95th
// percentile query time and the nanoseconds per scanned connection, beside a bare scan over
// the same index as a yardstick of what this machine costs per connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <vector>

#include "common/column.h"
#include "timetable/kernel.h"
#include "timetable/many_scan.h"
#include "timetable/scalar_scan.h"

namespace {

using namespace kesu;
using namespace kesu::timetable;

// Stop index is row × 25 + column, giving 625 stops.
constexpr std::uint32_t kSide = 25;
constexpr std::uint32_t kStops = kSide * kSide;

TimetableKernel grid_city() {
  // tripStart starts at 0 and gains an entry after each trip, so it ends with trips + 1 offsets.
  std::vector<std::uint32_t> dep, arr, from, to, seq, trip, run, tripStart{0};
  std::vector<std::uint8_t> brk, board, alight;
  std::uint32_t trips = 0;
  // Each trip becomes its own run. Consecutive stops form segments with no dwell: the next segment
  // departs at the previous arrival.
  auto add_trip = [&](const std::vector<std::uint32_t>& stops, std::uint32_t start) {
    std::uint32_t t = start;
    for (std::size_t k = 0; k + 1 < stops.size(); ++k) {
      dep.push_back(t);
      // A hop lasts 0 to 3 whole minutes. Stop 3 at k = 0 gives (21 + 0) % 4 = 1, so 60 seconds.
      t += 60 * ((stops[k] * 7 + k * 13) % 4);  // whole minutes, some hops of 0
      arr.push_back(t);
      from.push_back(stops[k]);
      to.push_back(stops[k + 1]);
      seq.push_back(std::uint32_t(k + 1));
      trip.push_back(trips);
      run.push_back(trips);
      brk.push_back(k == 0);
      board.push_back(1);
      alight.push_back(1);
    }
    ++trips;
    tripStart.push_back(std::uint32_t(dep.size()));
  };
  for (std::uint32_t line = 0; line < 2 * kSide; ++line) {
    std::vector<std::uint32_t> stops;
    for (std::uint32_t i = 0; i < kSide; ++i)
      stops.push_back(line < kSide ? line * kSide + i : i * kSide + line - kSide);
    std::vector<std::uint32_t> back(stops.rbegin(), stops.rend());
    // Starts are 05:00 plus (line % 20) minutes, every 1,200 seconds, while before 24:00. That is
    // 57 starts for every offset, so 50 lines × 57 × 2 directions × 24 hops = 136,800 segments.
    for (std::uint32_t start = 5 * 3600 + (line % 20) * 60; start < 24 * 3600; start += 1200) {
      add_trip(stops, start);
      add_trip(back, start + 600);
    }
  }
  const std::size_t segments = dep.size();
  std::vector<std::uint32_t> order(segments);
  std::iota(order.begin(), order.end(), 0);
  // Segment indices are ordered by (fromStop, departure). The sort is stable, so equal keys keep
  // build order.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::pair(from[a], dep[a]) < std::pair(from[b], dep[b]);
  });
  std::vector<std::uint32_t> depOffset(kStops + 1, 0);
  // Each segment is counted at fromStop + 1, then prefix-summed. depOffset[s] to depOffset[s + 1]
  // is then stop s's slice of order.
  for (std::uint32_t d : order) ++depOffset[from[d] + 1];
  std::partial_sum(depOffset.begin(), depOffset.end(), depOffset.begin());

  std::vector<std::uint32_t> transferOffset{0}, transferTo, transferDuration;
  // Walks go to the four grid neighbours where they exist: 2 at corners, 3 on edges, 4 inside,
  // 2,400 in all.
  for (std::uint32_t s = 0; s < kStops; ++s) {
    const std::uint32_t r = s / kSide, c = s % kSide;
    if (r > 0) transferTo.push_back(s - kSide);
    if (r + 1 < kSide) transferTo.push_back(s + kSide);
    if (c > 0) transferTo.push_back(s - 1);
    if (c + 1 < kSide) transferTo.push_back(s + 1);
    // resize gives 420 seconds only to the entries just added.
    transferDuration.resize(transferTo.size(), 420);
    transferOffset.push_back(std::uint32_t(transferTo.size()));
  }

  TimetableKernelInput in;
  in.stopCount = kStops;
  in.runCount = trips;
  in.departureSeconds = Column<std::uint32_t>::owned(dep);
  in.arrivalSeconds = Column<std::uint32_t>::owned(arr);
  in.fromStop = Column<std::uint32_t>::owned(from);
  in.toStop = Column<std::uint32_t>::owned(to);
  in.sequence = Column<std::uint32_t>::owned(seq);
  in.segmentTrip = Column<std::uint32_t>::owned(trip);
  in.segmentRun = Column<std::uint32_t>::owned(run);
  in.continuityBreak = Column<std::uint8_t>::owned(brk);
  in.canBoard = Column<std::uint8_t>::owned(board);
  in.canAlight = Column<std::uint8_t>::owned(alight);
  in.tripStart = Column<std::uint32_t>::owned(tripStart);
  in.departureOffset = Column<std::uint32_t>::owned(depOffset);
  in.departureOrder = Column<std::uint32_t>::owned(order);
  in.transferOffset = Column<std::uint32_t>::owned(transferOffset);
  in.transferTo = Column<std::uint32_t>::owned(transferTo);
  in.transferDuration = Column<std::uint32_t>::owned(transferDuration);
  in.forbiddenSameStop = Column<std::uint8_t>::owned(std::vector<std::uint8_t>(kStops, 0));
  in.minimumTransferBufferSeconds = 60;
  auto kernel = build_timetable_kernel(std::move(in));
  // A grid that fails the build aborts the benchmark process.
  if (!kernel.ok()) std::abort();
  return std::move(kernel).value();
}

TimetableKernel& city() {
  // Built on the first call and shared by every benchmark in this file.
  static TimetableKernel kernel = grid_city();
  return kernel;
}

// The fixed seed makes every benchmark get the same 10,000 queries. Origin and destination may
// coincide. The departure is floored to a whole second, and the horizon is six hours later.
std::vector<TimetableQueryInput> random_queries() {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::uint32_t> stop(0, kStops - 1);
  std::uniform_real_distribution<double> time(6 * 3600, 20 * 3600);
  std::vector<TimetableQueryInput> queries(10000);
  for (TimetableQueryInput& q : queries) {
    q.originStops = {stop(rng)};
    q.originWalkSeconds = {0};
    q.originCandidateIndices = {0};
    q.destinationStops = {stop(rng)};
    q.destinationWalkSeconds = {0};
    q.destinationCandidateIndices = {0};
    q.departure = std::floor(time(rng));
    q.horizon = q.departure + 6 * 3600;
    q.allowPreRideTransfers = true;
  }
  return queries;
}

// run returns the connections scanned for one query. times and totals are reset in each iteration,
// so the figures describe the last pass, and each benchmark here runs one. With 10,000 queries,
// the median is times[5000] and p95 is times[9500].
template <class Run>
void report(benchmark::State& state, Run run) {
  const std::vector<TimetableQueryInput> queries = random_queries();
  std::vector<double> times;
  double scanned = 0, totalNs = 0;
  for (auto _ : state) {
    times.clear();
    scanned = totalNs = 0;
    for (const TimetableQueryInput& q : queries) {
      const auto start = std::chrono::steady_clock::now();
      const std::uint32_t connections = run(q);
      const double ns = double(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
      times.push_back(ns);
      totalNs += ns;
      scanned += connections;
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["connections"] = double(city().segment_count());
  state.counters["median_us"] = times[times.size() / 2] / 1000;
  state.counters["p95_us"] = times[times.size() * 95 / 100] / 1000;
  state.counters["ns_per_scanned"] = scanned > 0 ? totalNs / scanned : 0;
  state.counters["scanned_per_query"] = scanned / double(queries.size());
}

void BM_ScalarEarliestArrival(benchmark::State& state) {
  TimetableKernel& kernel = city();
  double relaxed = 0, checks = 0, runs = 0, scanNs = 0, queryNs = 0;
  // The extra counters are summed over all queries and divided by the fixed 10,000 query count;
  // failed queries add nothing.
  report(state, [&](const TimetableQueryInput& q) {
    auto r = route_scalar_csa(kernel, q);
    benchmark::DoNotOptimize(r);
    if (r.ok()) {
      relaxed += r->relaxedStops;
      checks += r->explicitTransferChecks;
      runs += r->expandedTripRuns;
      scanNs += r->scanNs;
      queryNs += r->queryNs;
    }
    return r.ok() ? r->scannedDepartures : 0u;
  });
  state.counters["relaxed_per_query"] = relaxed / 10000;
  state.counters["transfer_checks_per_query"] = checks / 10000;
  state.counters["boarded_runs_per_query"] = runs / 10000;
  state.counters["scan_us"] = scanNs / 10000 / 1000;
  state.counters["query_us"] = queryNs / 10000 / 1000;
}
BENCHMARK(BM_ScalarEarliestArrival)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ManyToOneDestination(benchmark::State& state) {
  TimetableKernel& kernel = city();
  // The same query as a one-to-many call with a single destination group, to compare its cost with
  // the scalar scan.
  report(state, [&](const TimetableQueryInput& q) {
    TimetableManyQueryInput many;
    many.originStops = q.originStops;
    many.originWalkSeconds = q.originWalkSeconds;
    many.destinationOffsets = {0, 1};
    many.destinationStops = q.destinationStops;
    many.destinationWalkSeconds = q.destinationWalkSeconds;
    many.departure = q.departure;
    many.horizon = q.horizon;
    many.allowPreRideTransfers = true;
    auto r = route_many_csa(kernel, many);
    benchmark::DoNotOptimize(r);
    return r.ok() ? r->scannedDepartures : 0u;
  });
}
BENCHMARK(BM_ManyToOneDestination)->Iterations(1)->Unit(benchmark::kMillisecond);

// A bare earliest-arrival scan over the same index (one arrival per stop, a flag per run,
// no chains, ties or slots), as a yardstick for what this machine costs per connection.
struct BareLabels {
  std::vector<double> arrival;
  std::vector<std::uint8_t> onTrip;
};
void BM_BareScanYardstick(benchmark::State& state) {
  TimetableKernel& k = city();
  // One arrival per stop and one flag per run, sized from the kernel.
  BareLabels tb{std::vector<double>(k.stopCount), std::vector<std::uint8_t>(k.runCount)};
  report(state, [&](const TimetableQueryInput& q) {
    // Reset per query; 1e18 marks an unreached stop.
    std::fill(tb.arrival.begin(), tb.arrival.end(), 1e18);
    std::fill(tb.onTrip.begin(), tb.onTrip.end(), 0);
    // Walks are followed one hop only: a stop reached on foot does not relax its own walks.
    auto relax = [&](std::uint32_t s, double a) {
      for (std::uint32_t j = k.transferOffset[s]; j < k.transferOffset[s + 1]; ++j) {
        double b = a + k.transfers[j].seconds();
        if (b < tb.arrival[k.transfers[j].other()]) tb.arrival[k.transfers[j].other()] = b;
      }
    };
    tb.arrival[q.originStops[0]] = q.departure;
    relax(q.originStops[0], q.departure);
    std::uint32_t target = q.destinationStops[0];
    std::size_t g = lower_bound_seconds(k.departureGroupSeconds, q.departure);
    std::uint32_t scanned = 0;
    for (; g < k.group_count(); ++g) {
      double d = k.departureGroupSeconds[g];
      // Once a group departs after the target's arrival, no later group can improve it.
      if (d > tb.arrival[target]) break;
      for (std::uint32_t c = k.departureGroupStart[g]; c < k.departureGroupStart[g + 1]; ++c) {
        ++scanned;
        ConnectionWord w = k.connectionWords[c];
        // A connection is taken if its run is already boarded or its stop was reached at least 60
        // seconds before departure. Reached at 28,800 and departing at 28,860 boards; departing at
        // 28,859 does not.
        if (tb.onTrip[w.run()] || tb.arrival[w.from_stop()] + 60 <= d) {
          tb.onTrip[w.run()] = 1;
          ConnectionArrival a = k.connectionArrivals[c];
          // Walks are relaxed only when a connection improves its arrival stop.
          if (a.arrival < tb.arrival[a.toStop]) {
            tb.arrival[a.toStop] = a.arrival;
            relax(a.toStop, a.arrival);
          }
        }
      }
    }
    benchmark::DoNotOptimize(tb.arrival[target]);
    return scanned;
  });
}
BENCHMARK(BM_BareScanYardstick)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
