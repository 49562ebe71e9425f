// Seeded random damage to valid files: flipped bytes, cuts, and edits inside the payload that
// are compressed again (so that the gzip checksum passes and the payload checks are reached).
// Every reader must either reject the file with a CchError or give a structure that queries and
// customization can use without fault; run under the sanitizers this catches stray reads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cch/graph_fixture.h"
#include "cch_files/file_fixture.h"
#include "kesu/cch/files.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/path.h"
#include "kesu/cch/query.h"

namespace kesu::cch {
namespace {

using test::Bytes;

struct Outcome {
  int accepted = 0;
  int rejected = 0;
};

// Opens the file with `open`; a success must also survive `use`.
template <class Open, class Use>
void try_file(const std::string& path, Open&& open, Use&& use, Outcome& outcome) {
  try {
    auto value = open(path);
    ++outcome.accepted;
    try {
      use(value);
    } catch (const CchError&) {
      // A structure that is valid but odd may still be refused by the query code's own checks.
    }
  } catch (const CchError&) {
    ++outcome.rejected;
  }
}

void damage(Bytes& bytes, std::mt19937& rng, std::size_t protect_prefix = 0) {
  const int kind = static_cast<int>(rng() % 4);
  if (kind == 0 && !bytes.empty()) {
    bytes.resize(rng() % bytes.size());
    return;
  }
  const int flips = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < flips && bytes.size() > protect_prefix; ++i) {
    const std::size_t at = protect_prefix + rng() % (bytes.size() - protect_prefix);
    bytes[at] =
        kind == 1 ? static_cast<std::uint8_t>(bytes[at] ^ (1u << (rng() % 8))) : static_cast<std::uint8_t>(rng());
  }
}

// Swaps input arcs `x` and `y` in a plain customization payload: their entries of the first
// section and every mention of them in the four sections that list input arcs.
void swap_input_arcs(Bytes& plain, std::uint32_t x, std::uint32_t y) {
  const auto load = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, plain.data() + at, 4);
    return v;
  };
  std::size_t at = 0;
  for (int section = 0; section < 7; ++section) {
    std::uint64_t length;
    std::memcpy(&length, plain.data() + at, 8);
    const std::size_t values = at + 8;
    if (section == 0) {
      const std::uint32_t vx = load(values + 4 * x), vy = load(values + 4 * y);
      test::put_u32(plain, values + 4 * x, vy);
      test::put_u32(plain, values + 4 * y, vx);
    } else if (section == 1 || section == 2 || section == 5 || section == 6) {
      for (std::size_t i = values; i < values + length; i += 4) {
        if (load(i) == x) test::put_u32(plain, i, y);
        else if (load(i) == y) test::put_u32(plain, i, x);
      }
    }
    at = values + length;
  }
}

class CchFileFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    graph_ = test::random_street_graph(11, 9, 7);
    cch_ = build_cch(graph_.input(), order_by_degree(graph_.input()));
    metric_ = customize(cch_, graph_.weight);
  }

  test::OwnedGraph graph_;
  Cch cch_;
  CchMetric metric_;
  test::ScratchDir dir_;
};

TEST_F(CchFileFuzz, DamagedStructureAndMetricFilesNeverFault) {
  const std::string query_path = dir_.file("q.cch"), custom_path = dir_.file("c.cch"), metric_path = dir_.file("m");
  test::write_committed([&] { return write_cch_query_index(cch_, query_path); });
  test::write_committed([&] { return write_cch_bundle_with_customization(cch_, custom_path); });
  test::write_committed([&] { return write_cch_metric(metric_, metric_path); });
  const Bytes query = test::read_bytes(query_path), custom = test::read_bytes(custom_path),
              metric = test::read_bytes(metric_path);
  const std::vector<std::uint32_t> nodes{0, 5, 17, graph_.node_count() - 1};
  const std::string path = dir_.file("damaged");

  std::mt19937 rng(20261212);
  Outcome structures, customizable, metrics;
  for (int round = 0; round < 300; ++round) {
    Bytes bytes = round % 2 == 0 ? query : custom;
    damage(bytes, rng);
    test::write_bytes(path, bytes);
    try_file(
        path, [](const std::string& p) { return open_cch_bundle(p); },
        [&](const MappedCch& mapped) {
          (void)query_matrix(mapped.view(), view_of(metric_), nodes, nodes);
          // The one-to-one search indexes through whatever structure passed the checks and must
          // still stay in bounds and end.
          CchQuery query(mapped.view());
          for (std::uint32_t s : nodes) {
            for (std::uint32_t t : nodes) {
              query.reset();
              query.add_source(s);
              query.add_target(t);
              query.run(view_of(metric_));
              try {
                (void)query.node_path();
              } catch (const CchError&) {
                // a route over an arc the damaged structure lacks
              }
            }
          }
          // A metric opened afresh builds its unpack index over the damaged structure.
          const MappedCchMetric weights = open_cch_metric(metric_path);
          PathUnpacker unpacker(mapped.view());
          (void)unpacker.shortest_paths_from(weights.view(), nodes[1], nodes);
        },
        structures);
    try_file(
        path, [](const std::string& p) { return load_customizable_cch(p); },
        [&](const Cch& loaded) { (void)customize(loaded, graph_.weight); }, customizable);

    bytes = metric;
    damage(bytes, rng);
    test::write_bytes(path, bytes);
    try_file(
        path, [](const std::string& p) { return open_cch_metric(p); },
        [&](const MappedCchMetric& mapped) {
          if (mapped.cch_arc_count() == cch_.cch_arc_count()) {
            (void)query_matrix(view_of(cch_), mapped.view(), nodes, nodes);
            PathUnpacker unpacker(view_of(cch_));
            (void)unpacker.shortest_paths_from(mapped.view(), nodes[2], nodes);
          }
        },
        metrics);
  }
  EXPECT_GT(structures.rejected, 100);
  EXPECT_GT(structures.accepted, 10);  // flips inside values that stay in range
  EXPECT_GT(customizable.rejected, 100);
  EXPECT_GT(metrics.accepted, 10);
}

TEST_F(CchFileFuzz, DamagedPayloadContentNeverFaults) {
  const std::string custom_path = dir_.file("c.cch");
  test::write_committed([&] { return write_cch_bundle_with_customization(cch_, custom_path); });
  const Bytes file = test::read_bytes(custom_path);
  const std::size_t payload_at = open_cch_bundle(custom_path).payload_offset();
  const Bytes head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(payload_at));
  const Bytes plain = test::gunzip(Bytes(file.begin() + static_cast<std::ptrdiff_t>(payload_at), file.end()));
  const std::string path = dir_.file("damaged");

  std::mt19937 rng(7);
  Outcome outcome;
  for (int round = 0; round < 300; ++round) {
    Bytes content = plain;
    // Random edits almost never keep each input arc listed exactly once, so every third round
    // swaps two input arcs everywhere instead: a consistent payload that means another graph.
    if (round % 3 == 0) {
      const auto arcs = static_cast<std::uint32_t>(graph_.head.size());
      swap_input_arcs(content, rng() % arcs, rng() % arcs);
    } else {
      damage(content, rng);
    }
    Bytes bytes = head;
    const Bytes packed = test::gzip(content);
    bytes.insert(bytes.end(), packed.begin(), packed.end());
    test::write_bytes(path, bytes);
    try_file(
        path, [](const std::string& p) { return load_customizable_cch(p); },
        [&](const Cch& loaded) { (void)customize(loaded, graph_.weight); }, outcome);
  }
  EXPECT_GT(outcome.rejected, 100);
  EXPECT_GT(outcome.accepted, 5);
}

}  // namespace
}  // namespace kesu::cch
