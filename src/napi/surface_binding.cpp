// CoordinateKernel.streetSurface: the StreetSurfaceInput record in, the StreetSurfaceResult out
// (plain arrays of numbers, evidence objects, and the typed columns of the edge evidence); and
// CoordinateKernel.timedConnectors, whose lists are plain arrays both ways.
#include "coordinate/coordinate_kernel.h"
#include "coordinate/surfaces.h"
#include "napi/bindings.h"
#include "napi/records.h"
#include "surface/street_surface.h"

namespace kesu::napi {

using coordinate::CoordinateKernel;

namespace {

// Reads the raster grid (bounds, width, height), four seed lists, the walk, speed and duration
// limits, and the evidence switches with their limits. As elsewhere, the outcome of the reads is
// returned only through finish.
Result<surface::StreetSurfaceInput> read_street_surface_input(napi_env env, const std::vector<napi_value>& args) {
  surface::StreetSurfaceInput in;
  RecordReader r(env, args[0], "StreetSurfaceInput");
  r.field("bounds", in.bounds)
      .field("width", in.width)
      .field("height", in.height)
      .field("seedCoordinates", in.seed_coordinates)
      .field("seedDurationsMinutes", in.seed_durations_minutes)
      .field("seedMemberIndices", in.seed_member_indices)
      .field("seedWalkDistancesM", in.seed_walk_distances_m)
      .field("maximumWalkM", in.maximum_walk_m)
      .field("walkSpeedKph", in.walk_speed_kph)
      .field("maximumDurationMinutes", in.maximum_duration_minutes)
      .field("independentTerminalWalk", in.independent_terminal_walk)
      .field("includeNodes", in.include_nodes)
      .field("nodeEvidenceLimit", in.node_evidence_limit)
      .field("includeEdges", in.include_edges)
      .field("edgeEvidenceLimit", in.edge_evidence_limit)
      .field("expandBoundsToReachedEdges", in.expand_bounds_to_reached_edges);
  return r.finish(std::move(in));
}

// Makes a JavaScript array of items.size() elements, writing each item with write_item and storing
// it at index i. The first item or store that fails ends the loop and its error is returned
// instead of the partly filled array; an empty vector yields an empty array.
template <class Item, class WriteItem>
Result<napi_value> write_objects(napi_env env, const std::vector<Item>& items, WriteItem write_item) {
  auto array = create_array(env, items.size());
  if (!array.ok()) return array;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = write_item(items[i]);
    if (!item.ok()) return item;
    if (auto set = set_array_element(env, *array, static_cast<std::uint32_t>(i), *item); !set.ok()) {
      return std::move(set).error();
    }
  }
  return array;
}

// Takes the result by non-const reference because the edge columns are moved into typed arrays.
// After a call with edge_columns set, those vectors are left moved-from, so writing the same
// result twice would not repeat the columns.
Result<napi_value> write_street_surface_result(napi_env env, surface::StreetSurfaceResult& r) {
  // Both evidence arrays are made before the result object, so a failure in either returns before
  // any field of the result is written.
  auto nodes = write_objects(env, r.node_evidence, [&](const surface::StreetSurfaceNodeEvidence& n) {
    return ObjectWriter(env)
        .required("longitude", n.longitude)
        .required("latitude", n.latitude)
        .required("durationMinutes", n.duration_minutes)
        .required("walkDistanceM", n.walk_distance_m)
        .finish();
  });
  if (!nodes.ok()) return nodes;
  auto edges = write_objects(env, r.edge_evidence, [&](const surface::StreetSurfaceEdgeEvidence& e) {
    return ObjectWriter(env)
        .required("fromLongitude", e.from_longitude)
        .required("fromLatitude", e.from_latitude)
        .required("toLongitude", e.to_longitude)
        .required("toLatitude", e.to_latitude)
        .required("durationMinutes", e.duration_minutes)
        .required("fromDurationMinutes", e.from_duration_minutes)
        .required("walkDistanceM", e.walk_distance_m)
        .optional("transitArrivalMinutes", e.transit_arrival_minutes)
        .finish();
  });
  if (!edges.ok()) return edges;
  ObjectWriter w(env);
  w.required("seedNs", r.seed_ns)
      .required("propagationNs", r.propagation_ns)
      .required("envelopeNs", r.envelope_ns)
      .required("rasterNs", r.raster_ns)
      .required("values", r.values)
      .required("snappedSeeds", r.snapped_seeds)
      .required("settledLabels", r.settled_labels)
      .required("relaxedEdges", r.relaxed_edges)
      .required("retainedLabels", r.retained_labels)
      .required("reachedPixels", r.reached_pixels)
      .required("queryNs", r.query_ns)
      .required("nodeEvidence", *nodes)
      .required("nodeEvidenceTruncated", r.node_evidence_truncated)
      .required("reachedEdgeCount", r.reached_edge_count)
      .required("reachedEdgeLengthM", r.reached_edge_length_m)
      .required("edgeEvidence", *edges)
      .required("edgeEvidenceTruncated", r.edge_evidence_truncated);
  // The full-surface values and bounds are the only top-level fields, apart from the columns,
  // written through optional rather than required.
  w.optional("fullSurfaceValues", r.full_surface_values).optional("fullSurfaceBounds", r.full_surface_bounds);
  if (r.edge_columns) {
    // The nine typed columns, present together; the first failure to make one ends the write.
    surface::StreetSurfaceEdgeColumns& c = *r.edge_columns;
    // columns starts out ok and keeps the first error. Once it has failed, every later column call
    // returns at once without touching its vector.
    Result<void> columns;
    auto column = [&](const char* name, auto& values) {
      if (!columns.ok()) return;
      using T = typename std::decay_t<decltype(values)>::value_type;
      auto array = write_value(env, TypedArrayOf<T>{std::move(values)});
      if (!array.ok()) {
        columns = std::move(array).error();
        return;
      }
      // A column that was made is passed as a filled std::optional, so every column that succeeds
      // appears in the object.
      w.optional(name, std::optional<napi_value>(*array));
    };
    column("edgeEvidenceNodes", c.nodes);
    column("edgeEvidenceEndpoints", c.endpoints);
    column("edgeEvidenceIds", c.ids);
    column("edgeEvidenceDurations", c.durations);
    column("edgeEvidenceStartDurations", c.start_durations);
    column("edgeEvidenceStartFractions", c.start_fractions);
    column("edgeEvidenceEndFractions", c.end_fractions);
    column("edgeEvidenceWalkDistances", c.walk_distances);
    column("edgeEvidenceTransitArrivals", c.transit_arrivals);
    // On failure, the columns already added to w are dropped with the writer, and the error
    // replaces the whole result.
    if (!columns.ok()) return std::move(columns).error();
  }
  return w.finish();
}

// Per-seed walk limits sit beside defaultMaximumWalkM, and includeTargetMatrix is the record's
// only switch. Like the other readers, it reads args[0] and returns through finish.
Result<street_search::TimedConnectorInput> read_timed_connector_input(napi_env env,
                                                                     const std::vector<napi_value>& args) {
  street_search::TimedConnectorInput in;
  RecordReader r(env, args[0], "TimedConnectorInput");
  r.field("seedCoordinates", in.seed_coordinates)
      .field("seedDurationsMinutes", in.seed_durations_minutes)
      .field("seedMaximumWalkM", in.seed_maximum_walk_m)
      .field("seedIndices", in.seed_indices)
      .field("targetCoordinates", in.target_coordinates)
      .field("defaultMaximumWalkM", in.default_maximum_walk_m)
      .field("walkSpeedKph", in.walk_speed_kph)
      .field("maximumDurationMinutes", in.maximum_duration_minutes)
      .field("includeTargetMatrix", in.include_target_matrix);
  return r.finish(std::move(in));
}

// seedIndices is written through SignedColumn, while every other list goes in as it is. The
// aggregate and the matrix searches report their CCH flag and CCH timing separately.
Result<napi_value> write_timed_connector_result(napi_env env, street_search::TimedConnectorResult& r) {
  return ObjectWriter(env)
      .required("durationsMinutes", r.durations_minutes)
      .required("walkDistancesM", r.walk_distances_m)
      .required("seedIndices", SignedColumn{r.seed_indices})
      .required("matrixDurationsMinutes", r.matrix_durations_minutes)
      .required("matrixWalkDistancesM", r.matrix_walk_distances_m)
      .required("matrixReadyPairs", r.matrix_ready_pairs)
      .required("searches", r.searches)
      .required("snappedSeeds", r.snapped_seeds)
      .required("snappedTargets", r.snapped_targets)
      .required("reachedTargets", r.reached_targets)
      .required("settledLabels", r.settled_labels)
      .required("relaxedEdges", r.relaxed_edges)
      .required("retainedLabels", r.retained_labels)
      .required("aggregateCchAccelerated", r.aggregate_cch_accelerated)
      .required("aggregateCchQueryNs", r.aggregate_cch_query_ns)
      .required("matrixCchAccelerated", r.matrix_cch_accelerated)
      .required("matrixCchQueryNs", r.matrix_cch_query_ns)
      .required("queryNs", r.query_ns)
      .finish();
}

}  // namespace

// One argument and an exclusive borrow. The record is passed to timed_connectors by reference.
napi_value coordinate_kernel_timed_connectors(napi_env env, napi_callback_info info) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Exclusive, 1, read_timed_connector_input,
      [](CoordinateKernel& kernel, street_search::TimedConnectorInput& input) {
        return coordinate::timed_connectors(kernel, input);
      },
      [](napi_env e, street_search::TimedConnectorResult& result) { return write_timed_connector_result(e, result); });
}

// The surface input is moved into street_surface, so the record read here is left moved-from once
// the body runs.
napi_value coordinate_kernel_street_surface(napi_env env, napi_callback_info info) {
  return method_road<CoordinateKernel>(
      env, info, ClassId::CoordinateKernel, BorrowMode::Exclusive, 1, read_street_surface_input,
      [](CoordinateKernel& kernel, surface::StreetSurfaceInput& input) {
        return coordinate::street_surface(kernel, std::move(input));
      },
      [](napi_env e, surface::StreetSurfaceResult& result) { return write_street_surface_result(e, result); });
}

}  // namespace kesu::napi
