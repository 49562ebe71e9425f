// A process-wide registry of files loaded once and shared: a map from FileIdentity to a weak
// reference, behind one lock that is held across the look-up, the load and the publication,
// so two callers asking for one file get one mapping and loads through one registry never
// overlap. The registry never keeps a file alive; an entry whose file was released stays
// behind, dead, until the next miss purges it. A holder that leaves by an unexpected
// exception marks the lock failed, and every later use answers "Street admission lock failed".
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "common/call_error.h"
#include "common/hash_seed.h"
#include "street/file_identity.h"

namespace kesu::street {

inline constexpr const char* kAdmissionLockFailed = "Street admission lock failed";

// Key is a FileIdentity, or a record that holds one (with a Hash constructible from a seed).
template <class T, class Key = FileIdentity, class Hash = FileIdentityHash>
class SharedFileRegistry {
 public:
  SharedFileRegistry() : entries_(0, Hash{random_hash_seed()}) {}
  SharedFileRegistry(const SharedFileRegistry&) = delete;
  SharedFileRegistry& operator=(const SharedFileRegistry&) = delete;

  // The live share of `identity`, or else `load()` (a Result<std::shared_ptr<T>>), run under
  // the lock and published on success. A failed load publishes nothing; an allocation failure
  // inside it is that load's error.
  template <class Load>
  Result<std::shared_ptr<T>> share_or_load(const Key& identity, Load&& load) {
    std::lock_guard lock(mutex_);
    if (failed_) {
      return CallError::generic(kAdmissionLockFailed);
    }
    if (auto found = entries_.find(identity); found != entries_.end()) {
      if (std::shared_ptr<T> live = found->second.lock()) {
        return live;
      }
    }
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    try {
      Result<std::shared_ptr<T>> loaded = load();
      if (loaded.ok()) {
        entries_.insert_or_assign(identity, std::weak_ptr<T>(loaded.value()));
      }
      return loaded;
    } catch (const std::bad_alloc&) {
      return CallError::system("Allocation failed: out of memory.", ENOMEM);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  // Entries in the map, dead ones included (for tests).
  std::size_t entry_count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  bool failed_ = false;
  std::unordered_map<Key, std::weak_ptr<T>, Hash> entries_;
};

}  // namespace kesu::street
