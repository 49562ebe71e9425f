// Access-profile snapshot files: the body codec, the load's profile and bucket checks (one
// table each), the layout arithmetic, and byte flips of a whole file that must never crash or
// change the kernel unless the load succeeds.
#include <cmath>
#include <filesystem>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "access/access_fixture.h"
#include "coordinate/access_profile.h"
#include "coordinate/endpoint_access.h"
#include "street_cch_fixture.h"
#include "street_search/street_cch_buckets.h"

namespace kesu::access {

using street_search::AccessProfile;
using street_search::street_target_entries;

namespace {

using street_search::testing::indexed_kernel;
using street_search::testing::random_street_graph;
using street_search::testing::TempDir;

// An indexed kernel with a profile of a dozen members near random nodes, one transfer between
// the first two stops, and both role buckets built.
struct Prepared {
  // Members are destroyed in reverse order, so `indexed` and any files its kernel uses go away
  // before the directory that holds them.
  TempDir dir{"profile-snapshot"};
  street_search::testing::IndexedKernel indexed;
};

std::unique_ptr<Prepared> prepared(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto p = std::make_unique<Prepared>();
  const tools::StreetGraphInput graph = random_street_graph(rng, 60, 110);
  p->indexed = indexed_kernel(p->dir, graph);
  std::vector<std::pair<double, double>> points;
  // Each of the twelve points sits at a random input node, moved east by 0, 0.0001 or 0.0002
  // degrees as i % 3 cycles.
  std::uniform_int_distribution<std::size_t> node(0, graph.lon.size() - 1);
  for (int i = 0; i < 12; ++i) {
    const std::size_t n = node(rng);
    points.emplace_back(graph.lon[n] + 0.0001 * (i % 3), graph.lat[n]);
  }
  AccessProfileInput in = testing::profile_at(points);
  // A single transfer: stop 0 to stop 1 at station 1, 60 s minimum, certified, 80 m path. The
  // profile therefore carries one linked access edge (checked in the round-trip test).
  in.transfer_from_stop_keys = std::vector<std::uint32_t>{0};
  in.transfer_to_stop_keys = std::vector<std::uint32_t>{1};
  in.transfer_to_station_keys = std::vector<std::uint32_t>{1};
  in.transfer_min_durations = std::vector<std::uint32_t>{60};
  in.transfer_osm_certified = std::vector<std::uint32_t>{1};
  in.transfer_path_distances_m = std::vector<double>{80};
  auto installed = set_access_profile(p->indexed.kernel, std::move(in));
  // EXPECT rather than ASSERT because this helper returns a value; the error message is read only
  // when the install failed.
  EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error().message);
  return p;
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; yields an empty vector when the file cannot be opened.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written beside and renamed over `path`: a kernel may still map the file that was there.
void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  {
    // The inner scope closes and flushes the stream before the rename moves the finished file into
    // place.
    std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::rename(path + ".new", path);
}

TEST(ProfileSnapshot, BodyRoundTripsAndTruncationsFail) {
  auto p = prepared(11);
  const AccessProfile& profile = *p->indexed.kernel.access_profile;
  auto body = encode_access_profile(profile);
  ASSERT_TRUE(body.ok());
  auto decoded = decode_access_profile(*body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  // Encoding the decoded profile must reproduce the original body byte for byte, so decoding loses
  // nothing the encoder writes.
  auto again = encode_access_profile(**decoded);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *body);
  EXPECT_EQ((*decoded)->linked_access_edges.size(), 1u);
  // validate returns no message on success; "test" is the key the fixture's profile was installed
  // under.
  EXPECT_FALSE(validate_access_profile(**decoded, p->indexed.kernel.snapshot->node_count(), "test"));

  // Every proper prefix ends early; one byte more is left over.
  for (std::size_t n = 0; n < body->size(); ++n) {
    // Lengths 0 through size - 1 cover every proper prefix, including the empty body.
    EXPECT_FALSE(decode_access_profile(std::span(body->data(), n)).ok()) << n;
  }
  // A body that decodes fully but has one trailing zero byte must fail with the left-over count.
  std::vector<unsigned char> longer = *body;
  longer.push_back(0);
  auto left = decode_access_profile(longer);
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error().message, "1 bytes left over after the profile");

  // The flag byte of the transfer is the only byte that changes with osmCertified.
  AccessProfile uncertified = profile;
  // Only the certified flag differs, so the first byte where the two encodings differ is that
  // flag's offset.
  uncertified.linked_access_edges[0].osm_certified = false;
  auto other = encode_access_profile(uncertified);
  ASSERT_TRUE(other.ok());
  // The two encodings are assumed to differ somewhere; the scan stops at the first unequal byte.
  std::size_t flag = 0;
  while ((*other)[flag] == (*body)[flag]) ++flag;
  std::vector<unsigned char> bad_flag = *body;
  // Any value other than 0 or 1 must be refused, and the message must carry the byte offset found
  // above.
  bad_flag[flag] = 2;
  auto flagged = decode_access_profile(bad_flag);
  ASSERT_FALSE(flagged.ok());
  EXPECT_EQ(flagged.error().message, "invalid osmCertified flag byte 2 at byte " + std::to_string(flag));

  AccessProfile bad_key = profile;
  // "t" followed by a lone 0xC3 lead byte with no continuation byte is invalid UTF-8. The encoder
  // accepts it, but the decoder must reject it.
  bad_key.profile_key = std::string("t\xC3", 2);
  auto key_body = encode_access_profile(bad_key);
  ASSERT_TRUE(key_body.ok());
  auto key = decode_access_profile(*key_body);
  ASSERT_FALSE(key.ok());
  // rfind with a start position of 0 tests only for a prefix; the rest of the message varies.
  EXPECT_EQ(key.error().message.rfind("profile key is not valid UTF-8: ", 0), 0u) << key.error().message;
}

TEST(ProfileSnapshot, ProfileChecksComeInTheirOrder) {
  auto p = prepared(12);
  const AccessProfile& good = *p->indexed.kernel.access_profile;
  const std::uint32_t nodes = p->indexed.kernel.snapshot->node_count();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string identity = "Persisted access profile identity does not match the request.";
  const std::string dimensions = "Persisted access profile dimensions or policy are invalid.";
  const std::string range = "Persisted access profile contains an out-of-range index.";
  const std::string value = "Persisted access profile contains an invalid value.";
  const std::string order = "Persisted access profile lookup keys are not strictly ordered.";
  struct Case {
    const char* name;
    std::function<void(AccessProfile&)> change;
    std::string message;
  };
  // Each row breaks exactly one field of a valid profile, and the expected message names the check
  // group that catches it: identity, dimensions or policy, each CSR, index range, value, and key
  // order.
  const std::vector<Case> cases = {
      {"key", [](AccessProfile& a) { a.profile_key = "other"; }, identity},
      {"blank key", [](AccessProfile& a) { a.profile_key = " \u3000"; }, identity},
      {"anchor lats", [](AccessProfile& a) { a.anchor_lats.pop_back(); }, dimensions},
      {"eligibility", [](AccessProfile& a) { a.member_destination_eligible.push_back(1); }, dimensions},
      {"speed", [](AccessProfile& a) { a.walking_speed_kph = 0; }, dimensions},
      {"overhead", [](AccessProfile& a) { a.access_overhead_seconds = -1; }, dimensions},
      {"anchor csr", [](AccessProfile& a) { a.anchor_member_offsets.back() += 1; },
       "Persisted access profile anchor-member CSR is invalid."},
      {"linked csr", [](AccessProfile& a) { a.linked_access_offsets[0] = 1; },
       "Persisted access profile linked-access CSR is invalid."},
      {"target csr", [](AccessProfile& a) { a.street_target_offsets.pop_back(); },
       "Persisted access profile street-target CSR is invalid."},
      {"station key", [](AccessProfile& a) { a.member_station_keys[0] = 12; }, range},
      {"target node", [](AccessProfile& a) { a.street_target_nodes.back() = 1u << 30; }, range},
      {"entry member", [](AccessProfile& a) { a.street_target_entries[0].member = 12; }, range},
      {"snap distance", [](AccessProfile& a) { a.anchor_snaps[0][0].distance_m = -1; }, value},
      {"path distance", [nan](AccessProfile& a) { a.linked_access_edges[0].path_distance_m = nan; }, value},
      {"member lon", [](AccessProfile& a) { a.member_lons[3] = INFINITY; }, value},
      {"grid keys", [](AccessProfile& a) { a.access_grid_keys.back() = a.access_grid_keys.front(); }, order},
  };
  for (const Case& c : cases) {
    AccessProfile changed = good;
    c.change(changed);
    // Only the "key" row checks against "test"; every other row passes the profile's own key. The
    // blank-key row ("space plus U+3000") still fails identity, so a key made only of whitespace
    // is refused even when it equals the request.
    auto failed = validate_access_profile(changed, nodes, c.name == std::string("key") ? "test" : changed.profile_key);
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(*failed, c.message) << c.name;
  }
  AccessProfile negative_zero = good;
  // A negative-zero overhead passes, while -1 fails above, so the sign check compares values
  // rather than sign bits.
  negative_zero.access_overhead_seconds = -0.0;
  EXPECT_FALSE(validate_access_profile(negative_zero, nodes, "test"));
  // The requested key is compared without trimming: a leading space is enough to mismatch.
  EXPECT_EQ(*validate_access_profile(good, nodes, " test"), identity);
}

TEST(ProfileSnapshot, BucketChecks) {
  auto p = prepared(13);
  const street_search::StreetCch& c = *p->indexed.kernel.street_cch;
  const std::uint32_t n = c.structure->node_count();
  const auto t = static_cast<std::uint32_t>(p->indexed.kernel.access_profile->street_target_nodes.size());
  const street_search::StreetCchTargetBuckets& good = *c.origin_buckets;
  ASSERT_FALSE(validate_target_buckets(good, n, t));
  ASSERT_FALSE(validate_target_buckets(*c.destination_buckets, n, t));
  // Nodes are grouped in 64-node blocks of three words each: a running count of set bits, then two
  // 32-bit bitmap halves. Bucket offsets start after word 0 (node count) and those blocks.
  const std::uint64_t blocks = (n + 63) / 64;
  // Two neighbours inside one bucket with distinct keys, to put out of order.
  std::size_t pair = good.owned_entries.size();
  // The offsets span holds one entry per marked node plus a final end entry.
  const std::span<const std::uint32_t> offsets = std::span(good.owned_words).subspan(1 + 3 * blocks);
  // Searches for two adjacent entries in one bucket that differ in distance or target; swapping
  // two equal entries would leave the order unchanged.
  for (std::size_t r = 0; r + 1 < offsets.size() && pair == good.owned_entries.size(); ++r) {
    for (std::uint32_t i = offsets[r]; i + 1 < offsets[r + 1]; ++i) {
      const auto& a = good.owned_entries[i];
      const auto& b = good.owned_entries[i + 1];
      if (a.distance != b.distance || a.target != b.target) {
        pair = i;
        break;
      }
    }
  }
  ASSERT_LT(pair, good.owned_entries.size());
  struct Case {
    const char* name;
    std::function<void(street_search::StreetCchTargetBuckets&)> change;
    std::string message;
  };
  // Row details: "rank" bumps the last block's set-bit count. "bit past the end" sets the node 64
  // * blocks - 1, which exceeds n only because n % 64 is not zero. "empty bucket" gives the first
  // marked node a zero-length range. "target" uses t, one past the last target index.
  const std::vector<Case> cases = {
      {"bound", [](auto& b) { b.bound = 40000000; }, "Persisted street CCH target buckets are inconsistent."},
      {"node count", [](auto& b) { b.owned_words[0] += 1; }, "Persisted street CCH target buckets are inconsistent."},
      {"rank", [&](auto& b) { b.owned_words[1 + 3 * (blocks - 1)] += 1; },
       "Persisted street CCH bucket bitmap is inconsistent."},
      {"bit past the end", [&](auto& b) { b.owned_words[3 + 3 * (blocks - 1)] |= 0x80000000u; },
       "Persisted street CCH bucket bitmap is inconsistent."},
      {"empty bucket", [&](auto& b) { b.owned_words[2 + 3 * blocks] = b.owned_words[1 + 3 * blocks]; },
       "Persisted street CCH bucket offsets are inconsistent."},
      {"distance", [](auto& b) { b.owned_entries[0].distance = 50000001; },
       "Persisted street CCH bucket entry is inconsistent."},
      {"target", [&](auto& b) { b.owned_entries.back().target = t; }, "Persisted street CCH bucket entry is inconsistent."},
      {"order", [&](auto& b) { std::swap(b.owned_entries[pair], b.owned_entries[pair + 1]); },
       "Persisted street CCH bucket entry is inconsistent."},
  };
  // A full last block would leave no bit past n to set, and the "bit past the end" row would test
  // nothing.
  ASSERT_NE(n % 64, 0u) << "the fixture needs a partial last block";
  for (const Case& k : cases) {
    street_search::StreetCchTargetBuckets changed = good;
    k.change(changed);
    auto failed = validate_target_buckets(changed, n, t);
    ASSERT_TRUE(failed) << k.name;
    EXPECT_EQ(*failed, k.message) << k.name;
  }
}

TEST(ProfileSnapshot, LayoutPadsTheBodyAndRefusesOverflow) {
  for (std::uint64_t l : {0, 1, 2, 3, 4, 5}) {
    // Arguments are body length, then origin words, origin entries, destination words and
    // destination entries. With no buckets, the buckets start at 80 plus the body rounded up to a
    // multiple of 4 (l = 5 gives 88), and the file ends there.
    auto layout = access_profile_layout(l, 0, 0, 0, 0);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->buckets_start, 80 + (l + 3) / 4 * 4) << l;
    EXPECT_EQ(layout->total, layout->buckets_start);
  }
  // Trace: buckets start at 88; 2 origin words of 4 bytes give 96; 3 origin entries of 8 bytes
  // give 120; 4 destination words give 136; 5 destination entries give 176.
  auto full = access_profile_layout(5, 2, 3, 4, 5);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->origin_entries, 88u + 8);
  EXPECT_EQ(full->destination_words, 96u + 24);
  EXPECT_EQ(full->destination_entries, 120u + 16);
  EXPECT_EQ(full->total, 136u + 40);
  // 2^62 words of 4 bytes, a body near 2^64, and 2^61 entries of 8 bytes each overflow 64 bits, so
  // each layout is refused.
  EXPECT_FALSE(access_profile_layout(0, 1ull << 62, 0, 0, 0));
  EXPECT_FALSE(access_profile_layout(~0ull - 10, 0, 0, 0, 0));
  EXPECT_FALSE(access_profile_layout(0, 0, 0, 0, 1ull << 61));
}

TEST(ProfileSnapshot, PersistRefusesWhatItsLoadWouldRefuse) {
  auto p = prepared(14);
  coordinate::CoordinateKernel& kernel = p->indexed.kernel;
  // The kernel's shared profile is swapped for a copy, so the installed profile object itself is
  // left unaltered.
  auto nan_path = std::make_shared<AccessProfile>(*kernel.access_profile);
  nan_path->linked_access_edges[0].path_distance_m = std::numeric_limits<double>::quiet_NaN();
  kernel.access_profile = nan_path;
  const std::string file = p->dir.file("refused.snapshot");
  auto persisted = persist_access_profile_snapshot(kernel, file);
  ASSERT_FALSE(persisted.ok());
  EXPECT_EQ(persisted.error().message,
            "Unable to persist native access profile: Persisted access profile contains an invalid value.");
  // A refused persist must leave no file, not even a partial one.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Flips of one to three bytes anywhere in a good file: each load fails and leaves the kernel
// as it was, or succeeds; none may read outside the file.
TEST(ProfileSnapshot, ByteFlipsNeverCrash) {
  auto p = prepared(15);
  coordinate::CoordinateKernel& kernel = p->indexed.kernel;
  const std::string good = p->dir.file("good.snapshot"), flipped = p->dir.file("flipped.snapshot");
  auto persisted = persist_access_profile_snapshot(kernel, good);
  ASSERT_TRUE(persisted.ok()) << persisted.error().message;
  const std::vector<unsigned char> bytes = read_bytes(good);
  // The persisted size that is reported must match what is actually on disk.
  ASSERT_EQ(bytes.size(), persisted->snapshot_bytes);
  auto reloaded = load_access_profile_snapshot(kernel, good, "test");
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message;
  // A zero build time and borrowed origin buckets show that loading took the buckets from the file
  // rather than rebuilding them.
  EXPECT_EQ(kernel.street_cch->bucket_build_ns, 0);
  EXPECT_TRUE(kernel.street_cch->origin_buckets->borrowed());

  std::mt19937_64 rng(99);
  std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<unsigned char> copy = bytes;
    // Rounds cycle through 1, 2 and 3 flips; a later flip may land on the same bit and undo an
    // earlier one, which is why some loads can succeed.
    const int flips = 1 + round % 3;
    for (int f = 0; f < flips; ++f) copy[at(rng)] ^= static_cast<unsigned char>(1u << bit(rng));
    write_bytes(flipped, copy);
    // Records the current profile and mapped bucket words so a failed load can be shown to leave
    // both pointing at the same data.
    const auto* profile_before = kernel.access_profile.get();
    const auto* origin_before = kernel.street_cch->origin_buckets->mapped_words.data();
    auto loaded = load_access_profile_snapshot(kernel, flipped, "test");
    if (!loaded.ok()) {
      ++failures;
      EXPECT_EQ(kernel.access_profile.get(), profile_before);
      EXPECT_EQ(kernel.street_cch->origin_buckets->mapped_words.data(), origin_before);
    }
  }
  // More than half of the 300 corrupted files must be refused.
  EXPECT_GT(failures, 150);
  // Truncations at every length fail.
  for (std::size_t n = 0; n < bytes.size(); n += 13) {
    // Every 13th length from 0 up, each strictly shorter than the good file.
    write_bytes(flipped, std::vector<unsigned char>(bytes.begin(), bytes.begin() + n));
    EXPECT_FALSE(load_access_profile_snapshot(kernel, flipped, "test").ok()) << n;
  }
}

}  // namespace
}  // namespace kesu::access
