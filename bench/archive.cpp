// Archive extraction throughput: a 10 MB archive of 500 files (MB/s of file
// content written) and an archive of 10,000 small files (files/s). Archives
// are built in memory, written once to a temporary file, and extracted into
// a fresh directory per iteration (clearing it is not timed), under the
// default limits (10,000 members, 200 MiB).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "package_archive.h"
#include "source/extract.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path dir;
  fs::path archive;
  std::uint64_t content_bytes = 0;
  std::size_t files = 0;
};

Fixture make_fixture(const char* name, std::size_t files, std::size_t file_size, std::size_t per_dir) {
  Fixture f;
  f.dir = fs::temp_directory_path() / (std::string("vesnar-bench-archive-") + name + "-" + std::to_string(::getpid()));
  fs::create_directories(f.dir);
  vesnar::bench::PackageArchive archive = vesnar::bench::package_archive(files, file_size, per_dir);
  f.content_bytes = archive.content_bytes;
  f.files = archive.files;
  f.archive = f.dir / "package.tar.gz";
  std::ofstream(f.archive, std::ios::binary) << archive.gzip;
  return f;
}

void run_extraction(benchmark::State& state, const Fixture& f) {
  fs::path dest = f.dir / "extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    auto r = vesnar::source::archive::extract_archive(f.archive, dest, 209'715'200, 10'000);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(f.content_bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(f.files), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["archive_KB"] = static_cast<double>(fs::file_size(f.archive)) / 1e3;
}

void BM_Extract500FilesOf10MB(benchmark::State& state) {
  static Fixture f = make_fixture("large", 500, 20'000, 50);
  run_extraction(state, f);
}
BENCHMARK(BM_Extract500FilesOf10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract10000SmallFiles(benchmark::State& state) {
  static Fixture f = make_fixture("small", 9'999, 200, 100);  // 10,000 members with the manifest
  run_extraction(state, f);
}
BENCHMARK(BM_Extract10000SmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* name : {"large", "small"}) {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / (std::string("vesnar-bench-archive-") + name + "-" + std::to_string(::getpid())), ec);
  }
  return 0;
}
