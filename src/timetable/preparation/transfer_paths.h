// Transfer paths: for every ordered pair of eligible stops, the quickest walk over directed
// edges that uses pathway edges and at most one other edge, recorded as the list of edges it
// takes when it has at least two (a single edge needs no witness).
#pragma once

#include <cstdint>

#include "common/call_error.h"
#include "common/column.h"

namespace kesu::timetable {

struct TransferPathInput {
  Column<std::uint8_t> eligible;  // its length is the stop count
  Column<std::uint32_t> from;
  Column<std::uint32_t> to;
  Column<std::uint32_t> seconds;
  Column<std::uint8_t> pathway;
  Column<std::uint32_t> forbiddenFrom;
  Column<std::uint32_t> forbiddenTo;
};

// Records in ascending (from, to) order; the edges of record r are
// pathEdges[pathOffsets[r]] .. pathEdges[pathOffsets[r + 1] - 1], in travel order.
struct TransferPathsResult {
  std::vector<std::uint32_t> from;
  std::vector<std::uint32_t> to;
  std::vector<std::uint32_t> seconds;
  std::vector<std::uint32_t> pathOffsets;
  std::vector<std::uint32_t> pathEdges;
};

// The most witness edges one call returns. A chain of pathway edges gives every pair of its
// stops the whole stretch between them, a cube of the stop count: 2,000 stops (a request of
// 50 kB) would write 10 GiB. 2^24 edges are 64 MiB, and the walks beside them (two edges or
// more each) at most 2^23.
inline constexpr std::uint64_t kTransferWitnessEdgeLimit = 1ull << 24;

// The most steps (states settled and edges looked at) all the searches of one call take. Each
// eligible stop searches what it reaches, so a search that walks far and finds nothing to
// record is paid once per source: 70,000 eligible stops that each lead into one chain of 70,000
// others (a request of 2 MB) would take minutes to return nothing. 2^27 steps take a few seconds;
// a search inside one station complex takes a few hundred.
inline constexpr std::uint64_t kTransferSearchStepLimit = 1ull << 27;

// Errors have status GenericFailure: "Invalid transfer path arrays",
// "Transfer witness exceeds index capacity" (more than kTransferWitnessEdgeLimit edges) and
// "Transfer path searches take more than 134217728 steps" (kTransferSearchStepLimit).
Result<TransferPathsResult> compile_transfer_paths(TransferPathInput input);

}  // namespace kesu::timetable
