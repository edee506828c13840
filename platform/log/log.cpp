// platform/log: the process-wide sink list and record dispatch.
//
// The list is copy-on-write: emitters take a snapshot under a short lock and
// call the sinks outside it, so a slow sink never blocks adding or removing
// others. Each sink has its own readers-writer lock: calls hold it shared,
// removal takes it exclusively after unlisting the sink, which is what lets
// ~SinkHandle promise that no call is running once it returns.
#include "platform/log/log.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace vesnar::platform::log {

namespace detail {

struct SinkSlot {
  explicit SinkSlot(Sink s) : sink(std::move(s)) {}
  Sink sink;
  std::shared_mutex calls;
  bool removed = false;  // guarded by `calls`
};

std::atomic<bool> g_any_sink{false};

namespace {

using SinkList = std::vector<std::shared_ptr<SinkSlot>>;

// Function-local statics: usable from other translation units' static
// initialisers and never destroyed, so a record emitted during exit is safe.
std::mutex& list_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<const SinkList>& current_list() {
  static auto* list = new std::shared_ptr<const SinkList>(std::make_shared<const SinkList>());
  return *list;
}

thread_local bool t_in_sink = false;

std::shared_ptr<const SinkList> snapshot() {
  std::lock_guard lock(list_mutex());
  return current_list();
}

void remove_slot(const std::shared_ptr<SinkSlot>& slot) {
  {
    std::lock_guard lock(list_mutex());
    auto next = std::make_shared<SinkList>(*current_list());
    std::erase(*next, slot);
    g_any_sink.store(!next->empty(), std::memory_order_relaxed);
    current_list() = std::move(next);
  }
  // An emitter holding an older snapshot may still reach this slot: the
  // flag turns it away, and taking the lock exclusively waits for calls
  // already inside the sink.
  std::unique_lock calls(slot->calls);
  slot->removed = true;
  // Destroy the sink's captures here, on the thread that removed it, not
  // later on whichever emitter drops the last snapshot.
  slot->sink = nullptr;
}

}  // namespace

bool dispatch_allowed() noexcept { return !t_in_sink; }

void dispatch(const Record& record) {
  if (t_in_sink) return;
  const auto list = snapshot();
  t_in_sink = true;
  for (const auto& slot : *list) {
    std::shared_lock calls(slot->calls);
    if (slot->removed) continue;
    try {
      slot->sink(record);
    } catch (...) {
      // A failing sink must not break the code that logged.
    }
  }
  t_in_sink = false;
}

}  // namespace detail

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "error";
    case Level::warning: return "warning";
    case Level::info: return "info";
    case Level::debug: return "debug";
  }
  return "unknown";
}

SinkHandle& SinkHandle::operator=(SinkHandle&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void SinkHandle::reset() noexcept {
  if (!slot_) return;
  detail::remove_slot(slot_);
  slot_.reset();
}

SinkHandle add_sink(Sink sink) {
  if (!sink) return SinkHandle();
  auto slot = std::make_shared<detail::SinkSlot>(std::move(sink));
  std::lock_guard lock(detail::list_mutex());
  auto next = std::make_shared<detail::SinkList>(*detail::current_list());
  next->push_back(slot);
  detail::current_list() = std::move(next);
  detail::g_any_sink.store(true, std::memory_order_relaxed);
  return SinkHandle(std::move(slot));
}

}  // namespace vesnar::platform::log
