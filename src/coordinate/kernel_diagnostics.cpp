/*
 * Estimates a CoordinateKernel's memory in three ways from the byte counts its helpers report,
 * reading the kernel and changing nothing. coordinate_kernel_diagnostics gives a resident total of
 * workspaces and the access profile. native_footprint splits this kernel's own bytes from shared
 * objects, which it passes to add_shared with their address. memory_usage_json groups the same
 * sources into ten counters. The anonymous helpers keep all three agreeing on what the four local
 * search workspaces, an attached index's scratch and the profile cost.
 */
#include "coordinate/kernel_diagnostics.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

namespace kesu::coordinate {
namespace {

using street_search::local_search_workspace_bytes;

// The origin and destination role searches plus the forward and backward path searches;
// memory_usage_json reports this sum alone as tileScratchBytes.
std::uint64_t local_searches_bytes(const CoordinateKernel& k) {
  return local_search_workspace_bytes(k.origin_search) + local_search_workspace_bytes(k.destination_search) +
         local_search_workspace_bytes(k.forward_path_search) + local_search_workspace_bytes(k.backward_path_search);
}

// Both query workspaces, the street path lists and the path unpacker of an attached index.
std::uint64_t street_cch_workspace_bytes(const street_search::StreetCch& c) {
  return street_search::query_workspace_bytes(c.forward) + street_search::query_workspace_bytes(c.reverse) +
         street_search::street_path_list_bytes(c) + street_search::path_unpacker_bytes(c);
}

// Zero when no access profile is installed.
std::uint64_t profile_bytes(const CoordinateKernel& k) {
  return k.access_profile ? street_search::access_profile_bytes(*k.access_profile) : 0;
}

}  // namespace

CoordinateKernelDiagnostics coordinate_kernel_diagnostics(const CoordinateKernel& k) {
  // This resident total holds workspaces and the surface snap cache only; the endpoint caches,
  // snap scratch and reduction workspaces that native_footprint counts are left out.
  std::uint64_t workspace = local_searches_bytes(k) + surface::surface_snap_cache_bytes(k.surface_snap_cache);
  if (k.street_cch) {
    workspace += street_cch_workspace_bytes(*k.street_cch);
    // Role buckets are added through bucket_length_bytes whether they are borrowed from a mapped
    // file or owned; a null role adds nothing.
    for (const auto* buckets : {&k.street_cch->origin_buckets, &k.street_cch->destination_buckets}) {
      if (*buckets) workspace += street_search::bucket_length_bytes(**buckets);
    }
  }
  const std::uint64_t access = profile_bytes(k);
  const street::SnapshotHeader& h = k.snapshot->header();
  CoordinateKernelDiagnostics d;
  // use_count counts every holder of the snapshot pointer, this kernel included, so a kernel that
  // alone holds its snapshot reports 1.
  d.shared_street_owners = static_cast<std::uint32_t>(k.snapshot.use_count());
  d.snapshot_version = h.version;
  d.snapshot_bytes = static_cast<double>(k.snapshot->mapping_length());
  d.node_count = static_cast<std::uint32_t>(h.node_count);
  d.edge_count = static_cast<std::uint32_t>(h.edge_count);
  // The reverse graph is reported with the forward edge count and no bytes of its own.
  d.reverse_edge_count = d.edge_count;
  d.reverse_graph_bytes = 0;
  d.workspace_bytes = static_cast<double>(workspace);
  d.access_profile_bytes = static_cast<double>(access);
  // For example, 3 MB of workspace and 1 MB of profile give 4 MB; the mapped snapshot file is not
  // in this total.
  d.native_resident_bytes = static_cast<double>(workspace + access);
  return d;
}

NativeFootprint native_footprint(const CoordinateKernel& k) {
  NativeFootprint footprint;
  std::uint64_t own = local_searches_bytes(k) + snap_scratch_bytes(k.origin_snap_scratch) +
                      snap_scratch_bytes(k.destination_snap_scratch) +
                      access::reduction_workspace_bytes(k.origin_reduction) +
                      access::reduction_workspace_bytes(k.destination_reduction) +
                      surface::surface_snap_cache_bytes(k.surface_snap_cache) +
                      access::endpoint_cache_estimated_bytes(k.origin_cache) +
                      access::endpoint_cache_estimated_bytes(k.destination_cache) + profile_bytes(k);
  // A retained frontier is mostly in its role's cache too; counting it again costs little.
  for (const auto* f : {&k.origin_frontier, &k.destination_frontier}) {
    if (*f) own += street_search::endpoint_frontier_bytes(**f);
  }
  // Shared objects go to add_shared with their address and their mapped plus heap bytes, instead
  // of into `own`.
  footprint.add_shared(k.snapshot.get(), k.snapshot->mapping_length() + k.snapshot->heap_bytes());
  if (const street_search::StreetCch* c = k.street_cch.get()) {
    own += street_cch_workspace_bytes(*c);
    footprint.add_shared(c->structure.get(), c->structure->mapping_length());
    footprint.add_shared(c->metric.get(), c->metric->mapping_length() + c->metric->index_bytes());
    for (const auto* buckets : {&c->origin_buckets, &c->destination_buckets}) {
      if (!*buckets) continue;
      // A borrowed bucket set lives in a mapped file and is reported as shared under the mapping's
      // address; an owned set is this kernel's heap.
      if ((*buckets)->borrowed()) {
        footprint.add_shared((*buckets)->mapping.get(), (*buckets)->mapping->size());
      } else {
        own += street_search::owned_bucket_bytes(**buckets);
      }
    }
  }
  if (k.terminal_access_graph) {
    footprint.add_shared(k.terminal_access_graph.get(), street::terminal_graph_heap_bytes(*k.terminal_access_graph));
  }
  footprint.own = own;
  return footprint;
}

std::string memory_usage_json(const CoordinateKernel& k) {
  // tileScratchBytes is only the four local searches; workspaceHeapBytes starts from the same sum
  // and adds index scratch, snap scratch and reduction workspaces.
  const std::uint64_t tile = local_searches_bytes(k);
  std::uint64_t shared_mapped = k.snapshot->mapping_length();
  std::uint64_t access_heap = profile_bytes(k), access_mapped = 0;
  std::uint64_t cch_forward = 0, cch_reverse = 0, cch_path = 0;
  std::uint64_t workspace = tile;
  if (const street_search::StreetCch* c = k.street_cch.get()) {
    // Mapped files of the snapshot and of the attached index's structure and metric; borrowed
    // bucket files are kept apart in accessMappedFileBytes.
    shared_mapped += c->structure->mapping_length() + c->metric->mapping_length();
    std::unordered_set<const void*> mappings;  // a snapshot file holding both roles counts once
    for (const auto* buckets : {&c->origin_buckets, &c->destination_buckets}) {
      if (!*buckets) continue;
      if (!(*buckets)->borrowed()) {
        access_heap += street_search::owned_bucket_bytes(**buckets);
      } else if (mappings.insert((*buckets)->mapping.get()).second) {
        access_mapped += (*buckets)->mapping->size();
      }
    }
    cch_forward = street_search::query_workspace_bytes(c->forward);
    cch_reverse = street_search::query_workspace_bytes(c->reverse);
    cch_path = street_search::path_unpacker_bytes(*c);
    workspace += street_cch_workspace_bytes(*c);
  }
  workspace += snap_scratch_bytes(k.origin_snap_scratch) + snap_scratch_bytes(k.destination_snap_scratch) +
               access::reduction_workspace_bytes(k.origin_reduction) +
               access::reduction_workspace_bytes(k.destination_reduction);

  std::uint64_t cache = surface::surface_snap_cache_bytes(k.surface_snap_cache);
  std::unordered_set<const street_search::EndpointFrontier*> counted;  // a frontier cached and retained counts once
  // Counting by address means a frontier held by a cache entry and also retained as
  // origin_frontier adds its bytes to cacheHeapBytes once.
  auto count_frontier = [&](const std::shared_ptr<const street_search::EndpointFrontier>& f) {
    if (f && counted.insert(f.get()).second) cache += street_search::endpoint_frontier_bytes(*f);
  };
  for (const access::EndpointCache* role : {&k.origin_cache, &k.destination_cache}) {
    // The table bytes of each role cache first, then every entry's frontier through
    // count_frontier.
    cache += access::endpoint_cache_table_bytes(*role);
    for (const auto& entry : role->entries) count_frontier(entry.second);
  }
  count_frontier(k.origin_frontier);
  count_frontier(k.destination_frontier);

  std::uint64_t shared_heap = k.snapshot->heap_bytes();
  if (k.terminal_access_graph) shared_heap += street::terminal_graph_heap_bytes(*k.terminal_access_graph);

  // nlohmann::json objects keep their keys sorted, so dump writes them in ascending order whatever
  // order they are written in here.
  const nlohmann::json counters = {
      {"accessHeapBytes", access_heap},   {"accessMappedFileBytes", access_mapped},
      {"cacheHeapBytes", cache},          {"cchForwardScratchBytes", cch_forward},
      {"cchPathScratchBytes", cch_path},  {"cchReverseScratchBytes", cch_reverse},
      {"sharedHeapBytes", shared_heap},   {"sharedMappedFileBytes", shared_mapped},
      {"tileScratchBytes", tile},         {"workspaceHeapBytes", workspace},
  };
  return counters.dump();
}

}  // namespace kesu::coordinate
