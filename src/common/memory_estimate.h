// Heap estimates from capacities, the rules every memory report of the system counts by: a
// list is its capacity times its element size; a hash table is its slots (entries plus the
// free slots left before it grows) times its entry size plus one control byte; a table that
// never allocated counts nothing. Structures made of many small blocks (parsed JSON, node
// maps) count each block as the allocator takes it, header and rounding included.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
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

// The bytes the allocator takes for one block of `bytes`: an 8-byte header, rounded up to 16,
// at least 32 (glibc's chunks).
inline std::uint64_t heap_block_bytes(std::uint64_t bytes) {
  return std::max<std::uint64_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// A std::string's heap block, none while its text fits inside it.
inline std::uint64_t string_heap_bytes(const std::string& text) {
  return text.capacity() > 15 ? heap_block_bytes(text.capacity() + 1) : 0;
}

// A node-based hash map (std::unordered_map): its bucket array, one block per node (the entry
// with the next pointer and the cached hash), and `entry_heap(entry)` for what each entry owns.
template <class Map, class EntryHeap>
std::uint64_t node_map_bytes(const Map& map, EntryHeap entry_heap) {
  std::uint64_t bytes = map.bucket_count() > 1 ? heap_block_bytes(8 * std::uint64_t(map.bucket_count())) : 0;
  for (const auto& entry : map) {
    bytes += heap_block_bytes(sizeof(typename Map::value_type) + 16) + entry_heap(entry);
  }
  return bytes;
}

}  // namespace kesu
