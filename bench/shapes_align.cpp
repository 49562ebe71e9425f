// Shape reading, stop alignment and leg clipping on a real feed, measured in C++ with no
// Node-API cost. bench/shapes.js writes the shape database and the trips:
//   bench_shapes_align <shapes.sqlite> <trips.json> [rounds]
// trips.json: [{ "shapeId": "...", "stops": [lon, lat, ...] }, ...]. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "output/shape_source.h"
#include "output/stop_alignment.h"

using namespace kesu::output;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time as a double count of microseconds.
double us_since(Clock::time_point from) { return std::chrono::duration<double, std::micro>(Clock::now() - from).count(); }

// Takes the vector by value because nth_element reorders it; for an even count it returns the
// lower middle value, so with 4 values it returns the second smallest (index 1).
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + (values.size() - 1) / 2, values.end());
  return values[(values.size() - 1) / 2];
}

struct Trip {
  std::string shapeId;
  std::vector<double> stops;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_shapes_align <shapes.sqlite> <trips.json> [rounds]\n");
    return 2;
  }
  // Rounds default to 3; a count that parses as 0 or less is raised to 1.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::ifstream in(argv[2]);
  const auto json = nlohmann::json::parse(in);
  std::vector<Trip> trips;
  // at() throws when a trip lacks shapeId or stops; stops holds lon, lat pairs one after another.
  for (const auto& t : json) trips.push_back({t.at("shapeId").get<std::string>(), t.at("stops").get<std::vector<double>>()});

  auto opened = ShapeGeometrySource::open(argv[1]);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  ShapeGeometrySource& source = opened.value();

  std::vector<double> reads, legs;
  double coldUs = 0, warmUs = 0;
  std::size_t stops = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const Trip& trip : trips) {
      auto start = Clock::now();
      // The read is timed even when the shape is absent; such trips are then skipped, with no
      // alignment or legs.
      auto shape = source.read_shape(trip.shapeId).value();
      reads.push_back(us_since(start));
      if (!shape) continue;
      start = Clock::now();
      // The first alignment of this shape is timed as cold; the same call repeated at once is
      // timed as warm.
      const auto points = align_stops_to_shape(*shape, trip.stops).value();
      const auto cold = Clock::now();
      align_stops_to_shape(*shape, trip.stops).value();
      coldUs += std::chrono::duration<double, std::micro>(cold - start).count();
      warmUs += us_since(cold);
      // Both alignment totals are divided by this stop count, two values per stop.
      stops += trip.stops.size() / 2;
      // Legs are clipped only in the first round; leg j runs from stop j - 1 to stop j, so for j =
      // 1 the stop subspans are values 0 to 1 and 2 to 3.
      for (std::size_t j = 1; j < points.size() && r == 0; ++j) {
        start = Clock::now();
        const auto line = clip_shape_polyline(*shape, points[j - 1], points[j],
                                              std::span<const double>(trip.stops).subspan(2 * j - 2, 2),
                                              std::span<const double>(trip.stops).subspan(2 * j, 2));
        legs.push_back(us_since(start));
        // A failed clip ends the run with exit code 1 and prints nothing.
        if (!line.ok()) return 1;
      }
    }
  }
  std::printf("{\"nativeReadShapeMedianUs\":%.3f,\"nativeAlignColdUsPerStop\":%.3f,\"nativeAlignWarmUsPerStop\":%.3f,"
              "\"nativeLegPolylineMedianUs\":%.3f}\n",
              median(reads), stops ? coldUs / stops : 0, stops ? warmUs / stops : 0, median(legs));
  return 0;
}
