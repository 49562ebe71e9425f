// Access-profile snapshots: one installed profile and its two role target buckets in one file,
// so a kernel installs a prepared profile without snapping or building anything. The file is
// an 80-byte header ("KESUAP04", schema 6, bucket flag, body length, the street CCH's
// fingerprint, bucket bound, the four bucket array lengths, total length), the profile's 33
// fields encoded back to back, zero padding to 4 bytes, then the bucket words and entries
// exactly as they lie in memory. Everything is little-endian.
//
// Loading decodes the profile into memory but uses the bucket arrays in place from a read-only
// mapping, which the installed buckets keep alive. The file is untrusted: every length, offset,
// index and value is checked before the profile or the buckets are handed over for installing
// (coordinate/access_profile.h installs), so a failed load leaves the kernel exactly as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/access_profile_build.h"
#include "common/call_error.h"
#include "kesu/cch/structure.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"
#include "street_search/street_cch.h"

namespace kesu::access {

inline constexpr std::uint64_t kAccessSnapshotSizeGuard = 4294967296;  // bytes, body and file
inline constexpr std::uint64_t kAccessSnapshotHeaderBytes = 80;

struct AccessProfileSnapshotResult {
  std::string profile_key;
  double snapshot_bytes = 0;
  double elapsed_ns = 0;
};

// Writes the installed profile (null: none, an error) of a kernel on `snapshot`, and its
// buckets when a street CCH is attached, to `path` through an exclusively created, synced
// temporary renamed into place. Reads only.
Result<AccessProfileSnapshotResult> persist_access_profile_snapshot(const street::StreetSnapshot& snapshot,
                                                                    const street_search::AccessProfile* profile,
                                                                    const street_search::StreetCch* street_cch,
                                                                    const std::string& path);

// A snapshot file read and checked for installing: the profile with its component set, the
// role buckets read in place (with a street CCH attached; build time 0), and the file's size.
struct LoadedAccessProfile {
  PreparedAccessProfile prepared;
  std::uint64_t file_bytes = 0;
};

// Reads and checks the snapshot at `path` for the profile named `key`, against `snapshot` and
// the attached `street_cch` (null: none). Changes nothing.
Result<LoadedAccessProfile> read_access_profile_snapshot(const street::StreetSnapshot& snapshot,
                                                         const street_search::StreetCch* street_cch,
                                                         const std::string& path, const std::string& key);

// ---- the pieces, for tests ------------------------------------------------------------

// Where each part of a file lies, in bytes from its start; none when a sum overflows 64 bits.
struct AccessProfileLayout {
  std::uint64_t body_start = kAccessSnapshotHeaderBytes;
  std::uint64_t body_end = 0;
  std::uint64_t buckets_start = 0;  // A: the body end rounded up to 4 bytes
  std::uint64_t origin_entries = 0;
  std::uint64_t destination_words = 0;  // D
  std::uint64_t destination_entries = 0;
  std::uint64_t total = 0;  // T
};
std::optional<AccessProfileLayout> access_profile_layout(std::uint64_t body_length, std::uint64_t origin_words,
                                                         std::uint64_t origin_entries,
                                                         std::uint64_t destination_words,
                                                         std::uint64_t destination_entries);

// The body of a profile; fails with "the size limit has been reached" past 4294967296 bytes.
Result<std::vector<unsigned char>> encode_access_profile(const street_search::AccessProfile& profile);

// A body back into a profile (its component set empty). The error is the decoder's own text:
// the body ends early, a transfer's flag byte is not 0 or 1, the key is not UTF-8, or bytes are
// left over.
Result<std::shared_ptr<street_search::AccessProfile>> decode_access_profile(std::span<const unsigned char> body);

// What a load demands of a decoded profile for the snapshot's street graph of `node_count`
// nodes and the requested key: the first failed check's message, or none.
std::optional<std::string> validate_access_profile(const street_search::AccessProfile& profile,
                                                   std::uint32_t node_count, std::string_view requested_key);

// What a load demands of persisted buckets for a hierarchy of `node_count` nodes and a profile
// of `target_count` street targets: the first failed check's message, or none.
std::optional<std::string> validate_target_buckets(const street_search::StreetCchTargetBuckets& buckets,
                                                   std::uint32_t node_count, std::uint32_t target_count);

// A cheap identity of a street CCH: FNV-1a over its array lengths and 32 evenly spaced samples
// of each of rank, parent, up_first_out, up_head and both weight arrays.
std::uint64_t street_cch_fingerprint(const cch::CchView& structure, std::span<const std::uint32_t> forward,
                                     std::span<const std::uint32_t> backward);

}  // namespace kesu::access
