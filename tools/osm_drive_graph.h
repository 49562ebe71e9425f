// Reads an OpenStreetMap extract into a driving graph for benchmarks: every node of every
// car-accessible highway way is a graph node, each way segment gives an arc in the directions
// a car may use it, and an arc's weight is its travel time in units of 1/100 s at the way's
// speed limit (or a default speed for its highway class).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kesu::tools {

inline constexpr double kTimeUnitsPerSecond = 100.0;

struct DrivingGraph {
  std::vector<std::uint32_t> first_out;  // CSR offsets, node_count + 1
  std::vector<std::uint32_t> head;
  std::vector<std::uint32_t> weight;     // 1/100 s
  std::vector<double> lon;
  std::vector<double> lat;
  std::vector<std::int64_t> osm_id;
};

// The speed in km/h a car is assumed to drive on a way with these tags; 0 when the way is
// not open to cars. `maxspeed` may be null.
double driving_speed_kmh(const char* highway, const char* maxspeed);

// Throws std::runtime_error when the file cannot be read.
DrivingGraph read_driving_graph(const std::string& path);

}  // namespace kesu::tools
