// A digest of everything a forward query answers except its timings: status, reason, best
// values, chain columns and work counters. Two builds whose digests agree over a query set
// gave the same answers byte for byte; the benchmarks print it and the tests pin it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "timetable/query_records.h"

namespace kesu::timetable {

class AnswerDigest {
 public:
  void add(const TimetableQueryResult& r) {
    mix(r.supported);
    mix(r.status);
    columns(r);
    mix(r.poppedStates);
    counters(r);
    mix(r.reason);
    mix(r.bestArrival);
    mix(r.bestBoardings);
    mix(r.bestDestinationIndex);
  }
  void add(const TimetableManyQueryResult& r) {
    mix(r.supported);
    mix(r.status);
    mix(r.algorithm);
    mix(r.bestArrivals);
    columns(r);
    mix(r.excludedDepartures);
    counters(r);
    mix(r.reason);
    mix(r.bestDestinationIndex);
  }
  std::uint64_t value() const { return state_; }
  std::string hex() const {
    static const char* digits = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 16; ++i) out[15 - i] = digits[(state_ >> (4 * i)) & 15];
    return out;
  }

 private:
  template <class R>
  void columns(const R& r) {
    mix(r.chainKinds);
    mix(r.chainFromStops);
    mix(r.chainToStops);
    mix(r.chainTripOrCandidate);
    mix(r.chainBoardSequences);
    mix(r.chainAlightSequences);
    mix(r.chainDurations);
    mix(r.chainArrivals);
  }
  template <class R>
  void counters(const R& r) {
    mix(r.scannedDepartures);
    mix(r.relaxedStops);
    mix(r.expandedTripRuns);
    mix(r.dominatedTripBoardings);
    mix(r.explicitTransferChecks);
  }
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) state_ = (state_ ^ p[i]) * 0x100000001b3ull;  // FNV-1a
  }
  void mix(bool v) { mix(std::uint32_t(v)); }
  void mix(std::uint32_t v) { bytes(&v, sizeof v); }
  void mix(double v) { bytes(&v, sizeof v); }
  void mix(const std::string& v) {
    mix(std::uint32_t(v.size()));
    bytes(v.data(), v.size());
  }
  template <class T>
  void mix(const std::vector<T>& v) {
    mix(std::uint32_t(v.size()));
    for (const T& x : v) mix(x);
  }
  template <class T>
  void mix(const std::optional<T>& v) {
    mix(v.has_value());
    if (v) mix(*v);
  }

  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

}  // namespace kesu::timetable
