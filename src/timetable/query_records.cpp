// Helpers shared by the forward timetable queries: the seed check, the boarding-cap check
// and the result of a query that the kernel can not place.
#include "timetable/query_records.h"

#include <algorithm>

namespace kesu::timetable {

bool valid_seeds(std::uint32_t stopCount, const std::vector<std::uint32_t>& stops, const std::vector<double>& walks) {
  return std::all_of(stops.begin(), stops.end(), [stopCount](std::uint32_t stop) { return stop < stopCount; }) &&
         std::all_of(walks.begin(), walks.end(), valid_walk_seconds);
}

Result<std::optional<std::uint32_t>> check_maximum_boardings(std::optional<std::uint32_t> maximumBoardings) {
  if (!maximumBoardings) return std::optional<std::uint32_t>{};
  if (*maximumBoardings < 1 || *maximumBoardings > kMaximumBoardingsLimit) {
    return CallError::generic(kMaximumBoardingsMessage);
  }
  return maximumBoardings;
}

TimetableQueryResult unsupported_scan_result(QueryClock::time_point start, bool supported, std::string reason) {
  TimetableQueryResult result;
  result.supported = supported;
  result.status = kStatusUnsupported;
  result.reason = std::move(reason);
  result.queryNs = elapsed_ns(start);
  return result;
}

}  // namespace kesu::timetable
