// Route output's shape members: stable keys and stop sequence lines, the ShapeGeometry class
// (built from coordinates or made natively by ShapeGeometrySource.readShape) and the shape
// database source. Typed-array arguments are read in place for the call.
#include <optional>
#include <string>

#include "napi/bindings.h"
#include "napi/records.h"
#include "output/polyline.h"
#include "output/shape_geometry.h"
#include "output/shape_source.h"
#include "output/stop_alignment.h"

namespace kesu::napi {

using output::PolylineResult;
using output::ShapeGeometry;
using output::ShapeGeometrySource;

namespace {

// The native type named by the messages of a ShapeGeometry that native code makes.
constexpr const char* kShapeGeometryNativeName = "kesu_routing_kernel::route_materialization::ShapeGeometry";

// Stands in for an empty argument list and for a method that returns nothing; `close` turns it
// into undefined.
struct Nothing {};

// The text as its UTF-16 code units, unpaired surrogates included.
Result<std::u16string> read_utf16_string(napi_env env, napi_value value) {
  std::size_t length = 0;
  // The first call passes no buffer and gets only the length in UTF-16 code units. The second
  // passes `length + 1` so the host can write its terminator into the string's own trailing slot.
  // `resize` then trims the string to the count actually copied.
  napi_status status = napi_get_value_string_utf16(env, value, nullptr, 0, &length);
  if (status == napi_ok) {
    std::u16string text(length, u'\0');
    status = napi_get_value_string_utf16(env, value, text.data(), length + 1, &length);
    if (status == napi_ok) {
      text.resize(length);
      return text;
    }
  }
  // Not a string: the frame's string reader gives its conversion message.
  auto plain = read_string(env, value);
  // A non-string fails here with the string reader's own conversion message. If the value does
  // read as a string, the UTF-16 failure status is reported instead.
  if (!plain.ok()) return std::move(plain).error();
  return napi_error(status, "Failed to read a string as UTF-16");
}

// A Float64Array, or none for undefined and null.
Result<std::optional<Column<double>>> read_optional_float64_array(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = napi_typeof(env, value, &type);
  // A failed type query carries only the host status, with an empty message.
  if (status != napi_ok) return napi_error(status, "");
  // Both undefined and null mean an absent array. Any other non-Float64Array value fails in
  // `read_float64_typed_array` with that reader's message.
  if (type == napi_undefined || type == napi_null) return std::optional<Column<double>>();
  auto column = read_float64_typed_array(env, value);
  if (!column.ok()) return std::move(column).error();
  return std::optional<Column<double>>(std::move(column).value());
}

// Keeps absence as `nullopt` for `clip_shape_polyline`. The span points into the column, so it is
// only good while the `LegArguments` that holds the column lives.
std::optional<std::span<const double>> span_of(const std::optional<Column<double>>& column) {
  if (!column) return std::nullopt;
  return column->span();
}

// Takes the result by non-const reference because its coordinates are moved into the Float64Array,
// which leaves `line.coordinates` moved-from. `distanceM` is left off the object when absent.
Result<napi_value> write_polyline(napi_env env, PolylineResult& line) {
  return ObjectWriter(env)
      .required("coordinates", TypedArrayOf<double>{std::move(line.coordinates)})
      .optional("distanceM", line.distanceM)
      .finish();
}

// These readers index `args[0]` without a bounds check. Every call site passes an argument count
// of 1 next to them, and `no_arguments` next to a count of 0.
auto one_float64_array = [](napi_env env, const std::vector<napi_value>& args) {
  return read_float64_typed_array(env, args[0]);
};
auto one_string = [](napi_env env, const std::vector<napi_value>& args) { return read_string(env, args[0]); };
auto no_arguments = [](napi_env, const std::vector<napi_value>&) -> Result<Nothing> { return Nothing{}; };

// `first` and `end` go to `clip_shape_polyline` unchanged. `start` and `finish` are absent when
// their argument was undefined or null.
struct LegArguments {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  std::optional<Column<double>> start;
  std::optional<Column<double>> finish;
};

// Reads the four arguments in order and returns the first failure, so a bad `first` is reported
// even if later arguments are bad too.
Result<LegArguments> read_leg_arguments(napi_env env, const std::vector<napi_value>& args) {
  LegArguments in;
  auto first = read_u32(env, args[0]);
  if (!first.ok()) return std::move(first).error();
  auto end = read_u32(env, args[1]);
  if (!end.ok()) return std::move(end).error();
  auto start = read_optional_float64_array(env, args[2]);
  if (!start.ok()) return std::move(start).error();
  auto finish = read_optional_float64_array(env, args[3]);
  if (!finish.ok()) return std::move(finish).error();
  in.first = first.value();
  in.end = end.value();
  in.start = std::move(start).value();
  in.finish = std::move(finish).value();
  return in;
}

}  // namespace

// Reads the key as UTF-16 code units rather than through `read_string`, so unpaired surrogates
// reach `stable_key_suffix` as they are.
napi_value stable_key_suffix_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, [](napi_env e, const std::vector<napi_value>& args) { return read_utf16_string(e, args[0]); },
      [](std::u16string& text) -> Result<std::string> { return output::stable_key_suffix(text); },
      [](napi_env e, std::string& suffix) { return write_value(e, suffix); });
}

// The Float64Array argument is passed as a span. The polyline comes back through `write_polyline`,
// so its coordinates cross as a Float64Array.
napi_value stop_sequence_line_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, one_float64_array,
      [](Column<double>& values) { return output::stop_sequence_line(values.span()); }, write_polyline);
}

// Builds a geometry from one Float64Array of coordinates, passed as a span.
napi_value shape_geometry_constructor(napi_env env, napi_callback_info info) {
  return constructor_road<ShapeGeometry>(env, info, ClassId::ShapeGeometry, 1, one_float64_array,
                                         [](Column<double>& values) { return output::new_shape_geometry(values.span()); });
}

// Uses an Exclusive borrow, unlike the other geometry methods here, which take Shared. The aligned
// point indices are moved into a Uint32Array.
napi_value shape_geometry_align_stops(napi_env env, napi_callback_info info) {
  return method_road<ShapeGeometry>(
      env, info, ClassId::ShapeGeometry, BorrowMode::Exclusive, 1, one_float64_array,
      [](ShapeGeometry& geometry, Column<double>& stops) { return output::align_stops_to_shape(geometry, stops.span()); },
      [](napi_env e, std::vector<std::uint32_t>& points) {
        return write_value(e, TypedArrayOf<std::uint32_t>{std::move(points)});
      });
}

// Four arguments: two u32 indices and two optional Float64Arrays, read by `read_leg_arguments`.
napi_value shape_geometry_leg_polyline(napi_env env, napi_callback_info info) {
  return method_road<ShapeGeometry>(
      env, info, ClassId::ShapeGeometry, BorrowMode::Shared, 4, read_leg_arguments,
      [](ShapeGeometry& geometry, LegArguments& in) {
        return output::clip_shape_polyline(geometry, in.first, in.end, span_of(in.start), span_of(in.finish));
      },
      write_polyline);
}

// The byte estimate is written as a plain double.
napi_value shape_geometry_estimated_bytes(napi_env env, napi_callback_info info) {
  return method_road<ShapeGeometry>(
      env, info, ClassId::ShapeGeometry, BorrowMode::Shared, 0, no_arguments,
      [](ShapeGeometry& geometry, Nothing&) -> Result<double> { return geometry.estimated_bytes(); },
      [](napi_env e, double bytes) { return write_value(e, bytes); });
}

napi_value shape_geometry_point_count(napi_env env, napi_callback_info info) {
  return method_road<ShapeGeometry>(
      env, info, ClassId::ShapeGeometry, BorrowMode::Shared, 0, no_arguments,
      [](ShapeGeometry& geometry, Nothing&) -> Result<std::uint32_t> {
        return static_cast<std::uint32_t>(geometry.point_count());  // below 2^32 by construction
      },
      [](napi_env e, std::uint32_t count) { return write_value(e, count); });
}

// Opens the source at the path given as the one string argument.
napi_value shape_source_constructor(napi_env env, napi_callback_info info) {
  return constructor_road<ShapeGeometrySource>(env, info, ClassId::ShapeGeometrySource, 1, one_string,
                                               [](std::string& path) { return ShapeGeometrySource::open(path); });
}

// `read_shape` returns an optional geometry. When no geometry comes back the result is null;
// otherwise the geometry is moved into a native ShapeGeometry instance whose messages name
// `kShapeGeometryNativeName`.
napi_value shape_source_read_shape(napi_env env, napi_callback_info info) {
  return method_road<ShapeGeometrySource>(
      env, info, ClassId::ShapeGeometrySource, BorrowMode::Shared, 1, one_string,
      [](ShapeGeometrySource& source, std::string& shapeId) { return source.read_shape(shapeId); },
      [](napi_env e, std::optional<ShapeGeometry>& geometry) -> Result<napi_value> {
        if (!geometry) {
          napi_value null;
          napi_status status = napi_get_null(e, &null);
          if (status != napi_ok) return napi_error(status, "Failed to get null");
          return null;
        }
        return native_instance(e, ClassId::ShapeGeometry, kShapeGeometryNativeName, std::move(*geometry));
      });
}

// The only source method taking an Exclusive borrow; `readShape` takes Shared. The call returns
// undefined.
napi_value shape_source_close(napi_env env, napi_callback_info info) {
  return method_road<ShapeGeometrySource>(
      env, info, ClassId::ShapeGeometrySource, BorrowMode::Exclusive, 0, no_arguments,
      [](ShapeGeometrySource& source, Nothing&) -> Result<Nothing> {
        source.close();
        return Nothing{};
      },
      [](napi_env e, Nothing&) { return write_undefined(e); });
}

}  // namespace kesu::napi
