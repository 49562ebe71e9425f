// Heap estimates from capacities, the rules every memory report of the system counts by: a
// list is its capacity times its element size; a hash table is its slots (entries plus the
// free slots left before it grows) times its entry size plus one control byte; a table that
// never allocated counts nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kesu {

template <class T>
std::uint64_t list_bytes(const std::vector<T>& list) {
  return static_cast<std::uint64_t>(list.capacity()) * sizeof(T);
}

template <class Map>
std::uint64_t hash_table_bytes(const Map& map) {
  if (map.empty() && map.bucket_count() <= 1) {
    return 0;  // the initial single bucket holds no storage
  }
  const auto slots = static_cast<std::uint64_t>(std::floor(map.bucket_count() * map.max_load_factor()));
  return std::max<std::uint64_t>(slots, map.size()) * (sizeof(typename Map::value_type) + 1);
}

}  // namespace kesu
