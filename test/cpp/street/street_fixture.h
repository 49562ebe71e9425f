// Street snapshot fixtures: small graphs written with the tools' snapshot writer into a
// temporary directory, and one-field mutations of their header or arrays.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "../../../tools/street_snapshot_writer.h"
#include "street/snapshot_loading.h"

namespace kesu::street::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("kesu-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string snapshot_bytes(const std::string& graph_json, tools::StreetSnapshotLayout* layout = nullptr) {
  return tools::encode_street_snapshot(tools::street_graph_from_json(graph_json), layout);
}

// The header of snapshot bytes as JSON.
inline Json header_of(const std::string& bytes) { return Json::parse(bytes.substr(0, 4096)); }

// The bytes with their header area replaced by `text` padded with `pad` to 4096 bytes.
inline std::string with_header_text(std::string bytes, const std::string& text, char pad = ' ') {
  EXPECT_LE(text.size(), 4096u);
  std::memset(bytes.data(), pad, 4096);
  std::memcpy(bytes.data(), text.data(), std::min<std::size_t>(text.size(), 4096));
  return bytes;
}

inline std::string with_header(const std::string& bytes, const std::function<void(Json&)>& edit) {
  Json header = header_of(bytes);
  edit(header);
  return with_header_text(bytes, header.dump());
}

// Overwrites element `index` of array `name` (located through the header) with `value`.
template <class T>
std::string with_element(std::string bytes, const std::string& name, std::size_t index, T value) {
  const Json header = header_of(bytes);
  const std::size_t offset = header["arrays"][name]["offset"].get<std::size_t>() + index * sizeof(T);
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
  return bytes;
}

// A few streets east of Mannheim's centre: a 3 x 3 lattice of two-way streets about 100 m
// apart, with one one-way street from the north-east corner to the centre.
inline std::string lattice_json() {
  Json nodes = Json::array();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) nodes.push_back({8.47 + c * 0.0014, 49.48 + r * 0.0009});
  }
  Json two_way = Json::array();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (c < 2) two_way.push_back({r * 3 + c, r * 3 + c + 1});
      if (r < 2) two_way.push_back({r * 3 + c, (r + 1) * 3 + c});
    }
  }
  return Json{{"nodes", nodes}, {"twoWay", two_way}, {"edges", Json::array({Json::array({8, 4})})},
              {"cellDegrees", 0.001}}
      .dump();
}

}  // namespace kesu::street::testing

namespace kesu::street::testing {

// A graph written and loaded, with the snapshot ids of its input nodes.
struct LoadedGraph {
  SharedStreetSnapshot snapshot;
  tools::StreetSnapshotLayout layout;
  std::uint32_t node(std::size_t input) const { return layout.node_of_input[input]; }
};

inline LoadedGraph load_graph(const TempDir& dir, const tools::StreetGraphInput& graph) {
  static int counter = 0;
  const std::string path = dir.file("graph-" + std::to_string(counter++));
  LoadedGraph loaded;
  loaded.layout = tools::write_street_snapshot(graph, path);
  auto snapshot = load_street_snapshot(path);
  EXPECT_TRUE(snapshot.ok()) << (snapshot.ok() ? "" : snapshot.error().message);
  if (snapshot.ok()) loaded.snapshot = snapshot.value();
  return loaded;
}

// Points placed by metres east and north of a base point, on a sphere of the kernel's radius.
struct LocalFrame {
  double lon0 = 8.47, lat0 = 49.48;
  double lon(double east_m) const {
    return lon0 + east_m / (111195.07973436875 * std::cos(lat0 * 3.14159265358979323846 / 180));
  }
  double lat(double north_m) const { return lat0 + north_m / 111195.07973436875; }
};

// Two-way streets 200 m long from 0 to 200 m east, one at each northing of `norths` (each its
// own component), their nodes numbered street by street, west end first.
inline tools::StreetGraphInput parallel_streets(const LocalFrame& frame, std::initializer_list<double> norths) {
  tools::StreetGraphInput graph;
  for (const double y : norths) {
    graph.lon.insert(graph.lon.end(), {frame.lon(0), frame.lon(200)});
    graph.lat.insert(graph.lat.end(), {frame.lat(y), frame.lat(y)});
    const auto a = static_cast<std::uint32_t>(graph.lon.size() - 2);
    graph.edges.push_back({a, a + 1, 200, -1});
    graph.edges.push_back({a + 1, a, 200, -1});
  }
  return graph;
}

}  // namespace kesu::street::testing
