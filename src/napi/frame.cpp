// Errors, class identity, borrows and the small pieces of the call road that are not
// templates.
#include "napi/frame.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>

namespace kesu::napi {

// If the pending check or building the Error fails, nothing new is thrown and the call just
// returns. Otherwise the thrown Error's code is the status name and its message is the error text.
void throw_call_error(napi_env env, const CallError& error) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) {
    return;
  }
  if (pending) {
    // The exception already pending is the one the caller must see.
    if (error.status == Status::PendingException) {
      return;
    }
    // The pending exception is taken and thrown again unchanged, so `error` is dropped in its
    // favour.
    napi_value exception;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      return;
    }
    napi_throw(env, exception);
    return;
  }
  napi_value code;
  napi_value message;
  napi_value value;
  if (napi_create_string_utf8(env, status_name(error.status), NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &value) != napi_ok) {
    return;
  }
  napi_value os_error;
  // errno carries the OS error negated, e.g. os_error 2 gives errno -2. A zero os_error adds no
  // errno property, and a failed set leaves the Error without one.
  if (error.os_error != 0 && napi_create_int32(env, -error.os_error, &os_error) == napi_ok) {
    napi_set_named_property(env, value, "errno", os_error);
  }
  napi_throw(env, value);
}

// ---- classes -------------------------------------------------------------------------

namespace {
// class_info indexes this table by ClassId's numeric value, so the rows must keep the enum's order
// and number kClassCount. The tags are only compared for equality by napi_check_object_type_tag.
constexpr ClassInfo kClasses[kClassCount] = {
    {ClassId::CoordinateKernel, "CoordinateKernel", "CoordinateKernel",
     {0x6b65737563a1b201ull, 0x9c2e51d07f3a4e11ull}},
    {ClassId::DriveKernel, "DriveKernel", "DriveKernel", {0x6b65737563a1b202ull, 0x4d8a1f63c20be722ull}},
    {ClassId::ShapeGeometry, "ShapeGeometry", "ShapeGeometry",
     {0x6b65737563a1b203ull, 0x17f0c94ae5d28b33ull}},
    {ClassId::ShapeGeometrySource, "ShapeGeometrySource", "ShapeGeometrySource",
     {0x6b65737563a1b204ull, 0xa3b6e2185f917c44ull}},
    {ClassId::TimetableKernel, "TimetableKernel", "TimetableKernel",
     {0x6b65737563a1b205ull, 0x5e29d7b0c4186f55ull}},
    {ClassId::FareCatalog, "FareCatalog", "NativeFareCatalog", {0x6b65737563a1b206ull, 0xc81f3a6d92e04b66ull}},
};
}  // namespace

// There is no range check: id must be a declared ClassId.
const ClassInfo& class_info(ClassId id) { return kClasses[static_cast<std::size_t>(id)]; }

Result<void> check_class_tag(napi_env env, napi_value value, ClassId id) {
  return check_class_tag(env, value, id, class_info(id).receiver_name);
}

// A failed check call reports its Node-API status. A value without this class's tag is an
// invalid-argument error naming `name`.
Result<void> check_class_tag(napi_env env, napi_value value, ClassId id, const char* name) {
  bool matches = false;
  napi_status status = napi_check_object_type_tag(env, value, &class_info(id).tag, &matches);
  if (status != napi_ok) {
    return napi_error(status, "type tag check failed");
  }
  if (!matches) {
    return CallError::invalid_arg(format("Value is not an instance of class `{}`", name));
  }
  return {};
}

// Both construction paths call this after napi_wrap, so a tagging failure leaves a wrapped but
// untagged instance that later receiver checks refuse.
Result<void> tag_instance(napi_env env, napi_value value, ClassId id) {
  napi_status status = napi_type_tag_object(env, value, &class_info(id).tag);
  if (status != napi_ok) {
    return napi_error(status, "Failed to tag object with class identity");
  }
  return {};
}

// data is the BoxBase pointer given to napi_wrap. The engine's count is given back before the box,
// and the native object in it, is deleted.
void finalize_box(napi_env env, void* data, void*) {
  auto* box = static_cast<BoxBase*>(data);
  release_external_memory(env, *box);
  delete box;
}

// ---- native memory the engine sees ----------------------------------------------------

namespace {

// The shared parts counted in each environment: how many boxes hold each, and the bytes the
// engine was told. Environments of worker threads settle at the same time, hence the lock.
struct SharedPart {
  std::uint64_t holders = 0;
  std::uint64_t reported = 0;
};

// Keyed by environment and part key, so a part held by boxes in two environments is counted once
// in each.
struct SharedLedger {
  std::mutex mutex;
  std::map<std::pair<napi_env, const void*>, SharedPart> parts;
};

SharedLedger& shared_ledger() {
  // The ledger is never destroyed, so finalizers running late in process exit never meet a
  // destroyed mutex or map.
  static SharedLedger* ledger = new SharedLedger();  // lives until the process ends
  return *ledger;
}

// Clamps to the int64 range that napi_adjust_external_memory takes, e.g. 2^64-1 becomes 2^63-1.
std::int64_t signed_bytes(std::uint64_t bytes) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

// The box stops holding the part `key`; gives the part's bytes back when it was the last.
std::int64_t leave_part(SharedLedger& ledger, napi_env env, const void* key) {
  // Example: two boxes hold a 1000-byte part; the first to leave returns 0, and the second erases
  // the entry and returns -1000. An unknown key returns 0.
  auto found = ledger.parts.find({env, key});
  if (found == ledger.parts.end()) return 0;
  if (--found->second.holders > 0) return 0;
  const std::int64_t back = signed_bytes(found->second.reported);
  ledger.parts.erase(found);
  return -back;
}

// The returned total is unused.
void adjust(napi_env env, std::int64_t change) {
  if (change == 0) return;
  std::int64_t total = 0;
  napi_adjust_external_memory(env, change, &total);  // a failure leaves the count as it was
}

}  // namespace

void settle_external_memory(napi_env env, BoxBase& box) noexcept {
  const NativeFootprint now = box.footprint();
  // Own bytes move by their difference, e.g. reported 500 and now 800 add +300.
  std::int64_t change = signed_bytes(now.own) - signed_bytes(box.reported_own);
  box.reported_own = now.own;
  const auto parts = now.shared_parts();
  const auto held = std::span(box.held.data(), box.held_count);
  const auto same = [](const SharedBytes& a, const SharedBytes& b) { return a.key == b.key && a.bytes == b.bytes; };
  // Most calls change no shared part: the ledger is left alone then.
  if (!std::ranges::equal(parts, held, same)) {
    const auto held_before = [&](const void* key) {
      return std::ranges::any_of(held, [&](const SharedBytes& p) { return p.key == key; });
    };
    SharedLedger& ledger = shared_ledger();
    std::lock_guard lock(ledger.mutex);
    // Parts held before but no longer present are left first, which gives their bytes back when
    // this box was the last holder.
    for (const SharedBytes& part : held) {
      if (std::ranges::none_of(parts, [&](const SharedBytes& p) { return p.key == part.key; })) {
        change += leave_part(ledger, env, part.key);
      }
    }
    // Built apart from box.held because `held` is a view over box.held that held_before still
    // reads during the loop.
    std::array<SharedBytes, NativeFootprint::kMaxShared> kept{};
    std::size_t count = 0;
    for (const SharedBytes& part : parts) {
      SharedPart* entry = nullptr;
      try {
        // operator[] creates a zeroed entry for a part that no box in this environment held yet.
        entry = &ledger.parts[{env, part.key}];
      } catch (...) {
        continue;  // no room for the entry: the part goes uncounted
      }
      // A part the box already held is not counted again as a new holder.
      if (!held_before(part.key)) ++entry->holders;
      // A part that grew (an index built on first use) is told once, by whoever sees it.
      change += signed_bytes(part.bytes) - signed_bytes(entry->reported);
      entry->reported = part.bytes;
      // Only parts with an entry are kept, so a part skipped above differs from held next time and
      // is tried again.
      kept[count++] = part;
    }
    box.held = kept;
    box.held_count = count;
  }
  // Applied after the lock is released, as one adjustment covering own and shared changes.
  adjust(env, change);
}

// A value without a wrapped box is ignored.
void settle_argument(napi_env env, napi_value instance) noexcept {
  void* raw = nullptr;
  if (napi_unwrap(env, instance, &raw) == napi_ok && raw != nullptr) {
    settle_external_memory(env, *static_cast<BoxBase*>(raw));
  }
}

// Zeroes what it gives back, so a second call gives back nothing more.
void release_external_memory(napi_env env, BoxBase& box) noexcept {
  std::int64_t change = -signed_bytes(box.reported_own);
  box.reported_own = 0;
  {
    SharedLedger& ledger = shared_ledger();
    std::lock_guard lock(ledger.mutex);
    for (std::size_t i = 0; i < box.held_count; ++i) change += leave_part(ledger, env, box.held[i].key);
    box.held_count = 0;
  }
  adjust(env, change);
}

namespace {
// -1 means no factory is making an instance on this thread; each thread has its own flag.
thread_local int t_factory_class = -1;
}

FactoryFlag::FactoryFlag(ClassId id) { t_factory_class = static_cast<int>(id); }
// Clears the flag even when no constructor consumed it, e.g. when napi_new_instance fails before
// the constructor runs, so a later direct `new` still builds.
FactoryFlag::~FactoryFlag() { t_factory_class = -1; }

// Only a matching class clears the flag; a constructor of another class leaves it for its owner.
bool FactoryFlag::consume(ClassId id) {
  if (t_factory_class != static_cast<int>(id)) {
    return false;
  }
  t_factory_class = -1;
  return true;
}

// Unwrap comes before the tag check, so a value with nothing wrapped fails with the unwrap status
// rather than as a wrong class.
Result<void*> unwrap_receiver(napi_env env, napi_value value, ClassId id, CallScope& scope) {
  void* raw = nullptr;
  napi_status status = napi_unwrap(env, value, &raw);
  if (status != napi_ok) {
    return napi_error(status, format("Failed to unwrap exclusive reference of `{}` type from napi value",
                                     class_info(id).receiver_name));
  }
  if (auto tag = check_class_tag(env, value, id); !tag.ok()) {
    return std::move(tag).error();
  }
  // A tagged instance with no object returns null without being noted, and the road's borrow then
  // refuses it as a null native value.
  if (raw == nullptr) return nullptr;
  auto* box = static_cast<BoxBase*>(raw);
  scope.note_receiver(box);
  return box->object();
}

// ---- borrowed columns ----------------------------------------------------------------

namespace {
thread_local BorrowLedger* t_current_ledger = nullptr;
}

// Ledgers nest like a stack: each one remembers the ledger that was current before it and restores
// that ledger when destroyed, so they must end in reverse order of creation, as scoped objects do.
BorrowLedger::BorrowLedger() : previous_(t_current_ledger) { t_current_ledger = this; }
BorrowLedger::~BorrowLedger() { t_current_ledger = previous_; }

BorrowLedger* BorrowLedger::current() { return t_current_ledger; }

// Holding the source keeps it alive until the check can ask whether the column still matches.
void BorrowLedger::add(std::shared_ptr<const ColumnSource> source, const void* data, std::size_t length) {
  entries_.push_back({std::move(source), data, length});
}

// `from` limits the check to entries added since then, e.g. a record reader that started at size()
// 3 and borrowed two columns checks entries 3 and 4 only.
Result<void> BorrowLedger::check_since(std::size_t from) const {
  for (std::size_t i = from; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (!entry.source->still_attached(entry.data, entry.length)) return CallError::generic(kColumnsDetachedMessage);
  }
  return {};
}

// ---- borrows -------------------------------------------------------------------------

namespace {

struct BorrowEntry {
  bool exclusive = false;
  std::uint64_t shared = 0;
};

// Process-wide and keyed by native object address, with a lock so threads can borrow at the same
// time.
struct BorrowRegistry {
  std::mutex mutex;
  std::unordered_map<void*, BorrowEntry> entries;
};

BorrowRegistry& borrow_registry() {
  static BorrowRegistry* registry = new BorrowRegistry();  // lives until the process ends
  return *registry;
}

}  // namespace

CallScope::CallScope() = default;

// Borrows are undone newest first. An entry with no exclusive or shared borrow left is erased, so
// the map holds only objects borrowed now.
CallScope::~CallScope() {
  if (borrows_.empty()) {
    return;
  }
  BorrowRegistry& registry = borrow_registry();
  std::lock_guard lock(registry.mutex);
  for (auto it = borrows_.rbegin(); it != borrows_.rend(); ++it) {
    auto found = registry.entries.find(it->first);
    if (found == registry.entries.end()) {
      continue;
    }
    if (it->second == BorrowMode::Exclusive) {
      found->second.exclusive = false;
    } else if (found->second.shared > 0) {
      --found->second.shared;
    }
    if (!found->second.exclusive && found->second.shared == 0) {
      registry.entries.erase(found);
    }
  }
}

// An exclusive borrow conflicts with any borrow, and a shared one only with an exclusive. Example:
// with shared at 1, a second shared borrow makes it 2, while an exclusive request fails.
Result<void> CallScope::borrow(void* object, BorrowMode mode) {
  if (object == nullptr) {
    return CallError::invalid_arg("Cannot borrow a null native value");
  }
  // Reserved before the registry changes, so the emplace_back below cannot throw after the entry
  // is marked, which would leave a borrow that no scope undoes.
  borrows_.reserve(borrows_.size() + 1);
  BorrowRegistry& registry = borrow_registry();
  std::lock_guard lock(registry.mutex);
  BorrowEntry& entry = registry.entries[object];
  bool conflict = mode == BorrowMode::Exclusive ? (entry.exclusive || entry.shared > 0) : entry.exclusive;
  if (conflict) {
    return CallError::invalid_arg("The same native value cannot be borrowed mutably while another borrow is active");
  }
  if (mode == BorrowMode::Exclusive) {
    entry.exclusive = true;
  } else {
    ++entry.shared;
  }
  borrows_.emplace_back(object, mode);
  return {};
}

// ---- arguments -----------------------------------------------------------------------

Result<CallInfo> read_call_info(napi_env env, napi_callback_info info, std::size_t argc) {
  // Slots start null, and napi_get_cb_info fills those past the real argument count with
  // undefined. Arguments beyond argc are ignored.
  CallInfo call{env, nullptr, std::vector<napi_value>(argc, nullptr), nullptr};
  std::size_t count = argc;
  napi_status status = napi_get_cb_info(env, info, &count, argc ? call.args.data() : nullptr, &call.this_arg,
                                        &call.data);
  if (status != napi_ok) {
    return napi_error(status, "Failed to initialize napi function call.");
  }
  return call;
}

Result<void> check_construct_call(napi_env env, napi_callback_info info, ClassId id) {
  napi_value new_target = nullptr;
  napi_status status = napi_get_new_target(env, info, &new_target);
  if (status != napi_ok) {
    return napi_error(status, "Failed to initialize napi function call.");
  }
  // new_target is null when the constructor is called without new.
  if (new_target == nullptr) {
    return CallError::invalid_arg(
        format("Class constructor `{}` cannot be invoked without 'new'", class_info(id).js_name));
  }
  return {};
}

}  // namespace kesu::napi
