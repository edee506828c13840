// sdk::refresh attempt: the refresh lock, the probe of the source or of its
// layers, the reload and swap, the status, the records and the one event.
#include "sdk/refresh/attempt.h"

#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "platform/runtime/runtime.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::sdk::refresh {

namespace {

using platform::log::Fields;
using source::types::SourceProbe;

SystemTime now() { return std::chrono::system_clock::now(); }

std::string release_id_or_empty(const PackageIdentity& identity) { return identity.release_id.value_or(""); }

// Clears `refreshing` when an attempt is abandoned at a wait: the lock is
// released right after, and no later attempt may be needed to clear it.
class RefreshingFlag {
 public:
  explicit RefreshingFlag(const RefreshState& state) : state_(&state) {}
  RefreshingFlag(const RefreshingFlag&) = delete;
  RefreshingFlag& operator=(const RefreshingFlag&) = delete;
  ~RefreshingFlag() {
    if (state_) state_->update_status([](RefreshStatus& status) { status.refreshing = false; });
  }
  // The attempt finished and cleared the flag itself.
  void dismiss() { state_ = nullptr; }

 private:
  const RefreshState* state_;
};

// What the attempt copies of the installed package before it asks the
// source, so that no lock is held meanwhile.
struct Installed {
  std::optional<source::types::SourceFingerprint> fingerprint;
  PackageIdentity identity;
  std::vector<source::types::SourceLayer> layers;
  bool serving_fallback = false;

  explicit Installed(const Package& package)
      : fingerprint(package.fingerprint),
        identity(package.identity()),
        layers(package.layers),
        serving_fallback(package.serving_fallback) {}
};

asio::awaitable<error::Result<RefreshOutcome>> reload(const std::string& source, const LoadOptions& options,
                                                      const RefreshState& state, SystemTime started,
                                                      PackageIdentity previous) {
  auto loading = Package::load_snapshot_with_options(source, options);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  // From here to the event nothing waits: the swap, the status, the record
  // and the event are one step as readers and subscribers see them.
  auto fresh = std::make_shared<const Package>(std::move(*loaded).with_trace_channel(state.trace_channel()));
  const auto fingerprint = fresh->fingerprint;
  const bool immutable = fresh->immutable;
  const SystemTime loaded_at = fresh->loaded_at;
  PackageIdentity identity = fresh->identity();

  auto replaced = state.install(std::move(fresh));
  // The replaced package may own a staged tree: whoever drops it last
  // deletes the tree, and that is not going to be this worker.
  if (replaced) platform::runtime::blocking_pool().post([replaced = std::move(replaced)]() mutable { replaced.reset(); });

  state.update_status([&](RefreshStatus& status) {
    status.current_fingerprint = fingerprint;
    status.last_success = loaded_at;
    status.consecutive_failures = 0;
    status.last_error.reset();
    status.immutable = immutable;
    status.serving_fallback = false;
  });
  kLog.info("package refresh succeeded", [&] {
    return Fields{{"source", redacted_source(source)},
                  {"event_type", refresh_event_type_text(RefreshEventType::refreshed)},
                  {"release_id", release_id_or_empty(identity)},
                  {"previous_release_id", release_id_or_empty(previous)}};
  });
  emit_event(state, RefreshEvent::create(RefreshEventType::refreshed, source, std::move(previous), std::move(identity),
                                         started, loaded_at, RefreshOutcome::refreshed, 0, std::nullopt));
  co_return RefreshOutcome::refreshed;
}

}  // namespace

asio::awaitable<error::Result<SourceProbe>> probe_package_source_graph(
    std::string source, source::types::SourceOptions options,
    std::optional<source::types::SourceFingerprint> fingerprint, std::vector<source::types::SourceLayer> layers,
    SourceProber probe) {
  if (layers.size() < 2) {
    auto asking = probe(std::move(source), std::move(options), std::move(fingerprint));
    co_return co_await std::move(asking);
  }
  for (auto& layer : layers) {
    auto asking = probe(std::move(layer.source), options, std::move(layer.fingerprint));
    auto answer = co_await std::move(asking);
    if (!answer) co_return answer;
    if (std::holds_alternative<SourceProbe::Unchanged>(answer->kind)) continue;
    if (std::holds_alternative<SourceProbe::Immutable>(answer->kind)) {
      if (layer.immutable) continue;
      co_return SourceProbe{SourceProbe::Unchanged{}};
    }
    co_return answer;  // Changed or Unknown
  }
  co_return SourceProbe{SourceProbe::Unchanged{}};
}

asio::awaitable<error::Result<RefreshOutcome>> refresh_once_inner(const std::string& source,
                                                                   const LoadOptions& options,
                                                                   const RefreshState& state, SystemTime started) {
  Installed installed(*state.current());

  error::Result<SourceProbe> answer = SourceProbe{SourceProbe::Unknown{}};
  if (!installed.serving_fallback) {
    // A package on its fallback is always reloaded from the primary.
    auto asking = probe_package_source_graph(source, options.source_options, installed.fingerprint,
                                             installed.layers, state.probe());
    answer = co_await std::move(asking);
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  if (std::holds_alternative<SourceProbe::Unchanged>(answer->kind)) {
    kLog.debug("package source is unchanged", [&] { return Fields{{"source", redacted_source(source)}}; });
    emit_event(state, RefreshEvent::create(RefreshEventType::unchanged, source, std::nullopt,
                                           std::move(installed.identity), started, now(), RefreshOutcome::unchanged,
                                           0, std::nullopt));
    co_return RefreshOutcome::unchanged;
  }
  if (auto* pinned = std::get_if<SourceProbe::Immutable>(&answer->kind)) {
    kLog.warning("package source is pinned to an immutable commit; periodic refresh is disabled",
                 [&] { return Fields{{"source", redacted_source(source)}}; });
    state.update_status([&](RefreshStatus& status) {
      status.current_fingerprint = std::move(pinned->fingerprint);
      status.immutable = true;
    });
    emit_event(state, RefreshEvent::create(RefreshEventType::immutable, source, std::nullopt,
                                           state.current_identity(), started, now(), RefreshOutcome::immutable, 0,
                                           std::nullopt));
    co_return RefreshOutcome::immutable;
  }
  if (std::holds_alternative<SourceProbe::Changed>(answer->kind)) {
    kLog.info("package source changed", [&] { return Fields{{"source", redacted_source(source)}}; });
  } else {
    kLog.debug("package source change status is unknown; attempting refresh",
               [&] { return Fields{{"source", redacted_source(source)}}; });
  }
  auto reloading = reload(source, options, state, started, std::move(installed.identity));
  co_return co_await std::move(reloading);
}

asio::awaitable<error::Result<RefreshOutcome>> refresh_once(std::string source, LoadOptions options,
                                                             RefreshState state) {
  auto locking = state.refresh_lock().lock();
  auto lock = co_await std::move(locking);

  const SystemTime started = now();
  state.update_status([&](RefreshStatus& status) {
    status.last_attempt = started;
    status.refreshing = true;
  });
  // Declared after the lock, so an abandoned attempt clears the flag
  // before the lock goes.
  RefreshingFlag flag(state);

  auto working = refresh_once_inner(source, options, state, started);
  auto result = co_await std::move(working);

  std::optional<std::string> message;
  std::uint64_t failures = 0;
  if (!result) message = redacted_error(result.error(), source, options, state.current()->layers);
  state.update_status([&](RefreshStatus& status) {
    status.refreshing = false;
    if (message) {
      if (status.consecutive_failures < std::numeric_limits<std::uint64_t>::max()) ++status.consecutive_failures;
      status.last_error = message;
      failures = status.consecutive_failures;
    }
  });
  flag.dismiss();
  if (message) {
    emit_event(state, RefreshEvent::create(RefreshEventType::failed, source, std::nullopt, state.current_identity(),
                                           started, now(), std::nullopt, failures, message));
    co_return std::unexpected(error::VesnarError(std::move(*message)));
  }
  co_return result;
}

}  // namespace vesnar::sdk::refresh
