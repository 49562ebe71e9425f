/*
 * Connects a coordinate kernel to the access-profile code. Setting or loading a profile first
 * prepares it against the kernel's snapshot and street CCH, and only a prepared result is
 * installed, so a failure leaves the kernel's profile, buckets and caches as they were. The other
 * calls hand the kernel's snapshot, current profile, street CCH, endpoint caches or origin search
 * to the matching access or street_search function.
 */
#include "coordinate/access_profile.h"

#include <chrono>

#include "common/elapsed.h"
#include "coordinate/endpoint_access.h"

namespace kesu::coordinate {
namespace {

// Nothing fails from here on: the profile, its buckets and the emptied caches go in together.
void install_access_profile(CoordinateKernel& kernel, access::PreparedAccessProfile prepared) {
  kernel.access_profile = std::move(prepared.profile);
  // Without a street CCH there is nowhere to keep the buckets, so only the profile is installed
  // and the prepared buckets are dropped.
  if (kernel.street_cch) {
    kernel.street_cch->origin_buckets = std::move(prepared.buckets.origin);
    kernel.street_cch->destination_buckets = std::move(prepared.buckets.destination);
    kernel.street_cch->bucket_build_ns = prepared.buckets.build_ns;
  }
  // Emptied after the new profile is in place, since entries cached before it belong to the
  // profile just replaced.
  empty_endpoint_caches(kernel);
}

}  // namespace

Result<access::AccessProfileDiagnostics> set_access_profile(CoordinateKernel& kernel,
                                                            access::AccessProfileInput input) {
  auto prepared = access::prepare_access_profile(*kernel.snapshot, kernel.street_cch.get(), std::move(input));
  // An error returns here, before anything of the kernel has changed.
  if (!prepared.ok()) return std::move(prepared).error();
  install_access_profile(kernel, std::move(prepared).value());
  // Read after installation, so the diagnostics describe the new profile, its buckets and the
  // emptied caches.
  return profile_diagnostics(kernel);
}

Result<access::AccessProfileSnapshotResult> persist_access_profile_snapshot(const CoordinateKernel& kernel,
                                                                            const std::string& path) {
  // Only reads the kernel: writing a snapshot changes neither its profile nor its caches.
  return access::persist_access_profile_snapshot(*kernel.snapshot, kernel.access_profile.get(), kernel.street_cch.get(),
                                                 path);
}

Result<access::AccessProfileSnapshotResult> load_access_profile_snapshot(CoordinateKernel& kernel,
                                                                         const std::string& path,
                                                                         const std::string& key) {
  // The clock starts before the read, so the reported time covers reading, checking and
  // installing.
  const auto start = std::chrono::steady_clock::now();
  auto loaded = access::read_access_profile_snapshot(*kernel.snapshot, kernel.street_cch.get(), path, key);
  if (!loaded.ok()) return std::move(loaded).error();
  install_access_profile(kernel, std::move(loaded->prepared));
  // The result repeats the caller's key and gives the file's size as a double, like the elapsed
  // nanoseconds.
  return access::AccessProfileSnapshotResult{key, static_cast<double>(loaded->file_bytes), nanoseconds_since(start)};
}

access::AccessProfileDiagnostics profile_diagnostics(const CoordinateKernel& kernel) {
  // The endpoint cache budget is passed along with both caches, so the diagnostics can report the
  // caches against their limit.
  return access::profile_diagnostics(kernel.access_profile.get(), kernel.street_cch.get(), kernel.origin_cache,
                                     kernel.destination_cache, kernel.endpoint_cache_budget);
}

Result<std::vector<std::uint32_t>> public_access_components(const CoordinateKernel& kernel) {
  return access::public_access_components(*kernel.snapshot, kernel.access_profile.get());
}

Result<std::string> diagnose_endpoint_street_access(const CoordinateKernel& kernel, double longitude, double latitude,
                                                    std::span<const double> bounds) {
  return access::diagnose_endpoint_street_access(*kernel.snapshot, kernel.access_profile.get(), longitude, latitude,
                                                 bounds);
}

Result<street_search::StopTransferGraph> build_stop_transfer_graph(CoordinateKernel& kernel,
                                                                   const street_search::StopTransferGraphInput& input) {
  return street_search::build_stop_transfer_graph(*kernel.snapshot, kernel.origin_search, kernel.access_profile.get(),
                                                  input);
}

}  // namespace kesu::coordinate
