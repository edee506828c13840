// One refresh attempt against an in-process probe and packages on disk: the
// status, event and summary after each outcome, the records and their
// order against the swap and the event, the layer loop, a package on its
// fallback, an abandoned attempt, attempts queued on the refresh lock, and
// redaction of credentials in what the attempt reports.
#include "sdk/refresh/attempt.h"

#include <functional>

#include "support.h"
#include "support/proc.h"

namespace vesnar::sdk::refresh {
namespace {

using namespace testing;
using platform::log::Level;
using platform::log::OwnedRecord;
namespace fs = std::filesystem;

class AttemptTest : public source::testing::Scratch {
 protected:
  fs::path package_dir(const std::string& name = "pkg", const std::string& value = "one") const {
    write_package(dir() / name, value);
    return dir() / name;
  }

  RefreshingPackage load(const std::string& source, LoadOptions options = {}) {
    auto got = load_refreshing(source, std::move(options), RefreshPolicy{}, RefreshServices{probe.prober(), {}});
    EXPECT_TRUE(got) << got.error().display();
    return std::move(*got);
  }

  FakeProbe probe;
  LogCapture log;
};

// ---------------------------------------------------------------------------
// Status, event and summary after each outcome

TEST_F(AttemptTest, StatusEventAndSummaryAfterEachOutcome) {
  const fs::path root = package_dir();
  RefreshingPackage package = load(root.string());
  auto events = package.subscribe_refresh_events();
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";

  struct Step {
    std::string name;
    std::function<void()> before;  // probe answers, edits of the package
    error::Result<RefreshOutcome> outcome;
    std::function<void(RefreshStatus&, const Package& installed)> status;  // the expected change
    RefreshEventType type;
    bool replaced;  // a new package is installed
  };
  const std::vector<Step> steps = {
      {"unchanged", [&] { probe.answer(unchanged()); }, RefreshOutcome::unchanged, [](RefreshStatus&, const Package&) {},
       RefreshEventType::unchanged, false},
      {"probe fails", [&] { probe.answer(std::unexpected(error::VesnarError("no answer"))); },
       std::unexpected(error::VesnarError("no answer")),
       [](RefreshStatus& s, const Package&) {
         s.consecutive_failures = 1;
         s.last_error = "no answer";
       },
       RefreshEventType::failed, false},
      {"fails again", [&] { probe.answer(std::unexpected(error::VesnarError("still none"))); },
       std::unexpected(error::VesnarError("still none")),
       [](RefreshStatus& s, const Package&) {
         s.consecutive_failures = 2;
         s.last_error = "still none";
       },
       RefreshEventType::failed, false},
      // Neither resets the count or the error.
      {"unchanged after failures", [&] { probe.answer(unchanged()); }, RefreshOutcome::unchanged,
       [](RefreshStatus&, const Package&) {}, RefreshEventType::unchanged, false},
      {"pinned", [&] { probe.answer(pinned(commit)); }, RefreshOutcome::immutable,
       [&](RefreshStatus& s, const Package&) {
         s.current_fingerprint = source::types::SourceFingerprint::git_commit(commit);
         s.immutable = true;
       },
       RefreshEventType::immutable, false},
      {"changed", [&] {
         probe.answer(changed());
         write_package(root, "two");
       },
       RefreshOutcome::refreshed,
       [](RefreshStatus& s, const Package& installed) {
         s.current_fingerprint = installed.fingerprint;
         s.last_success = installed.loaded_at;
         s.consecutive_failures = 0;
         s.last_error.reset();
         s.immutable = installed.immutable;
         s.serving_fallback = false;
       },
       RefreshEventType::refreshed, true},
      {"unknown, reload fails lint", [&] {
         probe.answer(unknown());
         break_package(root);
       },
       std::unexpected(error::VesnarError("package lint failed with 1 diagnostic(s)")),
       [](RefreshStatus& s, const Package&) {
         s.consecutive_failures = 1;
         s.last_error = "package lint failed with 1 diagnostic(s)";
       },
       RefreshEventType::failed, false},
  };

  RefreshStatus expected = package.status();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    const auto before_package = package.current();
    const PackageIdentity before_identity = before_package->identity();
    const SystemTime before = std::chrono::system_clock::now();
    const auto outcome = refresh_now(package);
    const SystemTime after = std::chrono::system_clock::now();
    EXPECT_EQ(outcome, step.outcome);

    const auto installed = package.current();
    EXPECT_EQ(installed != before_package, step.replaced);
    const RefreshStatus status = package.status();
    ASSERT_TRUE(status.last_attempt);
    EXPECT_GE(*status.last_attempt, before);
    EXPECT_LE(*status.last_attempt, after);
    expected.last_attempt = status.last_attempt;
    step.status(expected, *installed);
    EXPECT_EQ(status, expected);

    auto event = next_event(events);
    ASSERT_TRUE(event);
    EXPECT_TRUE(no_event(events));  // exactly one event per attempt
    EXPECT_EQ(event->event_type, step.type);
    EXPECT_EQ(event->source, root.string());
    EXPECT_EQ(event->attempted_at, *status.last_attempt);
    EXPECT_GE(event->completed_at, event->attempted_at);
    EXPECT_LE(event->completed_at, after);
    EXPECT_EQ(event->duration, event->completed_at - event->attempted_at);
    EXPECT_EQ(json_of(event->current), json_of(installed->identity()));
    if (step.replaced) {
      EXPECT_EQ(json_of(event->previous), json_of(before_identity));
      EXPECT_EQ(event->completed_at, installed->loaded_at);
    } else {
      EXPECT_FALSE(event->previous);
    }
    if (outcome) {
      EXPECT_EQ(event->outcome, *outcome);
      EXPECT_EQ(event->consecutive_failures, 0u);
      EXPECT_FALSE(event->error);
    } else {
      EXPECT_FALSE(event->outcome);
      EXPECT_EQ(event->consecutive_failures, status.consecutive_failures);
      EXPECT_EQ(event->error, outcome.error().display());
    }
    EXPECT_EQ(package.snapshot().last_event, RefreshEventSummary::of(*event));
  }
  // The last good package is still served.
  EXPECT_EQ(greeting(*package.current()), "two");
}

TEST_F(AttemptTest, RecordsOfEachOutcome) {
  const fs::path root = package_dir();
  RefreshingPackage package = load(root.string());
  const std::string source = root.string();
  const std::string commit = "89abcdef0123456789abcdef0123456789abcdef";
  const auto old_release = package.identity().release_id.value_or("");

  probe.answer(unchanged());
  probe.answer(pinned(commit));
  probe.answer(std::unexpected(error::VesnarError("no answer")));
  probe.answer(changed());
  probe.answer(unknown());
  for (int i = 0; i < 5; ++i) (void)refresh_now(package);
  const auto new_release = package.identity().release_id.value_or("");

  const std::vector<OwnedRecord> expected = {
      record(Level::debug, "package source is unchanged", {{"source", source}}),
      record(Level::warning, "package source is pinned to an immutable commit; periodic refresh is disabled",
             {{"source", source}}),
      // A failure writes nothing of its own.
      record(Level::info, "package source changed", {{"source", source}}),
      record(Level::info, "package refresh succeeded",
             {{"source", source},
              {"event_type", "refreshed"},
              {"release_id", new_release},
              {"previous_release_id", old_release}}),
      record(Level::debug, "package source change status is unknown; attempting refresh", {{"source", source}}),
      record(Level::info, "package refresh succeeded",
             {{"source", source},
              {"event_type", "refreshed"},
              {"release_id", new_release},
              {"previous_release_id", new_release}}),
  };
  EXPECT_EQ(log.records(), expected);
}

// What the world looks like at each record, and once the attempt is over.
struct Seen {
  std::string message;
  bool new_package_installed;
  bool refreshing;
  std::optional<SystemTime> last_success;
  std::optional<RefreshEventType> last_event;
};

TEST_F(AttemptTest, SwapStatusRecordAndEventComeInOrder) {
  const fs::path root = package_dir();
  RefreshingPackage package = load(root.string());
  const auto old_package = package.current();
  const SystemTime old_success = *package.status().last_success;
  std::vector<Seen> seen;
  std::mutex seen_mutex;
  auto observe = [&](std::string message) {
    const auto status = package.status();
    const auto last = package.snapshot().last_event;
    std::lock_guard lock(seen_mutex);
    seen.push_back({std::move(message), package.current() != old_package, status.refreshing, status.last_success,
                    last ? std::optional(last->event_type) : std::nullopt});
  };
  auto sink = platform::log::add_sink([&](const platform::log::Record& r) { observe(std::string(r.message)); });

  probe.answer(changed());
  ASSERT_TRUE(refresh_now(package));
  observe("after");
  sink.reset();

  ASSERT_EQ(seen.size(), 3u);
  const SystemTime new_success = package.current()->loaded_at;
  // Before the swap: the old package, the attempt running, the load's event.
  EXPECT_EQ(seen[0].message, "package source changed");
  EXPECT_FALSE(seen[0].new_package_installed);
  EXPECT_TRUE(seen[0].refreshing);
  EXPECT_EQ(seen[0].last_success, old_success);
  EXPECT_EQ(seen[0].last_event, RefreshEventType::loaded);
  // Swapped and the status updated, before the event.
  EXPECT_EQ(seen[1].message, "package refresh succeeded");
  EXPECT_TRUE(seen[1].new_package_installed);
  EXPECT_TRUE(seen[1].refreshing);
  EXPECT_EQ(seen[1].last_success, new_success);
  EXPECT_EQ(seen[1].last_event, RefreshEventType::loaded);
  // Then the event, then the attempt is over.
  EXPECT_TRUE(seen[2].new_package_installed);
  EXPECT_FALSE(seen[2].refreshing);
  EXPECT_EQ(seen[2].last_event, RefreshEventType::refreshed);
  // The old package is still usable by whoever holds it.
  EXPECT_EQ(greeting(*old_package), "one");
}

// ---------------------------------------------------------------------------
// The layer loop

TEST(ProbeSourceGraph, LayersAreProbedInOrderUntilOneDecides) {
  using source::types::SourceLayer;
  const auto fp = [](const std::string& text) { return SourceFingerprint::git_commit(text); };
  const SourceLayer base{fp("b"), "base", false};
  const SourceLayer pinned_base{fp("p"), "pinned", true};
  const SourceLayer mid{fp("m"), "mid", false};
  const SourceLayer own{fp("o"), "own", false};
  const auto commit = std::string(40, 'a');
  using Answer = error::Result<SourceProbe>;
  const Answer failure = std::unexpected(error::VesnarError("layer down"));

  struct Case {
    std::string name;
    std::vector<SourceLayer> layers;
    std::vector<Answer> answers;
    std::vector<std::string> probed;  // sources, in order
    std::string result;               // kind, or the error
  };
  const std::vector<Case> cases = {
      {"no layers: the source itself", {}, {unknown()}, {"pkg"}, "unknown"},
      {"one layer: the source itself, not the layer", {own}, {changed()}, {"pkg"}, "changed"},
      {"one pinned source", {pinned_base}, {pinned(commit)}, {"pkg"}, "immutable"},
      {"all unchanged", {base, mid, own}, {unchanged(), unchanged(), unchanged()}, {"base", "mid", "own"},
       "unchanged"},
      {"first changed stops", {base, mid, own}, {changed(fp("b2"))}, {"base"}, "changed"},
      {"unknown stops", {base, mid, own}, {unchanged(), unknown()}, {"base", "mid"}, "unknown"},
      {"error stops", {base, mid, own}, {unchanged(), failure}, {"base", "mid"}, "layer down"},
      {"flagged pinned layer goes on", {pinned_base, own}, {pinned(commit), changed()}, {"pinned", "own"},
       "changed"},
      {"unflagged pinned layer ends unchanged", {base, own}, {pinned(commit)}, {"base"}, "unchanged"},
      {"never immutable with layers", {pinned_base, pinned_base}, {pinned(commit), pinned(commit)},
       {"pinned", "pinned"}, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbe probe;
    for (const auto& a : c.answers) probe.answer(a);
    const auto package_fingerprint = fp("whole");
    auto got = run_task([&]() {
      return probe_package_source_graph("pkg", {}, package_fingerprint, c.layers, probe.prober());
    });
    std::string kind;
    if (!got) {
      kind = got.error().display();
    } else {
      kind = std::visit(
          [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, SourceProbe::Unchanged>) return "unchanged";
            if constexpr (std::is_same_v<K, SourceProbe::Changed>) return "changed";
            if constexpr (std::is_same_v<K, SourceProbe::Immutable>) return "immutable";
            return "unknown";
          },
          got->kind);
    }
    EXPECT_EQ(kind, c.result);
    const auto calls = probe.calls();
    std::vector<std::string> probed;
    for (const auto& call : calls) probed.push_back(call.source);
    EXPECT_EQ(probed, c.probed);
    // Each is asked against its own fingerprint; the package itself against
    // the package's.
    for (const auto& call : calls) {
      if (call.source == "pkg") {
        EXPECT_EQ(call.current, package_fingerprint);
      } else {
        const auto& layer = *std::find_if(c.layers.begin(), c.layers.end(),
                                          [&](const SourceLayer& l) { return l.source == call.source; });
        EXPECT_EQ(call.current, layer.fingerprint);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A package on its fallback

TEST_F(AttemptTest, FallbackIsReloadedFromThePrimaryWithoutAProbe) {
  const fs::path primary = package_dir("primary");
  break_package(primary);
  LoadOptions options;
  options.fallback_source = package_dir("fallback", "spare").string();
  RefreshingPackage package = load(primary.string(), options);
  EXPECT_TRUE(package.status().serving_fallback);
  const PackageIdentity fallback_identity = package.identity();
  auto events = package.subscribe_refresh_events();
  log.clear();

  // Still broken: a failure, and the fallback keeps serving.
  auto failed = refresh_now(package);
  EXPECT_EQ(failed.error().display(), "package lint failed with 1 diagnostic(s)");
  EXPECT_TRUE(package.status().serving_fallback);
  EXPECT_EQ(greeting(*package.current()), "spare");
  EXPECT_EQ(next_event(events)->event_type, RefreshEventType::failed);

  write_package(primary, "fixed");
  EXPECT_EQ(refresh_now(package), RefreshOutcome::refreshed);
  EXPECT_TRUE(probe.calls().empty());
  EXPECT_FALSE(package.status().serving_fallback);
  EXPECT_FALSE(package.status().last_error);
  EXPECT_EQ(greeting(*package.current()), "fixed");
  auto refreshed = next_event(events);
  EXPECT_EQ(json_of(refreshed->previous), json_of(fallback_identity));
  const auto messages = log.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "package source change status is unknown; attempting refresh");
  EXPECT_EQ(messages[1], "package source change status is unknown; attempting refresh");
}

// ---------------------------------------------------------------------------
// Abandoned attempts and the refresh lock

TEST_F(AttemptTest, AbandonedAttemptClearsRefreshingAndLeavesNoTrace) {
  RefreshingPackage package = load(package_dir().string());
  auto events = package.subscribe_refresh_events();
  probe.hold();
  probe.answer(changed());
  auto promise = std::make_shared<std::promise<platform::runtime::Outcome<error::Result<RefreshOutcome>>>>();
  auto future = promise->get_future();
  auto handle = platform::runtime::spawn([&package]() { return package.refresh_now(); },
                                         [promise](auto outcome) { promise->set_value(std::move(outcome)); });
  ASSERT_TRUE(probe.await_calls(1));
  const RefreshStatus during = package.status();
  EXPECT_TRUE(during.refreshing);
  handle.cancel();
  ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(platform::runtime::is_cancellation(outcome.error()));

  const RefreshStatus after = package.status();
  EXPECT_FALSE(after.refreshing);
  EXPECT_EQ(after.last_attempt, during.last_attempt);
  EXPECT_EQ(after.consecutive_failures, 0u);
  EXPECT_FALSE(after.last_error);
  EXPECT_TRUE(no_event(events));
  EXPECT_EQ(package.snapshot().last_event->event_type, RefreshEventType::loaded);

  // The lock was released: the next attempt runs at once.
  probe.release();
  probe.answer(unchanged());
  EXPECT_EQ(refresh_now(package), RefreshOutcome::unchanged);
}

TEST_F(AttemptTest, AttemptsQueueOnTheRefreshLock) {
  RefreshingPackage package = load(package_dir().string());
  auto events = package.subscribe_refresh_events();
  probe.hold();
  probe.answer(changed());
  probe.answer(unchanged());
  using Out = platform::runtime::Outcome<error::Result<RefreshOutcome>>;
  std::vector<std::future<Out>> futures;
  auto start = [&] {
    auto promise = std::make_shared<std::promise<Out>>();
    futures.push_back(promise->get_future());
    platform::runtime::spawn([&package]() { return package.refresh_now(); },
                             [promise](Out outcome) { promise->set_value(std::move(outcome)); });
  };
  start();
  ASSERT_TRUE(probe.await_calls(1));
  start();
  ASSERT_TRUE(proc_testing::eventually([&] { return package.state().refresh_lock().waiting() == 1; }));
  EXPECT_EQ(probe.calls().size(), 1u);  // the second waits for the lock, not for the probe
  probe.release();
  for (auto& f : futures) ASSERT_EQ(f.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(*futures[0].get(), RefreshOutcome::refreshed);
  EXPECT_EQ(*futures[1].get(), RefreshOutcome::unchanged);
  auto first = next_event(events);
  auto second = next_event(events);
  EXPECT_EQ(first->event_type, RefreshEventType::refreshed);
  // The second attempt asked about the package the first one installed.
  EXPECT_EQ(json_of(second->current), json_of(first->current));
}

// ---------------------------------------------------------------------------
// Credentials

TEST_F(AttemptTest, CredentialsNeverReachStatusEventsOrRecords) {
  // The state is set up directly so that the attempt can be given a source
  // with credentials without any network behind it.
  auto loaded = run_task([root = package_dir().string()]() { return Package::load_snapshot_with_options(root, {}); });
  ASSERT_TRUE(loaded);
  RefreshState state(std::make_shared<const Package>(std::move(*loaded)), RefreshStatus{}, 8,
                     TraceChannel::create(1), probe.prober());
  auto events = state.subscribe_events();
  const std::string source = "git+https://deploy:s3cret@git.example/pkg.git#main";
  const std::string quoted = "git check failed for package source: " + source;
  probe.answer(unchanged());
  probe.answer(std::unexpected(error::VesnarError(quoted)));

  auto first = run_task([&]() { return refresh_once(source, {}, state); });
  ASSERT_TRUE(first);
  auto second = run_task([&]() { return refresh_once(source, {}, state); });
  ASSERT_FALSE(second);
  const std::string redacted = "git+https://<redacted>@git.example/pkg.git#main";
  // The caller gets the error as the status shows it.
  EXPECT_EQ(second.error().display(), "git check failed for package source: " + redacted);
  EXPECT_EQ(state.status().last_error, "git check failed for package source: " + redacted);
  next_event(events);
  auto failed = next_event(events);
  EXPECT_EQ(failed->source, redacted);
  EXPECT_EQ(failed->error, "git check failed for package source: " + redacted);
  for (const auto& r : log.records()) {
    for (const auto& field : r.fields) {
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(text->find("s3cret"), std::string::npos) << r.message << " " << field.name;
      }
    }
  }
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records()[0], record(Level::debug, "package source is unchanged", {{"source", redacted}}));
}

}  // namespace
}  // namespace vesnar::sdk::refresh
