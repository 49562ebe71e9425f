// Structure and metric files byte for byte on graphs whose every array is known, and round
// trips of random street-like graphs: mapped views, the reloaded customizable structure and
// its fresh customization must equal what was written.
#include <gtest/gtest.h>

#include "cch/graph_fixture.h"
#include "cch_files/file_fixture.h"
#include "kesu/cch/files.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/path.h"
#include "kesu/cch/query.h"

namespace kesu::cch {
namespace {

using test::ByteBuilder;
using test::Bytes;
using test::make_graph;
using V = std::vector<std::uint32_t>;

// Copies a span into a vector so EXPECT_EQ can compare it with V literals and print both sides.
V values(std::span<const std::uint32_t> s) { return V(s.begin(), s.end()); }

ByteBuilder structure_header(std::uint32_t flag, std::uint64_t n, std::uint64_t a, std::uint64_t input) {
  ByteBuilder b;
  // Magic text, the u32 2, the flag, then three 64-bit counts: 8 + 4 + 4 + 24 = 40 header bytes,
  // which is the prefix that the payload test compares.
  b.text("CRTS_HCC").u32(2).u32(flag).u64(n).u64(a).u64(input);
  return b;
}

Cch two_node_cch() {
  // Two nodes and one arc from 0 to 1 of weight 5, in identity order; the headers below record one
  // CCH arc for it.
  const auto g = make_graph(2, {{0, 1, 5}});
  return build_cch(g.input(), V{0, 1});
}

TEST(CchFiles, EmptyQueryOnlyStructureIs104Bytes) {
  test::ScratchDir dir;
  const std::vector<std::uint32_t> first_out{0};
  // No nodes and no arcs: first_out holds only its closing 0, and the order is empty.
  const Cch cch = build_cch(CchInputGraph{first_out, {}, {}}, {});
  const std::string path = dir.file("empty.cch");
  test::write_committed([&] { return write_cch_query_index(cch, path); });

  // Seven sections follow the header, five empty at 8 bytes and two holding {0} at 12 bytes: 40 +
  // 40 + 24 = 104.
  auto expected = structure_header(0, 0, 0, 0).section({}).section({}).section({0}).section({}).section({0});
  expected.section({}).section({});
  EXPECT_EQ(test::read_bytes(path), expected.bytes);
  EXPECT_EQ(expected.bytes.size(), 104u);

  const MappedCch mapped = open_cch_bundle(path);
  EXPECT_EQ(mapped.node_count(), 0u);
  EXPECT_EQ(mapped.cch_arc_count(), 0u);
  EXPECT_FALSE(mapped.has_payload());
  // The offset array keeps one entry even with zero nodes.
  EXPECT_EQ(values(mapped.view().up_first_out), (V{0}));
}

TEST(CchFiles, TwoNodeQueryOnlyStructureIs148Bytes) {
  test::ScratchDir dir;
  const std::string path = dir.file("two.cch");
  test::write_committed([&] { return write_cch_query_index(two_node_cch(), path); });

  // Section sizes are 16, 16, 20, 12, 20, 12 and 12 bytes, which sum to 108; adding the 40-byte
  // header gives 148.
  auto expected = structure_header(0, 2, 1, 0).section({0, 1}).section({1, kInvalidId}).section({0, 1, 1}).section({1});
  expected.section({0, 0, 1}).section({0}).section({0});
  EXPECT_EQ(test::read_bytes(path), expected.bytes);
  EXPECT_EQ(expected.bytes.size(), 148u);

  const MappedCch mapped = open_cch_bundle(path);
  const CchView view = mapped.view();
  EXPECT_EQ(values(view.elimination_tree_parent), (V{1, kInvalidId}));
  EXPECT_EQ(values(view.down_first_out), (V{0, 0, 1}));
  // The first section's values start after the 40-byte header and their 8-byte length: 48. Without
  // a payload, the payload offset is the file end, 148.
  EXPECT_EQ(mapped.section_offsets()[0], 48u);
  EXPECT_EQ(mapped.payload_offset(), 148u);
}

TEST(CchFiles, PayloadOfTheTwoNodeStructureDecompressesTo84Bytes) {
  test::ScratchDir dir;
  const std::string path = dir.file("two.cch");
  test::write_committed([&] { return write_cch_bundle_with_customization(two_node_cch(), path); });

  const Bytes file = test::read_bytes(path);
  ASSERT_GT(file.size(), 148u);
  const Bytes header(file.begin(), file.begin() + 40);
  // With customization the header carries flag 1 and an input count of 1, while the structure
  // sections keep the 148-byte layout.
  EXPECT_EQ(header, structure_header(1, 2, 1, 1).bytes);
  const Bytes tail(file.begin() + 148, file.end());
  // 0x1F 0x8B is the gzip magic, so the payload is a gzip stream appended directly after the
  // structure.
  EXPECT_EQ(tail[0], 0x1F);
  EXPECT_EQ(tail[1], 0x8B);
  ByteBuilder payload;
  // The seven payload sections take 12 + 12 + 12 + 16 + 16 + 8 + 8 = 84 bytes once decompressed.
  payload.section({0}).section({0}).section({kInvalidId}).section({0, 0}).section({0, 0}).section({}).section({});
  EXPECT_EQ(test::gunzip(tail), payload.bytes);
  EXPECT_EQ(payload.bytes.size(), 84u);

  const Cch loaded = load_customizable_cch(path);
  // The loaded arrays match the payload's third and first sections.
  EXPECT_EQ(loaded.backward_input_arc, (V{kInvalidId}));
  EXPECT_EQ(loaded.up_tail, (V{0}));
}

TEST(CchFiles, MetricsOfZeroAndOneArcAre40And48Bytes) {
  test::ScratchDir dir;
  const std::string empty_path = dir.file("empty.metric");
  test::write_committed([&] { return write_cch_metric(CchMetric{}, empty_path); });
  ByteBuilder empty;
  // A metric header is also 40 bytes: magic text, two u32 values, and three 64-bit fields that are
  // all 0 when there are no arcs.
  empty.text("RTEM_HCC").u32(1).u32(0).u64(0).u64(0).u64(0);
  EXPECT_EQ(test::read_bytes(empty_path), empty.bytes);
  EXPECT_EQ(empty.bytes.size(), 40u);
  EXPECT_EQ(open_cch_metric(empty_path).cch_arc_count(), 0u);

  const Cch cch = two_node_cch();
  const std::string one_path = dir.file("one.metric");
  test::write_committed([&] { return write_cch_metric(customize(cch, V{5}), one_path); });
  ByteBuilder one;
  // One arc: forward is a 4-byte section holding weight 5, and backward is a 4-byte section
  // holding kUnreachable, since no arc runs from 1 to 0. Total: 24 + 8 + 4 + 8 + 4 = 48.
  one.text("RTEM_HCC").u32(1).u32(0).u64(1).u64(4).u32(5).u64(4).u32(kUnreachable);
  EXPECT_EQ(test::read_bytes(one_path), one.bytes);
  EXPECT_EQ(one.bytes.size(), 48u);
  const MappedCchMetric mapped = open_cch_metric(one_path);
  EXPECT_EQ(values(mapped.view().forward), (V{5}));
  EXPECT_EQ(values(mapped.view().backward), (V{kUnreachable}));
  // The backward value starts after 32 header bytes, the forward value and the backward length: 32
  // + 4 + 8 = 44.
  EXPECT_EQ(mapped.backward_offset(), 44u);
}

// Compares each array separately, so a failure names the field that differs instead of a
// whole-struct mismatch.
void expect_same_cch(const Cch& a, const Cch& b) {
  EXPECT_EQ(a.rank, b.rank);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.elimination_tree_parent, b.elimination_tree_parent);
  EXPECT_EQ(a.up_first_out, b.up_first_out);
  EXPECT_EQ(a.up_head, b.up_head);
  EXPECT_EQ(a.up_tail, b.up_tail);
  EXPECT_EQ(a.down_first_out, b.down_first_out);
  EXPECT_EQ(a.down_head, b.down_head);
  EXPECT_EQ(a.down_to_up, b.down_to_up);
  EXPECT_EQ(a.input_arc_to_up, b.input_arc_to_up);
  EXPECT_EQ(a.forward_input_arc, b.forward_input_arc);
  EXPECT_EQ(a.backward_input_arc, b.backward_input_arc);
  EXPECT_EQ(a.extra_forward_first_out, b.extra_forward_first_out);
  EXPECT_EQ(a.extra_forward_input_arcs, b.extra_forward_input_arcs);
  EXPECT_EQ(a.extra_backward_first_out, b.extra_backward_first_out);
  EXPECT_EQ(a.extra_backward_input_arcs, b.extra_backward_input_arcs);
}

TEST(CchFiles, RandomGraphsRoundTripThroughBothFiles) {
  test::ScratchDir dir;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    // Large enough that the payload spans several 16 KiB decoder pieces.
    const auto g = test::random_street_graph(seed, 40 + 10 * seed, 30);
    const Cch cch = build_cch(g.input(), order_by_degree(g.input()));
    // Requires extra input arcs so the extra sections are non-empty and actually round-trip.
    ASSERT_GT(cch.extra_forward_input_arcs.size() + cch.extra_backward_input_arcs.size(), 0u);
    const std::string structure_path = dir.file("graph.cch");
    const std::string metric_path = dir.file("graph.metric");
    test::write_committed([&] { return write_cch_bundle_with_customization(cch, structure_path); });
    const CchMetric metric = customize(cch, g.weight);
    test::write_committed([&] { return write_cch_metric(metric, metric_path); });

    const Cch loaded = load_customizable_cch(structure_path);
    expect_same_cch(loaded, cch);
    // Customizing the reloaded structure must reproduce both weight arrays exactly, which checks
    // the payload beyond plain array equality.
    const CchMetric again = customize(loaded, g.weight);
    EXPECT_EQ(again.forward, metric.forward);
    EXPECT_EQ(again.backward, metric.backward);

    const MappedCch mapped = open_cch_bundle(structure_path);
    EXPECT_EQ(mapped.input_arc_count(), cch.input_arc_count());
    const CchView view = mapped.view();
    EXPECT_EQ(values(view.rank), cch.rank);
    EXPECT_EQ(values(view.up_head), cch.up_head);
    EXPECT_EQ(values(view.down_to_up), cch.down_to_up);
    const MappedCchMetric mapped_metric = open_cch_metric(metric_path);
    EXPECT_EQ(values(mapped_metric.view().forward), metric.forward);
    EXPECT_EQ(values(mapped_metric.view().backward), metric.backward);

    // Distances over the mapped files equal those over the owned structure.
    const std::vector<std::uint32_t> nodes{0, 7, g.node_count() / 2, g.node_count() - 1};
    // Whole distance matrices over these nodes are compared between the mapped views and the
    // in-memory structure.
    EXPECT_EQ(query_matrix(view, mapped_metric.view(), nodes, nodes),
              query_matrix(view_of(cch), view_of(metric), nodes, nodes));
    // And so do paths, expanded through the mapped metric's own unpack index.
    PathUnpacker mapped_paths(view), owned_paths(view_of(cch));
    for (std::uint32_t s : nodes) {
      EXPECT_EQ(mapped_paths.shortest_paths_from(mapped_metric.view(), s, nodes),
                owned_paths.shortest_paths_from(CchMetricView{metric.forward, metric.backward}, s, nodes));
    }
    // Each seed reuses the same two names, so after every round exactly these two files remain and
    // nothing else is left behind by the commits.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"graph.cch", "graph.metric"}));
  }
}

}  // namespace
}  // namespace kesu::cch
