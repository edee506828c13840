// Helpers of the refresh tests: small packages on disk, an in-process
// change probe the test drives, a log sink that captures the refresh
// records, and waits for events bounded by the tests' patience.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"
#include "sdk/refresh/refreshing_package.h"
#include "src/source/support.h"

namespace vesnar::sdk::refresh::testing {

using namespace std::chrono_literals;
using source::testing::run_task;
using source::types::SourceFingerprint;
using source::types::SourceProbe;

// A package with one string variable "greeting" whose default is `value`.
inline void write_package(const std::filesystem::path& root, const std::string& value) {
  std::filesystem::create_directories(root / "variables");
  std::ofstream(root / "vesnar-package.toml") << "schema_version = 1\n";
  std::ofstream(root / "variables/greeting.toml")
      << "schema_version = 1\ndescription = \"A greeting\"\ntype = \"string\"\n\n[resolve]\ndefault = \"" << value
      << "\"\n";
}

// The same package with a variable file that is not TOML: lint fails with
// "package lint failed with 1 diagnostic(s)".
inline void break_package(const std::filesystem::path& root) {
  std::ofstream(root / "variables/greeting.toml") << "schema_version = \n";
}

// The value "greeting" resolves to in `package`.
inline std::string greeting(const Package& package) {
  auto context = EvaluationContext::from_json(platform::json::Value::object());
  auto resolved = package.resolve_variable_with_options("greeting", *context, {});
  if (!resolved) return "error: " + resolved.error().display();
  return resolved->value.json().get<std::string>();
}

// An in-process change probe. Answers come from a queue, then the default
// answer (Unknown unless set); each call is recorded. While held, a call waits (cancellably)
// until released.
class FakeProbe {
 public:
  struct Call {
    std::string source;
    std::optional<SourceFingerprint> current;
  };

  FakeProbe() : gate_(std::make_shared<platform::runtime::WatchSender<bool>>(true)) {}

  void answer(error::Result<SourceProbe> result) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(result));
  }
  void answer_always(error::Result<SourceProbe> result) {
    std::lock_guard lock(mutex_);
    default_ = std::move(result);
  }
  void hold() { gate_->send(false); }
  void release() { gate_->send(true); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Blocks until `n` calls were made (the last may be waiting at the gate).
  bool await_calls(std::size_t n, std::chrono::milliseconds limit = test_support::kPatience) const {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

  SourceProber prober() {
    return [this](std::string source, source::types::SourceOptions, std::optional<SourceFingerprint> current) {
      error::Result<SourceProbe> result = SourceProbe{SourceProbe::Unknown{}};
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({source, current});
        result = default_;
        if (!answers_.empty()) {
          result = std::move(answers_.front());
          answers_.pop_front();
        }
      }
      called_.notify_all();
      return respond(gate_->subscribe(), std::move(result));
    };
  }

 private:
  static asio::awaitable<error::Result<SourceProbe>> respond(platform::runtime::WatchReceiver<bool> gate,
                                                             error::Result<SourceProbe> result) {
    while (!gate.borrow()) {
      auto waiting = gate.changed();
      co_await std::move(waiting);
    }
    co_return result;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable called_;
  std::deque<error::Result<SourceProbe>> answers_;
  error::Result<SourceProbe> default_ = SourceProbe{SourceProbe::Unknown{}};
  std::vector<Call> calls_;
  std::shared_ptr<platform::runtime::WatchSender<bool>> gate_;
};

inline SourceProbe unchanged() { return {SourceProbe::Unchanged{}}; }
inline SourceProbe unknown() { return {SourceProbe::Unknown{}}; }
inline SourceProbe changed(std::optional<SourceFingerprint> f = {}) { return {SourceProbe::Changed{std::move(f)}}; }
inline SourceProbe pinned(std::string commit) {
  return {SourceProbe::Immutable{SourceFingerprint::git_commit(std::move(commit))}};
}

// Captures the records of the refresh target while alive.
class LogCapture {
 public:
  LogCapture()
      : handle_(platform::log::add_sink([this](const platform::log::Record& record) {
          if (record.target != kLog.name()) return;
          std::lock_guard lock(mutex_);
          records_.emplace_back(record);
        })) {}

  std::vector<platform::log::OwnedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::log::OwnedRecord> records_;
  platform::log::SinkHandle handle_;  // last: removed first
};

inline platform::log::OwnedRecord record(platform::log::Level level, std::string message, platform::log::Fields fields) {
  platform::log::OwnedRecord r;
  r.target = std::string(kLog.name());
  r.level = level;
  r.message = std::move(message);
  r.fields = std::move(fields);
  return r;
}

// The next event of `rx`, waiting at most `limit` of real time.
inline std::optional<RefreshEvent> next_event(RefreshEventReceiver& rx,
                                              std::chrono::milliseconds limit = test_support::kPatience) {
  using Item = std::optional<RefreshEventReceiver::Item>;
  auto promise = std::make_shared<std::promise<platform::runtime::Outcome<Item>>>();
  auto future = promise->get_future();
  auto handle = platform::runtime::spawn([&rx]() -> asio::awaitable<Item> { co_return co_await rx.recv(); },
                                         [promise](auto outcome) { promise->set_value(std::move(outcome)); });
  if (future.wait_for(limit) != std::future_status::ready) {
    handle.cancel();
    future.wait();
    return std::nullopt;
  }
  auto outcome = future.get();
  if (!outcome || !*outcome) return std::nullopt;
  if (auto* event = std::get_if<RefreshEvent>(&**outcome)) return std::move(*event);
  ADD_FAILURE() << "receiver lagged";
  return std::nullopt;
}

// True when nothing is waiting on `rx` now (the channel is open).
inline bool no_event(RefreshEventReceiver& rx) {
  return std::holds_alternative<platform::runtime::Empty>(rx.try_recv());
}

// Identities compared by their JSON form.
inline std::string json_of(const std::optional<PackageIdentity>& identity) {
  return identity ? identity->to_json().dump() : "null";
}

// A refreshing package, loaded on the runtime.
inline error::Result<RefreshingPackage> load_refreshing(std::string source, LoadOptions options,
                                                        RefreshPolicy policy, RefreshServices services = {}) {
  auto result = std::make_shared<std::optional<error::Result<RefreshingPackage>>>();
  run_task([=]() -> asio::awaitable<int> {
    auto loading = RefreshingPackage::load_with_options(source, options, policy, services);
    result->emplace(co_await std::move(loading));
    co_return 0;
  });
  return std::move(**result);
}

inline void shutdown(RefreshingPackage package) {
  auto holder = std::make_shared<std::optional<RefreshingPackage>>(std::move(package));
  run_task([holder]() -> asio::awaitable<int> {
    auto stopping = RefreshingPackage::shutdown(std::move(**holder));
    holder->reset();
    co_await std::move(stopping);
    co_return 0;
  });
}

inline error::Result<RefreshOutcome> refresh_now(const RefreshingPackage& package) {
  return run_task([&package]() { return package.refresh_now(); });
}

}  // namespace vesnar::sdk::refresh::testing
