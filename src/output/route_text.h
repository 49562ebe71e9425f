// Plain text of a public route document: a header line for the journey, one line per leg
// and one per warning. Any other document, or a route document with a shape this text
// cannot show (diagnostics present, journey fields missing), has no text.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace kesu::output {

std::optional<std::string> render_route_text(const json::Value& document);

}  // namespace kesu::output
