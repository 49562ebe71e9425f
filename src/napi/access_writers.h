// Writers of the endpoint access results that the coordinate timetable results embed.
#pragma once

#include "access/endpoint_access.h"
#include "napi/records.h"

namespace kesu::napi {

Result<napi_value> write_endpoint_access_result(napi_env env, const access::EndpointAccessResult& result);
Result<napi_value> write_endpoints_access_result(napi_env env, const access::EndpointsAccessResult& result);

}  // namespace kesu::napi
