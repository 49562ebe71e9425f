// The median wall time of a repeated run, for the benchmarks that time one operation.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace kesu::bench {

// Median seconds of `run` (after `prepare`, untimed), repeated at least `least` times and
// for at least `budget` seconds (at most 2000 times).
template <class Run, class Prepare = void (*)()>
double median_seconds(std::size_t least, double budget, Run run, Prepare prepare = [] {}) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  double total = 0;
  while (times.size() < least || (total < budget && times.size() < 2000)) {
    prepare();
    const auto start = Clock::now();
    run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    times.push_back(seconds);
    total += seconds;
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

}  // namespace kesu::bench
