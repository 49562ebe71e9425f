// Helpers shared by the forward timetable queries: the boarding-cap check and the result
// of a query that the kernel can not place.
#include "timetable/query_records.h"

namespace kesu::timetable {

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
