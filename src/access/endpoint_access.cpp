/*
 * Empties both role caches while keeping their storage, drops both retained frontiers, and
 * advances the query token past its previous value.
 */
#include "access/endpoint_access.h"

namespace kesu::access {

void clear_endpoint_caches(street::CoordinateKernel& kernel) {
  for (EndpointCache* cache : {&kernel.origin_cache, &kernel.destination_cache}) {
    cache->entries.clear();
    cache->insertion_order.clear();
    cache->frontier_bytes = 0;
  }
  kernel.origin_frontier.reset();
  kernel.destination_frontier.reset();
  kernel.query_token = advance_query_token(kernel.query_token);
}

}  // namespace kesu::access
