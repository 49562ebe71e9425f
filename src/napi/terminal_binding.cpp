// CoordinateKernel terminal access: configureTerminalAccess installs a terminal access graph
// from its file, hasAuthorizedEndpointAccess says whether one is installed.
#include "coordinate/terminal_access.h"
#include "napi/bindings.h"
#include "napi/records.h"

namespace kesu::napi {

using coordinate::CoordinateKernel;

namespace {

// Empty success type for configureTerminalAccess, whose writer turns it into undefined.
struct Installed {};
// Empty read result for the member that takes no arguments.
struct NoArguments {};

}  // namespace

// Reads args[0] as a string path and hands it to configure_terminal_access. Only that call's error
// is kept; success becomes Installed, and JavaScript sees undefined.
napi_value coordinate_kernel_configure_terminal_access(napi_env env, napi_callback_info info) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Exclusive, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_string(e, args[0]); },
      [](CoordinateKernel& kernel, std::string& path) -> Result<Installed> {
        if (auto configured = coordinate::configure_terminal_access(kernel, path); !configured.ok()) {
          return std::move(configured).error();
        }
        return Installed{};
      },
      [](napi_env e, Installed&) { return write_undefined(e); });
}

// Takes zero arguments and a Shared borrow. The bool from has_terminal_access is written as a
// JavaScript boolean.
napi_value coordinate_kernel_has_authorized_endpoint_access(napi_env env, napi_callback_info info) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Shared, 0,
      [](napi_env, const std::vector<napi_value>&) -> Result<NoArguments> { return NoArguments{}; },
      [](CoordinateKernel& kernel, NoArguments&) -> Result<bool> { return coordinate::has_terminal_access(kernel); },
      [](napi_env e, bool& installed) { return write_value(e, installed); });
}

}  // namespace kesu::napi
