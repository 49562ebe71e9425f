// Writes the drive graph file through the contraction-hierarchy library's staged writer.
#include "drive_graph_file.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kesu/cch/files.h"

namespace kesu::tools {
namespace {

template <class T>
void write_padded(cch::FileSink& sink, const std::vector<T>& values) {
  // Writes the array's raw bytes, then zero-pads to a multiple of 8 so the next array starts
  // aligned. For example, three u32 values (12 bytes) get 4 zero bytes, while f64 arrays never
  // need padding.
  sink.write(values.data(), values.size() * sizeof(T));
  static const char zeros[8] = {};
  const std::size_t tail = (values.size() * sizeof(T)) % 8;
  if (tail != 0) sink.write(zeros, 8 - tail);
}

}  // namespace

void write_drive_graph(const DrivingGraph& graph, const std::string& path) {
  const std::size_t n = graph.lat.size();
  const std::size_t m = graph.head.size();
  // Both counts must fit the header's u32 fields, and every arc needs a distance and a time.
  if (n > 0xFFFFFFFFu || m > 0xFFFFFFFFu || graph.metres.size() != m || graph.seconds.size() != m) {
    throw std::runtime_error("drive graph: counts past 32 bits or arcs without metres and seconds");
  }
  cch::StagedFile file = cch::stage_file(path, [&](cch::FileSink& sink) {
    // The header is zero-initialised and 32 bytes long: an 8-byte tag, then the node and arc
    // counts, with the rest left zero.
    unsigned char header[32] = {};
    std::memcpy(header, "KESUDRG1", 8);
    const std::uint32_t counts[2] = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m)};
    std::memcpy(header + 8, counts, sizeof counts);
    sink.write(header, sizeof header);
    write_padded(sink, graph.lat);
    write_padded(sink, graph.lon);
    write_padded(sink, graph.first_out);
    write_padded(sink, graph.head);
    write_padded(sink, graph.metres);
    write_padded(sink, graph.seconds);
  });
  // Commits only after the callback has written everything; until then nothing appears under
  // `path`.
  file.commit();
}

}  // namespace kesu::tools
