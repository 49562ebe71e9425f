// Route output functions that take the host's JSON text: the alternative-search options of
// a request, the detailed route choices, the public result documents and their plain text.
#include "napi/bindings.h"
#include "napi/records.h"
#include "output/presentation.h"
#include "output/route_alternatives.h"

namespace kesu::napi {

namespace {

// Reads args[0] as a string. It relies on args holding at least one value, as the argument count
// of 1 given to function_road by each caller below asks for.
Result<std::string> read_text_argument(napi_env env, const std::vector<napi_value>& args) {
  return read_string(env, args[0]);
}

Result<napi_value> write_null(napi_env env) {
  napi_value null;
  if (napi_status status = napi_get_null(env, &null); status != napi_ok) return napi_error(status, "Failed to create null");
  return null;
}

// When there is no result, the export returns JavaScript null rather than an empty object. limit
// goes through optional, while the other three fields are always written.
Result<napi_value> write_alternative_request(napi_env env, std::optional<output::RouteAlternativeRequestResult>& out) {
  if (!out) return write_null(env);
  return ObjectWriter(env)
      .required("count", out->count)
      .required("ranking", out->ranking)
      .required("arrivalSlackSeconds", out->arrivalSlackSeconds)
      .optional("limit", out->limit)
      .finish();
}

Result<napi_value> write_text(napi_env env, std::string& text) { return write_value(env, text); }

// render_public_text may produce no text, and that reaches JavaScript as null.
Result<napi_value> write_text_or_null(napi_env env, std::optional<std::string>& text) {
  return text ? write_value(env, *text) : write_null(env);
}

}  // namespace

// Each of the four exports reads one JSON string, runs the matching output function on it and
// writes the result back. Only the operation and the writer differ between them.
napi_value route_alternative_request_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, read_text_argument, [](std::string& text) { return output::route_alternative_request(text); },
      write_alternative_request);
}

napi_value select_detailed_route_choices_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, read_text_argument, [](std::string& text) { return output::select_detailed_route_choices(text); },
      write_text);
}

napi_value format_public_result_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, read_text_argument, [](std::string& text) { return output::format_public_result(text); }, write_text);
}

napi_value render_public_text_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, read_text_argument, [](std::string& text) { return output::render_public_text(text); },
      write_text_or_null);
}

}  // namespace kesu::napi
