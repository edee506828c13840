// Git sources: a change probe that finds nothing changed (one ls-remote run
// over file://), a probe of a source pinned to a full commit (no process),
// and staging by a shallow clone of a 1,000-file repository over file://.
// The repository is made once with the git CLI under a private HOME; each
// staged clone is deleted when its record goes (not timed separately).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "git_cli.h"
#include "run_task.h"
#include "source/load.h"

namespace fs = std::filesystem;
namespace runtime = vesnar::platform::runtime;
namespace load = vesnar::source::load;
namespace types = vesnar::source::types;

namespace {

using vesnar::bench::git;
using vesnar::bench::run_task;

// Owns one temporary directory holding both the private home and the repository. The constructor
// runs every git step in order, so url and commit are ready once the object exists; the destructor
// removes the whole tree.
struct Repository {
  fs::path dir;
  std::string url;
  std::string commit;

  Repository() {
    // The process id keeps benchmark processes running at the same time out of each other's
    // directories.
    dir = fs::temp_directory_path() / ("vesnar-bench-git-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    const fs::path repo = dir / "repo";
    fs::create_directories(repo);
    // The branch is named here because the sources below ask for #main, whatever default branch
    // git would choose.
    git(repo, {"init", "--quiet", "-b", "main"});
    std::ofstream(repo / "vesnar-package.toml") << "schema_version = 1\n";
    for (int i = 0; i < 1000; ++i) {
      // Fifty files to a directory: 0 to 49 go to d0, and 999 goes to d19, which makes 20
      // directories.
      const fs::path file = repo / "variables" / ("d" + std::to_string(i / 50)) / ("v" + std::to_string(i) + ".toml");
      fs::create_directories(file.parent_path());
      // The temporary stream closes at the end of the statement, so the text is written out before
      // git add reads the file.
      std::ofstream(file) << "schema_version = 1\ntype = \"string\"\n\n[resolve]\ndefault = \"value " << i << "\"\n";
    }
    git(repo, {"add", "--all"});
    git(repo, {"commit", "--quiet", "-m", "package"});
    commit = git(repo, {"rev-parse", "HEAD"});
    url = "git+file://" + repo.string();
  }
  ~Repository() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Repository& repository() {
  // Built by the first benchmark that asks, shared by the others and destroyed at normal program
  // exit.
  static Repository repo;
  return repo;
}

void BM_ProbeUnchanged(benchmark::State& state) {
  const std::string source = repository().url + "#main";
  // The fingerprint is the commit main points to, and nothing commits afterwards, so each probe
  // finds the same tip.
  const auto current = types::SourceFingerprint::git_commit(repository().commit);
  for (auto _ : state) {
    auto probed = run_task([&]() { return load::probe_package_source(source, types::SourceOptions{}, current); });
    // Any other outcome stops the benchmark with an error, so the time of a failed or different
    // probe is not reported as this figure.
    if (!probed || !std::holds_alternative<types::SourceProbe::Unchanged>(probed->kind)) {
      state.SkipWithError("probe did not report unchanged");
      return;
    }
  }
}
// Wall time is used because the git work happens in a child process, which the benchmark's own CPU
// time would leave out.
BENCHMARK(BM_ProbeUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbePinned(benchmark::State& state) {
  const std::string source = repository().url + "#" + repository().commit;
  for (auto _ : state) {
    // No current fingerprint is passed: the full commit in the source is enough for the Immutable
    // answer.
    auto probed = run_task([&]() { return load::probe_package_source(source, types::SourceOptions{}, std::nullopt); });
    if (!probed || !std::holds_alternative<types::SourceProbe::Immutable>(probed->kind)) {
      state.SkipWithError("probe did not report immutable");
      return;
    }
  }
}
BENCHMARK(BM_ProbePinned)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ShallowClone1000Files(benchmark::State& state) {
  const std::string source = repository().url + "#main";
  for (auto _ : state) {
    auto loaded = run_task([&]() { return load::load_package_source(source, types::SourceOptions{}); });
    if (!loaded) {
      state.SkipWithError(loaded.error().message.c_str());
      return;
    }
  }
  // The total is divided by the elapsed wall time: 10 clones in 2 seconds give 5,000 files/s. Only
  // the variable files are counted, not vesnar-package.toml.
  state.counters["files/s"] = benchmark::Counter(1000.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShallowClone1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
