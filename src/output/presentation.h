// The entry points of route output that take the host's JSON text and return JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/call_error.h"

namespace kesu::output {

// {"request", "result": {"result", "choices", "alternativeSearch"}} → the compact text of
// {"alternativeSearch", "choices"}: the candidate engine journeys that are shown beside the
// primary one, unchanged apart from the writer's canonical form, in the order shown. A request
// place label beyond its bound (document_limits.h) fails the call.
Result<std::string> select_detailed_route_choices(std::string_view text);

// {"request", "result", "kind"} → the compact text of the public document of that kind
// (public_document.h). Fails only on unreadable text, an input that is not an object, invalid
// request options, and a document beyond the bounds of document_limits.h.
Result<std::string> format_public_result(std::string_view text);

// A public route document's text → its plain-text summary; none for every other document.
// Fails only on unreadable text.
Result<std::optional<std::string>> render_public_text(std::string_view text);

}  // namespace kesu::output
