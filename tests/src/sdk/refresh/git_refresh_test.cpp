// Refreshing packages from git repositories made by the tests: commits
// decide between "unchanged" and "refreshed", a full-commit ref is
// immutable, a source without a ref reloads every time, a missing branch
// serves the fallback until it exists. A blocking stand-in for git gives a
// known point inside the probe and the reload, where a manual refresh is
// cancelled and a refreshing package is destroyed.
#include <signal.h>

#include <cctype>

#include "platform/runtime/process.h"
#include "sdk/refresh/refreshing_package.h"
#include "src/source/git_support.h"
#include "support.h"
#include "support/proc.h"

namespace vesnar::sdk::refresh {
namespace {

using namespace testing;
using platform::log::Level;
namespace fs = std::filesystem;

class GitRefreshTest : public source::testing::GitScratch {
 protected:
  void SetUp() override {
    GitScratch::SetUp();
    repo_ = dir() / "repo";
    fs::create_directories(repo_);
    git(repo_, {"init", "--quiet", "-b", "main"});
    first_ = commit_package("one");
  }

  // Commits the package with `value` as its greeting; the commit id.
  std::string commit_package(const std::string& value) {
    write_package(repo_, value);
    return commit(repo_, {}, value);
  }

  std::string source(const std::string& fragment = "#main") const { return "git+file://" + repo_.string() + fragment; }

  RefreshingPackage load(const std::string& source, LoadOptions options = {}, RefreshPolicy policy = {},
                         RefreshServices services = {}) {
    options.source_options.git_timeout = test_support::kPatience;
    auto got = load_refreshing(source, std::move(options), policy, std::move(services));
    EXPECT_TRUE(got) << got.error().display();
    return std::move(*got);
  }

  fs::path repo_;
  std::string first_;
  LogCapture log;
};

TEST_F(GitRefreshTest, CommitsDecideTheOutcome) {
  RefreshingPackage package = load(source());
  auto events = package.subscribe_refresh_events();
  EXPECT_EQ(package.status().current_fingerprint, SourceFingerprint::git_commit(first_));
  EXPECT_EQ(package.identity().release_id, "git:" + first_);

  EXPECT_EQ(refresh_now(package), RefreshOutcome::unchanged);
  const std::string second = commit_package("two");
  EXPECT_EQ(refresh_now(package), RefreshOutcome::refreshed);
  EXPECT_EQ(package.identity().release_id, "git:" + second);
  EXPECT_EQ(package.status().current_fingerprint, SourceFingerprint::git_commit(second));
  EXPECT_EQ(greeting(*package.current()), "two");
  // Probed against the package now installed.
  EXPECT_EQ(refresh_now(package), RefreshOutcome::unchanged);

  EXPECT_EQ(next_event(events)->event_type, RefreshEventType::unchanged);
  auto refreshed = next_event(events);
  EXPECT_EQ(refreshed->previous->release_id, "git:" + first_);
  EXPECT_EQ(refreshed->current->release_id, "git:" + second);
  EXPECT_EQ(next_event(events)->event_type, RefreshEventType::unchanged);
  EXPECT_EQ(package.snapshot().last_event->release_id, "git:" + second);
  const auto messages = log.messages();
  EXPECT_EQ(messages, (std::vector<std::string>{"package source is unchanged", "package source changed",
                                                "package refresh succeeded", "package source is unchanged"}));
}

TEST_F(GitRefreshTest, FullCommitRefIsImmutable) {
  std::string upper = first_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string pinned_source = source("#" + upper);
  RefreshingPackage package = load(pinned_source, {}, RefreshPolicy{Duration::from_seconds(1)});
  EXPECT_FALSE(package.has_loop());
  EXPECT_TRUE(package.status().immutable);
  // The package is fingerprinted by what git checked out.
  EXPECT_EQ(package.status().current_fingerprint, SourceFingerprint::git_commit(first_));
  auto events = package.subscribe_refresh_events();

  commit_package("two");  // a pinned source never changes
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(refresh_now(package), RefreshOutcome::immutable);
    auto event = next_event(events);
    EXPECT_EQ(event->event_type, RefreshEventType::immutable);
    EXPECT_EQ(event->outcome, RefreshOutcome::immutable);
  }
  // The probe's pinned fingerprint: the ref as written.
  EXPECT_EQ(package.status().current_fingerprint, SourceFingerprint::git_commit(upper));
  EXPECT_EQ(greeting(*package.current()), "one");
  const auto pinned_record = record(Level::warning,
                                    "package source is pinned to an immutable commit; periodic refresh is disabled",
                                    {{"source", pinned_source}});
  EXPECT_EQ(log.records(), (std::vector<platform::log::OwnedRecord>{pinned_record, pinned_record, pinned_record}));
}

TEST_F(GitRefreshTest, PinnedWithoutAPeriodLogsNothing) {
  RefreshingPackage package = load(source("#" + first_));
  EXPECT_TRUE(package.status().immutable);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(GitRefreshTest, PinnedFallbackIsNotPinned) {
  write_package(dir() / "broken", "x");
  break_package(dir() / "broken");
  LoadOptions options;
  options.fallback_source = source("#" + first_);
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  RefreshingPackage package = load((dir() / "broken").string(), options, RefreshPolicy{Duration::from_seconds(1)},
                                   RefreshServices{default_source_prober(), clock});
  EXPECT_TRUE(package.current()->immutable);
  EXPECT_TRUE(package.status().serving_fallback);
  EXPECT_FALSE(package.status().immutable);
  // Its loop runs, and reloads the primary each time.
  EXPECT_TRUE(package.has_loop());
  EXPECT_TRUE(clock->await_pending(1, test_support::kPatience));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"primary package source failed to load; starting on the fallback package"}));
  shutdown(std::move(package));
}

TEST_F(GitRefreshTest, WithoutARefEveryAttemptReloads) {
  RefreshingPackage package = load(source(""));
  EXPECT_EQ(refresh_now(package), RefreshOutcome::refreshed);
  EXPECT_EQ(refresh_now(package), RefreshOutcome::refreshed);
  EXPECT_EQ(package.identity().release_id, "git:" + first_);
  EXPECT_EQ(log.messages()[0], "package source change status is unknown; attempting refresh");
}

TEST_F(GitRefreshTest, MissingBranchServesTheFallbackUntilItExists) {
  write_package(dir() / "fallback", "spare");
  LoadOptions options;
  options.fallback_source = (dir() / "fallback").string();
  RefreshingPackage package = load(source("#release"), options);
  EXPECT_TRUE(package.status().serving_fallback);
  EXPECT_EQ(greeting(*package.current()), "spare");

  auto failed = refresh_now(package);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("git fetch failed for package source: ")) << failed.error().display();
  EXPECT_TRUE(package.status().serving_fallback);
  EXPECT_EQ(greeting(*package.current()), "spare");

  git(repo_, {"branch", "release"});
  EXPECT_EQ(refresh_now(package), RefreshOutcome::refreshed);
  EXPECT_FALSE(package.status().serving_fallback);
  EXPECT_EQ(greeting(*package.current()), "one");
  EXPECT_EQ(package.identity().release_id, "git:" + first_);
}

TEST_F(GitRefreshTest, LayersAreProbedBaseFirstAndTheFirstChangeDecides) {
  // Two bases in repositories of their own; the package itself, a local
  // directory, extends both.
  const fs::path c_repo = dir() / "c";
  fs::create_directories(c_repo);
  git(c_repo, {"init", "--quiet", "-b", "main"});
  std::ofstream(c_repo / "vesnar-package.toml") << "schema_version = 1\n";
  fs::create_directories(c_repo / "variables");
  std::ofstream(c_repo / "variables/farewell.toml")
      << "schema_version = 1\ndescription = \"A farewell\"\ntype = \"string\"\n\n[resolve]\ndefault = \"bye\"\n";
  commit(c_repo, {}, "c");
  const std::string b_source = source();
  const std::string c_source = "git+file://" + c_repo.string() + "#main";
  fs::create_directories(dir() / "own");
  std::ofstream(dir() / "own/vesnar-package.toml")
      << "schema_version = 1\nextends = [\"" << b_source << "\", \"" << c_source << "\"]\n";
  RefreshingPackage package = load((dir() / "own").string());
  ASSERT_EQ(package.current()->layers.size(), 3u);
  EXPECT_EQ(greeting(*package.current()), "one");
  // A local layer has no fingerprint, so neither has the whole; each git
  // layer has its own.
  EXPECT_FALSE(package.identity().release_id);
  EXPECT_EQ(package.identity().layers[0].release_id, "git:" + first_);

  // Both bases unchanged; the local package cannot tell: reloaded.
  EXPECT_EQ(refresh_now(package), RefreshOutcome::refreshed);
  EXPECT_EQ(package.identity().layers[0].release_id, "git:" + first_);

  // The second base fails to answer: the attempt fails although the first
  // base was unchanged.
  fs::rename(c_repo, dir() / "c-away");
  auto failed = refresh_now(package);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("git check failed for package source: ")) << failed.error().display();

  // The first base changed: its answer decides, the second is not asked,
  // and the reload finds the second missing.
  const std::string second = commit_package("two");
  log.clear();
  failed = refresh_now(package);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("git fetch failed for package source: ")) << failed.error().display();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"package source changed"}));
  EXPECT_EQ(greeting(*package.current()), "one");

  fs::rename(dir() / "c-away", c_repo);
  EXPECT_EQ(refresh_now(package), RefreshOutcome::refreshed);
  EXPECT_EQ(greeting(*package.current()), "two");
  EXPECT_EQ(package.identity().layers[0].release_id, "git:" + second);
  EXPECT_EQ(package.status().consecutive_failures, 0u);
}

// A base that only the primary's manifest names is known to no caller and
// is no layer of the installed package: its credentials still reach no
// status, event or record, and neither do the primary's.
TEST_F(GitRefreshTest, CredentialsOfUnnamedBasesNeverReachStatusEventsOrRecords) {
  const std::string escaping = "git+file://Base:Base-S3cret@localhost" + (dir() / "other").string() + "#main";
  commit(repo_, {{"vesnar-package.toml", "schema_version = 1\nextends = [\"" + escaping + "\"]\n"}}, "escaping");
  const std::string primary = "git+file://Deploy:Deploy-S3cret@localhost" + repo_.string() + "#main";
  write_package(dir() / "fallback", "spare");
  LoadOptions options;
  options.fallback_source = (dir() / "fallback").string();
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  RefreshingPackage package =
      load(primary, options, RefreshPolicy{Duration::from_seconds(1)}, RefreshServices{default_source_prober(), clock});
  auto events = package.subscribe_refresh_events();
  const std::string error =
      "package extends source escapes a staged package: git+file://<redacted>@localhost" + (dir() / "other").string() +
      "#main";
  EXPECT_EQ(package.status().last_error, error);

  // The loop's attempt reloads the primary and fails the same way.
  ASSERT_TRUE(clock->await_pending(1, test_support::kPatience));
  clock->advance(std::chrono::seconds(1));
  auto failed = next_event(events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, error);
  EXPECT_EQ(failed->source, "git+file://<redacted>@localhost" + repo_.string() + "#main");
  EXPECT_EQ(package.status().last_error, error);
  ASSERT_TRUE(clock->await_pending(1, test_support::kPatience));  // the backoff, after the loop's record
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "primary package source failed to load; starting on the fallback package",
                                "package source change status is unknown; attempting refresh",
                                "package refresh failed; continuing to serve last known good package"}));
  for (const auto& r : log.records()) {
    for (const auto& field : r.fields) {
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(text->find("S3cret"), std::string::npos) << r.message << " " << field.name;
      }
    }
  }
  EXPECT_EQ(log.records()[0].fields.back(), platform::log::Field("error", error));
  EXPECT_EQ(log.records()[2].fields[1], platform::log::Field("error", error));
  shutdown(std::move(package));
}

// ---------------------------------------------------------------------------
// A blocking git

class BlockingGitTest : public GitRefreshTest {
 protected:
  void SetUp() override {
    GitRefreshTest::SetUp();
    const char* path = std::getenv("PATH");
    const auto real = platform::runtime::find_program("git", path ? path : "/usr/bin:/bin");
    ASSERT_TRUE(real);
    control_ = dir() / "control";
    fs::create_directories(control_);
    fs::create_directories(dir() / "bin");
    fs::copy_file(fs::path(VESNAR_SOURCE_DIR) / "tests/support/blocking-git", dir() / "bin" / "git");
    fs::permissions(dir() / "bin" / "git", fs::perms::owner_all);
    save_and_set("PATH", (dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    save_and_set("VESNAR_REAL_GIT", *real);
    save_and_set("VESNAR_BLOCKING_GIT", control_.string());
  }

  void block(const std::string& command) const { std::ofstream(control_ / (command + ".block")); }
  void release(const std::string& command) const { std::ofstream(control_ / (command + ".release")); }
  // The process id of the blocked run of `command`, once it is there.
  pid_t blocked(const std::string& command) const {
    const fs::path started = control_ / (command + ".started");
    EXPECT_TRUE(proc_testing::eventually([&] { return fs::exists(started); }));
    return static_cast<pid_t>(std::stol(proc_testing::read_file(started)));
  }
  static bool gone(pid_t pid) { return proc_testing::live_members(pid).empty(); }

  fs::path control_;
};

TEST_F(BlockingGitTest, CancelledRefreshInsideTheProbeKillsGitAndClearsRefreshing) {
  RefreshingPackage package = load(source());
  auto events = package.subscribe_refresh_events();
  block("ls-remote");
  auto promise = std::make_shared<std::promise<platform::runtime::Outcome<error::Result<RefreshOutcome>>>>();
  auto future = promise->get_future();
  auto handle = platform::runtime::spawn([&package]() { return package.refresh_now(); },
                                         [promise](auto outcome) { promise->set_value(std::move(outcome)); });
  const pid_t child = blocked("ls-remote");
  EXPECT_TRUE(package.status().refreshing);
  handle.cancel();
  ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_FALSE(future.get());
  EXPECT_TRUE(proc_testing::eventually([&] { return gone(child); }));
  const RefreshStatus status = package.status();
  EXPECT_FALSE(status.refreshing);
  EXPECT_TRUE(status.last_attempt);
  EXPECT_EQ(status.consecutive_failures, 0u);
  EXPECT_TRUE(no_event(events));

  fs::remove(control_ / "ls-remote.block");
  EXPECT_EQ(refresh_now(package), RefreshOutcome::unchanged);
}

TEST_F(BlockingGitTest, DestroyingMidReloadKillsTheCloneAndLeavesNothing) {
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  auto package = std::make_unique<RefreshingPackage>(
      load(source(), {}, RefreshPolicy{Duration::from_seconds(1)}, RefreshServices{default_source_prober(), clock}));
  auto events = package->subscribe_refresh_events();
  EXPECT_EQ(temp_entries(), 1u);  // the installed package's clone
  commit_package("two");
  block("clone");
  ASSERT_TRUE(clock->await_pending(1, test_support::kPatience));
  clock->advance(std::chrono::seconds(1));
  const pid_t child = blocked("clone");
  EXPECT_EQ(temp_entries(), 2u);  // and the reload's

  const auto lifetime = package->state().lifetime();
  const auto installed = std::weak_ptr<const Package>(package->current());
  package.reset();
  EXPECT_TRUE(proc_testing::eventually([&] { return gone(child); }));
  EXPECT_TRUE(proc_testing::eventually([&] { return lifetime.expired() && installed.expired(); }));
  EXPECT_TRUE(proc_testing::eventually([&] { return temp_entries() == 0; }));
  // No event: the stream just ends.
  EXPECT_TRUE(std::holds_alternative<platform::runtime::Closed>(events.try_recv()));
}

}  // namespace
}  // namespace vesnar::sdk::refresh
