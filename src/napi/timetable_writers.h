// Writers of the timetable results that other results embed, and the eight journey-chain
// columns they share, written in their order: stop and trip columns as signed 32-bit numbers
// (0xFFFFFFFF reads as -1).
#pragma once

#include "napi/records.h"
#include "timetable/query_records.h"

namespace kesu::napi {

Result<napi_value> write_timetable_query_result(napi_env env, const timetable::TimetableQueryResult& out);
Result<napi_value> write_timetable_many_query_result(napi_env env, const timetable::TimetableManyQueryResult& out);
Result<napi_value> write_timetable_arrive_by_query_result(napi_env env,
                                                          const timetable::TimetableArriveByQueryResult& out);
Result<napi_value> write_timetable_matrix_query_result(napi_env env, const timetable::TimetableMatrixQueryResult& out);

template <class Record>
ObjectWriter& write_chain(ObjectWriter& w, const Record& out) {
  return w.required("chainKinds", out.chainKinds)
      .required("chainFromStops", SignedColumn{out.chainFromStops})
      .required("chainToStops", SignedColumn{out.chainToStops})
      .required("chainTripOrCandidate", SignedColumn{out.chainTripOrCandidate})
      .required("chainBoardSequences", out.chainBoardSequences)
      .required("chainAlightSequences", out.chainAlightSequences)
      .required("chainDurations", out.chainDurations)
      .required("chainArrivals", out.chainArrivals);
}

}  // namespace kesu::napi
