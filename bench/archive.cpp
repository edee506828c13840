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

#include "source/extract.h"
#include "tests/support/tar_builder.h"

namespace fs = std::filesystem;
using vesnar::test_support::TarBuilder;

namespace {

// Text-like content that compresses about as well as package files do.
std::string content(std::size_t size, std::size_t salt) {
  static const char* words[] = {"name", "=", "\"value\"", "rule", "when", "context.region", "==", "true",
                                "[[variables]]", "id", "catalog", "\n", "default", "0.25", "entry"};
  std::string out;
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ salt;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += words[x % std::size(words)];
    out += (x >> 20) % 7 == 0 ? '\n' : ' ';
    if ((x >> 30) % 5 == 0) out += std::to_string(x % 100000);
  }
  out.resize(size);
  return out;
}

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
  TarBuilder t;
  for (std::size_t i = 0; i < files; ++i) {
    std::string path = "pkg/d" + std::to_string(i / per_dir) + "/f" + std::to_string(i) + ".toml";
    t.file(path, content(file_size, i));
    f.content_bytes += file_size;
  }
  t.end();
  f.files = files;
  f.archive = f.dir / "package.tar.gz";
  std::ofstream(f.archive, std::ios::binary) << vesnar::test_support::gzip(t.bytes());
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
  static Fixture f = make_fixture("small", 10'000, 200, 100);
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
