// Transfer path compilation: the witness rules on small graphs, the input checks, and random
// graphs against a brute-force relaxation over the two walk kinds (pathway edges only, and
// exactly one other edge).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <tuple>

#include "timetable/preparation/transfer_paths.h"

namespace kesu::timetable {
namespace {

using U32 = std::vector<std::uint32_t>;
using U8 = std::vector<std::uint8_t>;

struct Walks {
  U8 eligible;
  U32 from, to, seconds;
  U8 pathway;
  U32 forbiddenFrom, forbiddenTo;

  // Adds an edge and returns its position.
  std::uint32_t edge(std::uint32_t a, std::uint32_t b, std::uint32_t s, bool isPathway = true) {
    from.push_back(a);
    to.push_back(b);
    seconds.push_back(s);
    pathway.push_back(isPathway);
    return std::uint32_t(from.size() - 1);
  }

  TransferPathInput input() const {
    TransferPathInput in;
    in.eligible = Column<std::uint8_t>::owned(eligible);
    in.from = Column<std::uint32_t>::owned(from);
    in.to = Column<std::uint32_t>::owned(to);
    in.seconds = Column<std::uint32_t>::owned(seconds);
    in.pathway = Column<std::uint8_t>::owned(pathway);
    in.forbiddenFrom = Column<std::uint32_t>::owned(forbiddenFrom);
    in.forbiddenTo = Column<std::uint32_t>::owned(forbiddenTo);
    return in;
  }
};

using Record = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, U32>;  // from, to, seconds, edges

std::vector<Record> records_of(const Walks& walks) {
  auto result = compile_transfer_paths(walks.input());
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  if (!result.ok()) return {};
  const TransferPathsResult& r = *result;
  EXPECT_EQ(r.pathOffsets.size(), r.from.size() + 1);
  std::vector<Record> out;
  for (std::size_t k = 0; k < r.from.size(); ++k) {
    out.emplace_back(r.from[k], r.to[k], r.seconds[k],
                     U32(r.pathEdges.begin() + r.pathOffsets[k], r.pathEdges.begin() + r.pathOffsets[k + 1]));
  }
  return out;
}

TEST(TransferPaths, WitnessRules) {
  // A single edge needs no witness, even when slower walks of two edges exist.
  Walks w;
  w.eligible = {1, 1, 1};
  w.edge(0, 2, 10);
  w.edge(0, 1, 3);
  w.edge(1, 2, 9);
  EXPECT_EQ(records_of(w), (std::vector<Record>{}));

  // Two non-pathway edges are never combined (0 cannot reach 2 or 4); a walk may start or end
  // with its one non-pathway edge.
  w = Walks{};
  w.eligible = {1, 1, 1, 1, 1};
  const std::uint32_t a = w.edge(0, 1, 5, false);
  w.edge(1, 2, 5, false);
  const std::uint32_t c = w.edge(2, 3, 5), d = w.edge(1, 3, 1), f = w.edge(3, 4, 2, false);
  EXPECT_EQ(records_of(w), (std::vector<Record>{{0, 3, 6, {a, d}}, {1, 4, 3, {d, f}}, {2, 4, 7, {c, f}}}));

  // Equal seconds: the walk over pathway edges only wins, wherever the other edge sits.
  w = Walks{};
  w.eligible = {1, 1, 1, 1};
  const std::uint32_t p1 = w.edge(0, 1, 5), p2 = w.edge(1, 3, 5);
  w.edge(0, 2, 4, false);
  w.edge(2, 3, 6);
  auto records = records_of(w);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Record{0, 3, 10, {p1, p2}}));

  // A forbidden pair removes its edges and its record, but walks may still pass its target;
  // stops that are not eligible still serve inside walks; sums of 2^32 are dropped.
  w = Walks{};
  w.eligible = {1, 0, 1, 1, 1};
  const std::uint32_t e01 = w.edge(0, 1, 1), e12 = w.edge(1, 2, 1), e23 = w.edge(2, 3, 1);
  w.edge(0, 2, 1);
  w.edge(3, 4, 0xFFFFFFFF);
  w.edge(2, 4, 0xFFFFFFFF, false);
  w.forbiddenFrom = {0, 0};
  w.forbiddenTo = {2, 2};
  EXPECT_EQ(records_of(w), (std::vector<Record>{{0, 3, 3, {e01, e12, e23}}}));

  w = Walks{};
  EXPECT_EQ(records_of(w), (std::vector<Record>{}));
}

TEST(TransferPaths, InvalidArrays) {
  using Edit = std::function<void(Walks&)>;
  const std::vector<Edit> cases = {
      [](Walks& w) { w.eligible[0] = 2; },   [](Walks& w) { w.pathway[1] = 2; },
      [](Walks& w) { w.from[0] = 3; },       [](Walks& w) { w.to[1] = 3; },
      [](Walks& w) { w.to.pop_back(); },     [](Walks& w) { w.seconds.push_back(1); },
      [](Walks& w) { w.pathway.pop_back(); }, [](Walks& w) { w.forbiddenFrom = {0}; },
      [](Walks& w) { w.forbiddenFrom = {3}, w.forbiddenTo = {0}; },
      [](Walks& w) { w.forbiddenFrom = {0}, w.forbiddenTo = {3}; },
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Walks w;
    w.eligible = {1, 1, 1};
    w.edge(0, 1, 1);
    w.edge(1, 2, 1, false);
    cases[i](w);
    auto result = compile_transfer_paths(w.input());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status, Status::GenericFailure);
    EXPECT_EQ(result.error().message, "Invalid transfer path arrays");
  }
}

// Random graphs: every record's seconds are the quickest of the preferred walk kind, its edges
// form such a walk, and a reachable pair has no record only when one edge alone is that walk.
TEST(TransferPaths, MatchBruteForce) {
  constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();
  std::mt19937 rng(107);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t n = 1 + rng() % 6;
    Walks w;
    for (std::uint32_t s = 0; s < n; ++s) w.eligible.push_back(rng() % 4 != 0);
    for (std::uint32_t k = 0, m = rng() % 14; k < m; ++k) {
      const std::uint32_t seconds = rng() % 8 == 0 ? 0xFFFFFFFFu - rng() % 3 : rng() % 5;
      w.edge(rng() % n, rng() % n, seconds, rng() % 3 != 0);
    }
    for (std::uint32_t k = 0, m = rng() % 3; k < m; ++k) {
      w.forbiddenFrom.push_back(rng() % n);
      w.forbiddenTo.push_back(rng() % n);
    }
    auto forbidden = [&](std::uint32_t a, std::uint32_t b) {
      for (std::size_t f = 0; f < w.forbiddenFrom.size(); ++f) {
        if (w.forbiddenFrom[f] == a && w.forbiddenTo[f] == b) return true;
      }
      return false;
    };

    const auto records = records_of(w);
    std::size_t next = 0;
    for (std::uint32_t o = 0; o < n; ++o) {
      // best[kind][stop] by relaxation until nothing changes; sums of 2^32 or more dropped.
      std::vector<std::vector<std::uint64_t>> best(2, std::vector<std::uint64_t>(n, kUnreached));
      best[0][o] = 0;
      for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t k = 0; k < w.from.size(); ++k) {
          if (forbidden(w.from[k], w.to[k])) continue;
          for (int kind = 0; kind < 2; ++kind) {
            const int nextKind = kind + (w.pathway[k] ? 0 : 1);
            if (best[kind][w.from[k]] == kUnreached || nextKind > 1) continue;
            const std::uint64_t sum = best[kind][w.from[k]] + w.seconds[k];
            if (sum < (1ull << 32) && sum < best[nextKind][w.to[k]]) {
              best[nextKind][w.to[k]] = sum;
              changed = true;
            }
          }
        }
      }
      if (!w.eligible[o]) continue;
      for (std::uint32_t t = 0; t < n; ++t) {
        if (t == o || !w.eligible[t] || forbidden(o, t)) continue;
        const int kind = best[1][t] < best[0][t] ? 1 : 0;
        const std::uint64_t seconds = best[kind][t];
        if (seconds == kUnreached) continue;
        const bool recorded = next < records.size() && std::get<0>(records[next]) == o && std::get<1>(records[next]) == t;
        if (!recorded) {
          bool singleEdge = false;
          for (std::size_t k = 0; k < w.from.size(); ++k) {
            singleEdge |= w.from[k] == o && w.to[k] == t && w.seconds[k] == seconds && (w.pathway[k] == 0) == (kind == 1);
          }
          EXPECT_TRUE(singleEdge) << o << " -> " << t;
          continue;
        }
        const auto& [from, to, recordSeconds, edges] = records[next++];
        EXPECT_EQ(recordSeconds, seconds);
        ASSERT_GE(edges.size(), 2u);
        std::uint32_t at = o, others = 0;
        std::uint64_t sum = 0;
        for (std::uint32_t e : edges) {
          EXPECT_EQ(w.from[e], at);
          EXPECT_FALSE(forbidden(w.from[e], w.to[e]));
          at = w.to[e];
          sum += w.seconds[e];
          others += w.pathway[e] ? 0 : 1;
        }
        EXPECT_EQ(at, t);
        EXPECT_EQ(sum, seconds);
        EXPECT_EQ(others, std::uint32_t(kind));
      }
    }
    EXPECT_EQ(next, records.size()) << "records beyond the expected pairs, or out of order";
  }
}

// A chain of pathway edges both ways gives each ordered pair d >= 2 stops apart a witness of d
// edges: a cube of the stop count, stopped at the limit before it is written.
TEST(TransferPaths, WitnessEdgesStopAtTheLimit) {
  const auto witness_edges = [](std::uint64_t n) {
    std::uint64_t sum = 0;
    for (std::uint64_t d = 2; d < n; ++d) sum += 2 * d * (n - d);
    return sum;
  };
  const auto chain = [](std::uint32_t n) {
    Walks w;
    w.eligible.assign(n, 1);
    for (std::uint32_t s = 0; s + 1 < n; ++s) {
      w.edge(s, s + 1, 60);
      w.edge(s + 1, s, 60);
    }
    return w;
  };
  std::uint32_t n = 3;
  while (witness_edges(n + 1) <= kTransferWitnessEdgeLimit) ++n;
  auto largest = compile_transfer_paths(chain(n).input());
  ASSERT_TRUE(largest.ok()) << largest.error().message;
  EXPECT_EQ(largest->pathEdges.size(), witness_edges(n));
  EXPECT_EQ(largest->pathOffsets.back(), witness_edges(n));

  auto beyond = compile_transfer_paths(chain(n + 1).input());
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().status, Status::GenericFailure);
  EXPECT_EQ(beyond.error().message, "Transfer witness exceeds index capacity");
}

}  // namespace
}  // namespace kesu::timetable
