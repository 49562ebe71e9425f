// Public result documents, measured in C++ with no Node-API cost:
//   bench_documents [rows] [cols]        (default 500 500)
// Builds a dense matrix result of rows x cols engine journeys (walk, ride, walk, each leg
// with a polyline) and a route result with 50 candidate journeys, then times
// formatPublicResult's body on them (parse, build, write, free) and renderPublicText on the
// route document. Prints one JSON object: inputMB, outputMB, matrixMs, matrixMBps (input
// plus output per second), matrixNoPoolMs (the same in a process that may use one CPU, so no
// pool is made), poolWorkers, the matrix steps alone (parseMs, buildMs with and without the
// pool, writeMs, freeMs), routeDocUs (the whole call) and routeBuildUs (the document built
// from parsed values), and renderUs; each a median of repeated runs.
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "json/reader.h"
#include "json/writer.h"
#include "median_time.h"
#include "output/presentation.h"
#include "output/public_document.h"

using kesu::bench::median_seconds;
using kesu::json::Value;

namespace {

// Engine journeys as a host builds them from kernel results, around Mannheim.
class JourneyWriter {
 public:
  explicit JourneyWriter(unsigned seed) : random_(seed) {}

  void journey(std::string& out, int departure) {
    int t = departure;
    double lon = 8.4 + uniform() * 0.2, lat = 49.4 + uniform() * 0.1;
    out += "{\"departure\":" + std::to_string(departure) + ",\"boardings\":1,\"legs\":[";
    int stop = int(uniform() * 3000);
    for (int k = 0; k < 3; ++k) {
      const bool ride = k == 1;
      const int duration = ride ? 600 + int(uniform() * 1200) : 60 + int(uniform() * 400);
      const int next = int(uniform() * 3000);
      out += k ? ",{" : "{";
      out += ride ? "\"kind\":\"ride\"" : "\"kind\":\"walk\"";
      out += ",\"departure\":" + std::to_string(t) + ",\"arrival\":" + std::to_string(t + duration);
      if (k > 0) out += ",\"fromStopId\":\"rnv\\u001f" + std::to_string(stop) + "\",\"fromName\":\"Stop " + std::to_string(stop) + "\"";
      if (k < 2) out += ",\"toStopId\":\"rnv\\u001f" + std::to_string(next) + "\",\"toName\":\"Stop " + std::to_string(next) + "\"";
      out += ",\"distanceMeters\":" + std::to_string(uniform() * 4000);
      if (ride) {
        const int route = int(uniform() * 80);
        out += ",\"tripId\":\"rnv\\u001f" + std::to_string(route) + "-" + std::to_string(int(uniform() * 400)) +
               "\",\"routeId\":\"rnv\\u001f" + std::to_string(route) + "\",\"serviceId\":\"rnv\\u001fweekday\"" +
               ",\"route\":{\"shortName\":\"" + std::to_string(route) + "\",\"longName\":\"Line " + std::to_string(route) +
               "\",\"color\":\"e30613\",\"type\":0},\"headsign\":\"Terminus\",\"geometrySource\":\"shape\"";
      } else {
        out += ",\"streetPathVerified\":true,\"geometrySource\":\"street\"";
      }
      out += ",\"coordinates\":[";
      for (int p = 0; p < 8; ++p) {
        lon += (uniform() - 0.5) * 0.002;
        lat += (uniform() - 0.5) * 0.002;
        char point[64];
        std::snprintf(point, sizeof point, "%s[%.6f,%.6f]", p ? "," : "", lon, lat);
        out += point;
      }
      out += "]}";
      t += duration + (ride ? 0 : 60 * int(uniform() * 4));
      stop = next;
    }
    out += "],\"arrival\":" + std::to_string(t) + "}";
  }

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(random_); }

 private:
  std::mt19937_64 random_;
};

std::string matrix_input(int rows, int cols) {
  JourneyWriter writer(23);
  std::string text = R"({"kind":"matrix","request":{"includeGeometry":true,"origins":[)";
  for (int i = 0; i < rows; ++i) text += (i ? "," : "") + std::string("{\"stopId\":\"rnv\\u001fo") + std::to_string(i) + "\"}";
  text += R"(],"destinations":[)";
  for (int j = 0; j < cols; ++j) text += (j ? "," : "") + std::string("{\"stopId\":\"rnv\\u001fd") + std::to_string(j) + "\"}";
  text += R"(]},"result":{"durationsMinutes":[)";
  for (int i = 0; i < rows; ++i) {
    text += i ? ",[" : "[";
    for (int j = 0; j < cols; ++j) text += (j ? "," : "") + std::to_string(10 + writer.uniform() * 50);
    text += "]";
  }
  text += R"(],"journeys":[)";
  for (int i = 0; i < rows; ++i) {
    text += i ? ",[" : "[";
    for (int j = 0; j < cols; ++j) {
      if (j) text += ",";
      writer.journey(text, 28800 + int(writer.uniform() * 3600));
    }
    text += "]";
  }
  return text + "]}}";
}

std::string route_input(int choices) {
  JourneyWriter writer(24);
  std::string text = R"({"request":{"alternatives":3,"origin":{"name":"Home"},"destination":{"name":"Work"}},)"
                     R"("result":{"alternativeSearch":{"status":"complete"},"result":)";
  writer.journey(text, 28800);
  text += R"(,"choices":[)";
  for (int i = 0; i < choices; ++i) {
    if (i) text += ",";
    writer.journey(text, 28800 + int(writer.uniform() * 1800));
  }
  return text + "]}}";
}

// The matrix timed with no pool: in a child process that may run on one CPU only, where the
// endpoint-access pool is never made and every fork-join runs on the calling thread.
struct NoPoolFigures {
  double matrix_seconds = 0, build_seconds = 0;
};

NoPoolFigures no_pool_figures(int rows, int cols) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  NoPoolFigures figures;
  if (length <= 0) return figures;
  const std::string command =
      "'" + std::string(self, std::size_t(length)) + "' --no-pool " + std::to_string(rows) + " " + std::to_string(cols);
  if (FILE* child = popen(command.c_str(), "r")) {
    if (std::fscanf(child, "%lf %lf", &figures.matrix_seconds, &figures.build_seconds) != 2) figures = {};
    pclose(child);
  }
  return figures;
}

struct MatrixTimes {
  double matrix_seconds, build_seconds;
  std::string output;
};

// formatPublicResult's body on the matrix, and the document build alone.
MatrixTimes time_matrix(const std::string& matrix) {
  MatrixTimes times{};
  times.matrix_seconds = median_seconds(3, 2.0, [&] {
    auto done = kesu::output::format_public_result(matrix);
    if (!done.ok()) {
      std::cerr << done.error().message << "\n";
      std::exit(1);
    }
    times.output = std::move(done).value();
  });
  Value input, result, document;
  times.build_seconds = median_seconds(3, 1.0, [&] {
    result = input.take("result");
    document = kesu::output::format_public_document("matrix", input["request"], result, matrix.size());
  }, [&] {
    result = Value();
    document = Value();
    input = *kesu::json::read_json(matrix);
  });
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const bool no_pool = argc > 1 && std::string(argv[1]) == "--no-pool";
  if (no_pool) {
    ++argv;
    --argc;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return 1;
  }
  const int rows = argc > 1 ? std::atoi(argv[1]) : 500;
  const int cols = argc > 2 ? std::atoi(argv[2]) : 500;
  if (rows < 1 || cols < 1) {
    std::cerr << "usage: bench_documents [rows] [cols]\n";
    return 2;
  }
  const std::string matrix = matrix_input(rows, cols);
  if (no_pool) {
    const MatrixTimes alone = time_matrix(matrix);
    std::printf("%.9f %.9f\n", alone.matrix_seconds, alone.build_seconds);
    return kesu::endpoint_access_pool() != nullptr;
  }

  kesu::WorkerPool* const pool = kesu::endpoint_access_pool();
  const std::size_t workers = pool ? pool->worker_count() : 0;
  const MatrixTimes pooled = time_matrix(matrix);
  const std::string& output = pooled.output;
  const NoPoolFigures alone = no_pool_figures(rows, cols);

  // The other steps alone.
  Value input, document;
  const double parse_seconds =
      median_seconds(3, 1.0, [&] { input = *kesu::json::read_json(matrix); }, [&] { input = Value(); });
  document = *kesu::json::read_json(output);
  std::string written;
  const double write_seconds = median_seconds(3, 1.0, [&] { written = kesu::json::write_json(document); });
  const double free_seconds = median_seconds(3, 1.0, [&] { document = Value(); }, [&] { document = *kesu::json::read_json(output); });

  const std::string route = route_input(50);
  std::string route_document;
  const double route_seconds = median_seconds(20, 1.0, [&] { route_document = *kesu::output::format_public_result(route); });
  Value route_input_value, route_result, route_built;
  const double route_build_seconds = median_seconds(20, 1.0, [&] {
    route_result = route_input_value.take("result");
    route_built = kesu::output::format_public_document("route", route_input_value["request"], route_result, route.size());
  }, [&] { route_input_value = *kesu::json::read_json(route); });
  std::size_t text_size = 0;
  const double render_seconds =
      median_seconds(20, 0.5, [&] { text_size += (*kesu::output::render_public_text(route_document))->size(); });
  const Value alternatives = (*kesu::json::read_json(route_document))["alternatives"];

  const double input_mb = matrix.size() / 1e6, output_mb = output.size() / 1e6;
  std::printf(
      "{\"rows\":%d,\"cols\":%d,\"inputMB\":%.1f,\"outputMB\":%.1f,\"matrixMs\":%.1f,\"matrixMBps\":%.1f,"
      "\"matrixNoPoolMs\":%.1f,\"poolWorkers\":%zu,\"parseMs\":%.1f,\"buildMs\":%.1f,\"buildNoPoolMs\":%.1f,"
      "\"writeMs\":%.1f,\"freeMs\":%.1f,\"routeDocUs\":%.1f,\"routeBuildUs\":%.1f,\"routeInputKB\":%.1f,\"routeAlternatives\":%zu,"
      "\"renderUs\":%.2f}\n",
      rows, cols, input_mb, output_mb, pooled.matrix_seconds * 1e3, (input_mb + output_mb) / pooled.matrix_seconds,
      alone.matrix_seconds * 1e3, workers, parse_seconds * 1e3, pooled.build_seconds * 1e3, alone.build_seconds * 1e3,
      write_seconds * 1e3, free_seconds * 1e3, route_seconds * 1e6, route_build_seconds * 1e6, route.size() / 1e3,
      alternatives.is_array() ? alternatives.as_array().size() : 0, render_seconds * 1e6);
  return text_size == 0;
}
