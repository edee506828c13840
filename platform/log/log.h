// platform/log: a structured logging facade.
//
// A record is a target (the emitting module, e.g. "vesnar::sdk::refresh"), a
// level, a message and named fields whose values are text or unsigned
// numbers. Records go to a process-wide list of sinks, which is empty by
// default: this library prints nothing and installs nothing. Whoever wants
// records (an application, a test) adds a sink and keeps the returned
// SinkHandle; destroying the handle removes the sink.
//
// A message is a fixed text ("refresh failed"); whatever varies between
// records (a source, an error text, a count) goes into fields, so that a
// sink can match messages exactly and nothing is formatted up front.
//
// Cost: while no sink is installed, emitting a record is one relaxed atomic
// load; the message and the fields are not built at all (fields come from a
// callable that runs only when some sink will see them).
//
//   log::Target refresh{"vesnar::sdk::refresh"};
//   refresh.info("refresh succeeded", [&] {
//     return log::Fields{{"source", redacted}, {"attempt", attempt}};
//   });
//
//   std::vector<log::OwnedRecord> seen;
//   std::mutex m;
//   auto handle = log::add_sink([&](const log::Record& r) {
//     std::lock_guard lock(m);
//     seen.push_back(log::OwnedRecord(r));
//   });
//
// Threads: every function here is thread-safe. Sinks are called on the
// emitting thread, possibly from several threads at once, so a sink guards
// its own state. Once ~SinkHandle (or SinkHandle::reset) has returned, that
// sink is never called again and no call of it is still running, so a sink
// may capture locals that die right after its handle.
//
// Restrictions on sinks: a record emitted from inside a sink (on the same
// thread) is dropped, which keeps a logging sink from recursing; a sink must
// not add or remove sinks (removal waits for running calls, so removing
// itself would wait forever); a sink must not throw (an escaping exception
// is swallowed).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vesnar::platform::log {

enum class Level { error, warning, info, debug };

// "error", "warning", "info" or "debug".
std::string_view level_name(Level level) noexcept;

// One named value of a record.
struct Field {
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, std::uint64_t v) : name(std::move(n)), value(v) {}
  // Fields hold unsigned numbers only: a signed value must be converted by
  // the caller, who knows what a negative one means.
  template <typename T>
    requires std::signed_integral<T>
  Field(std::string, T) = delete;

  std::string name;
  std::variant<std::string, std::uint64_t> value;

  friend bool operator==(const Field&, const Field&) = default;
};

using Fields = std::vector<Field>;

// What a sink receives. Views into the emitter's data: valid only during
// the sink call (copy it into an OwnedRecord to keep it).
struct Record {
  std::string_view target;
  Level level;
  std::string_view message;
  std::span<const Field> fields;
};

// A Record that owns its data.
struct OwnedRecord {
  OwnedRecord() = default;
  explicit OwnedRecord(const Record& r)
      : target(r.target), level(r.level), message(r.message), fields(r.fields.begin(), r.fields.end()) {}

  std::string target;
  Level level = Level::info;
  std::string message;
  Fields fields;

  friend bool operator==(const OwnedRecord&, const OwnedRecord&) = default;
};

using Sink = std::function<void(const Record&)>;

namespace detail {
struct SinkSlot;
extern std::atomic<bool> g_any_sink;
void dispatch(const Record& record);
bool dispatch_allowed() noexcept;  // false inside a sink call on this thread
}  // namespace detail

// Keeps one sink installed. Move-only; an empty (default or moved-from)
// handle holds nothing.
class SinkHandle {
 public:
  SinkHandle() = default;
  SinkHandle(SinkHandle&& other) noexcept : slot_(std::move(other.slot_)) {}
  SinkHandle& operator=(SinkHandle&& other) noexcept;
  SinkHandle(const SinkHandle&) = delete;
  SinkHandle& operator=(const SinkHandle&) = delete;
  ~SinkHandle() { reset(); }

  // Removes the sink now (waiting for its running calls to return). Does
  // nothing on an empty handle.
  void reset() noexcept;

  bool empty() const noexcept { return !slot_; }

 private:
  friend SinkHandle add_sink(Sink sink);
  explicit SinkHandle(std::shared_ptr<detail::SinkSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::SinkSlot> slot_;
};

// Installs `sink` after those already installed (sinks are called in the
// order they were added) and returns its handle. An empty std::function is
// not installed (the handle is empty).
[[nodiscard]] SinkHandle add_sink(Sink sink);

// True while at least one sink is installed. One relaxed atomic load.
inline bool enabled() noexcept { return detail::g_any_sink.load(std::memory_order_relaxed); }

// Emits a record without fields.
inline void emit(std::string_view target, Level level, std::string_view message) {
  if (!enabled()) return;
  detail::dispatch(Record{target, level, message, {}});
}

// Emits a record whose fields are `make_fields()` (a callable returning
// Fields). make_fields runs only when a sink is installed and this thread is
// not inside a sink call; otherwise nothing is built.
template <typename MakeFields>
  requires std::is_invocable_r_v<Fields, MakeFields&>
void emit(std::string_view target, Level level, std::string_view message, MakeFields&& make_fields) {
  if (!enabled() || !detail::dispatch_allowed()) return;
  const Fields fields = make_fields();
  detail::dispatch(Record{target, level, message, fields});
}

// A target bound once, with one call per level.
class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const noexcept { return name_; }

  template <typename... MakeFields>
  void error(std::string_view message, MakeFields&&... f) const {
    emit(name_, Level::error, message, std::forward<MakeFields>(f)...);
  }
  template <typename... MakeFields>
  void warning(std::string_view message, MakeFields&&... f) const {
    emit(name_, Level::warning, message, std::forward<MakeFields>(f)...);
  }
  template <typename... MakeFields>
  void info(std::string_view message, MakeFields&&... f) const {
    emit(name_, Level::info, message, std::forward<MakeFields>(f)...);
  }
  template <typename... MakeFields>
  void debug(std::string_view message, MakeFields&&... f) const {
    emit(name_, Level::debug, message, std::forward<MakeFields>(f)...);
  }

 private:
  std::string_view name_;
};

}  // namespace vesnar::platform::log
