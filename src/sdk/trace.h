// sdk::trace: the per-package broadcast of resolution traces.
//
// A TraceChannel is shared (std::shared_ptr) by the package or packages
// that publish on it; it closes when the last holder drops it. Each event is
// built once, only when someone listens, and shared by reference count among
// all subscribers; JSON is made on the subscriber's side. A subscription
// does not keep the channel open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "model/model.h"
#include "platform/runtime/broadcast.h"
#include "sdk/identity.h"

namespace vesnar::sdk {

// Owns the variable's resolution trace.
struct TraceDetail {
  model::VariableResolutionTrace trace;
};

struct TraceProvenance {
  bool app_requested = false;          // the caller asked for a trace
  std::vector<std::uint64_t> policies;  // matched trace policies, zero-based, in package order
};

// One resolution trace, immutable once built.
struct TraceEvent {
  std::array<std::uint8_t, 16> event_id{};  // random (version 4) UUID
  std::string target_id;
  JsonValue context;
  TraceDetail detail;
  TraceProvenance provenance;
  PackageIdentity identity;
  SystemTime at;
  SdkIdentity sdk;

  // Draws a fresh event id and fills the SDK identity.
  static TraceEvent create(std::string target_id, JsonValue context, TraceDetail detail, TraceProvenance provenance,
                           PackageIdentity identity, SystemTime at);

  // The lower-case hyphenated 8-4-4-4-12 form of event_id.
  std::string event_id_text() const;

  // {"at", "context", "detail", "eventId", "identity", "provenance":
  //  {"appRequested", "policies"}, "schemaVersion": 1, "sdk", "targetId",
  //  "targetKind": "variable"}.
  JsonValue to_json() const;
};

// What a subscriber receives: a trace, or how many traces it lost by
// falling behind.
struct TraceStreamItem {
  struct Trace {
    std::shared_ptr<const TraceEvent> event;
  };
  struct Dropped {
    std::uint64_t count = 0;
  };
  std::variant<Trace, Dropped> kind;

  // {"kind": "trace", "trace": {...}} or {"count": n, "kind": "dropped"}.
  JsonValue to_json() const;
};

using TraceSender = platform::runtime::BroadcastSender<std::shared_ptr<const TraceEvent>>;
using TraceReceiver = platform::runtime::BroadcastReceiver<std::shared_ptr<const TraceEvent>>;

// One subscriber's receiving side; sees only events sent after it was made.
class TraceSubscription {
 public:
  explicit TraceSubscription(TraceReceiver receiver) : receiver_(std::move(receiver)) {}

  // The next trace; a Dropped item when traces were lost (the next call
  // returns the oldest one still retained); nothing once the channel is
  // closed and drained (and on every later call). Cancelling the wait
  // (the awaiting task's cancellation) throws the runtime's cancellation
  // error and loses nothing. The subscription must outlive a pending call.
  asio::awaitable<std::optional<TraceStreamItem>> recv();

 private:
  TraceReceiver receiver_;
};

class TraceChannel {
 public:
  // Default capacity of the load options.
  static constexpr std::size_t kDefaultCapacity = 256;

  // A channel retaining the latest max(capacity, 1) events rounded up to a
  // power of two, with no subscriber.
  explicit TraceChannel(std::size_t capacity) : sender_(capacity) {}

  static std::shared_ptr<TraceChannel> create(std::size_t capacity) {
    return std::make_shared<TraceChannel>(capacity);
  }

  // Shares the event with every current subscriber; discarded without one.
  // Never fails, never waits.
  void emit(TraceEvent event) const;

  TraceSubscription subscribe() const { return TraceSubscription(sender_.subscribe()); }

  // Live subscriptions now; the resolution builds traces only when > 0.
  std::size_t receiver_count() const { return sender_.receiver_count(); }

 private:
  TraceSender sender_;
};

}  // namespace vesnar::sdk
