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

// Errors have status GenericFailure: "Invalid transfer path arrays" and
// "Transfer witness exceeds index capacity".
Result<TransferPathsResult> compile_transfer_paths(TransferPathInput input);

}  // namespace kesu::timetable
