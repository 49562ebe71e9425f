// The chordality check of loaded structures against its definition: on random upward
// adjacencies (half of them closed by the elimination game, so both answers are common) it
// must accept exactly those in which every two upper neighbours of a rank are joined by an arc
// and every upper neighbour is an ancestor in the elimination tree.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "kesu/cch/files.h"

namespace kesu::cch {
namespace {

using V = std::vector<std::uint32_t>;

struct OwnedView {
  V rank, parent, up_first_out, up_head, down_first_out, down_head, down_to_up;
  CchView view() const { return {rank, parent, up_first_out, up_head, down_first_out, down_head, down_to_up}; }
};

OwnedView from_upper_sets(const std::vector<std::set<std::uint32_t>>& upper) {
  const auto n = static_cast<std::uint32_t>(upper.size());
  OwnedView v;
  v.up_first_out.push_back(0);
  for (std::uint32_t x = 0; x < n; ++x) {
    v.rank.push_back(x);
    v.parent.push_back(upper[x].empty() ? kInvalidId : *upper[x].begin());
    v.up_head.insert(v.up_head.end(), upper[x].begin(), upper[x].end());
    v.up_first_out.push_back(static_cast<std::uint32_t>(v.up_head.size()));
  }
  v.down_first_out.push_back(0);
  for (std::uint32_t head = 0; head < n; ++head) {
    for (std::uint32_t tail = 0; tail < head; ++tail) {
      for (std::uint32_t a = v.up_first_out[tail]; a < v.up_first_out[tail + 1]; ++a) {
        if (v.up_head[a] == head) {
          v.down_head.push_back(tail);
          v.down_to_up.push_back(a);
        }
      }
    }
    v.down_first_out.push_back(static_cast<std::uint32_t>(v.down_head.size()));
  }
  return v;
}

bool chordal_by_definition(const std::vector<std::set<std::uint32_t>>& upper) {
  for (std::uint32_t x = 0; x < upper.size(); ++x) {
    for (const std::uint32_t v : upper[x]) {
      for (const std::uint32_t w : upper[x]) {
        if (v < w && !upper[v].contains(w)) {
          return false;
        }
      }
      bool ancestor = false;
      for (std::uint32_t y = x; !upper[y].empty() && !ancestor;) {
        y = *upper[y].begin();
        ancestor = y == v;
      }
      if (!ancestor) {
        return false;
      }
    }
  }
  return true;
}

TEST(CchChordalCheck, AgreesWithTheDefinitionOnRandomStructures) {
  std::mt19937 rng(5);
  int accepted = 0, rejected = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t n = 1 + rng() % 9;
    std::vector<std::set<std::uint32_t>> upper(n);
    for (std::uint32_t x = 0; x < n; ++x) {
      for (std::uint32_t y = x + 1; y < n; ++y) {
        if (rng() % 4 == 0) upper[x].insert(y);
      }
    }
    if (rng() % 2 == 0) {
      for (std::uint32_t x = 0; x < n; ++x) {  // the elimination game
        if (upper[x].empty()) continue;
        const std::uint32_t p = *upper[x].begin();
        for (const std::uint32_t w : upper[x]) {
          if (w != p) upper[p].insert(w);
        }
      }
    }
    const OwnedView owned = from_upper_sets(upper);
    validate_cch_structure(owned.view(), n, owned.up_head.size());
    const bool expected = chordal_by_definition(upper);
    bool passed = true;
    try {
      validate_cch_chordal(owned.view());
    } catch (const CchFileError& error) {
      EXPECT_STREQ(error.what(), "CCH structure is not chordal.");
      passed = false;
    }
    ASSERT_EQ(passed, expected) << "round " << round;
    (passed ? accepted : rejected)++;
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(rejected, 500);
}

}  // namespace
}  // namespace kesu::cch
