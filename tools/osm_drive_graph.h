// Reads an OpenStreetMap extract into a driving graph for benchmarks: every node of every
// car-accessible highway way is a graph node, each way segment gives an arc in the directions
// a car may use it, and an arc's weight is its travel time in units of 1/100 s at the way's
// speed limit (or a default speed for its highway class).
#pragma once

#include <string>

#include "osm_graph.h"

namespace kesu::tools {

inline constexpr double kTimeUnitsPerSecond = 100.0;

using DrivingGraph = OsmGraph;  // weights in 1/100 s

// The speed in km/h a car is assumed to drive on a way with these tags; 0 when the way is
// not open to cars. `maxspeed` may be null.
double driving_speed_kmh(const char* highway, const char* maxspeed);

// Sorted or not (ways before their nodes); ways are cut at unusable nodes as the walking reader
// cuts them. Throws std::runtime_error naming the file and what is wrong when it cannot be read.
DrivingGraph read_driving_graph(const std::string& path);

}  // namespace kesu::tools
