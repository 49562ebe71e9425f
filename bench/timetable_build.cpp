// Time to check and build a timetable kernel for a city-sized generated timetable: about
// 400,000 segments on 1,000 lines over 15,000 stops, and 150,000 walking transfers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "../test/cpp/timetable/kernel_fixture.h"
#include "timetable/timetable_validation.h"

namespace {

using namespace kesu;
using namespace kesu::timetable;

using testing::RawTimetable;

// 1,000 lines of 21 stops; 20 trips a line from 05:00 at random headways, one run a trip; ten
// transfers from every stop.
const RawTimetable& city() {
  // Built once on the first call and shared by both benchmarks; the fixed seed 42 yields the same
  // timetable on every run: 1,000 lines × 20 trips × 20 segments = 400,000 segments.
  static const RawTimetable c = [] {
    constexpr std::uint32_t kStops = 15000;
    std::mt19937 rng(42);
    std::vector<testing::Segment> segments;
    std::uint32_t trip = 0;
    for (std::uint32_t line = 0; line < 1000; ++line) {
      std::vector<std::uint32_t> stops(21);
      // Stops are drawn uniformly with replacement, so a line may visit a stop twice and lines
      // share stops at random.
      for (auto& s : stops) s = rng() % kStops;
      std::uint32_t start = 5 * 3600 + rng() % 1800;
      // The first trip leaves between 05:00:00 and 05:29:59; each later trip leaves 300 to 2,699
      // seconds after the one before.
      for (std::uint32_t t = 0; t < 20; ++t, start += 300 + rng() % 2400, ++trip) {
        std::uint32_t time = start;
        for (std::uint32_t k = 0; k + 1 < stops.size(); ++k) {
          const std::uint32_t ride = 60 + rng() % 180;
          // Rides last 60 to 239 seconds and dwells 0 to 39. The trip index fills two fields,
          // giving one run per trip. The last flag is true only on a trip's first segment.
          segments.push_back({time, time + ride, stops[k], stops[k + 1], k + 1, trip, trip, k == 0});
          time += ride + rng() % 40;
        }
      }
    }
    std::vector<testing::Transfer> transfers;
    for (std::uint32_t s = 0; s < kStops; ++s) {
      for (std::uint32_t k = 0; k < 10; ++k) {
        // Ten walks from each of the 15,000 stops, 150,000 in all, to uniformly drawn stops, each
        // lasting 30 to 629 seconds.
        transfers.push_back({s, std::uint32_t(rng() % kStops), std::uint32_t(30 + rng() % 600)});
      }
    }
    return testing::make_timetable(kStops, segments, transfers);
  }();
  return c;
}

// Segment count and nanoseconds per segment of the timed work (`seconds` over all iterations).
void report(benchmark::State& state, double seconds) {
  const double segments = double(city().departureSeconds.size());
  state.counters["segments"] = segments;
  // Example: 0.2 s of build time over 2 iterations of 400,000 segments gives 0.2e9 / 800,000 = 250
  // ns per segment.
  state.counters["ns_per_segment"] = seconds * 1e9 / (segments * double(state.iterations()));
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TimetableKernelBuild(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    // Producing the input is paused out of the framework's time. The build alone is also timed on
    // its own steady clock for ns_per_segment.
    state.PauseTiming();
    TimetableKernelInput in = city().input();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto built = build_timetable_kernel(std::move(in));
    seconds += since(start);
    if (!built.ok()) state.SkipWithError(built.error().message.c_str());
    benchmark::DoNotOptimize(built);
    // The kernel is destroyed in the inner block while timing is paused, so freeing it stays out
    // of the framework's iteration time.
    state.PauseTiming();
    { auto dropped = std::move(built); }
    state.ResumeTiming();
  }
  report(state, seconds);
}
BENCHMARK(BM_TimetableKernelBuild)->Unit(benchmark::kMillisecond);

void BM_TimetableKernelInputChecks(benchmark::State& state) {
  // The input is made once, before the clock starts. Every iteration checks the same input, and
  // the loop overhead falls inside the measured span.
  const TimetableKernelInput in = city().input();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(check_timetable_kernel_input(in));
  report(state, since(start));
}
BENCHMARK(BM_TimetableKernelInputChecks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
