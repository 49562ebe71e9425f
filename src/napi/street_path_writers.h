// The writer of the street path result that other results embed (the direct walk of a
// coordinate timetable query).
#pragma once

#include "napi/records.h"
#include "street_search/street_path.h"

namespace kesu::napi {

Result<napi_value> write_street_path_result(napi_env env, const street_search::StreetPathResult& out);

}  // namespace kesu::napi
