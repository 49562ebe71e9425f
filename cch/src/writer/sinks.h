// The gzip encoder (deflate level 1) that writes through a FileSink, and the section helpers
// of the file writers. Failures throw CchFileError (Io).
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "kesu/cch/files.h"

namespace kesu::cch::internal {

using kesu::cch::FileSink;

class GzipSink {
 public:
  explicit GzipSink(FileSink& out);
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;
  ~GzipSink();

  void write(const void* data, std::size_t size);
  // Ends the stream and writes its trailer; nothing may be written after it.
  void finish();

 private:
  void drain(int flush);

  FileSink& out_;
  z_stream stream_{};
  bool open_ = false;
  unsigned char buffer_[8192];
};

// Values as little-endian 32-bit integers, in pieces of at most 4096, so no copy of a whole
// array is ever made.
template <class Sink>
void write_u32_values(Sink& sink, std::span<const std::uint32_t> values) {
  constexpr std::size_t kChunk = 4096;
  for (std::size_t i = 0; i < values.size(); i += kChunk) {
    const std::size_t count = values.size() - i < kChunk ? values.size() - i : kChunk;
    sink.write(values.data() + i, 4 * count);
  }
}

// A section: its byte length (4 per value) as a little-endian 64-bit value, then the values.
template <class Sink>
void write_u32_section(Sink& sink, std::span<const std::uint32_t> values) {
  const std::uint64_t byte_length = 4ull * values.size();
  sink.write(&byte_length, sizeof byte_length);
  write_u32_values(sink, values);
}

}  // namespace kesu::cch::internal
