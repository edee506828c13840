// Refreshing packages: one "unchanged" attempt with an in-process probe
// (status, identity, event to 0 and 16 idle subscribers, summary, records
// with no sink), whole attempts with the real probes (ls-remote of a
// file:// git repository, a source pinned to a full commit, a local
// directory reloaded in full), and current() plus a resolution on 4 threads
// with and without another thread swapping packages every millisecond.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "git_cli.h"
#include "run_task.h"
#include "sdk/refresh/attempt.h"

namespace fs = std::filesystem;
namespace runtime = vesnar::platform::runtime;
namespace refresh = vesnar::sdk::refresh;
using vesnar::bench::git;
using vesnar::bench::run_task;
using vesnar::sdk::EvaluationContext;
using vesnar::sdk::LoadOptions;
using vesnar::sdk::Package;
using vesnar::source::types::SourceProbe;

namespace {

const std::string kQuickstart = std::string(VESNAR_SOURCE_DIR) + "/examples/quickstart";

// Any load error becomes an exception, so a row never measures a source that failed to load. The
// result is moved into a shared pointer to const, the form RefreshState starts from and installs.
std::shared_ptr<const Package> load_snapshot(const std::string& source) {
  auto loaded = run_task([source]() { return Package::load_snapshot_with_options(source, LoadOptions{}); });
  if (!loaded) throw std::runtime_error(loaded.error().display());
  return std::make_shared<const Package>(std::move(*loaded));
}

// The state starts with a package already loaded, so that first load stays out of the timings. The
// caller picks the probe: a fixed answer or the real one.
refresh::RefreshState state_for(const std::string& source, refresh::SourceProber probe) {
  return refresh::RefreshState(load_snapshot(source), refresh::RefreshStatus{}, 64,
                               vesnar::sdk::TraceChannel::create(256), std::move(probe));
}

// Finishes without suspending or doing any I/O, which leaves only the attempt's own work to time.
asio::awaitable<vesnar::error::Result<SourceProbe>> answer_unchanged() { co_return SourceProbe{SourceProbe::Unchanged{}}; }

// Runs `attempts` on a private io_context on this thread.
template <typename Body>
void run_here(Body body) {
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  // Blocks until the coroutine is done, so a body may capture the caller's locals by reference.
  io.run();
}

void BM_UnchangedAttempt(benchmark::State& st) {
  auto state = state_for(kQuickstart, [](auto&&...) { return answer_unchanged(); });
  std::vector<refresh::RefreshEventReceiver> subscribers;
  for (int i = 0; i < st.range(0); ++i) subscribers.push_back(state.subscribe_events());
  const LoadOptions options;
  // The whole loop lives in one coroutine: creating the io_context and spawning happen once,
  // outside the timed iterations.
  run_here([&]() -> asio::awaitable<void> {
    for (auto _ : st) {
      auto attempting = refresh::refresh_once(kQuickstart, options, state);
      auto outcome = co_await std::move(attempting);
      if (!outcome) throw std::runtime_error(outcome.error().display());
      benchmark::DoNotOptimize(outcome);
    }
  });
}
BENCHMARK(BM_UnchangedAttempt)->Arg(0)->Arg(16)->ArgName("subscribers")->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Whole attempts with the real probes

// The quick-start package committed to a git repository under a private
// HOME, made once.
struct Repository {
  // The process id keeps two benchmark processes running at once out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("vesnar-bench-refresh-" + std::to_string(::getpid()));
  std::string commit;

  Repository() {
    // Also creates `dir` itself, which the copy below needs because it does not create missing
    // parents.
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    fs::copy(kQuickstart, dir / "repo", fs::copy_options::recursive);
    // The branch is named explicitly so that "#main" resolves whatever default branch git is
    // configured with.
    git(dir / "repo", {"init", "--quiet", "-b", "main"});
    git(dir / "repo", {"add", "--all"});
    git(dir / "repo", {"commit", "--quiet", "-m", "quickstart"});
    // Must follow the commit: until then HEAD names no commit to print.
    commit = git(dir / "repo", {"rev-parse", "HEAD"});
  }
  ~Repository() {
    // With an error code a failed removal is ignored; an exception leaving a destructor would end
    // the process.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // `fragment` is appended as given and must bring its own "#", as in "#main".
  std::string source(const std::string& fragment) const { return "git+file://" + (dir / "repo").string() + fragment; }
};

const Repository& repository() {
  // Built on first use, so a run filtered to other rows creates no repository; removed at normal
  // exit.
  static const Repository repo;
  return repo;
}

// Each iteration goes through run_task, so the handover is part of the time, unlike in
// BM_UnchangedAttempt. One state serves all iterations.
void attempts_on_runtime(benchmark::State& st, const std::string& source) {
  auto state = state_for(source, refresh::default_source_prober());
  for (auto _ : st) {
    auto outcome = run_task([&]() { return refresh::refresh_once(source, LoadOptions{}, state); });
    if (!outcome) throw std::runtime_error(outcome.error().display());
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_AttemptGitLsRemoteUnchanged(benchmark::State& st) { attempts_on_runtime(st, repository().source("#main")); }
// Wall time, because this thread's CPU time would miss waiting and work done elsewhere.
BENCHMARK(BM_AttemptGitLsRemoteUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AttemptGitPinnedCommit(benchmark::State& st) {
  // The full hash names the same commit as "#main", so the two git rows differ only in how the
  // source is written.
  attempts_on_runtime(st, repository().source("#" + repository().commit));
}
BENCHMARK(BM_AttemptGitPinnedCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AttemptLocalFullReload(benchmark::State& st) { attempts_on_runtime(st, kQuickstart); }
BENCHMARK(BM_AttemptLocalFullReload)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Readers while packages are swapped

struct Readers {
  refresh::RefreshState state = state_for(kQuickstart, refresh::default_source_prober());
  // A second load of the same source: swaps exchange separate objects with equal contents, so
  // readers resolve against the same data throughout.
  std::shared_ptr<const Package> other = load_snapshot(kQuickstart);
  EvaluationContext context = *EvaluationContext::from_json(
      vesnar::platform::json::read(R"({"user":"u-1001","country":"de","tier":"gold","age":41,"beta":false})").value());
  std::atomic<bool> stop{false};
  // Must be joined before the next swapping run assigns it, since assigning to a joinable thread
  // terminates the process.
  std::thread swapper;
  std::atomic<std::uint64_t> swaps{0};
};

Readers& readers() {
  static Readers r;
  return r;
}

void BM_CurrentAndResolve(benchmark::State& st) {
  Readers& r = readers();
  const bool swapping = st.range(0) != 0;
  // Only thread 0 starts the swapper. The library holds all threads at the loop's start until each
  // arrives, so this setup is complete before any iteration.
  if (st.thread_index() == 0 && swapping) {
    // Reset before the thread starts, as an earlier swapping run left it true and the swapper
    // would exit at once.
    r.stop = false;
    r.swaps = 0;
    r.swapper = std::thread([&r] {
      while (!r.stop.load()) {
        // What install returns is the next package to install. Only the swapper touches `other`,
        // so it needs no lock.
        r.other = r.state.install(r.other);
        r.swaps.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto _ : st) {
    // Fetched anew in each iteration, so the timing includes current() and readers meet the swaps.
    auto package = r.state.current();
    auto resolved = package->resolve_variable_with_options("checkout/theme", r.context, {true, false});
    benchmark::DoNotOptimize(resolved);
  }
  if (st.thread_index() == 0 && swapping) {
    r.stop = true;
    // Joining after `stop` is set makes the count below final. Counters are summed over threads,
    // so thread 0 alone reports it.
    r.swapper.join();
    st.counters["swaps"] = static_cast<double>(r.swaps.load());
  }
  // Each thread gives its own iterations and the library adds them up: 4 threads of 1,000 make
  // 4,000 items.
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CurrentAndResolve)->Arg(0)->Arg(1)->ArgName("swapping")->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
