// Loading a refreshing package (primary, fallback with its warning, both
// failing), the first event seen only through the summary, the accessors,
// the shared trace channel across refreshes, the event channel's capacity,
// and shutdown without a loop: its event is the last, then the stream ends
// and nothing keeps the state.
#include "sdk/refresh/refreshing_package.h"

#include "support.h"
#include "support/proc.h"

namespace vesnar::sdk::refresh {
namespace {

using namespace testing;
using platform::log::Level;
namespace fs = std::filesystem;

class RefreshingPackageTest : public source::testing::Scratch {
 protected:
  fs::path package_dir(const std::string& name = "pkg", const std::string& value = "one") const {
    write_package(dir() / name, value);
    return dir() / name;
  }
  RefreshServices services() {
    return RefreshServices{probe.prober(), clock};
  }

  FakeProbe probe;
  std::shared_ptr<platform::runtime::ManualClock> clock = std::make_shared<platform::runtime::ManualClock>();
  LogCapture log;
};

TEST_F(RefreshingPackageTest, PrimaryErrorComesBackUnchangedWithoutAFallback) {
  const fs::path root = package_dir();
  break_package(root);
  auto got = load_refreshing(root.string(), {}, RefreshPolicy{Duration::from_seconds(1)}, services());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "package lint failed with 1 diagnostic(s)");
  EXPECT_TRUE(log.records().empty());
  EXPECT_TRUE(clock->pending().empty());  // no loop
}

TEST_F(RefreshingPackageTest, FallbackStartsWithAWarningAndALoop) {
  // An address that fails to parse is quoted whole by its error.
  const std::string primary = "://deploy:s3cret@host/pkg";
  LoadOptions options;
  options.fallback_source = package_dir("fallback", "spare").string();
  const SystemTime before = std::chrono::system_clock::now();
  auto got = load_refreshing(primary, options, RefreshPolicy{Duration::from_seconds(60)}, services());
  ASSERT_TRUE(got) << got.error().display();
  RefreshingPackage package = std::move(*got);

  const std::string error = "package source URI is invalid: ://<redacted>@host/pkg";
  EXPECT_EQ(log.records(), (std::vector<platform::log::OwnedRecord>{record(
                               Level::warning, "primary package source failed to load; starting on the fallback package",
                               {{"source", "://<redacted>@host/pkg"}, {"fallback", *options.fallback_source},
                                {"error", error}})}));
  const RefreshStatus status = package.status();
  EXPECT_TRUE(status.serving_fallback);
  EXPECT_FALSE(status.immutable);
  EXPECT_EQ(status.last_error, error);
  EXPECT_EQ(status.consecutive_failures, 0u);
  EXPECT_EQ(status.last_success, package.current()->loaded_at);
  EXPECT_FALSE(status.last_attempt);
  EXPECT_FALSE(status.refreshing);
  EXPECT_TRUE(package.current()->serving_fallback);
  EXPECT_EQ(greeting(*package.current()), "spare");

  const auto snapshot = package.snapshot();
  ASSERT_TRUE(snapshot.last_event);
  EXPECT_EQ(snapshot.last_event->event_type, RefreshEventType::fallback_loaded);
  EXPECT_EQ(snapshot.last_event->completed_at, package.current()->loaded_at);
  EXPECT_FALSE(snapshot.last_event->release_id);  // a local directory has no fingerprint
  EXPECT_EQ(snapshot.identity.source, *options.fallback_source);
  EXPECT_GE(package.current()->loaded_at, before);

  EXPECT_TRUE(package.has_loop());
  EXPECT_TRUE(clock->await_pending(1, test_support::kPatience));
  shutdown(std::move(package));
}

TEST_F(RefreshingPackageTest, BothFailingNameBothSourcesRedacted) {
  const fs::path root = package_dir();
  break_package(root);
  LoadOptions options;
  options.fallback_source = "://bob:pw@cdn/pkg";
  auto got = load_refreshing(root.string(), options, RefreshPolicy{}, services());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "failed to load package from primary `" + root.string() +
                                       "`: package lint failed with 1 diagnostic(s); fallback `://<redacted>@cdn/pkg` "
                                       "also failed: package source URI is invalid: ://<redacted>@cdn/pkg");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"primary package source failed to load; starting on the "
                                                      "fallback package"}));
}

TEST_F(RefreshingPackageTest, WithoutAPeriodThereIsNoLoopAndShutdownEndsTheStream) {
  RefreshingPackage package = load_refreshing(package_dir().string(), {}, RefreshPolicy{}, services()).value();
  EXPECT_FALSE(package.has_loop());
  // Nobody could subscribe before the load returned: its event is only in
  // the summary.
  auto events = package.subscribe_refresh_events();
  EXPECT_TRUE(no_event(events));
  const auto first = package.snapshot().last_event;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event_type, RefreshEventType::loaded);

  const RefreshStatus status = package.status();
  EXPECT_EQ(status, (RefreshStatus{std::nullopt, package.current()->loaded_at, std::nullopt, 0, std::nullopt, false,
                                   false, false}));
  EXPECT_EQ(json_of(package.identity()), json_of(package.current()->identity()));
  EXPECT_EQ(greeting(*package.current()), "one");
  // Served from a snapshot copy, not from the directory itself.
  EXPECT_TRUE(package.current()->staged.temp_dir);
  EXPECT_NE(package.current()->staged.root, dir() / "pkg");

  const auto lifetime = package.state().lifetime();
  const auto current = package.current();
  const SystemTime before = std::chrono::system_clock::now();
  shutdown(std::move(package));
  auto last = next_event(events);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->event_type, RefreshEventType::shutdown);
  EXPECT_EQ(last->attempted_at, last->completed_at);
  EXPECT_GE(last->attempted_at, before);
  EXPECT_EQ(last->duration, std::chrono::nanoseconds(0));
  EXPECT_EQ(json_of(last->current), json_of(current->identity()));
  EXPECT_FALSE(last->previous || last->outcome || last->error);
  EXPECT_EQ(last->consecutive_failures, 0u);
  // Nothing keeps the state: the stream ends.
  EXPECT_TRUE(lifetime.expired());
  EXPECT_TRUE(std::holds_alternative<platform::runtime::Closed>(events.try_recv()));
  // A package handed out earlier stays usable.
  EXPECT_EQ(greeting(*current), "one");
}

TEST_F(RefreshingPackageTest, ShutdownEventCarriesTheFailureCount) {
  RefreshingPackage package = load_refreshing(package_dir().string(), {}, RefreshPolicy{}, services()).value();
  probe.answer(std::unexpected(error::VesnarError("down")));
  probe.answer(std::unexpected(error::VesnarError("down")));
  (void)refresh_now(package);
  (void)refresh_now(package);
  auto events = package.subscribe_refresh_events();
  shutdown(std::move(package));
  auto last = next_event(events);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->event_type, RefreshEventType::shutdown);
  EXPECT_EQ(last->consecutive_failures, 2u);
}

TEST_F(RefreshingPackageTest, TraceSubscriptionSurvivesRefreshes) {
  LoadOptions options;
  options.trace_capacity = 0;  // raised to 1
  RefreshingPackage package = load_refreshing(package_dir().string(), options, RefreshPolicy{}, services()).value();
  auto traces = package.subscribe_trace_events();
  const auto old_package = package.current();
  const PackageIdentity old_identity = package.identity();
  write_package(dir() / "pkg", "two");
  ASSERT_EQ(refresh_now(package), RefreshOutcome::refreshed);
  const auto fresh = package.current();
  ASSERT_NE(fresh, old_package);
  EXPECT_EQ(fresh->trace_channel, old_package->trace_channel);
  // A package obtained before the refresh keeps its own identity.
  EXPECT_EQ(json_of(old_package->identity()), json_of(old_identity));

  auto context = EvaluationContext::from_json(platform::json::Value::object());
  ASSERT_TRUE(fresh->resolve_variable_with_options("greeting", *context, {true, true}));
  auto item = run_task([&traces]() { return traces.recv(); });
  ASSERT_TRUE(item);
  const auto* trace = std::get_if<TraceStreamItem::Trace>(&item->kind);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->event->target_id, "greeting");
  EXPECT_EQ(trace->event->identity.loaded_at, fresh->loaded_at);
}

TEST_F(RefreshingPackageTest, ZeroEventCapacityIsRaisedToOne) {
  LoadOptions options;
  options.refresh_event_capacity = 0;
  RefreshingPackage package = load_refreshing(package_dir().string(), options, RefreshPolicy{}, services()).value();
  auto events = package.subscribe_refresh_events();
  probe.answer(unchanged());
  probe.answer(unchanged());
  (void)refresh_now(package);
  (void)refresh_now(package);
  EXPECT_EQ(std::get<platform::runtime::Lagged>(events.try_recv()).count, 1u);
  auto kept = events.try_recv();
  ASSERT_TRUE(std::holds_alternative<RefreshEvent>(kept));
  EXPECT_EQ(std::get<RefreshEvent>(kept).event_id, package.snapshot().last_event->event_id);
}

}  // namespace
}  // namespace vesnar::sdk::refresh
