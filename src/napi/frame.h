// The call road every JavaScript entry point follows: read the arguments, convert them
// into native records, unwrap and identify `this`, borrow the native object, run the
// subsystem's body, write the result, and turn every failure into a thrown Error whose
// `code` is a Node-API status name. This is the only place that talks to Node-API.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/call_error.h"
#include "common/column.h"
#include "common/native_footprint.h"

namespace kesu::napi {

// ---- errors --------------------------------------------------------------------------

inline CallError napi_error(napi_status status, std::string message) {
  return CallError{status_from_number(static_cast<std::uint32_t>(status)), std::move(message)};
}

// Throws the error into JavaScript, unless an exception is already pending: that one wins.
void throw_call_error(napi_env env, const CallError& error);

// Fills the one "{}" of a message template.
inline std::string format(const char* pattern, const std::string& argument) {
  return fill_message(pattern, {argument});
}

// ---- classes -------------------------------------------------------------------------

enum class ClassId : std::uint8_t {
  CoordinateKernel,
  DriveKernel,
  ShapeGeometry,
  ShapeGeometrySource,
  TimetableKernel,
  FareCatalog,
};
inline constexpr std::size_t kClassCount = 6;

struct ClassInfo {
  ClassId id;
  const char* js_name;        // the exported constructor's name
  const char* receiver_name;  // the name the identity messages use
  napi_type_tag tag;
};

const ClassInfo& class_info(ClassId id);

// A mismatch names the class by its receiver name, or by `name` where a message names it so.
Result<void> check_class_tag(napi_env env, napi_value value, ClassId id);
Result<void> check_class_tag(napi_env env, napi_value value, ClassId id, const char* name);
Result<void> tag_instance(napi_env env, napi_value value, ClassId id);

// The heap box that a JavaScript instance owns; its address is the wrapped pointer. It also
// remembers what the engine was told the object holds, so that the finalizer gives back
// exactly that.
struct BoxBase {
  virtual ~BoxBase() = default;
  virtual void* object() = 0;
  // What the native object holds now (see common/native_footprint.h).
  virtual NativeFootprint footprint() const = 0;

  std::uint64_t reported_own = 0;
  std::array<SharedBytes, NativeFootprint::kMaxShared> held{};  // the shared parts counted for it, as last seen
  std::size_t held_count = 0;
};

// Every boxed type has a `native_footprint(const T&)` beside it, found by argument lookup.
template <class T>
struct Box final : BoxBase {
  explicit Box(T&& value) : native(std::move(value)) {}
  void* object() override { return &native; }
  NativeFootprint footprint() const override { return native_footprint(native); }
  T native;
};

void finalize_box(napi_env env, void* data, void* hint);

// ---- native memory the engine sees ----------------------------------------------------

// Brings what the engine counts for the box (napi_adjust_external_memory) to what its object
// holds now: its own bytes, and each shared part once per environment while any box holds it.
// Made instances report at once; a call that used an instance reports what it changed when
// the call ends.
void settle_external_memory(napi_env env, BoxBase& box) noexcept;
// Gives back everything reported for the box; its finalizer calls this.
void release_external_memory(napi_env env, BoxBase& box) noexcept;
// settle_external_memory for an instance a call took as an argument (its class checked).
void settle_argument(napi_env env, napi_value instance) noexcept;

// Set while native code makes an instance of `id` with napi_new_instance; only the
// constructor of that class consumes it, so an unrelated constructor that runs meanwhile
// (a subclass constructor building another kernel) still builds normally.
class FactoryFlag {
 public:
  explicit FactoryFlag(ClassId id);
  ~FactoryFlag();
  FactoryFlag(const FactoryFlag&) = delete;
  FactoryFlag& operator=(const FactoryFlag&) = delete;
  // True (and the flag consumed) when a factory is making an instance of `id`.
  static bool consume(ClassId id);
};

// The constructor registered for `id` in this environment (module.cpp keeps the references).
Result<napi_value> registered_constructor(napi_env env, ClassId id, const char* native_name);

// A new instance of class `id` made by native code around `native`: its constructor runs with
// the factory flag set, so it reads and builds nothing; the box is wrapped and tagged here.
// `name` fills the failure texts `create_text` (no instance) and `wrap_text` (no wrap). A
// JavaScript exception the constructor left pending is what the caller sees.
template <class Native>
Result<napi_value> make_instance(napi_env env, ClassId id, const char* name, Native&& native, const char* create_text,
                                 const char* wrap_text) {
  auto constructor = registered_constructor(env, id, name);
  if (!constructor.ok()) return constructor;
  napi_value instance = nullptr;
  napi_status status;
  {
    FactoryFlag flag(id);
    status = napi_new_instance(env, constructor.value(), 0, nullptr, &instance);
  }
  if (status != napi_ok) return napi_error(status, format(create_text, name));
  auto* box = new Box<Native>(std::move(native));
  status = napi_wrap(env, instance, static_cast<BoxBase*>(box), finalize_box, nullptr, nullptr);
  if (status != napi_ok) {
    delete static_cast<BoxBase*>(box);
    return napi_error(status, format(wrap_text, name));
  }
  settle_external_memory(env, *box);
  if (auto tagged = tag_instance(env, instance, id); !tagged.ok()) {
    return std::move(tagged).error();  // the wrap stays; the finalizer frees the box
  }
  return instance;
}

// An instance that native code returns (`native_name` names the native type in the messages).
template <class Native>
Result<napi_value> native_instance(napi_env env, ClassId id, const char* native_name, Native&& native) {
  return make_instance(env, id, native_name, std::forward<Native>(native), "Failed to construct class `{}`",
                       "Failed to wrap native object of class `{}`");
}

// The instance a static factory returns (`method` names the factory in the messages).
template <class Native>
Result<napi_value> create_factory_instance(napi_env env, ClassId id, const char* method, Native&& native) {
  return make_instance(env, id, method, std::forward<Native>(native), "Failed to create instance of class `{}`",
                       "Failed to initialize class `{}`");
}

// ---- borrowed columns ----------------------------------------------------------------

// The typed arrays borrowed in place while one call converts its arguments. Any getter read
// later in the conversion can detach or shrink an array borrowed before it, so every column
// is tested again (attached, same address, same length) once its record is read and once all
// arguments are read, before anything checks or builds from it. The innermost ledger alive on
// the thread is the current one: each call road opens one, and a record reader used outside a
// road opens its own.
class BorrowLedger {
 public:
  BorrowLedger();
  ~BorrowLedger();
  BorrowLedger(const BorrowLedger&) = delete;
  BorrowLedger& operator=(const BorrowLedger&) = delete;

  // The ledger borrowed columns are entered in, or null when no call or record is converting.
  static BorrowLedger* current();

  void add(std::shared_ptr<const ColumnSource> source, const void* data, std::size_t length);
  std::size_t size() const { return entries_.size(); }
  // Fails with kColumnsDetachedMessage when a column entered at `from` or later has changed.
  Result<void> check_since(std::size_t from) const;

 private:
  struct Entry {
    std::shared_ptr<const ColumnSource> source;
    const void* data;
    std::size_t length;
  };
  std::vector<Entry> entries_;
  BorrowLedger* previous_;
};

// ---- borrows -------------------------------------------------------------------------

enum class BorrowMode : std::uint8_t { Exclusive, Shared };

// The borrows and conversion state of one callback, closed when the callback ends.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  Result<void> borrow(void* object, BorrowMode mode);
  // Every typed array the call's arguments borrowed is still as it was read.
  Result<void> check_columns() const { return columns_.check_since(0); }

  // The instance whose object the call uses as its receiver: what it holds is reported again
  // once the call's body has run (a query can grow workspaces and caches).
  void note_receiver(BoxBase* box) { receiver_ = box; }
  void settle_receiver(napi_env env) noexcept {
    if (receiver_ != nullptr) settle_external_memory(env, *receiver_);
  }

 private:
  std::vector<std::pair<void*, BorrowMode>> borrows_;
  BorrowLedger columns_;
  BoxBase* receiver_ = nullptr;
};

// napi_unwrap, then the class tag check; the receiver messages name the class. The receiver
// is noted in the call's scope.
Result<void*> unwrap_receiver(napi_env env, napi_value value, ClassId id, CallScope& scope);

// ---- the roads -----------------------------------------------------------------------

struct CallInfo {
  napi_env env;
  napi_value this_arg;
  std::vector<napi_value> args;  // exactly the declared count; missing ones read as undefined
  void* data;
};

Result<CallInfo> read_call_info(napi_env env, napi_callback_info info, std::size_t argc);

// Refuses a constructor of class `id` called as a plain function: it would otherwise wrap
// whatever `this` is (the exports object, `globalThis`).
Result<void> check_construct_call(napi_env env, napi_callback_info info, ClassId id);

// Runs `body` and converts any C++ exception that escapes it into a GenericFailure, so no
// failure inside the kernel can abort the host process.
template <class Fn>
auto guarded(Fn&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CallError::generic("Allocation failed: out of memory.");
  } catch (const std::exception& e) {
    return CallError::generic(e.what());
  } catch (...) {
    return CallError::generic("Internal failure.");
  }
}

// Finishes a callback: throws a failure, or returns the value.
inline napi_value finish(napi_env env, Result<napi_value> result) {
  if (!result.ok()) {
    throw_call_error(env, result.error());
    return nullptr;
  }
  return result.value();
}

// Reads the call's arguments, opens a scope, runs `steps` and throws its failure.
template <class Steps>
napi_value run_road(napi_env env, napi_callback_info info, std::size_t argc, Steps steps) {
  auto call = read_call_info(env, info, argc);
  if (!call.ok()) {
    throw_call_error(env, call.error());
    return nullptr;
  }
  // The scope closes (and undoes the call's borrows) before the outcome is thrown.
  Result<napi_value> outcome = guarded([&]() -> Result<napi_value> {
    CallScope scope;
    Result<napi_value> out = steps(call.value(), scope);
    scope.settle_receiver(env);  // a failed call may have grown the receiver too
    return out;
  });
  return finish(env, std::move(outcome));
}

// The call's arguments as the subsystem's record, once no more host code can run during the
// conversion: every typed array borrowed along the way is tested again here.
template <class Convert>
auto converted(napi_env env, const CallInfo& call, const CallScope& scope, Convert& convert)
    -> decltype(convert(env, call.args)) {
  auto record = convert(env, call.args);
  if (!record.ok()) return record;
  if (auto fresh = scope.check_columns(); !fresh.ok()) return std::move(fresh).error();
  return record;
}

// Instance method or getter: arguments, then receiver, borrow, body, result.
//   convert(env, args) -> Result<Record>
//   body(Native&, Record&) -> Result<Output>
//   write(env, Output&) -> Result<napi_value>
template <class Native, class Convert, class Body, class Write>
napi_value method_road(napi_env env, napi_callback_info info, ClassId id, BorrowMode mode,
                       std::size_t argc, Convert convert, Body body, Write write) {
  return run_road(env, info, argc, [&](CallInfo& call, CallScope& scope) -> Result<napi_value> {
    auto record = converted(env, call, scope, convert);
    if (!record.ok()) return std::move(record).error();
    auto receiver = unwrap_receiver(env, call.this_arg, id, scope);
    if (!receiver.ok()) return std::move(receiver).error();
    if (auto b = scope.borrow(receiver.value(), mode); !b.ok()) return std::move(b).error();
    Native& native = *static_cast<Native*>(receiver.value());
    auto output = body(native, record.value());
    if (!output.ok()) return std::move(output).error();
    return write(env, output.value());
  });
}

// Free function (and the static factory before it makes its instance): arguments, body, result.
template <class Convert, class Body, class Write>
napi_value function_road(napi_env env, napi_callback_info info, std::size_t argc, Convert convert,
                         Body body, Write write) {
  return run_road(env, info, argc, [&](CallInfo& call, CallScope& scope) -> Result<napi_value> {
    auto record = converted(env, call, scope, convert);
    if (!record.ok()) return std::move(record).error();
    auto output = body(record.value());
    if (!output.ok()) return std::move(output).error();
    return write(env, output.value());
  });
}

// Constructor: refuse a call without `new`; unless a factory is making an instance of this
// class, convert the arguments, build the native object, box, wrap and tag it. The `new`
// check comes first, so a plain call made while a factory runs leaves the flag to its owner.
//   build(Record&) -> Result<Native>
template <class Native, class Convert, class Build>
napi_value constructor_road(napi_env env, napi_callback_info info, ClassId id, std::size_t argc,
                            Convert convert, Build build) {
  if (auto construct = check_construct_call(env, info, id); !construct.ok()) {
    throw_call_error(env, construct.error());
    return nullptr;
  }
  if (FactoryFlag::consume(id)) {
    return nullptr;
  }
  return run_road(env, info, argc, [&](CallInfo& call, CallScope& scope) -> Result<napi_value> {
    auto record = converted(env, call, scope, convert);
    if (!record.ok()) return std::move(record).error();
    auto native = build(record.value());
    if (!native.ok()) return std::move(native).error();
    auto* box = new Box<Native>(std::move(native).value());
    napi_status status = napi_wrap(env, call.this_arg, static_cast<BoxBase*>(box), finalize_box,
                                   nullptr, nullptr);
    if (status != napi_ok) {
      delete static_cast<BoxBase*>(box);
      return napi_error(status, format("Failed to initialize class `{}`", "constructor"));
    }
    settle_external_memory(env, *box);
    if (auto tagged = tag_instance(env, call.this_arg, id); !tagged.ok()) {
      return std::move(tagged).error();  // the wrap stays; the finalizer frees the box
    }
    return call.this_arg;
  });
}

}  // namespace kesu::napi
