// The reach ("kesu.reach.v1"), matrix ("kesu.matrix.v1") and info ("kesu.info.v1")
// documents. Reach and matrix add their members to the envelope and read the engine result
// at its top level; info builds a document of its own that takes the envelope's place.
//
// Matrix journeys are the one part of any document formatted in parallel: from 64 rows (and,
// within a row, 64 cells) up, the items are halved again and again into units of 32 to 63
// that run on the endpoint-access pool; results keep the input order. Their text is written
// on the pool as well: units of a large array each write their own piece, joined in order.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "common/worker_pool.h"
#include "output/public_document.h"

namespace kesu::output {

// Minutes into whole seconds (halves away from zero, saturating); a negative number or
// anything that is not a number becomes null; arrays convert element by element.
Value minutes_to_seconds(const Value& value);

void add_reach_members(Value& document, const DocumentSource& source);
void add_matrix_members(Value& document, const DocumentSource& source);
Value info_document(const Value& result, const Value& city_revision);

// The public journeys of one matrix row (null when the row is not an array).
Value format_matrix_row_journeys(Value& row, bool include_geometry);

// fn(item, flag) for every item, results in input order; split over the pool from 64 items.
template <class Fn>
json::Array parallel_map_json_values(json::Array& items, bool flag, const Fn& fn) {
  json::Array out(items.size());
  const auto map = [&](const auto& self, std::size_t begin, std::size_t end) -> void {
    if (end - begin < 64) {
      for (std::size_t i = begin; i < end; ++i) out[i] = fn(items[i], flag);
      return;
    }
    const std::size_t middle = begin + (end - begin) / 2;
    fork_join([&] { self(self, begin, middle); }, [&] { self(self, middle, end); });
  };
  map(map, 0, items.size());
  return out;
}

// json::write_json's text of a document, byte for byte; the elements of an array of 64 or
// more found within the top two object levels are written in units on the pool.
std::string write_document_json(const Value& document);

}  // namespace kesu::output
