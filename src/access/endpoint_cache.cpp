#include "access/endpoint_cache.h"

#include <algorithm>
#include <cstdlib>

#include "common/utf8.h"

namespace kesu::access {

std::uint64_t endpoint_cache_budget_from(const char* setting) {
  if (setting == nullptr || !utf8_problem(setting).empty()) {
    return kDefaultEndpointCacheBytes;
  }
  const char* digits = *setting == '+' ? setting + 1 : setting;
  if (*digits == '\0') {
    return kDefaultEndpointCacheBytes;
  }
  std::uint64_t value = 0;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || __builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(*c - '0'), &value)) {
      return kDefaultEndpointCacheBytes;
    }
  }
  return std::min(value, kMaxEndpointCacheBytes);
}

std::uint64_t endpoint_cache_max_bytes() {
  static const std::uint64_t budget = endpoint_cache_budget_from(std::getenv(kEndpointCacheBudgetVariable));
  return budget;
}

}  // namespace kesu::access
