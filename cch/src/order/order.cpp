// The degree order: low-degree nodes are contracted first, ties by node id.
#include "kesu/cch/order.h"

#include <algorithm>
#include <numeric>

#include "kesu/cch/error.h"

namespace kesu::cch {

// Each stored arc adds one to the degree of both of its ends, so parallel arcs count every time
// and a self-loop adds two. Example: degrees {2, 1, 1} give the order [1, 2, 0].
std::vector<std::uint32_t> order_by_degree(const CchInputGraph& graph) {
  return guarded([&] {
    require(!graph.first_out.empty(), "graph first_out must hold node_count + 1 offsets");
    // Keeping n below 2^32 - 1 lets n and u + 1 fit the u32 loop variables.
    require(graph.first_out.size() - 1 < 0xFFFFFFFFull, "node id fits u32");
    const std::uint32_t n = graph.node_count();
    require(graph.first_out[0] == 0 && graph.first_out[n] <= graph.head.size(),
            "graph first_out reaches past head");
    std::vector<std::uint32_t> degree(n, 0);
    for (std::uint32_t u = 0; u < n; ++u) {
      require(graph.first_out[u] <= graph.first_out[u + 1], "graph first_out must not decrease");
      for (std::uint32_t p = graph.first_out[u]; p < graph.first_out[u + 1]; ++p) {
        const std::uint32_t v = graph.head[p];
        require(v < n, "graph head out of range");
        ++degree[u];
        ++degree[v];
      }
    }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return degree[a] != degree[b] ? degree[a] < degree[b] : a < b;
    });
    return order;
  });
}

}  // namespace kesu::cch
