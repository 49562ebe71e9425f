/*
 * Saves an installed access profile to one file and loads it back as a ready profile. The file is
 * a fixed header, then the profile body encoded field by field in the order visit_profile_fields
 * gives, then zero padding to a four-byte boundary, then the origin and destination target-bucket
 * words and entries of the attached street CCH, if any. Persisting runs the same checks a load
 * applies, encodes the body in two passes (count, then fill), computes the layout with overflow
 * checks and writes through a staged file. Loading maps the file, checks magic, schema and layout
 * against the mapped size, decodes and validates the body, maps bucket views in place after a
 * fingerprint match, and derives public components last.
 */
#include "access/access_profile_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/elapsed.h"
#include "common/path_parent.h"
#include "common/regular_file.h"
#include "common/utf8.h"
#include "kesu/cch/files.h"
#include "street_search/street_cch_buckets.h"

namespace kesu::access {

using street_search::AccessProfile;
using street_search::AnchorSnap;
using street_search::kNoKey;
using street_search::kProfileNotConfigured;
using street_search::LinkedAccessEdge;
using street_search::public_component_set;
using street_search::street_target_entries;
using street_search::StreetTargetEntry;

namespace {

static_assert(std::endian::native == std::endian::little, "snapshots are written in host byte order");

using Clock = std::chrono::steady_clock;

// Header bytes 0 to 7, compared byte for byte on load before any other header field is read.
constexpr char kMagic[8] = {'K', 'E', 'S', 'U', 'A', 'P', '0', '4'};
// Header bytes 8 to 11; a file with any other value is refused as unsupported before its layout or
// body is looked at.
constexpr std::uint32_t kSchema = 6;

constexpr const char* kMissingDirectory = "Native access-profile snapshot directory does not exist.";
constexpr const char* kSizeGuard = "Native access-profile snapshot exceeds its size guard.";
constexpr const char* kSizeLimit = "the size limit has been reached";
// Persist failures put their inner reason after this prefix; kSizeLimit is one such inner reason,
// returned bare by encode_access_profile.
constexpr const char* kPersistFailed = "Unable to persist native access profile: ";
constexpr const char* kEmptyOrHuge = "Persisted native access profile is empty or exceeds its size guard.";
constexpr const char* kUnsupported = "Persisted native access profile has an unsupported schema.";
constexpr const char* kLayout = "Persisted native access profile layout is inconsistent.";
constexpr const char* kDecodeFailed = "Unable to decode native access profile: ";
constexpr const char* kIdentity = "Persisted access profile identity does not match the request.";
constexpr const char* kDimensions = "Persisted access profile dimensions or policy are invalid.";
constexpr const char* kOutOfRange = "Persisted access profile contains an out-of-range index.";
constexpr const char* kInvalidValue = "Persisted access profile contains an invalid value.";
constexpr const char* kUnordered = "Persisted access profile lookup keys are not strictly ordered.";
constexpr const char* kCchWithoutIndex =
    "Persisted native access profile contains street CCH data but no CCH is loaded.";
constexpr const char* kOtherCch = "Persisted native access profile targets a different street CCH.";
constexpr const char* kBucketsInconsistent = "Persisted street CCH target buckets are inconsistent.";
constexpr const char* kBitmapInconsistent = "Persisted street CCH bucket bitmap is inconsistent.";
constexpr const char* kOffsetsInconsistent = "Persisted street CCH bucket offsets are inconsistent.";
constexpr const char* kEntryInconsistent = "Persisted street CCH bucket entry is inconsistent.";

// ---- body encoding ---------------------------------------------------------------------
// The 33 fields in their order, for the encoder (a const profile) and the decoder alike.
template <class Visitor, class Profile>
void visit_profile_fields(Visitor& v, Profile& p) {
  // Profile is const for the encoder and mutable for the decoder, so this one call sequence both
  // writes and fills each field, and reordering these lines changes the file format for both at
  // once.
  v.text(p.profile_key);
  v.array(p.anchor_lons);
  v.array(p.anchor_lats);
  v.array(p.anchor_member_offsets);
  v.array(p.anchor_member_indices);
  v.snaps(p.anchor_snaps);
  v.array(p.member_anchor_offsets);
  v.array(p.member_anchor_indices);
  v.array(p.member_lons);
  v.array(p.member_lats);
  v.array(p.member_origin_eligible);
  v.array(p.member_destination_eligible);
  v.array(p.member_stop_keys);
  v.array(p.member_station_keys);
  v.array(p.stop_lons);
  v.array(p.stop_lats);
  v.array(p.origin_station_member_offsets);
  v.array(p.origin_station_members);
  v.array(p.destination_station_member_offsets);
  v.array(p.destination_station_members);
  v.array(p.linked_access_offsets);
  v.edges(p.linked_access_edges);
  v.array(p.reverse_linked_access_offsets);
  v.edges(p.reverse_linked_access_edges);
  v.number(p.walking_speed_kph);
  v.number(p.access_padding_factor);
  v.number(p.access_overhead_seconds);
  v.array(p.access_grid_keys);
  v.array(p.access_grid_offsets);
  v.array(p.access_grid_anchors);
  v.array(p.street_target_nodes);
  v.array(p.street_target_offsets);
  v.entries(p.street_target_entries);
}

// One template walks the fields for both passes of the encoder: a counting sink for the exact
// size, then a sink that fills the buffer of that size.

struct CountingSink {
  // Only adds up lengths and never reads the bytes, so the measuring pass allocates nothing.
  std::uint64_t size = 0;
  void bytes(const void*, std::size_t n) { size += n; }
};

// Writes at a cursor with no bound check: it relies on a buffer exactly as large as CountingSink
// measured for the same profile.
struct BufferSink {
  unsigned char* at;
  void bytes(const void* data, std::size_t n) {
    // memcpy with a null pointer is undefined even for zero bytes, and an empty vector's data()
    // may be null.
    if (n != 0) std::memcpy(at, data, n);
    at += n;
  }
};

// Scalars go out as their raw host bytes, little-endian per the assertion above, and every count
// is a 64-bit value whatever size_t is.
template <class Sink>
struct Encoder {
  Sink& sink;

  template <class T>
  void scalar(T value) {
    static_assert(std::is_arithmetic_v<T>);
    sink.bytes(&value, sizeof value);
  }
  void count(std::size_t n) { scalar(static_cast<std::uint64_t>(n)); }
  template <class T>
  void array(const std::vector<T>& values) {
    count(values.size());
    // Elements are copied as raw memory, so an array is its count followed by count times
    // sizeof(T) bytes with no per-element framing.
    sink.bytes(values.data(), values.size() * sizeof(T));
  }
  // Edges are written member by member rather than as one struct, so no struct padding reaches the
  // file and the record matches the decoder's field-by-field reads.
  void edges(const std::vector<LinkedAccessEdge>& list) {
    count(list.size());
    for (const LinkedAccessEdge& e : list) {
      scalar(e.from_stop);
      scalar(e.to_stop);
      scalar(e.station);
      scalar(e.min_duration_seconds);
      scalar(e.path_distance_m);
      // One byte, 0 or 1; the decoder refuses any other value.
      scalar(static_cast<std::uint8_t>(e.osm_certified ? 1 : 0));
    }
  }

  // A 64-bit byte length followed by the bytes, with no terminator.
  void text(const std::string& t) {
    count(t.size());
    sink.bytes(t.data(), t.size());
  }
  void number(double d) { scalar(d); }
  // A list of lists: the outer count, then for each anchor its own count and its (node, distance)
  // pairs.
  void snaps(const std::vector<std::vector<AnchorSnap>>& lists) {
    count(lists.size());
    for (const std::vector<AnchorSnap>& snaps : lists) {
      count(snaps.size());
      for (const AnchorSnap& s : snaps) {
        scalar(s.node);
        scalar(s.distance_m);
      }
    }
  }
  void entries(const std::vector<StreetTargetEntry>& list) {
    count(list.size());
    for (const StreetTargetEntry& e : list) {
      scalar(e.member);
      scalar(e.distance_m);
    }
  }
};

// ---- body decoding ---------------------------------------------------------------------

// Thrown inside the decoder with its own text; caught at its single entry point.
struct DecodeFailure {
  std::string text;
};

// Reads the body front to back with the cursor at_; every read goes through take, which throws
// rather than read past the end, so a truncated or corrupt body becomes a DecodeFailure naming
// byte offsets.
class Decoder {
 public:
  explicit Decoder(std::span<const unsigned char> body) : body_(body) {}

  template <class T>
  T scalar() {
    T value;
    // memcpy rather than a pointer cast, because offsets inside the body carry no alignment for T.
    std::memcpy(&value, take(sizeof value), sizeof value);
    return value;
  }
  std::uint64_t count() { return scalar<std::uint64_t>(); }

  // A length prefix reserves at most 1 MiB ahead of the elements actually read.
  template <class T, class Read>
  void list(std::vector<T>& out, Read read) {
    const std::uint64_t n = count();
    out.clear();
    // Example: a corrupt count of 2^40 snap lists reserves only 1048576 / sizeof(T) slots; the
    // loop then throws at the first element the body cannot supply instead of attempting a huge
    // allocation first.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1048576 / sizeof(T))));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(read());
  }
  template <class T>
  void array(std::vector<T>& out) {
    // The bound compares n with the remaining bytes divided by sizeof(T), so a huge n cannot
    // overflow a multiplication before it is checked; once it passes, the take below cannot fail.
    const std::uint64_t n = count();
    // Plain arrays copy in one step once the body is known to hold them.
    if (n > (body_.size() - at_) / sizeof(T)) fail_short(n * sizeof(T));
    out.resize(static_cast<std::size_t>(n));
    const unsigned char* from = take(n * sizeof(T));
    if (n != 0) std::memcpy(out.data(), from, n * sizeof(T));
  }
  void edges(std::vector<LinkedAccessEdge>& out) {
    list(out, [&] {
      LinkedAccessEdge e;
      e.from_stop = scalar<std::uint32_t>();
      e.to_stop = scalar<std::uint32_t>();
      e.station = scalar<std::uint32_t>();
      e.min_duration_seconds = scalar<std::uint32_t>();
      e.path_distance_m = scalar<double>();
      // The offset is captured before the read so the error points at the flag byte itself.
      const std::uint64_t flag_at = at_;
      const auto flag = scalar<std::uint8_t>();
      if (flag > 1) {
        throw DecodeFailure{"invalid osmCertified flag byte " + std::to_string(flag) + " at byte " +
                            std::to_string(flag_at)};
      }
      e.osm_certified = flag == 1;
      return e;
    });
  }

  void text(std::string& t) {
    const std::uint64_t length = count();
    const unsigned char* bytes = take(length);
    t.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    // The key is the only text field; besides fitting in the body it must be valid UTF-8, and the
    // checker's own text is carried into the error.
    if (std::string problem = utf8_problem(t); !problem.empty()) {
      throw DecodeFailure{"profile key is not valid UTF-8: " + problem};
    }
  }
  void number(double& d) { d = scalar<double>(); }
  // Both levels go through list, so every inner count is capped in what it reserves as well.
  void snaps(std::vector<std::vector<AnchorSnap>>& lists) {
    list(lists, [&] {
      std::vector<AnchorSnap> snaps;
      list(snaps, [&] {
        AnchorSnap s;
        s.node = scalar<std::uint32_t>();
        s.distance_m = scalar<double>();
        return s;
      });
      return snaps;
    });
  }
  void entries(std::vector<StreetTargetEntry>& out) {
    list(out, [&] {
      StreetTargetEntry e;
      e.member = scalar<std::uint32_t>();
      e.distance_m = scalar<double>();
      return e;
    });
  }
  // Called after the last field, so a body longer than its fields is refused and the header's
  // body_length must match the encoding exactly.
  void finish() const {
    if (at_ != body_.size()) {
      throw DecodeFailure{std::to_string(body_.size() - at_) + " bytes left over after the profile"};
    }
  }

 private:
  // at_ never exceeds the body size, so the subtraction cannot wrap, and comparing n with the
  // remainder also covers an n too large to add to at_.
  const unsigned char* take(std::uint64_t n) {
    if (n > body_.size() - at_) fail_short(n);
    const unsigned char* p = body_.data() + at_;
    at_ += n;
    return p;
  }
  // Reports the body size, the bytes wanted and the cursor offset; serves both scalar and bulk
  // reads.
  [[noreturn]] void fail_short(std::uint64_t wanted) const {
    throw DecodeFailure{"the body ends at byte " + std::to_string(body_.size()) + " where " +
                        std::to_string(wanted) + " more bytes from byte " + std::to_string(at_) + " were expected"};
  }

  std::span<const unsigned char> body_;
  std::uint64_t at_ = 0;
};

// ---- profile checks --------------------------------------------------------------------

bool check_profile_csr(const std::vector<std::uint32_t>& offsets, std::uint64_t rows, std::uint64_t entries) {
  // A CSR of rows has rows + 1 offsets starting at 0, ending at the entry count and never
  // decreasing, equal neighbours being empty rows; example: rows 3 and entries 5 accept {0, 2, 2,
  // 5}. The size test runs first so front() and back() never see an empty vector.
  if (offsets.size() != rows + 1 || offsets.front() != 0) return false;
  if (offsets.back() != static_cast<std::uint32_t>(entries)) return false;
  return std::is_sorted(offsets.begin(), offsets.end());
}

template <class T, class Ok>
bool all_of(const std::vector<T>& values, Ok ok) {
  return std::all_of(values.begin(), values.end(), ok);
}

// NaN and both infinities fail isfinite; negative zero passes d >= 0.
bool finite_non_negative(double d) { return std::isfinite(d) && d >= 0; }

// Every stop-index field, station included, must name an existing stop, and the path distance only
// has to be finite; min_duration_seconds is not checked.
bool edges_valid(const std::vector<LinkedAccessEdge>& edges, std::uint64_t stops) {
  return all_of(edges, [&](const LinkedAccessEdge& e) {
    return e.from_stop < stops && e.to_stop < stops && e.station < stops && std::isfinite(e.path_distance_m);
  });
}

// ---- bucket views ------------------------------------------------------------------------

street_search::StreetCchTargetBuckets target_bucket_view(const std::shared_ptr<const cch::MappedFile>& mapping,
                                                         std::uint64_t words_at, std::uint64_t word_count,
                                                         std::uint64_t entries_at, std::uint64_t entry_count,
                                                         std::uint32_t bound) {
  // The view points into the mapping rather than copying from it and holds the shared mapping, so
  // the file stays mapped while any view lives; the offsets come from access_profile_layout and
  // the counts from the header, and validate_target_buckets checks the contents afterwards.
  street_search::StreetCchTargetBuckets view;
  const auto* base = reinterpret_cast<const unsigned char*>(mapping->bytes().data());
  view.mapping = mapping;
  view.mapped_words = {reinterpret_cast<const std::uint32_t*>(base + words_at), static_cast<std::size_t>(word_count)};
  view.mapped_entries = {reinterpret_cast<const street_search::BucketEntry*>(base + entries_at),
                         static_cast<std::size_t>(entry_count)};
  view.bound = bound;
  return view;
}

// ---- the file header ----------------------------------------------------------------------

struct Header {
  // Stored by encode_header at fixed offsets: flag at 12, body length at 16, fingerprint at 24,
  // bound at 32, the four bucket counts at 40 through 64 and the total file size at 72; bytes 0 to
  // 11 hold magic and schema.
  std::uint32_t bucket_flag = 0;
  std::uint64_t body_length = 0;
  std::uint64_t fingerprint = 0;
  std::uint32_t bucket_bound = 0;
  std::uint64_t origin_words = 0, origin_entries = 0, destination_words = 0, destination_entries = 0;
  std::uint64_t total = 0;
};

// Unaligned host-order stores and loads through memcpy, used only at the header's fixed offsets.
template <class T>
void put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}
template <class T>
T get(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::array<unsigned char, kAccessSnapshotHeaderBytes> encode_header(const Header& h) {
  // Zero-initialised, so any byte the puts below skip, such as 36 to 39 after the 32-bit bound, is
  // zero in the file.
  std::array<unsigned char, kAccessSnapshotHeaderBytes> out{};
  std::memcpy(out.data(), kMagic, 8);
  put(out.data() + 8, kSchema);
  put(out.data() + 12, h.bucket_flag);
  put(out.data() + 16, h.body_length);
  put(out.data() + 24, h.fingerprint);
  put(out.data() + 32, h.bucket_bound);
  put(out.data() + 40, h.origin_words);
  put(out.data() + 48, h.origin_entries);
  put(out.data() + 56, h.destination_words);
  put(out.data() + 64, h.destination_entries);
  put(out.data() + 72, h.total);
  return out;
}

// Reads everything except magic and schema, which the caller checks first; the caller must also
// have at least kAccessSnapshotHeaderBytes available at the pointer.
Header decode_header(const unsigned char* at) {
  Header h;
  h.bucket_flag = get<std::uint32_t>(at + 12);
  h.body_length = get<std::uint64_t>(at + 16);
  h.fingerprint = get<std::uint64_t>(at + 24);
  h.bucket_bound = get<std::uint32_t>(at + 32);
  h.origin_words = get<std::uint64_t>(at + 40);
  h.origin_entries = get<std::uint64_t>(at + 48);
  h.destination_words = get<std::uint64_t>(at + 56);
  h.destination_entries = get<std::uint64_t>(at + 64);
  h.total = get<std::uint64_t>(at + 72);
  return h;
}

// Hashes samples of the loaded structure and of both metric directions; a file stores this value
// when written with an index and a load compares it against the index then attached.
std::uint64_t kernel_fingerprint(const street_search::StreetCch& c) {
  const cch::CchMetricView metric = c.metric->view();
  return street_cch_fingerprint(c.structure->view(), metric.forward, metric.backward);
}

// Writes the staged file; every failure is the persist error around its inner text.
Result<std::uint64_t> write_snapshot_file(const std::string& path, const Header& header,
                                          const std::vector<unsigned char>& body, const AccessProfileLayout& layout,
                                          const street_search::StreetCchTargetBuckets* origin,
                                          const street_search::StreetCchTargetBuckets* destination) {
  try {
    const auto head = encode_header(header);
    // The callback streams header, body, padding and the two bucket regions in the order
    // access_profile_layout assumes; if anything throws, commit below is never reached.
    cch::StagedFile staged = cch::stage_file(path, [&](cch::FileSink& sink) {
      sink.write(head.data(), head.size());
      sink.write(body.data(), body.size());
      static constexpr unsigned char zeros[4] = {0, 0, 0, 0};
      // buckets_start - body_end is 0 to 3, the round-up to a multiple of four, so the four-byte
      // zeros array always covers it.
      sink.write(zeros, static_cast<std::size_t>(layout.buckets_start - layout.body_end));
      // Origin then destination, each as words then entries, matching the layout offsets; without
      // an index both are null and the file ends after the padding.
      for (const auto* buckets : {origin, destination}) {
        if (buckets == nullptr) continue;
        const auto words = buckets->words();
        const auto entries = buckets->entries();
        sink.write(words.data(), words.size_bytes());
        sink.write(entries.data(), entries.size_bytes());
      }
    });
    staged.commit();
    struct stat info {};
    // The size returned is what stat reports at the path after the commit.
    if (::stat(path.c_str(), &info) != 0) return CallError::generic(kPersistFailed + os_failure_text(errno));
    return static_cast<std::uint64_t>(info.st_size);
  } catch (const cch::CchError& e) {
    return CallError::generic(kPersistFailed + std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return CallError::generic(kPersistFailed + std::string("out of memory"));
  }
}

}  // namespace

// Offsets are absolute file positions, each region starting where the previous one ends; example:
// if header bytes plus body_length is 93, buckets_start is 96, 10 origin words put origin entries
// at 136, and 5 origin entries put destination words at 176. Any overflow in the sums or products
// yields nullopt, which both callers refuse.
std::optional<AccessProfileLayout> access_profile_layout(std::uint64_t body_length, std::uint64_t origin_words,
                                                         std::uint64_t origin_entries,
                                                         std::uint64_t destination_words,
                                                         std::uint64_t destination_entries) {
  AccessProfileLayout l;
  bool overflow = false;
  auto add = [&](std::uint64_t a, std::uint64_t b) {
    std::uint64_t s = 0;
    overflow |= __builtin_add_overflow(a, b, &s);
    return s;
  };
  auto mul = [&](std::uint64_t a, std::uint64_t b) {
    std::uint64_t p = 0;
    overflow |= __builtin_mul_overflow(a, b, &p);
    return p;
  };
  l.body_end = add(kAccessSnapshotHeaderBytes, body_length);
  // Adding 3 and clearing the low two bits rounds up to a multiple of four, so the bucket words
  // start on a four-byte boundary counted from the file start.
  l.buckets_start = add(body_length, kAccessSnapshotHeaderBytes + 3) & ~std::uint64_t{3};
  // Words take 4 bytes and entries 8 each; these factors must agree with what write_snapshot_file
  // writes from words() and entries().
  l.origin_entries = add(l.buckets_start, mul(4, origin_words));
  l.destination_words = add(l.origin_entries, mul(8, origin_entries));
  l.destination_entries = add(l.destination_words, mul(4, destination_words));
  l.total = add(l.destination_entries, mul(8, destination_entries));
  if (overflow) return std::nullopt;
  return l;
}

// Two passes over the same fields: the counting pass gives the exact size, checked against the
// guard before anything is allocated, and the filling pass writes into a buffer of exactly that
// size.
Result<std::vector<unsigned char>> encode_access_profile(const AccessProfile& profile) {
  CountingSink counter;
  Encoder<CountingSink> measure{counter};
  visit_profile_fields(measure, profile);
  if (counter.size > kAccessSnapshotSizeGuard) return CallError::generic(kSizeLimit);
  std::vector<unsigned char> body;
  try {
    body.resize(static_cast<std::size_t>(counter.size));
  } catch (const std::bad_alloc&) {
    return CallError::generic("out of memory");
  }
  BufferSink sink{body.data()};
  Encoder<BufferSink> fill{sink};
  visit_profile_fields(fill, profile);
  return body;
}

// Fields are filled in place by the visitor; on any failure the partial profile is dropped and
// only the decoder's text is returned, which read_access_profile_snapshot prefixes.
Result<std::shared_ptr<AccessProfile>> decode_access_profile(std::span<const unsigned char> body) {
  auto profile = std::make_shared<AccessProfile>();
  try {
    Decoder decoder(body);
    visit_profile_fields(decoder, *profile);
    // Refuses trailing bytes, so a header body_length longer than the encoded fields fails here.
    decoder.finish();
  } catch (const DecodeFailure& failure) {
    return CallError::generic(failure.text);
  } catch (const std::bad_alloc&) {
    return CallError::generic("out of memory");
  } catch (const std::length_error&) {
    return CallError::generic("out of memory");
  }
  return profile;
}

// Groups run in a fixed order, each returning its own message at its first failure: identity,
// dimensions and policy, CSR shapes, index ranges, finite values, key order. Returns nullopt on a
// pass; node_count bounds every street node the profile names.
std::optional<std::string> validate_access_profile(const AccessProfile& p, std::uint32_t node_count,
                                                   std::string_view requested_key) {
  // The stored key must equal the requested one and must not be blank after trimming; persist
  // passes the profile's own key, so there only the blank test can refuse.
  if (requested_key != p.profile_key || trim_white_space(p.profile_key).empty()) return kIdentity;

  // a counts anchors, b members and c stops; every parallel array must match its count, with one
  // snap list per anchor.
  const std::uint64_t a = p.anchor_lons.size(), b = p.member_lons.size(), c = p.stop_lons.size();
  const bool dimensions = p.anchor_lats.size() == a && p.anchor_snaps.size() == a && p.member_lats.size() == b &&
                          p.member_origin_eligible.size() == b && p.member_destination_eligible.size() == b &&
                          p.member_stop_keys.size() == b && p.member_station_keys.size() == b &&
                          p.stop_lats.size() == c;
  // Walking speed and padding factor must be positive while the overhead may be zero, and all
  // three must be finite.
  const bool policy = p.walking_speed_kph > 0 && std::isfinite(p.walking_speed_kph) &&
                      p.access_padding_factor > 0 && std::isfinite(p.access_padding_factor) &&
                      std::isfinite(p.access_overhead_seconds) && p.access_overhead_seconds >= 0;
  if (!dimensions || !policy) return kDimensions;

  struct Csr {
    const char* name;
    const std::vector<std::uint32_t>& offsets;
    std::uint64_t rows;
    std::uint64_t entries;
  };
  // Rows per section: anchor-member per anchor, member-anchor per member, the station-member and
  // linked-access sections per stop, the grid per grid key and street targets per target node.
  const Csr sections[] = {
      {"anchor-member", p.anchor_member_offsets, a, p.anchor_member_indices.size()},
      {"member-anchor", p.member_anchor_offsets, b, p.member_anchor_indices.size()},
      {"origin-station-member", p.origin_station_member_offsets, c, p.origin_station_members.size()},
      {"destination-station-member", p.destination_station_member_offsets, c, p.destination_station_members.size()},
      {"linked-access", p.linked_access_offsets, c, p.linked_access_edges.size()},
      {"reverse-linked-access", p.reverse_linked_access_offsets, c, p.reverse_linked_access_edges.size()},
      {"access-grid", p.access_grid_offsets, p.access_grid_keys.size(), p.access_grid_anchors.size()},
      {"street-target", p.street_target_offsets, p.street_target_nodes.size(), p.street_target_entries.size()},
  };
  for (const Csr& s : sections) {
    if (!check_profile_csr(s.offsets, s.rows, s.entries)) {
      return "Persisted access profile " + std::string(s.name) + " CSR is invalid.";
    }
  }

  // below(limit) builds the predicate v < limit; station keys may be kNoKey for a member with no
  // station, while stop keys may not.
  auto below = [](std::uint64_t limit) { return [limit](std::uint32_t v) { return v < limit; }; };
  const bool in_range =
      all_of(p.anchor_member_indices, below(b)) && all_of(p.member_anchor_indices, below(a)) &&
      all_of(p.member_stop_keys, below(c)) &&
      all_of(p.member_station_keys, [&](std::uint32_t v) { return v == kNoKey || v < c; }) &&
      all_of(p.origin_station_members, below(b)) && all_of(p.destination_station_members, below(b)) &&
      all_of(p.access_grid_anchors, below(a)) &&
      all_of(p.street_target_entries, [&](const StreetTargetEntry& e) { return e.member < b; }) &&
      all_of(p.street_target_nodes, below(node_count));
  if (!in_range) return kOutOfRange;

  auto finite = [](double d) { return std::isfinite(d); };
  // Snap nodes must exist in the street graph, snap and target distances must be finite and
  // non-negative, and every coordinate must be finite, with no range check on coordinates.
  const bool values =
      all_of(p.anchor_snaps,
             [&](const std::vector<AnchorSnap>& snaps) {
               return all_of(snaps, [&](const AnchorSnap& s) {
                 return s.node < node_count && finite_non_negative(s.distance_m);
               });
             }) &&
      all_of(p.street_target_entries, [](const StreetTargetEntry& e) { return finite_non_negative(e.distance_m); }) &&
      edges_valid(p.linked_access_edges, c) && edges_valid(p.reverse_linked_access_edges, c) &&
      all_of(p.anchor_lons, finite) && all_of(p.anchor_lats, finite) && all_of(p.member_lons, finite) &&
      all_of(p.member_lats, finite) && all_of(p.stop_lons, finite) && all_of(p.stop_lats, finite);
  if (!values) return kInvalidValue;

  // Refuses any neighbour pair with x >= y, so duplicate keys fail too; empty and single-key
  // arrays pass.
  auto strictly = [](const auto& keys) {
    return std::adjacent_find(keys.begin(), keys.end(), [](auto x, auto y) { return x >= y; }) == keys.end();
  };
  if (!strictly(p.access_grid_keys) || !strictly(p.street_target_nodes)) return kUnordered;
  return std::nullopt;
}

// The words array is words[0] holding the node count, then one triple per 64-node block (set bits
// in all earlier blocks, mask low half, mask high half), then set_bits + 1 offsets into entries,
// one bucket per set bit. Example: node_count 100 gives 2 blocks, and the second block's mask may
// use only bits 0 to 35.
std::optional<std::string> validate_target_buckets(const street_search::StreetCchTargetBuckets& buckets,
                                                   std::uint32_t node_count, std::uint32_t target_count) {
  const std::span<const std::uint32_t> words = buckets.words();
  const std::span<const street_search::BucketEntry> entries = buckets.entries();
  const std::uint64_t blocks = (std::uint64_t{node_count} + 63) / 64;
  if (words.size() < 3 * blocks + 2 || words[0] != node_count ||
      buckets.bound != street_search::kProfileBucketBoundUnits) {
    return kBucketsInconsistent;
  }
  std::uint64_t set_bits = 0;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    // The first word of each triple must be the running count of set bits before that block.
    if (words[1 + 3 * k] != set_bits) return kBitmapInconsistent;
    std::uint64_t mask = words[2 + 3 * k] | std::uint64_t{words[3 + 3 * k]} << 32;
    if (k + 1 == blocks && node_count % 64 != 0) {
      // Bits at or above node_count in the last block would mark nodes that do not exist.
      if ((mask >> (node_count % 64)) != 0) return kBitmapInconsistent;
    }
    set_bits += static_cast<std::uint64_t>(std::popcount(mask));
  }
  // 1 + 3 * blocks count-and-bitmap words plus set_bits + 1 offsets leaves nothing over.
  if (words.size() != 3 * blocks + set_bits + 2) return kOffsetsInconsistent;
  const std::span<const std::uint32_t> offsets = words.subspan(1 + 3 * blocks);
  if (offsets.front() != 0 || offsets.back() != static_cast<std::uint32_t>(entries.size())) {
    return kOffsetsInconsistent;
  }
  // Strictly rising offsets mean every marked node has a non-empty bucket.
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] <= offsets[i - 1]) return kOffsetsInconsistent;
  }
  // Entries of one bucket ascend by (distance, target): a bounded scan stops at the first
  // entry past its bound, so a disorder would hide the entries after it.
  for (std::size_t r = 0; r + 1 < offsets.size(); ++r) {
    for (std::uint32_t i = offsets[r]; i < offsets[r + 1]; ++i) {
      const street_search::BucketEntry& e = entries[i];
      // Targets index this profile's street target nodes, and no distance may exceed the fixed
      // profile bound that the bound field was checked against above.
      if (e.target >= target_count || e.distance > street_search::kProfileBucketBoundUnits) {
        return kEntryInconsistent;
      }
      if (i > offsets[r]) {
        const street_search::BucketEntry& before = entries[i - 1];
        if (before.distance > e.distance || (before.distance == e.distance && before.target > e.target)) {
          return kEntryInconsistent;
        }
      }
    }
  }
  return std::nullopt;
}

// Samples rather than hashing whole arrays: each array adds its count and 32 values at indices k *
// (n - 1) / 31, so n = 63 samples 0, 2, ..., 62 and n = 1 samples index 0 thirty-two times, while
// an empty array adds only its count. Mixing is xor then multiply, so the order of values matters.
std::uint64_t street_cch_fingerprint(const cch::CchView& structure, std::span<const std::uint32_t> forward,
                                     std::span<const std::uint32_t> backward) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
  auto samples = [&](std::uint64_t count, std::span<const std::uint32_t> values) {
    mix(count);
    const std::uint64_t n = values.size();
    if (n == 0) return;
    for (std::uint64_t k = 0; k < 32; ++k) mix(values[k * (n - 1) / 31]);
  };
  // The structure arrays are sampled with the counts that describe them (n nodes, n + 1 first-out
  // entries, m arcs), and both metric directions with the forward length.
  const std::uint64_t n = structure.node_count(), m = structure.cch_arc_count(), w = forward.size();
  samples(n, structure.rank);
  samples(n, structure.elimination_tree_parent);
  samples(n + 1, structure.up_first_out);
  samples(m, structure.up_head);
  samples(w, forward);
  samples(w, backward);
  return h;
}

// Nothing is written until every check passes: profile present, both bucket sets prepared when an
// index is attached, parent directory present, the load's own validation, the body encoded and the
// layout within the size guard. Returns the key, the file size and the elapsed nanoseconds.
Result<AccessProfileSnapshotResult> persist_access_profile_snapshot(const street::StreetSnapshot& snapshot,
                                                                    const AccessProfile* installed,
                                                                    const street_search::StreetCch* c,
                                                                    const std::string& path) {
  const auto start = Clock::now();
  if (installed == nullptr) return CallError::generic(kProfileNotConfigured);
  const AccessProfile& profile = *installed;
  Header header;
  const street_search::StreetCchTargetBuckets* origin = nullptr;
  const street_search::StreetCchTargetBuckets* destination = nullptr;
  // With an index the header records flag 1, the index fingerprint, the origin bound and all four
  // bucket counts; without one they stay zero, exactly what a load without an index requires.
  if (c != nullptr) {
    if (!c->origin_buckets) return CallError::generic("Street CCH origin target buckets are not prepared.");
    if (!c->destination_buckets) return CallError::generic("Street CCH destination target buckets are not prepared.");
    origin = &*c->origin_buckets;
    destination = &*c->destination_buckets;
    header.bucket_flag = 1;
    header.fingerprint = kernel_fingerprint(*c);
    // Only origin's bound is stored; a load checks each set's bound against the same constant.
    header.bucket_bound = origin->bound;
    header.origin_words = origin->words().size();
    header.origin_entries = origin->entries().size();
    header.destination_words = destination->words().size();
    header.destination_entries = destination->entries().size();
  }
  if (!parent_directory_exists(path)) return CallError::generic(kMissingDirectory);

  // A file its own load would refuse is never written: the profile passes the load's checks.
  if (auto refused = validate_access_profile(profile, snapshot.node_count(), profile.profile_key)) {
    return CallError::generic(kPersistFailed + *refused);
  }
  auto body = encode_access_profile(profile);
  if (!body.ok()) return CallError::generic(kPersistFailed + body.error().message);
  header.body_length = body->size();
  const auto layout = access_profile_layout(header.body_length, header.origin_words, header.origin_entries,
                                            header.destination_words, header.destination_entries);
  // Nullopt here means the layout arithmetic overflowed; either way the error carries the
  // size-guard text.
  if (!layout || layout->total > kAccessSnapshotSizeGuard) return CallError::generic(kPersistFailed + std::string(kSizeGuard));
  header.total = layout->total;

  auto written = write_snapshot_file(path, header, *body, *layout, origin, destination);
  if (!written.ok()) return std::move(written).error();
  return AccessProfileSnapshotResult{profile.profile_key, static_cast<double>(*written), nanoseconds_since(start)};
}

// Steps in order: size check on the path, open, size check on the descriptor, map, magic and
// schema, layout against the mapped size and the header total, body decode and validation against
// the key, buckets, then public components. With an index attached, the returned bucket views keep
// the mapping alive.
Result<LoadedAccessProfile> read_access_profile_snapshot(const street::StreetSnapshot& snapshot,
                                                         const street_search::StreetCch* c, const std::string& path,
                                                         const std::string& key) {
  struct stat info {};
  if (const int error = stat_file(path, info); error != 0) {
    // System errors carry the OS error number; format problems below are generic errors.
    return CallError::system("Unable to inspect native access profile: " + os_failure_text(error), error);
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Refused before opening, so an empty or oversized file costs no descriptor.
  if (size == 0 || size > kAccessSnapshotSizeGuard) return CallError::generic(kEmptyOrHuge);

  RegularFile file;
  FileOpenError open_error;
  if (!open_regular_file(path, file, open_error)) {
    return CallError::system("Unable to open native access profile: " + open_error.text, open_error.os_error);
  }
  // The file may have changed since it was inspected: map what the open descriptor holds.
  const auto mapped_size = static_cast<std::uint64_t>(file.info.st_size);
  if (mapped_size == 0 || mapped_size > kAccessSnapshotSizeGuard) return CallError::generic(kEmptyOrHuge);
  std::shared_ptr<const cch::MappedFile> mapping;
  try {
    // Maps the size the open descriptor reports, not the earlier stat size.
    mapping = std::make_shared<const cch::MappedFile>(cch::MappedFile::map_descriptor(file.descriptor.get(), mapped_size));
  } catch (const cch::CchFileError& e) {
    return CallError::system("Unable to memory-map native access profile: " + std::string(e.what()), e.os_error());
  } catch (const cch::CchError& e) {
    return CallError::generic("Unable to memory-map native access profile: " + std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return CallError::system("Unable to memory-map native access profile: out of memory", ENOMEM);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(mapping->bytes().data());
  // The size test comes first, so a file shorter than a header never reaches decode_header.
  if (mapping->size() < kAccessSnapshotHeaderBytes || std::memcmp(bytes, kMagic, 8) != 0 ||
      get<std::uint32_t>(bytes + 8) != kSchema) {
    return CallError::generic(kUnsupported);
  }
  const Header h = decode_header(bytes);
  const auto layout =
      access_profile_layout(h.body_length, h.origin_words, h.origin_entries, h.destination_words, h.destination_entries);
  // The layout recomputed from the header's counts must end exactly at the mapping's end and equal
  // the stored total, so every region lies inside the mapping before any view is made.
  if (!layout || layout->total != mapping->size() || layout->total != h.total) return CallError::generic(kLayout);

  // Only the body's range is decoded; padding and bucket regions lie outside this span.
  auto decoded = decode_access_profile({bytes + layout->body_start, static_cast<std::size_t>(h.body_length)});
  if (!decoded.ok()) return CallError::generic(kDecodeFailed + decoded.error().message);
  std::shared_ptr<AccessProfile> profile = std::move(decoded).value();
  // Validated against the requested key, so a file holding another profile is refused with the
  // identity message.
  if (auto refused = validate_access_profile(*profile, snapshot.node_count(), key)) {
    return CallError::generic(*refused);
  }

  std::optional<street_search::StreetCchTargetBuckets> origin, destination;
  if (c != nullptr) {
    // With an index attached, a file written without one, or against an index whose fingerprint
    // differs, is refused.
    if (h.bucket_flag != 1 || h.fingerprint != kernel_fingerprint(*c)) return CallError::generic(kOtherCch);
    origin = target_bucket_view(mapping, layout->buckets_start, h.origin_words, layout->origin_entries,
                                h.origin_entries, h.bucket_bound);
    destination = target_bucket_view(mapping, layout->destination_words, h.destination_words,
                                     layout->destination_entries, h.destination_entries, h.bucket_bound);
    const std::uint32_t nodes = c->structure->node_count();
    // Bucket targets are checked against this profile's street target count.
    const auto targets = static_cast<std::uint32_t>(profile->street_target_nodes.size());
    if (auto bad = validate_target_buckets(*origin, nodes, targets)) return CallError::generic(*bad);
    if (auto bad = validate_target_buckets(*destination, nodes, targets)) return CallError::generic(*bad);
  } else if (h.bucket_flag != 0 || h.origin_words != 0 || h.origin_entries != 0 || h.destination_words != 0 ||
             h.destination_entries != 0) {
    // Without an index, any bucket flag or count refuses the file even when its body is valid.
    return CallError::generic(kCchWithoutIndex);
  }
  // Components are derived from the street snapshot only after everything read from disk has
  // passed its checks.
  auto components = public_component_set(*profile, snapshot);
  if (!components.ok()) return std::move(components).error();
  profile->public_components = std::move(components).value();
  // Build time is 0 because the buckets are mapped rather than built; the size reported is the one
  // from the first stat.
  return LoadedAccessProfile{{std::move(profile), {std::move(origin), std::move(destination), 0}}, size};
}

}  // namespace kesu::access
