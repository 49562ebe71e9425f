// Writers of the endpoint access results that the coordinate timetable results embed.
#pragma once

#include "coordinate/endpoint_access.h"
#include "napi/records.h"

namespace kesu::napi {

Result<napi_value> write_endpoint_access_result(napi_env env, const coordinate::EndpointAccessResult& result);
Result<napi_value> write_endpoints_access_result(napi_env env, const coordinate::EndpointsAccessResult& result);

}  // namespace kesu::napi
