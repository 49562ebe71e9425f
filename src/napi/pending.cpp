/*
 * Two TimetableKernel callbacks that answer every call by passing it on to unavailable_method.
 */
#include "napi/bindings.h"

namespace kesu::napi {
napi_value timetable_route_scalar_csa(napi_env env, napi_callback_info info) { return unavailable_method(env, info); }
napi_value timetable_route_many_csa(napi_env env, napi_callback_info info) { return unavailable_method(env, info); }
}  // namespace kesu::napi
