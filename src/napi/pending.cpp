#include "napi/bindings.h"

namespace kesu::napi {
napi_value timetable_route_scalar_csa(napi_env env, napi_callback_info info) { return unavailable_method(env, info); }
napi_value timetable_route_many_csa(napi_env env, napi_callback_info info) { return unavailable_method(env, info); }
napi_value read_service_timetable_function(napi_env env, napi_callback_info info) { return unavailable_function(env, info); }
napi_value prepare_timetable_indexes_function(napi_env env, napi_callback_info info) { return unavailable_function(env, info); }
}  // namespace kesu::napi
