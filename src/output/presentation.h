// The entry points of route output that take the host's JSON text and return JSON text.
#pragma once

#include <string>
#include <string_view>

#include "common/call_error.h"

namespace kesu::output {

// {"request", "result": {"result", "choices", "alternativeSearch"}} → the compact text of
// {"alternativeSearch", "choices"}: the candidate engine journeys that are shown beside the
// primary one, unchanged apart from the writer's canonical form, in the order shown.
Result<std::string> select_detailed_route_choices(std::string_view text);

}  // namespace kesu::output
