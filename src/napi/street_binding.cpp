// CoordinateKernel: the constructor opens (or shares) a street accelerator snapshot and builds
// the kernel state around it.
#include "napi/bindings.h"
#include "napi/records.h"
#include "street/coordinate_kernel.h"

namespace kesu::napi {

napi_value coordinate_kernel_constructor(napi_env env, napi_callback_info info) {
  return constructor_road<street::CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, 1,
      [](napi_env e, const std::vector<napi_value>& args) { return read_string(e, args[0]); },
      [](std::string& path) { return street::new_coordinate_kernel(path); });
}

}  // namespace kesu::napi
