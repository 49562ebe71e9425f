// Helpers of the file-format tests: a scratch directory per test, raw file bytes in and out,
// a little-endian byte builder for hand-made files, gzip in both directions, and a matcher for
// the exact message of a CchFileError.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kesu/cch/files.h"

namespace kesu::cch::test {

using Bytes = std::vector<std::uint8_t>;

// Creates a fresh directory under the system temp directory and removes it with all its contents
// when destroyed, so each test gets its own scratch space.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesu-cch-files-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // passed through data(); on success `pattern` holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  // Copies are deleted because two copies would both remove the same directory.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Only joins the name onto the directory path; nothing is created on disk.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names of every entry, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration order is unspecified, so the names are sorted to let tests compare
    // against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

// Reads the whole file in binary mode; if the file cannot be opened, the result is empty rather
// than an error.
inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  // trunc drops any earlier content, so writing a shorter damaged copy leaves no stale tail
  // behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends integers least significant byte first by shifting, whatever the host order: u32(2) gives
// 02 00 00 00. Each method returns *this so that calls chain.
struct ByteBuilder {
  Bytes bytes;
  ByteBuilder& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteBuilder& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteBuilder& text(const char* s) {
    // Copies the characters without the terminating zero, so "CRTS_HCC" adds exactly 8 bytes.
    bytes.insert(bytes.end(), s, s + std::strlen(s));
    return *this;
  }
  // A section: byte length, then the values.
  ByteBuilder& section(std::initializer_list<std::uint32_t> values) {
    // The 64-bit length counts bytes, not values: section({0, 1}) is 8 + 2*4 = 16 bytes, and an
    // empty section is 8 bytes.
    u64(4 * values.size());
    for (std::uint32_t v : values) u32(v);
    return *this;
  }
  ByteBuilder& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

// Overwrites bytes already present, in host byte order through memcpy; no bounds are checked, so
// offset plus width must not exceed the size.
inline void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t v) { std::memcpy(bytes.data() + offset, &v, 4); }
inline void put_u64(Bytes& bytes, std::size_t offset, std::uint64_t v) { std::memcpy(bytes.data() + offset, &v, 8); }

inline Bytes gzip(const Bytes& plain) {
  z_stream s{};
  // A windowBits of 15 + 16 asks zlib for a gzip wrapper rather than a zlib header; failures are
  // recorded as test failures, not thrown.
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The output is sized from deflateBound plus a margin so that the single Z_FINISH call below can
  // finish the stream; it is then trimmed to total_out.
  Bytes out(deflateBound(&s, plain.size()) + 64);
  s.next_in = const_cast<Bytef*>(plain.data());
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The content of the first gzip member of `compressed`.
inline Bytes gunzip(const Bytes& compressed) {
  z_stream s{};
  // 15 + 16 makes inflate expect a gzip header.
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  Bytes out;
  std::uint8_t buffer[4096];
  s.next_in = const_cast<Bytef*>(compressed.data());
  s.avail_in = static_cast<uInt>(compressed.size());
  int status = Z_OK;
  // Each pass drains up to 4096 bytes. inflate returns Z_STREAM_END at the end of the first
  // member, so later members or trailing bytes go unread; an error code, such as for truncated
  // input, also ends the loop and fails the expectation below.
  while (status == Z_OK) {
    s.next_out = buffer;
    s.avail_out = sizeof buffer;
    status = inflate(&s, Z_NO_FLUSH);
    // Keeps only the part of the buffer that this pass filled: 4096 minus what is still free.
    out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
  }
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

// The message of the CchFileError that `action` throws, or "" when it throws none.
inline std::string file_error_of(const std::function<void()>& action,
                                 CchFileError::Kind kind = CchFileError::Kind::InvalidData) {
  try {
    // Only a CchFileError is caught; any other exception propagates to the test. A kind mismatch
    // is recorded as a failure, but the message is still returned.
    action();
  } catch (const CchFileError& error) {
    EXPECT_EQ(error.kind(), kind) << error.what();
    return error.what();
  }
  return "";
}

// Writes and commits.
template <class Write>
void write_committed(Write&& write) {
  // The lambda must return the StagedFile itself; if it throws, commit is never reached.
  StagedFile staged = write();
  staged.commit();
}

}  // namespace kesu::cch::test
