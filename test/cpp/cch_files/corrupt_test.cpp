// Damaged structure, payload and metric files: each case edits one field of a small valid file
// and names the exact message the reader must give. The files are written field by field here,
// so that a case can break any length, count, id or gzip byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "cch/graph_fixture.h"
#include "cch_files/file_fixture.h"
#include "kesu/cch/files.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/query.h"

namespace kesu::cch {
namespace {

using test::ByteBuilder;
using test::Bytes;
using V = std::vector<std::uint32_t>;
// Marks "no id" entries, such as a root's elimination parent or an upward arc with no input arc in
// that direction.
constexpr std::uint32_t N = kInvalidId;

// A structure file as its fields; counts default to the array lengths.
struct RawStructure {
  // Each case below changes a default to break one field, so the defaults must stay a file the
  // reader accepts.
  std::string magic = "CRTS_HCC";
  // Version 3 is refused as unsupported.
  std::uint32_t version = 2;
  // 0 is a query-only file and 1 carries the gzip customization payload; 2 is refused as an
  // invalid header.
  std::uint32_t flag = 0;
  // Left empty, the header counts are taken from rank and up_head. Set, they let a case make a
  // header count disagree with its section length.
  std::optional<std::uint64_t> n, a;
  // Must be 0 when flag is 0, and must fit in 32 bits when flag is 1; both are refused as an
  // invalid customization header.
  std::uint64_t input = 0;
  V rank, parent, up_first_out, up_head, down_first_out, down_head, down_to_up;
  std::vector<V> payload;      // sections of the gzip stream, when flag is 1
  Bytes payload_plain_suffix;  // more bytes inside the stream
  Bytes tail_suffix;           // more bytes after the stream
  std::optional<Bytes> tail;   // replaces the whole tail

  // The header is written first, then the seven structure sections. After them comes either the
  // tail, or the gzipped payload followed by tail_suffix.
  Bytes encode() const {
    ByteBuilder b;
    b.text(magic.c_str()).u32(version).u32(flag).u64(n.value_or(rank.size())).u64(a.value_or(up_head.size()));
    b.u64(input);
    for (const V* s : {&rank, &parent, &up_first_out, &up_head, &down_first_out, &down_head, &down_to_up}) {
      section(b, *s);
    }
    // A set tail stands in for the whole payload, so payload, payload_plain_suffix and tail_suffix
    // are ignored.
    if (tail) {
      return b.raw(*tail).bytes;
    }
    // All payload sections go into one gzip stream. Bytes added outside it (tail_suffix) are a
    // separate thing from bytes added inside it (payload_plain_suffix).
    if (!payload.empty()) {
      ByteBuilder plain;
      for (const V& s : payload) section(plain, s);
      plain.raw(payload_plain_suffix);
      b.raw(test::gzip(plain.bytes));
    }
    return b.raw(tail_suffix).bytes;
  }

  // The length prefix counts bytes, not elements: rank {0, 1, 2} gets 12, which is the number in
  // the "byte_length 12" message.
  static void section(ByteBuilder& b, const V& values) {
    b.u64(4 * values.size());
    for (std::uint32_t v : values) b.u32(v);
  }
};

// Input arcs 0->2 (id 0), 0->2 (id 1), 1->2 (id 2), contracted 0, 1, 2: both lower nodes hang
// under node 2, and the parallel arc lands in the forward extra list.
RawStructure three_nodes() {
  // Ranks equal node ids here, so every id below is also a rank.
  RawStructure s;
  s.rank = {0, 1, 2};
  s.parent = {2, 2, N};
  // Nodes 0 and 1 each have one upward arc and node 2 has none. Arc 0 is 0->2 and arc 1 is 1->2.
  s.up_first_out = {0, 1, 2, 2};
  s.up_head = {2, 2};
  // Only node 2 has downward arcs: to tail 0 through upward arc 0, and to tail 1 through upward
  // arc 1.
  s.down_first_out = {0, 0, 0, 2};
  s.down_head = {0, 1};
  s.down_to_up = {0, 1};
  return s;
}

RawStructure three_nodes_customizable() {
  // Keeps the structure of three_nodes and only adds the payload, so the same sections can be
  // reused.
  RawStructure s = three_nodes();
  s.flag = 1;
  s.input = 3;
  // Input arcs 0 and 1 (both 0->2) map to upward arc 0 and input arc 2 maps to upward arc 1. Arc 1
  // is the parallel extra, listed once under upward arc 0.
  s.payload = {{0, 0, 1}, {0, 2}, {N, N}, {0, 1, 1}, {0, 0, 0}, {1}, {}};
  return s;
}

// Rank 0 reaches ranks 1 and 2, but its parent 1 has no arc to 2: the structure passes every
// other check of the structure reader, yet 2 is no ancestor of 0.
void make_not_chordal(RawStructure& s) {
  // Node 0's first upper neighbour is 1, so its parent is 1. Node 1 has no upward arc, which makes
  // it a root and leaves 2 outside 0's ancestors.
  s.parent = {1, N, N};
  s.up_first_out = {0, 2, 2, 2};
  s.up_head = {1, 2};
  // Each of nodes 1 and 2 has one downward arc back to 0, through upward arcs 0 and 1. Every array
  // keeps the length it has in three_nodes.
  s.down_first_out = {0, 0, 1, 2};
  s.down_head = {0, 0};
  s.down_to_up = {0, 1};
}

TEST(CchFileDamage, HandMadeFixtureEqualsTheBuiltStructure) {
  // Arcs 0 and 1 are parallel 0->2 arcs and arc 2 is 1->2, the graph described above three_nodes.
  const auto g = test::make_graph(3, {{0, 2, 1}, {0, 2, 2}, {1, 2, 3}});
  const Cch cch = build_cch(g.input(), V{0, 1, 2});
  test::ScratchDir dir;
  const std::string path = dir.file("s.cch");
  test::write_committed([&] { return write_cch_bundle_with_customization(cch, path); });
  const Bytes written = test::read_bytes(path);
  const Bytes expected = three_nodes_customizable().encode();
  // 40 header bytes, plus seven 8-byte length fields, plus 4 bytes for each of the 20 section
  // values: 40 + 56 + 80 = 176, the point where the payload starts.
  const std::size_t tail = 40 + 7 * 8 + 4 * (3 + 3 + 4 + 2 + 4 + 2 + 2);
  // The plain part must match byte for byte. The payload is compared only after gunzip, so the
  // compressed bytes are free to differ.
  EXPECT_EQ(Bytes(written.begin(), written.begin() + tail), Bytes(expected.begin(), expected.begin() + tail));
  EXPECT_EQ(test::gunzip(Bytes(written.begin() + tail, written.end())),
            test::gunzip(Bytes(expected.begin() + tail, expected.end())));
}

struct Case {
  const char* name;
  std::function<void(RawStructure&)> edit;
  const char* message;  // "{path}" stands for the file's path; "" means accepted
};

// Only the first "{path}" is replaced; 6 is the length of that placeholder.
std::string with_path(std::string message, const std::string& path) {
  const auto at = message.find("{path}");
  return at == std::string::npos ? message : message.replace(at, 6, path);
}

// Each case edits a fresh copy of base and writes its own file named after the case. Edits never
// carry over, and SCOPED_TRACE names the case that failed.
void run_cases(const RawStructure& base, const std::vector<Case>& cases,
               const std::function<void(const std::string&)>& open) {
  test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawStructure raw = base;
    c.edit(raw);
    const std::string path = dir.file(std::string(c.name) + ".bin");
    test::write_bytes(path, raw.encode());
    // The expected message comes from the case with the scratch path put in, so messages that
    // quote the path can be compared exactly.
    EXPECT_EQ(test::file_error_of([&] { open(path); }), with_path(c.message, path));
  }
}

TEST(CchFileDamage, StructureFileMessages) {
  const std::vector<Case> cases = {
      {"bad_magic", [](RawStructure& s) { s.magic = "CRTS_HCD"; },
       "bad magic in {path}: 0x4443485f53545243, expected 0x4343485f53545243"},
      {"version", [](RawStructure& s) { s.version = 3; }, "unsupported struct version 3"},
      {"flag_2", [](RawStructure& s) { s.flag = 2; }, "CCH customization header is invalid"},
      {"flag_0_with_inputs", [](RawStructure& s) { s.input = 5; }, "CCH customization header is invalid"},
      {"input_count_past_u32",
       [](RawStructure& s) {
         // Flag 1 with 2^32 input arcs: the count no longer fits in 32 bits.
         s.flag = 1;
         s.input = 1ull << 32;
       },
       "CCH customization header is invalid"},
      {"node_count_max", [](RawStructure& s) { s.n = UINT64_MAX; },
       "node_count 18446744073709551615 overflows CSR offset length"},
      {"rank_count_one_more", [](RawStructure& s) { s.n = 4; },
       "section 'rank' byte_length 12 does not match expected 16 (= 4 * 4); header count and section length "
       "disagree"},
      {"node_count_too_large", [](RawStructure& s) { s.n = 1ull << 62; },
       "section 'rank' expected element count 4611686018427387904 overflows"},
      {"arc_count_one_more", [](RawStructure& s) { s.a = 3; },
       "section 'up_head' byte_length 8 does not match expected 12 (= 4 * 3); header count and section length "
       "disagree"},
      {"trailing_byte", [](RawStructure& s) { s.tail_suffix = {0}; }, "CCH query-only index contains trailing data"},
      {"payload_missing",
       [](RawStructure& s) {
         // The header promises a payload, but nothing follows the sections.
         s.flag = 1;
         s.input = 3;
       },
       "CCH customization payload is missing or invalid"},
      {"payload_not_gzip",
       [](RawStructure& s) {
         s.flag = 1;
         s.input = 3;
         // 18 bytes, but the first two are not the gzip magic 0x1F 0x8B.
         s.tail = Bytes(18, 0x1F);
       },
       "CCH customization payload is missing or invalid"},
      {"payload_17_bytes",
       [](RawStructure& s) {
         s.flag = 1;
         s.input = 3;
         // Gzip magic and deflate method, but 17 bytes is one short of the 10-byte gzip header
         // plus the 8-byte trailer.
         s.tail = Bytes{0x1F, 0x8B, 8};
         s.tail->resize(17);
       },
       "CCH customization payload is missing or invalid"},
      {"rank_repeated",
       [](RawStructure& s) {
         // Rank 0 appears twice and rank 1 not at all.
         s.rank = {0, 0, 2};
       },
       "CCH rank is not a permutation"},
      {"rank_out_of_range",
       [](RawStructure& s) {
         s.rank = {0, 1, 3};
       },
       "CCH rank references an out-of-range node"},
      {"parent_is_itself", [](RawStructure& s) { s.parent[0] = 0; },
       "CCH elimination tree contains an invalid or cyclic parent"},
      {"parent_below_child", [](RawStructure& s) { s.parent[2] = 1; },
       "CCH elimination tree contains an invalid or cyclic parent"},
      {"parent_out_of_range", [](RawStructure& s) { s.parent[1] = 3; },
       "CCH elimination tree contains an invalid or cyclic parent"},
      {"up_offsets_start",
       [](RawStructure& s) {
         // CSR offsets must start at 0; the first one is 1 here.
         s.up_first_out = {1, 1, 2, 2};
       },
       "CCH up adjacency is inconsistent"},
      {"up_head_out_of_range", [](RawStructure& s) { s.up_head[1] = 3; }, "CCH up adjacency is inconsistent"},
      {"down_offsets_decrease",
       [](RawStructure& s) {
         // The second offset falls from 1 back to 0.
         s.down_first_out = {0, 1, 0, 2};
       },
       "CCH down adjacency is inconsistent"},
      {"down_to_up_out_of_range", [](RawStructure& s) { s.down_to_up[1] = 2; },
       "CCH down_to_up references an out-of-range arc"},
      {"parent_not_first_head", [](RawStructure& s) { s.parent[0] = N; },
       "CCH upward adjacency or elimination parent is inconsistent"},
      {"up_head_not_above_tail", [](RawStructure& s) { s.up_head[1] = 1; },
       "CCH upward adjacency or elimination parent is inconsistent"},
      {"down_swapped",
       [](RawStructure& s) {
         // Node 2's downward arcs must list tail 0 before tail 1.
         s.down_head = {1, 0};
       },
       "CCH downward adjacency is not sorted"},
      {"down_to_up_swapped",
       [](RawStructure& s) {
         // The down arc to tail 0 now points at upward arc 1, whose tail is 1.
         s.down_to_up = {1, 0};
       },
       "CCH downward adjacency disagrees with upward arcs"},
  };
  // Opens the file as a query-only bundle; the payload is not read.
  run_cases(three_nodes(), cases, [](const std::string& path) { (void)open_cch_bundle(path); });
}

// A many-to-many sweep from rank 0 would read the distance slot of rank 2, off the marked
// paths. The 176-byte query-only file must be refused when opened, before any query.
TEST(CchFileDamage, NonChordalQueryOnlyFileIsRefusedBeforeAnyQuery) {
  RawStructure s = three_nodes();
  // The edit changes values only, so the file size stays 176 bytes, the same as three_nodes.
  make_not_chordal(s);
  const Bytes bytes = s.encode();
  // Guards that the structure reader gets a well-formed file, so only the chordality check can
  // refuse it.
  ASSERT_EQ(bytes.size(), 176u);
  test::ScratchDir dir;
  const std::string path = dir.file("not_chordal.cch");
  test::write_bytes(path, bytes);
  const V weights = {1, 1};
  const V all = {0, 1, 2};
  EXPECT_EQ(test::file_error_of([&] {
              // The error is expected from open_cch_bundle, before query_matrix runs on the two
              // upward arcs with weight 1.
              const MappedCch bundle = open_cch_bundle(path);
              (void)query_matrix(bundle.view(), CchMetricView{weights, weights}, all, all);
            }),
            "CCH structure is not chordal.");
}

TEST(CchFileDamage, StructureCutsAndOverflowingLengths) {
  test::ScratchDir dir;
  const Bytes good = three_nodes().encode();
  const std::string path = dir.file("cut.cch");
  auto message = [&](const Bytes& bytes) {
    test::write_bytes(path, bytes);
    return test::file_error_of([&] { (void)open_cch_bundle(path); });
  };
  // One byte short of the 40-byte header.
  EXPECT_EQ(message(Bytes(good.begin(), good.begin() + 39)), "bundle too small to contain header");
  // An empty file fails the same header check.
  EXPECT_EQ(message(Bytes{}), "bundle too small to contain header");  // never mapped
  // The header is whole, but rank's 8-byte length field is missing.
  EXPECT_EQ(message(Bytes(good.begin(), good.begin() + 40)), "truncated bundle at section 'rank'");
  // 40 + 8 + 4 = 52 bytes: rank promises 12 bytes, but only its first value is there.
  EXPECT_EQ(message(Bytes(good.begin(), good.begin() + 52)), "section 'rank' extends past end of mmap");
  // Dropping the last byte cuts into the final section.
  EXPECT_EQ(message(Bytes(good.begin(), good.end() - 1)), "section 'down_to_up' extends past end of mmap");
  Bytes huge = good;
  // Offset 40 is rank's length field. Adding the cursor and the 8-byte prefix to this length wraps
  // past 2^64, and the file must still be refused.
  test::put_u64(huge, 40, UINT64_MAX - 4);  // cursor + 8 + length wraps
  EXPECT_EQ(message(huge), "section 'rank' extends past end of mmap");
  // The comma expression rewrites the undamaged bytes before opening them, showing that each
  // refusal above came from its cut.
  EXPECT_NO_THROW((void)open_cch_bundle((test::write_bytes(path, good), path)));
}

TEST(CchFileDamage, PayloadMessages) {
  const std::vector<Case> cases = {
      {"accepted", [](RawStructure&) {}, ""},
      {"query_only",
       [](RawStructure& s) {
         // A valid query-only file still cannot be loaded for customization.
         s.flag = 0;
         s.input = 0;
         s.payload.clear();
       },
       "CCH query-only index has no customization data"},
      {"section_2_one_more", [](RawStructure& s) { s.payload[1].push_back(0); },
       "CCH customization section length disagrees with graph counts"},
      {"section_6_past_input_count",
       [](RawStructure& s) {
         // Forward extra offsets now end at 4, and the forward list has four ids, but only three
         // input arcs exist.
         s.payload[3] = {0, 2, 4};
         s.payload[5] = {0, 1, 2, 0};
       },
       "CCH customization section length disagrees with graph counts"},
      {"section_6_short_but_consistent",  // input arc 1 is a loop: listed nowhere
       [](RawStructure& s) {
         // Input arc 1 maps to no upward arc and the extras are emptied, so the arc is listed
         // nowhere. That is accepted.
         s.payload[0][1] = N;
         s.payload[3] = {0, 0, 0};
         s.payload[5].clear();
       },
       ""},
      {"second_member",
       [](RawStructure& s) {
         // A second gzip member after the first counts as trailing data.
         s.tail_suffix = test::gzip(Bytes{1, 2, 3});
       },
       "CCH customization contains trailing data"},
      {"bytes_after_stream", [](RawStructure& s) { s.tail_suffix = {0}; }, "CCH customization contains trailing data"},
      {"eighth_section", [](RawStructure& s) { s.payload.push_back({}); }, "CCH customization contains trailing data"},
      {"stream_ends_early", [](RawStructure& s) { s.payload.resize(3); }, "unexpected end of compressed data"},
      {"forward_arc_out_of_range", [](RawStructure& s) { s.payload[1][0] = 3; },
       "CCH customization references an out-of-range arc"},
      {"forward_arc_absent", [](RawStructure& s) { s.payload[1][0] = N; },
       "CCH customization does not list each input arc exactly once"},
      // Input arc 2 stands for both upward arcs (and arc 1 for none): customization would give
      // arc values that depend on which write lands last.
      {"input_arc_for_two_upward_arcs", [](RawStructure& s) { s.payload[1] = {2, 2}; },
       "CCH customization does not list each input arc exactly once"},
      {"input_arc_twice_under_one_upward_arc", [](RawStructure& s) { s.payload[5] = {0}; },
       "CCH customization does not list each input arc exactly once"},
      {"input_arc_under_another_upward_arc", [](RawStructure& s) { s.payload[0] = {1, 0, 1}; },
       "CCH customization does not list each input arc exactly once"},
      {"loop_listed",
       [](RawStructure& s) {
         // Arc 1 maps to nothing, yet it stays in the forward extra list {1}.
         s.payload[0][1] = N;
       },
       "CCH customization does not list each input arc exactly once"},
      {"input_arc_to_up_out_of_range", [](RawStructure& s) { s.payload[0][2] = 2; },
       "CCH customization references an out-of-range arc"},
      {"extra_offsets_end",
       [](RawStructure& s) {
         // Forward extra offsets end at 2, but the list holds one id.
         s.payload[3] = {0, 1, 2};
       },
       "CCH extra input-arc adjacency is inconsistent"},
      {"extra_offsets_decrease",
       [](RawStructure& s) {
         // Backward extra offsets fall from 1 back to 0.
         s.payload[4] = {0, 1, 0};
       },
       "CCH extra input-arc adjacency is inconsistent"},
      {"extra_id_out_of_range", [](RawStructure& s) { s.payload[5] = {3}; },
       "CCH extra input-arc adjacency is inconsistent"},
      // Customization tasks would collide on it.
      {"not_chordal", make_not_chordal, "CCH structure is not chordal."},
  };
  // Loads with load_customizable_cch, which reads and checks the payload.
  run_cases(three_nodes_customizable(), cases, [](const std::string& path) { (void)load_customizable_cch(path); });
}

TEST(CchFileDamage, PayloadWithBrokenGzipBytes) {
  test::ScratchDir dir;
  const std::string path = dir.file("gz.cch");
  const Bytes good = three_nodes_customizable().encode();
  const std::size_t tail = 40 + 7 * 8 + 4 * 17;
  auto message = [&](const Bytes& bytes) {
    test::write_bytes(path, bytes);
    return test::file_error_of([&] { (void)load_customizable_cch(path); });
  };
  Bytes crc = good;
  // The last 8 gzip bytes are the CRC-32 and then the uncompressed size. This flips a bit of the
  // CRC.
  crc[crc.size() - 8] ^= 0x01;
  EXPECT_EQ(message(crc), "incorrect data check");
  Bytes size = good;
  // Flips a bit of the stored uncompressed size.
  size[size.size() - 4] ^= 0x01;
  EXPECT_EQ(message(size), "incorrect length check");
  // Removing the whole 8-byte trailer ends the stream early.
  EXPECT_EQ(message(Bytes(good.begin(), good.end() - 8)), "unexpected end of compressed data");
  Bytes flags = good;
  flags[tail + 3] = 0xE0;  // reserved header flag bits
  EXPECT_FALSE(message(flags).empty());
  // The undamaged file loads with no error.
  EXPECT_EQ(message(good), "");
}

TEST(CchFileDamage, MetricFileMessages) {
  test::ScratchDir dir;
  const std::string path = dir.file("m.metric");
  // Writes magic, version 1, a reserved word 0 and the arc count, then the forward byte length and
  // values, then the backward byte length and values.
  auto metric = [](std::uint64_t count, std::uint64_t forward_len, const V& forward, std::uint64_t backward_len,
                   const V& backward) {
    ByteBuilder b;
    b.text("RTEM_HCC").u32(1).u32(0).u64(count).u64(forward_len);
    for (std::uint32_t v : forward) b.u32(v);
    b.u64(backward_len);
    for (std::uint32_t v : backward) b.u32(v);
    return b.bytes;
  };
  auto message = [&](const Bytes& bytes) {
    test::write_bytes(path, bytes);
    return with_path(test::file_error_of([&] { (void)open_cch_metric(path); }), path);
  };
  // Two arcs with 8-byte sections: 32 bytes before the forward values and 48 bytes in all.
  const Bytes good = metric(2, 8, {1, 2}, 8, {3, 4});
  Bytes magic = good;
  // The last byte of the magic.
  magic[7] = 'D';
  Bytes version = good;
  // Offset 8 is the version word.
  test::put_u32(version, 8, 2);
  Bytes reserved = good;
  // Offset 12 is the reserved word. A nonzero value there is accepted below.
  test::put_u32(reserved, 12, 77);
  Bytes longer = good;
  // A byte past the backward section. Unlike the structure file, the metric file accepts it.
  longer.push_back(9);

  // 31 bytes end inside the forward length field, which ends at byte 32.
  EXPECT_EQ(message(Bytes(good.begin(), good.begin() + 31)), "metric bundle too small to contain header");
  EXPECT_EQ(message(Bytes{}), "metric bundle too small to contain header");
  EXPECT_EQ(message(magic), "bad metric magic in " + path + ": 0x4443485f4d455452");
  EXPECT_EQ(message(version), "unsupported metric version 2");
  EXPECT_EQ(message(Bytes(good.begin(), good.end() - 2)), "section 'backward' extends past end of mmap");
  // 32 bytes plus the two forward values: the backward length field is missing.
  EXPECT_EQ(message(Bytes(good.begin(), good.begin() + 40)), "truncated bundle at section 'backward'");
  // The forward length would wrap on addition; it must still be refused as running past the end.
  EXPECT_EQ(message(metric(2, UINT64_MAX - 8, {1, 2}, 8, {3, 4})), "section 'forward' extends past end of mmap");
  EXPECT_EQ(message(metric(2, 1000, {1, 2}, 8, {3, 4})), "section 'forward' extends past end of mmap");
  // Three arcs need 12 bytes per section, but 8 are given.
  EXPECT_EQ(message(metric(3, 8, {1, 2}, 8, {3, 4})),
            "metric section length 8 does not match expected 12 (= 4 * cch_arc_count 3); header count and section "
            "length disagree");
  // Forward matches the count of 3, but backward is shorter.
  EXPECT_EQ(message(metric(3, 12, {1, 2, 3}, 8, {3, 4})),
            "metric forward/backward section lengths disagree: forward_len=12, backward_len=8");
  // 2^62 arcs times 4 bytes does not fit in 64 bits.
  EXPECT_EQ(message(metric(1ull << 62, 0, {}, 0, {})),
            "metric cch_arc_count 4611686018427387904 overflows byte length");
  for (const Bytes& accepted : {good, reserved, longer}) {
    EXPECT_EQ(message(accepted), "");
  }
  test::write_bytes(path, longer);
  // The mapping still reads the backward values correctly when a trailing byte follows them.
  const MappedCchMetric mapped = open_cch_metric(path);
  EXPECT_EQ(V(mapped.view().backward.begin(), mapped.view().backward.end()), (V{3, 4}));
}

TEST(CchFileDamage, OperatingSystemFailuresKeepTheirText) {
  test::ScratchDir dir;
  const std::string missing = dir.file("missing");
  // The errors are expected to be of the Io kind, not a format error.
  const auto io = CchFileError::Kind::Io;
  const std::string not_found = "No such file or directory (os error 2)";
  EXPECT_EQ(test::file_error_of([&] { (void)open_cch_bundle(missing); }, io), not_found);
  EXPECT_EQ(test::file_error_of([&] { (void)open_cch_metric(missing); }, io), not_found);
  EXPECT_EQ(test::file_error_of([&] { (void)load_customizable_cch(missing); }, io), not_found);
  std::filesystem::create_directory(dir.file("a_directory"));
  EXPECT_EQ(test::file_error_of([&] { (void)open_cch_bundle(dir.file("a_directory")); }, io),
            "Is a directory (os error 21)");
  // A FIFO planted at the path must not block the open; neither it nor a device is mapped.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Opening a FIFO to read can block until a writer appears; here the open must return an error
  // instead.
  EXPECT_EQ(test::file_error_of([&] { (void)open_cch_metric(dir.file("fifo")); }, io), "not a regular file");
  // A device file is refused as well.
  EXPECT_EQ(test::file_error_of([&] { (void)open_cch_bundle("/dev/null"); }, io), "not a regular file");
}

// A descriptor's name (/proc/self/fd/<n>) maps the file the descriptor holds, whatever is at its
// name since, and is refused as the open of a path would be, or in EBADF's words where nothing
// can be read through it.
TEST(CchFileDamage, ADescriptorsNameMapsTheFileItHolds) {
  test::ScratchDir dir;
  const std::string path = dir.file("m.metric");
  const auto metric = [](std::uint32_t weight) {
    ByteBuilder b;
    b.text("RTEM_HCC").u32(1).u32(0).u64(1).u64(4).u32(weight).u64(4).u32(weight);
    return b.bytes;
  };
  test::write_bytes(path, metric(7));
  // Holds the first file (weight 7) open before its name is taken over.
  const int held = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  test::write_bytes(dir.file("other"), metric(8));
  // The rename puts the weight-8 file at the path.
  std::filesystem::rename(dir.file("other"), path);
  const auto name = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  // Through the descriptor's name, the held weight-7 file is still read.
  EXPECT_EQ(open_cch_metric(name(held)).view().forward[0], 7u);
  ::close(held);

  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Duplicates stderr onto a number of 900 or more and closes it, which gives a descriptor number
  // known to be closed.
  const int closed = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
  ::close(closed);
  const auto io = CchFileError::Kind::Io;
  // Each pair is a descriptor and the message expected when its /proc name is opened. Write-only
  // and closed descriptors both give EBADF.
  const std::pair<int, std::string> cases[] = {
      {closed, "Bad file descriptor (os error 9)"},
      {::open(path.c_str(), O_WRONLY | O_CLOEXEC), "Bad file descriptor (os error 9)"},
      {::open(dir.file("fifo").c_str(), O_RDWR | O_CLOEXEC), "not a regular file"},
      {::open(dir.file("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "Is a directory (os error 21)"},
  };
  for (const auto& [fd, expected] : cases) {
    EXPECT_EQ(test::file_error_of([&] { (void)open_cch_metric(name(fd)); }, io), expected);
    // The closed descriptor is skipped so it is not closed a second time.
    if (fd != closed) ::close(fd);
  }
}

}  // namespace
}  // namespace kesu::cch
