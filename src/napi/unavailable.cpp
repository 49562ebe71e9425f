// Members whose work is not part of this build. They still run the call road, so the
// frame's argument, receiver and borrow checks hold for every member, and then fail
// plainly instead of returning anything made up.
#include <string>

#include "napi/bindings.h"

namespace kesu::napi {
namespace {

struct Nothing {};
// A class the build left out holds nothing.
NativeFootprint native_footprint(const Nothing&) { return {}; }

CallError unavailable(const std::string& name) {
  return CallError::generic("`" + name + "` is not available in this build.");
}

auto no_arguments = [](napi_env, const std::vector<napi_value>&) -> Result<Nothing> { return Nothing{}; };
auto no_result = [](napi_env, Nothing&) -> Result<napi_value> { return CallError::generic("unreachable"); };

const MemberInfo& member_of(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
  return *static_cast<const MemberInfo*>(data);
}

}  // namespace

napi_value unavailable_method(napi_env env, napi_callback_info info) {
  const MemberInfo& member = member_of(env, info);
  return method_road<Nothing>(
      env, info, member.class_id, member.borrow, 0, no_arguments,
      [&](Nothing&, Nothing&) -> Result<Nothing> { return unavailable(member.name); }, no_result);
}

napi_value unavailable_static(napi_env env, napi_callback_info info) {
  const MemberInfo& member = member_of(env, info);
  return function_road(
      env, info, 0, no_arguments, [&](Nothing&) -> Result<Nothing> { return unavailable(member.name); }, no_result);
}

napi_value unavailable_function(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
  const std::string name = static_cast<const char*>(data);
  return function_road(
      env, info, 0, no_arguments, [&](Nothing&) -> Result<Nothing> { return unavailable(name); }, no_result);
}

napi_value unavailable_constructor(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
  const ClassInfo& cls = *static_cast<const ClassInfo*>(data);
  return constructor_road<Nothing>(
      env, info, cls.id, 0, no_arguments, [&](Nothing&) -> Result<Nothing> { return unavailable(cls.js_name); });
}

}  // namespace kesu::napi
