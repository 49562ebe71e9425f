// Nested-dissection entry points and the work list that orders every piece.
//
// A piece of n nodes owns a fixed range of n positions of the result: the orders of its
// multi-node sub-pieces come first, one after the other in component order, and its
// one-node pieces (the separator and whatever it isolated) fill the end of the range in
// reverse component order. Pieces therefore write straight into the result and can be
// processed in any order and on any thread without changing it. The pieces wait in a
// work list rather than on the call stack, so deep dissections cannot overflow it.
#include "kesu/cch/nested_dissection.h"

#include <new>
#include <utility>

#include <oneapi/tbb/parallel_for_each.h>
#include <oneapi/tbb/task_arena.h>

#include "kesu/cch/pool.h"
#include "nd/fragment.h"
#include "nd/inertial.h"

namespace kesu::cch {

namespace {

using nd::FragmentGraph;

// Below this size a piece and all its descendants are ordered by one task.
constexpr std::uint32_t kLocalPieceMaxNodes = 4096;

struct Piece {
  FragmentGraph graph;
  std::uint32_t offset = 0;  // first position of the piece's range in the result
  bool connected = false;    // a connected piece of two or more nodes, to be cut
};

struct Dissection {
  nd::Coordinates coordinates;
  nd::CutStrategy strategy;
  nd::WorkspacePool workspaces;
  std::span<std::uint32_t> order;
};

// Orders one piece as far as its components: writes its single nodes into the result and
// hands each multi-node sub-piece, with its own range, to `emit`.
template <class Emit>
void dissect_piece(Dissection& d, Piece&& piece, Emit&& emit) {
  FragmentGraph graph = std::move(piece.graph);
  const std::uint32_t n = graph.node_count();
  if (piece.connected && n == 2) {
    // Whichever end the cut takes as separator, both nodes end up isolated and are ranked
    // in reverse local order.
    d.order[piece.offset] = graph.input_ids[1];
    d.order[piece.offset + 1] = graph.input_ids[0];
    return;
  }
  if (piece.connected) {
    const nd::BitSet separator = d.strategy == nd::CutStrategy::BestBalance
                                     ? nd::cut_fragment_best_balance(graph, d.coordinates, d.workspaces)
                                     : nd::cut_fragment_fixed_balance(graph, d.coordinates, d.workspaces);
    graph = nd::remove_separator_arcs(std::move(graph), separator);
  }
  nd::ComponentSplit split = nd::split_components(std::move(graph));
  const std::uint32_t singles = static_cast<std::uint32_t>(split.singles.size());
  for (std::uint32_t i = 0; i < singles; ++i) {
    d.order[piece.offset + n - 1 - i] = split.singles[i];
  }
  std::uint32_t offset = piece.offset;
  for (FragmentGraph& sub : split.pieces) {
    const std::uint32_t size = sub.node_count();
    emit(Piece{std::move(sub), offset, true});
    offset += size;
  }
}

// Orders a small piece completely on the calling thread, depth first.
void dissect_locally(Dissection& d, Piece&& piece) {
  std::vector<Piece> work;
  work.push_back(std::move(piece));
  while (!work.empty()) {
    Piece next = std::move(work.back());
    work.pop_back();
    dissect_piece(d, std::move(next), [&](Piece&& sub) { work.push_back(std::move(sub)); });
  }
}

std::vector<std::uint32_t> order_by_dissection(nd::CutStrategy strategy, std::uint32_t node_count,
                                               std::span<const std::uint32_t> tail,
                                               std::span<const std::uint32_t> head, std::span<const float> latitude,
                                               std::span<const float> longitude) {
  if (tail.size() != head.size()) {
    throw NestedDissectionError("tail and head must have equal length");
  }
  if (latitude.size() != node_count) {
    throw NestedDissectionError("latitude length must equal node_count");
  }
  if (longitude.size() != node_count) {
    throw NestedDissectionError("longitude length must equal node_count");
  }
  try {
    std::vector<std::uint32_t> order(node_count);
    if (node_count == 0) {
      return order;
    }
    Dissection d{{latitude, longitude}, strategy, {}, order};
    Piece whole{nd::build_fragment_graph(node_count, tail, head), 0, false};
    tbb::task_arena arena(static_cast<int>(max_threads()));
    arena.execute([&] {
      std::vector<Piece> roots;
      roots.push_back(std::move(whole));
      tbb::parallel_for_each(roots.begin(), roots.end(), [&](Piece& piece, tbb::feeder<Piece>& feeder) {
        if (piece.graph.node_count() < kLocalPieceMaxNodes) {
          dissect_locally(d, std::move(piece));
          return;
        }
        dissect_piece(d, std::move(piece), [&](Piece&& sub) { feeder.add(std::move(sub)); });
      });
    });
    return order;
  } catch (const NestedDissectionError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw NestedDissectionError("out of memory while ordering by nested dissection");
  } catch (const std::exception& e) {
    throw NestedDissectionError(e.what());
  }
}

}  // namespace

std::vector<std::uint32_t> order_by_inertial_dissection(std::uint32_t node_count, std::span<const std::uint32_t> tail,
                                                        std::span<const std::uint32_t> head,
                                                        std::span<const float> latitude,
                                                        std::span<const float> longitude) {
  return order_by_dissection(nd::CutStrategy::BestBalance, node_count, tail, head, latitude, longitude);
}

std::vector<std::uint32_t> order_by_inertial_dissection_fixed_balance(std::uint32_t node_count,
                                                                      std::span<const std::uint32_t> tail,
                                                                      std::span<const std::uint32_t> head,
                                                                      std::span<const float> latitude,
                                                                      std::span<const float> longitude) {
  return order_by_dissection(nd::CutStrategy::FixedBalance, node_count, tail, head, latitude, longitude);
}

}  // namespace kesu::cch
