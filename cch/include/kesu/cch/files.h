// The on-disk forms of a contraction hierarchy: the structure file (seven query arrays laid
// out for use in place from a read-only mapping, optionally followed by one gzip stream with
// the input-arc mapping that customization needs) and the metric file (forward and backward
// weights). Readers map a file read-only and check every count, length, offset and id against
// the file before anything reads through it. Writers stage the bytes in an exclusively created
// temporary file next to the target, flush, sync and close it, and leave the rename to the
// caller, so that a failed write never leaves a partial file under the target name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "kesu/cch/error.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {

// The failure of a file operation. Io: an operating-system failure, its text as the system
// gives it ("No such file or directory (os error 2)"), or "not a regular file" (os_error 0) for
// a path that names a FIFO, a device or a socket. InvalidData: the file's content breaks
// its format; the text is one of the fixed messages of the readers. Both are CchErrors, which
// callers report with the status GenericFailure.
class CchFileError : public CchError {
 public:
  enum class Kind : std::uint8_t { Io, InvalidData };

  CchFileError(Kind kind, const std::string& message, int os_error = 0)
      : CchError(message), kind_(kind), os_error_(os_error) {}

  Kind kind() const noexcept { return kind_; }
  // The errno value of an Io error, 0 otherwise.
  int os_error() const noexcept { return os_error_; }

 private:
  Kind kind_;
  int os_error_;
};

// A whole file mapped read-only; an empty file has no mapping. Move-only.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Throws CchFileError (Io) when the file cannot be opened, measured or mapped, or is not a
  // regular file. The descriptor is closed before it returns. A name of a descriptor,
  // /proc/self/fd/<n> or /dev/fd/<n>, maps that descriptor's file (kesu/cch/descriptor_name.h).
  static MappedFile open(const std::string& path);
  // Maps the first `size` bytes of an open descriptor read-only and shared (nothing for a size
  // of 0); the caller keeps the descriptor. Throws CchFileError (Io) when mmap fails.
  static MappedFile map_descriptor(int fd, std::uint64_t size);

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::uint64_t size() const { return size_; }

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// A validated, memory-mapped structure file. Views over it are valid while it lives; it is
// read-only and may be read from any thread at once.
class MappedCch {
 public:
  static constexpr std::size_t kSectionCount = 7;

  bool has_payload() const { return payload_flag_; }
  // Where the gzip stream of the customization payload begins (the end of the seventh section).
  std::uint64_t payload_offset() const { return payload_offset_; }
  const MappedFile& mapping() const { return mapping_; }
  std::uint64_t mapping_length() const { return mapping_.size(); }
  // File offset of the first value of each section, in section order.
  const std::array<std::uint64_t, kSectionCount>& section_offsets() const { return section_offsets_; }
  std::uint32_t node_count() const { return node_count_; }
  std::uint32_t cch_arc_count() const { return cch_arc_count_; }
  std::uint32_t input_arc_count() const { return input_arc_count_; }

  CchView view() const;

 private:
  friend MappedCch open_cch_bundle(const std::string& path);

  bool payload_flag_ = false;
  std::uint64_t payload_offset_ = 0;
  MappedFile mapping_;
  std::array<std::uint64_t, kSectionCount> section_offsets_{};
  std::uint32_t node_count_ = 0;
  std::uint32_t cch_arc_count_ = 0;
  std::uint32_t input_arc_count_ = 0;
};

// A memory-mapped metric file: the forward and backward weights of every upward arc.
class MappedCchMetric {
 public:
  const MappedFile& mapping() const { return mapping_; }
  std::uint64_t mapping_length() const { return mapping_.size(); }
  std::uint64_t forward_offset() const { return 32; }
  std::uint64_t backward_offset() const { return backward_offset_; }
  std::uint32_t cch_arc_count() const { return cch_arc_count_; }
  // Heap bytes of the unpack index built on the first path request (0 before).
  std::uint64_t index_bytes() const;

  CchMetricView view() const;

 private:
  friend MappedCchMetric open_cch_metric(const std::string& path);

  MappedFile mapping_;
  std::uint64_t backward_offset_ = 0;
  std::uint32_t cch_arc_count_ = 0;
  std::shared_ptr<detail::UnpackIndex> unpack_index_;  // built on the first path request
};

// A fully written, synced and closed temporary file waiting to be renamed over its target.
// Its name is the target path followed by ".{process id}.{wall-clock ns}.tmp". Dropping it
// without commit() removes the temporary; the target is never touched before commit().
class FileSink;

class [[nodiscard]] StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& temporary_path() const { return temporary_path_; }
  const std::string& target_path() const { return target_path_; }
  bool pending() const { return !temporary_path_.empty(); }

  // Renames the temporary over the target. On failure the temporary is removed and a
  // CchFileError (Io) is thrown. Calling it twice throws.
  void commit();
  // Removes the temporary now; nothing happens when it is no longer pending.
  void discard() noexcept;

 private:
  friend StagedFile stage_file_as(const std::string&, const std::string&, const std::function<void(FileSink&)>&);
  friend StagedFile stage_file(const std::string&, const std::function<void(FileSink&)>&);

  // Only the staging functions make one, right after they created the temporary.
  StagedFile(std::string temporary_path, std::string target_path)
      : temporary_path_(std::move(temporary_path)), target_path_(std::move(target_path)) {}

  std::string temporary_path_;
  std::string target_path_;
};

// The 8 KiB buffered writer over the descriptor of a staged file. Failures throw
// CchFileError (Io).
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(const void* data, std::size_t size);
  void flush();

 private:
  void write_through(const unsigned char* data, std::size_t size);

  int fd_;
  std::size_t used_ = 0;
  unsigned char buffer_[8192];
};

// Creates `temporary_path` exclusively (O_CREAT | O_EXCL | O_NOFOLLOW, permission bits 0666
// before the file-creation mask: an existing file or a planted link at that name is an error and
// is left alone), runs `body` on a FileSink over it, flushes, syncs and closes it, and returns it
// staged for `target_path`. On any failure the temporary is removed and the error rethrown.
StagedFile stage_file_as(const std::string& temporary_path, const std::string& target_path,
                         const std::function<void(FileSink&)>& body);
// stage_file_as under the name target_path + ".{process id}.{wall-clock ns}.tmp"; a name that
// already exists is never reused, a fresh one is tried instead (a few times).
StagedFile stage_file(const std::string& target_path, const std::function<void(FileSink&)>& body);

// Writers. Each stages the file for `target_path` and returns it uncommitted; errors are
// CchFileError (Io) with nothing left on disk, or CchError for a malformed structure.
StagedFile write_cch_bundle(const Cch& cch, const std::string& target_path, bool with_customization);
StagedFile write_cch_query_index(const Cch& cch, const std::string& target_path);
StagedFile write_cch_bundle_with_customization(const Cch& cch, const std::string& target_path);
StagedFile write_cch_metric(const CchMetricView& metric, const std::string& target_path);
StagedFile write_cch_metric(const CchMetric& metric, const std::string& target_path);

// Readers. Throw CchFileError: Io for operating-system failures, InvalidData with the fixed
// message of the first failed check.
MappedCch open_cch_bundle(const std::string& path);
MappedCchMetric open_cch_metric(const std::string& path);
// The structure file with its customization payload, read back into an owned Cch equal to the
// one written (all sixteen arrays). Also rejects structures that are not chordal ("CCH
// structure is not chordal."), which parallel customization could not handle safely.
Cch load_customizable_cch(const std::string& path);

// The structural checks open_cch_bundle runs on the mapped arrays (node and arc counts from the
// header). Throws CchFileError (InvalidData).
void validate_cch_structure(const CchView& view, std::uint64_t node_count, std::uint64_t cch_arc_count);

// Checks that every upper neighbour of a rank other than its parent is an upper neighbour of
// that parent, which makes the structure chordal and every upper neighbour an ancestor.
// Expects a view that passed validate_cch_structure. Throws CchFileError (InvalidData).
void validate_cch_chordal(const CchView& view);

}  // namespace kesu::cch
