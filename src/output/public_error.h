// Public error documents ("kesu.error.v1"): a stable code and a message meant for people,
// chosen from an internal failure message by fixed, ordered text rules.
#pragma once

#include <string_view>

#include "json/value.h"

namespace kesu::output {

// {"error": {"code", "message"}, "schema": "kesu.error.v1", "status": "error"}; never fails.
json::Value classify_public_error(std::string_view message);

}  // namespace kesu::output
