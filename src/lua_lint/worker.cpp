// The engine's side of the Lua worker (worker.h): starting a worker, handing
// it runs and reading its replies, and killing it when a run must not go on.
#include "lua_lint/worker.h"

#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "lua_lint/lazy_json.h"
#include "lua_lint/sandbox.h"
#include "lua_lint/worker_protocol.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/runtime.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lua_lint {

namespace {

namespace runtime = platform::runtime;
using protocol::FrameKind;

std::atomic<std::uint64_t> workers_started{0};
std::atomic<std::uint64_t> workers_running{0};
std::atomic<WorkerClocks> worker_clocks{WorkerClocks::kReal};

// The program a test has put in place of the worker (WorkerProgramScope).
std::mutex program_mutex;
std::string program_override;

std::string worker_program() {
  {
    const std::lock_guard lock(program_mutex);
    if (!program_override.empty()) return program_override;
  }
  return lua_worker_program();
}

// Bytes read from a worker at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

// What a reply may hold beyond what its run may return (the findings
// limit, or the Lua memory cap that bounds registrations and error texts).
constexpr std::size_t kReplySlack = 1024 * 1024;

class WorkerFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The variables a sanitizer runtime needs in a sanitizer build; nothing
// else of the engine's environment is the worker's business. The worker
// builds its copy of the package object in fresh memory: transparent huge
// pages, where the system offers them, save most of the page faults.
std::vector<std::string> worker_environment() {
  std::vector<std::string> environment{"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
#endif
  return environment;
}

std::string describe_exit(const runtime::ExitStatus& status) {
  if (status.kind == runtime::ExitStatus::Kind::exited) {
    return fmt::format("custom lint worker exited with status {}", status.value);
  }
  const char* name = ::sigdescr_np(status.value);
  return fmt::format("custom lint worker was killed by signal {} ({})", status.value,
                     name != nullptr ? name : "unknown signal");
}

}  // namespace

// ---------------------------------------------------------------------------
// A running worker

struct LuaWorkerSession::Worker {
  explicit Worker(std::unique_ptr<runtime::ChildProcess> process) : child(std::move(process)) {
    workers_started.fetch_add(1);
    workers_running.fetch_add(1);
  }
  ~Worker() {
    child->kill();
    workers_running.fetch_sub(1);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::unique_ptr<runtime::ChildProcess> child;
  // The package object the worker holds, and its frame as sent.
  std::shared_ptr<const JsonImage> image;
  std::string image_frame;
  // Bytes read that do not make a whole frame yet, and what a read reads
  // into.
  std::string received;
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);

  // The next whole frame from the worker, its payload moved into `payload`.
  // Throws WorkerFailure when the worker has ended first, or announces a
  // frame over `limit` bytes.
  asio::awaitable<FrameKind> read_frame(std::size_t limit, std::string& payload) {
    for (;;) {
      const protocol::FrameStart start = protocol::split_frame(received);
      if (start.declared && *start.declared > limit + protocol::kFrameHeader) {
        throw WorkerFailure(fmt::format("custom lint worker sent a reply of {} bytes, over the limit of {}",
                                        *start.declared, limit));
      }
      if (start.frame) {
        const FrameKind kind = start.frame->kind;
        payload.assign(start.frame->payload);
        received.erase(0, start.size);
        co_return kind;
      }
      auto read = child->read_some(std::span<char>(chunk.get(), kReadChunk));
      const std::size_t n = co_await std::move(read);
      received.append(chunk.get(), n);
      if (n == 0) {
        auto waited = child->wait();
        const runtime::ExitStatus status = co_await std::move(waited);
        throw WorkerFailure(describe_exit(status));
      }
    }
  }
};

LuaWorkerSession::LuaWorkerSession() noexcept = default;
LuaWorkerSession::~LuaWorkerSession() = default;
LuaWorkerSession::LuaWorkerSession(LuaWorkerSession&&) noexcept = default;
LuaWorkerSession& LuaWorkerSession::operator=(LuaWorkerSession&&) noexcept = default;

void LuaWorkerSession::close() noexcept { worker_.reset(); }

namespace {

// One run's exchange: the request frames, and how its reply reads.
struct Exchange {
  std::shared_ptr<const JsonImage> image;  // the package the run needs, if any
  std::string request;
  std::size_t reply_limit = 0;
};

// The calibration of the runs' CPU allowance (sandbox.h), measured once per
// process and handed to every worker, so that a worker starts without
// spending a budget's CPU time on measuring it again. Measured on a thread of
// its own, which takes the large blocks the measuring state kept with it.
const std::vector<std::string>& calibration_arguments() {
  static const std::vector<std::string> arguments = [] {
    std::chrono::nanoseconds budget{}, fresh_memory{};
    std::thread([&] {
      budget = budget_cpu_time();
      fresh_memory = fresh_memory_cpu_time();
    }).join();
    return std::vector<std::string>{std::to_string(budget.count()), std::to_string(fresh_memory.count())};
  }();
  return arguments;
}

// Starts a worker; the error is the run's.
error::Result<std::unique_ptr<runtime::ChildProcess>> start_worker(const asio::any_io_executor& executor) {
  runtime::ChildSpec spec;
  spec.program = worker_program();
  spec.args = {std::string(protocol::kVersion), std::string(protocol::clocks_argument(worker_clocks.load()))};
  std::ranges::copy(calibration_arguments(), std::back_inserter(spec.args));
  spec.environment = worker_environment();
  spec.channel_descriptor = 0;
  // `print` writes to the engine's standard output, as in the engine's own
  // process; a sanitizer's reports go to its standard error.
  spec.inherited_descriptors = {1, 2};
  auto started = runtime::ChildProcess::start(spec, executor);
  if (!started) {
    const auto& failure = started.error();
    return error::failf("failed to start custom lint worker {}: {}", spec.program,
                        failure.os_error != 0 ? std::system_category().message(failure.os_error) : failure.message);
  }
  return std::move(*started);
}

}  // namespace

void calibrate_runs() { calibration_arguments(); }

// One run on the session's worker, started first when none runs: the run's
// result as `read` makes it of the worker's reply, its error, or the error of
// a worker that could not start or of a run its CPU timer stopped.
template <typename T, typename Read>
asio::awaitable<error::Result<T>> exchange(std::unique_ptr<LuaWorkerSession::Worker>& worker, Exchange run, Read read) {
  if (!worker) {
    auto started = start_worker(co_await asio::this_coro::executor);
    if (!started) co_return std::unexpected(std::move(started.error()));
    worker = std::make_unique<LuaWorkerSession::Worker>(std::move(*started));
  }
  LuaWorkerSession::Worker& w = *worker;
  std::exception_ptr failure;
  std::optional<error::Result<T>> result;
  // A worker that has gone takes a write with EPIPE (or a reset); why it
  // went is then told by its exit status, as at the end of its output.
  bool gone = false;
  try {
    if (run.image && run.image != w.image) {
      // A package object equal to the one the worker holds (the same
      // package, built again for the next registration) is not sent again.
      std::string frame = protocol::image_frame(run.image->value());
      if (frame != w.image_frame) {
        w.image.reset();
        w.image_frame.clear();
        auto sent = w.child->write(frame);
        co_await std::move(sent);
        w.image_frame = std::move(frame);
      }
      w.image = run.image;
    }
    auto sent = w.child->write(std::move(run.request));
    co_await std::move(sent);
    std::string payload;
    auto reading = w.read_frame(run.reply_limit, payload);
    const FrameKind kind = co_await std::move(reading);
    if (kind == FrameKind::kFailure) {
      if (auto message = protocol::read_text(payload)) result.emplace(error::fail(std::move(*message)));
    } else if (kind == FrameKind::kThrew) {
      // Reported as the task's failure, as a job that threw in the engine's
      // own process would be.
      if (auto what = protocol::read_text(payload)) throw WorkerFailure(*what);
    } else if (kind == FrameKind::kStopped) {
      if (auto step = protocol::read_text(payload)) {
        result.emplace(error::failf("{}runtime error: {}", *step, kInstructionLimitMessage));
        // It ends itself; reaped here rather than left to a later run.
        worker.reset();
      }
    } else if (auto value = read(kind, payload)) {
      result.emplace(std::move(*value));
    }
    if (!result) throw WorkerFailure("custom lint worker sent a malformed reply");
  } catch (const asio::system_error& broken) {
    gone = broken.code() == asio::error::broken_pipe || broken.code() == asio::error::connection_reset;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (gone) {
    try {
      auto waited = w.child->wait();
      failure = std::make_exception_ptr(WorkerFailure(describe_exit(co_await std::move(waited))));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    // A run cut short leaves the worker out of step: it goes, now.
    worker.reset();
    std::rethrow_exception(failure);
  }
  co_return std::move(*result);
}

asio::awaitable<error::Result<std::vector<RawCustomLintRegistration>>> LuaWorkerSession::register_script(
    RegisterLintInput input) {
  Exchange run{nullptr, protocol::registration_frame(input), kMemoryLimit + kReplySlack};
  auto read = [](FrameKind kind, std::string_view payload) {
    return kind == FrameKind::kRegistrations ? protocol::read_registrations(payload) : std::nullopt;
  };
  auto exchanged = exchange<std::vector<RawCustomLintRegistration>>(worker_, std::move(run), read);
  co_return co_await std::move(exchanged);
}

asio::awaitable<error::Result<RegisteredLintOutputs>> LuaWorkerSession::lint_target(RegisteredLintInput input) {
  const bool with_image = input.package != nullptr;
  Exchange run{input.package, protocol::handler_frame(input, with_image),
               std::max(input.findings_limit, kMemoryLimit) + kReplySlack};
  auto read = [](FrameKind kind, std::string_view payload) {
    return kind == FrameKind::kFindings ? protocol::read_findings(payload) : std::nullopt;
  };
  auto exchanged = exchange<RegisteredLintOutputs>(worker_, std::move(run), read);
  co_return co_await std::move(exchanged);
}

// ---------------------------------------------------------------------------

LuaWorkerCounts lua_worker_counts() noexcept { return {workers_started.load(), workers_running.load()}; }

WorkerClocksScope::WorkerClocksScope(WorkerClocks clocks) noexcept : outer_(worker_clocks.exchange(clocks)) {}

WorkerClocksScope::~WorkerClocksScope() { worker_clocks.store(outer_); }

WorkerProgramScope::WorkerProgramScope(std::string program) {
  const std::lock_guard lock(program_mutex);
  outer_ = std::exchange(program_override, std::move(program));
}

WorkerProgramScope::~WorkerProgramScope() {
  const std::lock_guard lock(program_mutex);
  program_override = std::move(outer_);
}

std::string lua_worker_program() {
  namespace fs = std::filesystem;
  std::optional<std::string> beside;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&lua_worker_program), &info) != 0 && info.dli_fname != nullptr &&
      std::string_view(info.dli_fname).find('/') != std::string_view::npos) {
    beside = (fs::path(info.dli_fname).parent_path() / kWorkerProgramName).string();
    if (::access(beside->c_str(), X_OK) == 0) return *beside;
  }
#ifdef VESNAR_LUA_WORKER_BUILD_PATH
  if (!beside || ::access(VESNAR_LUA_WORKER_BUILD_PATH, X_OK) == 0) return VESNAR_LUA_WORKER_BUILD_PATH;
#endif
  // Missing: named where an installed engine has it.
  return beside.value_or(kWorkerProgramName);
}

}  // namespace vesnar::lua_lint
