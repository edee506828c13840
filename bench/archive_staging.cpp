// HTTPS archive staging and the archive change probe against the loopback
// test server (tests/support/https_server.py, certificate from a throwaway
// CA made with the openssl CLI):
//   - a 10 MB archive of 500 files: MB/s of file content staged (download,
//     fingerprint, extraction, root) and of archive bytes;
//   - 10,000 small files: files/s;
//   - a no-change HEAD probe over TLS: time per probe (target: under 10 ms);
//   - peak memory: how far the resident set rises above its level before a
//     staging of 10 MB and of 40 MB of content (flat: it must not grow with
//     the archive); the peak is reset through /proc/self/clear_refs.
// Run by `make bench`; figures only, never a pass/fail.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "package_archive.h"
#include "run_task.h"
#include "source/load.h"
#include "tests/support/https_fixture.h"

namespace fs = std::filesystem;
namespace types = vesnar::source::types;
namespace load = vesnar::source::load;
using vesnar::bench::PackageArchive;
using vesnar::bench::run_task;

namespace {

struct Setup {
  fs::path dir;
  vesnar::test_support::HttpsServer server;
  PackageArchive large;
  PackageArchive small;
  std::string error;

  types::SourceOptions options() const {
    types::SourceOptions o;
    o.ca_bundle = dir / "ca.pem";
    o.max_download_bytes = 1ull << 30;
    return o;
  }
  std::string url(const std::string& name) const { return server.origin() + "/files/" + name; }
};

// The server, its certificates and the archives, made once.
void prepare(Setup& s) {
  vesnar::test_support::clear_proxy_variables();
  s.dir = fs::temp_directory_path() / ("vesnar-bench-staging-" + std::to_string(::getpid()));
  fs::create_directories(s.dir / "files");
  fs::create_directories(s.dir / "tmp");
  // Staged trees go below our own directory, removed at the end.
  ::setenv("TMPDIR", (s.dir / "tmp").c_str(), 1);
  if (!vesnar::test_support::make_test_ca(s.dir) ||
      !vesnar::test_support::make_server_cert(s.dir, "server", "IP:127.0.0.1")) {
    s.error = "openssl failed";
    return;
  }
  s.large = vesnar::bench::package_archive(500, 20'000, 50);
  s.small = vesnar::bench::package_archive(9'999, 200, 100);
  std::ofstream(s.dir / "files" / "large.tgz", std::ios::binary) << s.large.gzip;
  std::ofstream(s.dir / "files" / "small.tgz", std::ios::binary) << s.small.gzip;
  for (std::size_t mb : {10, 40}) {
    std::ofstream(s.dir / "files" / ("memory-" + std::to_string(mb) + ".tgz"), std::ios::binary)
        << vesnar::bench::package_archive(mb * 50, 20'000, 50).gzip;
  }
  if (!s.server.start(s.dir / "server.pem", s.dir / "server.key", s.dir / "files")) s.error = s.server.startup;
}

Setup& setup() {
  static Setup s;
  static const bool prepared = (prepare(s), true);
  (void)prepared;
  return s;
}

void stage(benchmark::State& state, const std::string& name, const PackageArchive& archive) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string source = s.url(name);
  const types::SourceOptions options = s.options();
  for (auto _ : state) {
    auto staged = run_task([&]() { return load::load_package_source(source, options); });
    if (!staged) {
      state.SkipWithError(staged.error().message.c_str());
      return;
    }
    state.PauseTiming();
    { auto drop = std::move(*staged); }  // deleting the tree is not timed
    state.ResumeTiming();
  }
  state.counters["content_MB/s"] = benchmark::Counter(static_cast<double>(archive.content_bytes) / 1e6,
                                                      benchmark::Counter::kIsIterationInvariantRate);
  state.counters["archive_MB/s"] = benchmark::Counter(static_cast<double>(archive.gzip.size()) / 1e6,
                                                      benchmark::Counter::kIsIterationInvariantRate);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(archive.files),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Stage500FilesOf10MB(benchmark::State& state) { stage(state, "large.tgz", setup().large); }
BENCHMARK(BM_Stage500FilesOf10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stage10000SmallFiles(benchmark::State& state) { stage(state, "small.tgz", setup().small); }
BENCHMARK(BM_Stage10000SmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeUnchanged(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string source = s.url("large.tgz?etag=%22v1%22");
  const types::SourceOptions options = s.options();
  const auto current = types::SourceFingerprint::http_validator("etag:\"v1\"");
  for (auto _ : state) {
    auto probed = run_task([&]() { return load::probe_package_source(source, options, current); });
    if (!probed || !std::holds_alternative<types::SourceProbe::Unchanged>(probed->kind)) {
      state.SkipWithError(probed ? "probe did not report unchanged" : probed.error().message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ProbeUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// A "Vm...:" figure of /proc/self/status in MB.
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return -1;
}

// One iteration: stage a 10 MB then a 40 MB archive, recording how far the
// resident set rose during each above where it stood before.
void BM_PeakMemoryRise(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const types::SourceOptions options = s.options();
  for (auto _ : state) {
    for (int mb : {10, 40}) {
      const std::string source = s.url("memory-" + std::to_string(mb) + ".tgz");
      ::malloc_trim(0);
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from the current level
      const double before = status_mb("VmRSS");
      auto staged = run_task([&]() { return load::load_package_source(source, options); });
      if (!staged) {
        state.SkipWithError(staged.error().message.c_str());
        return;
      }
      state.counters["RSS_rise_MB_" + std::to_string(mb) + "MB"] = status_mb("VmHWM") - before;
    }
  }
}
BENCHMARK(BM_PeakMemoryRise)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Setup& s = setup();
  s.server.stop();
  std::error_code ec;
  fs::remove_all(s.dir, ec);
  return 0;
}
