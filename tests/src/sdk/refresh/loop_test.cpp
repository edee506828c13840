// The refresh loop on a manual clock: the first attempt exactly one period
// after the load, the backoff after failures (each attempt exactly the
// delay plus a period after the failure, not a nanosecond earlier), delays
// too large for a timer, the shutdown signal during waits and attempts,
// aborting by destruction, and a zero period on a one-thread executor.
#include "sdk/refresh/loop.h"

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>

#include "support.h"
#include "support/proc.h"

namespace vesnar::sdk::refresh {
namespace {

using namespace testing;
using platform::log::Level;
using Deadlines = std::vector<std::optional<std::chrono::nanoseconds>>;
namespace fs = std::filesystem;

class LoopTest : public source::testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    write_package(dir() / "pkg", "one");
  }
  std::string source() const { return (dir() / "pkg").string(); }

  RefreshingPackage load(RefreshPolicy policy) {
    auto got = load_refreshing(source(), {}, policy, RefreshServices{probe.prober(), clock});
    EXPECT_TRUE(got) << got.error().display();
    return std::move(*got);
  }

  // The deadline of the one wait the loop has pending now.
  std::optional<std::chrono::nanoseconds> pending_deadline() {
    EXPECT_TRUE(clock->await_pending(1, test_support::kPatience));
    const auto pending = clock->pending();
    EXPECT_EQ(pending.size(), 1u);
    return pending.empty() ? std::nullopt : pending.front();
  }

  // Once the loop waits for `deadline`, moves the clock to one nanosecond
  // before it (nothing may happen), then onto it (the wait elapses).
  void step_to(std::chrono::nanoseconds deadline, RefreshEventReceiver& events) {
    EXPECT_EQ(pending_deadline(), deadline);
    clock->advance(deadline - clock->now() - std::chrono::nanoseconds(1));
    EXPECT_EQ(clock->pending(), (Deadlines{deadline}));
    EXPECT_TRUE(no_event(events));
    clock->advance(std::chrono::nanoseconds(1));
  }

  FakeProbe probe;
  std::shared_ptr<platform::runtime::ManualClock> clock = std::make_shared<platform::runtime::ManualClock>();
  LogCapture log;
};

TEST_F(LoopTest, AttemptsComeOnePeriodApart) {
  probe.answer_always(unchanged());
  RefreshingPackage package = load({Duration::from_seconds(60)});
  auto events = package.subscribe_refresh_events();
  for (int i = 1; i <= 3; ++i) {
    step_to(std::chrono::seconds(60 * i), events);
    auto event = next_event(events);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event_type, RefreshEventType::unchanged);
  }
  EXPECT_EQ(probe.calls().size(), 3u);
  for (const auto& r : log.records()) EXPECT_NE(r.level, Level::warning) << r.message;
  shutdown(std::move(package));
}

TEST_F(LoopTest, BackoffAfterFailures) {
  struct Case {
    std::string name;
    Duration base, max;
    std::vector<std::uint64_t> backoff_ms;  // one per consecutive failure
  };
  const std::vector<Case> cases = {
      {"module values", Duration::from_seconds(5), Duration::from_seconds(300),
       {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000}},
      {"zero base", Duration{}, Duration::from_seconds(300), {0, 0}},
      {"overflowing product cut to the maximum", Duration::from_seconds(std::uint64_t{1} << 62),
       Duration::from_seconds(300), {300000, 300000}},
      {"sub-second parts", Duration::from_millis(1500), Duration::from_millis(4000), {1500, 3000, 4000}},
  };
  const std::chrono::nanoseconds period = std::chrono::seconds(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    probe.answer_always(std::unexpected(error::VesnarError("source is down")));
    RefreshingPackage package = load({Duration::from_chrono(period), c.base, c.max});
    auto events = package.subscribe_refresh_events();
    std::chrono::nanoseconds next = period;
    for (std::size_t n = 1; n <= c.backoff_ms.size(); ++n) {
      step_to(next, events);
      auto failed = next_event(events);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->event_type, RefreshEventType::failed);
      EXPECT_EQ(failed->consecutive_failures, n);
      const std::chrono::milliseconds delay(c.backoff_ms[n - 1]);
      // The backoff wait, then a full period: never a nanosecond earlier.
      // (A zero delay is due at once and never shows as pending.)
      const auto after_delay = clock->now() + delay;
      if (delay.count() > 0) step_to(after_delay, events);
      next = after_delay + period;
      EXPECT_EQ(pending_deadline(), next);
    }
    std::vector<platform::log::OwnedRecord> warnings;
    for (const auto& r : log.records()) {
      if (r.level == Level::warning) warnings.push_back(r);
    }
    ASSERT_EQ(warnings.size(), c.backoff_ms.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i], record(Level::warning, "package refresh failed; continuing to serve last known good package",
                                    {{"source", source()}, {"error", "source is down"}, {"backoff_ms", c.backoff_ms[i]}}));
    }
    shutdown(std::move(package));
    clock = std::make_shared<platform::runtime::ManualClock>();
  }
}

// The loop's record of a failure quotes the error as the status does: an
// address that no caller named (a base of a base) keeps no user
// information.
TEST_F(LoopTest, FailureRecordsCarryNoUserInformation) {
  probe.answer(std::unexpected(error::VesnarError("git ref `v2` was not found in `git+https://me:S3cret@base.example/r#v2`")));
  RefreshingPackage package = load({Duration::from_seconds(10)});
  auto events = package.subscribe_refresh_events();
  step_to(std::chrono::seconds(10), events);
  ASSERT_TRUE(next_event(events));
  EXPECT_EQ(pending_deadline(), std::chrono::seconds(15));  // the backoff, after the record
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0],
            record(Level::warning, "package refresh failed; continuing to serve last known good package",
                   {{"source", source()},
                    {"error", "git ref `v2` was not found in `git+https://<redacted>@base.example/r#v2`"},
                    {"backoff_ms", std::uint64_t{5000}}}));
  shutdown(std::move(package));
}

TEST_F(LoopTest, RefreshedAttemptDuringTheBackoffRestartsTheDoubling) {
  probe.answer(std::unexpected(error::VesnarError("down")));
  probe.answer(std::unexpected(error::VesnarError("down")));
  probe.answer(changed());  // the manual attempt
  probe.answer(std::unexpected(error::VesnarError("down")));
  RefreshingPackage package = load({Duration::from_seconds(10)});
  auto events = package.subscribe_refresh_events();
  step_to(std::chrono::seconds(10), events);  // 1st failure: 5 s
  ASSERT_TRUE(next_event(events));
  step_to(std::chrono::seconds(15), events);
  step_to(std::chrono::seconds(25), events);  // 2nd failure: 10 s
  ASSERT_TRUE(next_event(events));
  EXPECT_EQ(pending_deadline(), std::chrono::seconds(35));
  // A manual reload succeeds while the loop backs off.
  EXPECT_EQ(refresh_now(package), RefreshOutcome::refreshed);
  EXPECT_EQ(package.status().consecutive_failures, 0u);
  ASSERT_TRUE(next_event(events));
  step_to(std::chrono::seconds(35), events);
  step_to(std::chrono::seconds(45), events);  // a failure counted from zero: 5 s again
  ASSERT_TRUE(next_event(events));
  EXPECT_EQ(pending_deadline(), std::chrono::seconds(50));
  std::vector<std::variant<std::string, std::uint64_t>> backoffs;
  for (const auto& r : log.records()) {
    if (r.level == Level::warning) backoffs.push_back(r.fields.back().value);
  }
  EXPECT_EQ(backoffs, (std::vector<std::variant<std::string, std::uint64_t>>{
                          std::uint64_t{5000}, std::uint64_t{10000}, std::uint64_t{5000}}));
  shutdown(std::move(package));
}

TEST_F(LoopTest, WaitsTooLongForATimerLastUntilShutdown) {
  struct Case {
    std::string name;
    RefreshPolicy policy;
    bool fail_first;  // reach the backoff wait through one failure
    std::uint64_t backoff_ms;
  };
  const std::vector<Case> cases = {
      {"period just under 2^64 s", {Duration{UINT64_MAX, 999'999'999}}, false, 0},
      {"period past the clock", {Duration::from_seconds(std::uint64_t{1} << 40)}, false, 0},
      {"delay past the clock", {Duration::from_seconds(1), Duration::from_seconds(std::uint64_t{1} << 62), Duration::max()},
       true, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    clock = std::make_shared<platform::runtime::ManualClock>();
    if (c.fail_first) probe.answer(std::unexpected(error::VesnarError("down")));
    RefreshingPackage package = load(c.policy);
    auto events = package.subscribe_refresh_events();
    if (c.fail_first) {
      clock->advance(std::chrono::seconds(1));
      ASSERT_TRUE(next_event(events));
    }
    EXPECT_EQ(pending_deadline(), std::nullopt);
    clock->advance(std::chrono::nanoseconds::max());
    EXPECT_EQ(clock->pending(), (Deadlines{std::nullopt}));
    EXPECT_TRUE(no_event(events));
    if (c.fail_first) {
      ASSERT_EQ(log.records().size(), 1u);
      EXPECT_EQ(log.records()[0].fields.back().value, (std::variant<std::string, std::uint64_t>(c.backoff_ms)));
    }
    shutdown(std::move(package));
    EXPECT_EQ(next_event(events)->event_type, RefreshEventType::shutdown);
  }
}

TEST_F(LoopTest, ShutdownDuringAWaitEndsTheLoopWithoutTheTimer) {
  RefreshingPackage package = load({Duration::from_seconds(3600)});
  auto events = package.subscribe_refresh_events();
  ASSERT_TRUE(clock->await_pending(1, test_support::kPatience));
  const auto lifetime = package.state().lifetime();
  shutdown(std::move(package));
  EXPECT_TRUE(clock->pending().empty());
  EXPECT_TRUE(probe.calls().empty());
  EXPECT_EQ(next_event(events)->event_type, RefreshEventType::shutdown);
  EXPECT_TRUE(lifetime.expired());
  EXPECT_TRUE(std::holds_alternative<platform::runtime::Closed>(events.try_recv()));
}

TEST_F(LoopTest, ShutdownDuringAnAttemptWaitsForItThenStops) {
  probe.hold();
  probe.answer(unchanged());
  RefreshingPackage package = load({Duration::from_seconds(1)});
  auto events = package.subscribe_refresh_events();
  ASSERT_TRUE(clock->await_pending(1, test_support::kPatience));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(probe.await_calls(1));
  const auto lifetime = package.state().lifetime();
  auto stopping = std::async(std::launch::async, [p = std::move(package)]() mutable { shutdown(std::move(p)); });
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  probe.release();
  ASSERT_EQ(stopping.wait_for(test_support::kPatience), std::future_status::ready);
  stopping.get();
  // The attempt finished; the loop saw the signal at its next wait at once.
  EXPECT_EQ(next_event(events)->event_type, RefreshEventType::unchanged);
  EXPECT_EQ(next_event(events)->event_type, RefreshEventType::shutdown);
  EXPECT_TRUE(std::holds_alternative<platform::runtime::Closed>(events.try_recv()));
  EXPECT_TRUE(lifetime.expired());
  EXPECT_TRUE(clock->pending().empty());
  EXPECT_EQ(probe.calls().size(), 1u);
}

TEST_F(LoopTest, DestructionAbortsAnAttemptWithoutAnEvent) {
  probe.hold();
  probe.answer(changed());
  auto package = std::make_unique<RefreshingPackage>(load({Duration::from_seconds(1)}));
  auto events = package->subscribe_refresh_events();
  ASSERT_TRUE(clock->await_pending(1, test_support::kPatience));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(probe.await_calls(1));
  const auto lifetime = package->state().lifetime();
  package.reset();
  EXPECT_TRUE(proc_testing::eventually([&] { return lifetime.expired(); }));
  // No event: the stream just ends.
  EXPECT_TRUE(std::holds_alternative<platform::runtime::Closed>(events.try_recv()));
  EXPECT_TRUE(clock->pending().empty());
}

TEST_F(LoopTest, ShutdownValueFalseRestartsTheWaitAndAGoneSenderStops) {
  auto loaded = run_task([this]() { return Package::load_snapshot_with_options(source(), {}); });
  ASSERT_TRUE(loaded);
  RefreshState state(std::make_shared<const Package>(std::move(*loaded)), RefreshStatus{}, 8, TraceChannel::create(1),
                     probe.prober());
  const auto lifetime = state.lifetime();
  auto signal = std::make_unique<platform::runtime::WatchSender<bool>>(false);
  auto loop = spawn_refresh_loop(source(), {}, RefreshPolicy{}, Duration::from_seconds(60), std::move(state),
                                 signal->subscribe(), clock, platform::runtime::io_executor_of(platform::runtime::executor()));
  EXPECT_EQ(pending_deadline(), std::chrono::seconds(60));
  clock->advance(std::chrono::seconds(30));
  signal->send(false);
  // A full period again from now.
  ASSERT_TRUE(proc_testing::eventually([&] { return clock->pending() == Deadlines{std::chrono::seconds(90)}; }));
  EXPECT_FALSE(loop.done.borrow());
  signal.reset();
  ASSERT_TRUE(proc_testing::eventually([&] { return loop.done.borrow(); }));
  EXPECT_TRUE(lifetime.expired());
  EXPECT_TRUE(probe.calls().empty());
  EXPECT_TRUE(log.records().empty());  // stopping writes nothing
}

TEST(ZeroPeriod, AttemptsRunBackToBackWithoutStarvingTheExecutor) {
  const fs::path root = fs::temp_directory_path() / ("vesnar-zero-period-" + std::to_string(::getpid()));
  write_package(root, "one");
  FakeProbe probe;
  probe.answer_always(unchanged());

  // The test's own executor, run by one thread.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto on_io = [&io](auto factory) {
    using T = typename std::invoke_result_t<decltype(factory)&>::value_type;
    auto promise = std::make_shared<std::promise<platform::runtime::Outcome<T>>>();
    auto future = promise->get_future();
    platform::runtime::spawn_on(io.get_executor(), std::move(factory),
                                [promise](auto outcome) { promise->set_value(std::move(outcome)); });
    return future;
  };

  auto loading = on_io([&]() {
    return RefreshingPackage::load_with_options(root.string(), {}, RefreshPolicy{Duration{}},
                                                RefreshServices{probe.prober(), platform::runtime::steady_timer_source()});
  });
  ASSERT_EQ(loading.wait_for(test_support::kPatience), std::future_status::ready);
  auto loaded = loading.get();
  ASSERT_TRUE(loaded && *loaded);
  auto package = std::make_shared<std::optional<RefreshingPackage>>(std::move(**loaded));

  // Attempts run back to back...
  ASSERT_TRUE(proc_testing::eventually([&] { return probe.calls().size() >= 100; }));
  // ... while a resolution and a status read complete...
  EXPECT_EQ(greeting(*(**package).current()), "one");
  EXPECT_FALSE((**package).status().consecutive_failures);
  // ... and so does a shutdown run on the same executor.
  auto stopping = on_io([package]() -> asio::awaitable<int> {
    auto stop = RefreshingPackage::shutdown(std::move(**package));
    package->reset();
    co_await std::move(stop);
    co_return 0;
  });
  EXPECT_EQ(stopping.wait_for(test_support::kPatience), std::future_status::ready);
  work.reset();
  runner.join();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace vesnar::sdk::refresh
