// Buffered descriptor writes (retrying short writes and interruptions) and the gzip encoder.
#include "writer/sinks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/file_error.h"

namespace kesu::cch {

using internal::throw_os_error;

// Loops until every byte is accepted, because ::write may take fewer bytes than asked; the pointer
// and count move forward by what was written. EINTR retries the same call, any other error throws,
// and a return of 0 is turned into EIO, since it would otherwise repeat forever without progress.
void FileSink::write_through(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_os_error(errno);
    }
    if (written == 0) {
      throw_os_error(EIO);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void FileSink::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Flushing before a write that would overflow keeps the bytes already buffered ahead of the new
  // ones, whichever path those new bytes take.
  if (used_ + size > sizeof buffer_) {
    flush();
  }
  // A piece as large as the whole buffer skips copying and goes straight to the descriptor, which
  // is already empty after the flush above.
  if (size >= sizeof buffer_) {
    write_through(bytes, size);
    return;
  }
  std::memcpy(buffer_ + used_, bytes, size);
  used_ += size;
}

void FileSink::flush() {
  if (used_ > 0) {
    const std::size_t used = used_;
    // used_ is cleared before the write, so if write_through throws, a later flush does not send
    // the same bytes a second time.
    used_ = 0;
    write_through(buffer_, used);
  }
}

namespace internal {

GzipSink::GzipSink(FileSink& out) : out_(out) {
  // windowBits 15 + 16 asks zlib for a gzip header and trailer (CRC-32 and length).
  const int status = deflateInit2(&stream_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    throw_os_error(status == Z_MEM_ERROR ? ENOMEM : EINVAL);
  }
  // Set only after deflateInit2 succeeds, so the destructor calls deflateEnd only on a stream that
  // was initialised.
  open_ = true;
}

GzipSink::~GzipSink() {
  if (open_) {
    deflateEnd(&stream_);
  }
}

// Each round hands deflate the whole output buffer and passes whatever it produced to out_. With
// Z_FINISH it repeats until Z_STREAM_END, after the trailer is out. Otherwise it stops once all
// input is consumed and deflate left room in the buffer; a full buffer means more output may still
// be pending.
void GzipSink::drain(int flush) {
  for (;;) {
    stream_.next_out = buffer_;
    stream_.avail_out = sizeof buffer_;
    const int status = deflate(&stream_, flush);
    if (status == Z_STREAM_ERROR) {
      throw_os_error(EIO);
    }
    out_.write(buffer_, sizeof buffer_ - stream_.avail_out);
    if (flush == Z_FINISH ? status == Z_STREAM_END : stream_.avail_out != 0 && stream_.avail_in == 0) {
      return;
    }
  }
}

void GzipSink::write(const void* data, std::size_t size) {
  auto* bytes = static_cast<const unsigned char*>(data);
  constexpr std::size_t kPiece = 16384;  // avail_in is 32 bits wide
  while (size > 0) {
    // Each piece is fully consumed by drain before the pointer moves past it.
    const std::size_t piece = size < kPiece ? size : kPiece;
    stream_.next_in = const_cast<unsigned char*>(bytes);
    stream_.avail_in = static_cast<uInt>(piece);
    drain(Z_NO_FLUSH);
    bytes += piece;
    size -= piece;
  }
}

void GzipSink::finish() {
  // No new input: Z_FINISH only flushes pending output and the trailer.
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  drain(Z_FINISH);
}

}  // namespace internal
}  // namespace kesu::cch
