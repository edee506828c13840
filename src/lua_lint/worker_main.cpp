// vesnar-lua-worker: runs the engine's Lua runs one after the other, in a
// process the engine can stop whatever a run is doing (worker.h).
//
//   vesnar-lua-worker <protocol version> real-clocks|still-clocks|still-clocks-timed
//                     <budget CPU ns> <fresh memory CPU ns>
//
// The last two are the engine's calibration of the runs' CPU allowance
// (adopt_cpu_calibration in sandbox.h).
// Descriptor 0 is the socket to the engine (worker_protocol.h); 1 and 2 are
// the engine's, so `print` writes where it would in the engine's process.
// The worker reads a request, runs it in a fresh sandbox with the run
// functions the engine would call itself, writes the reply, and exits when
// its input ends. Around each run it arms a CPU timer a little past the
// run's CPU allowance and a soft RLIMIT_CPU further out; either ending the
// run first writes kStopped with the run's step (run_step.h) and then ends
// the worker with SIGKILL.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lua_lint/handler.h"
#include "lua_lint/lazy_json.h"
#include "lua_lint/registration.h"
#include "lua_lint/run_step.h"
#include "lua_lint/sandbox.h"
#include "lua_lint/worker.h"
#include "lua_lint/worker_limits.h"
#include "lua_lint/worker_protocol.h"

namespace {

using namespace vesnar::lua_lint;
using protocol::FrameKind;

constexpr int kChannel = 0;

[[noreturn]] void quit(const char* why) {
  std::fprintf(stderr, "%s: %s\n", kWorkerProgramName, why);
  std::fflush(stderr);
  std::_Exit(3);
}

// The engine's requests, read in large pieces: a request and the header of
// the next usually come in one read.
class Requests {
 public:
  // The next request's kind and payload; nothing at end of input.
  std::optional<FrameKind> next(std::string& payload) {
    if (!fill(protocol::kFrameHeader, true)) return std::nullopt;
    const protocol::FrameStart start = protocol::split_frame(std::string_view(buffer_).substr(at_));
    if (!start.declared || *start.declared < 1) quit("malformed request");
    const auto size = static_cast<std::size_t>(*start.declared) + 8;
    fill(size, false);
    const auto kind = static_cast<FrameKind>(buffer_[at_ + 8]);
    payload.assign(buffer_, at_ + protocol::kFrameHeader, size - protocol::kFrameHeader);
    at_ += size;
    return kind;
  }

 private:
  // Makes `size` bytes from at_ on available; false at end of input before
  // the first one when `may_end`.
  bool fill(std::size_t size, bool may_end) {
    if (buffer_.size() - at_ >= size) return true;
    buffer_.erase(0, at_);
    at_ = 0;
    while (buffer_.size() < size) {
      const std::size_t had = buffer_.size();
      buffer_.resize(std::max(size, had + kReadPiece));
      const ssize_t n = ::read(kChannel, buffer_.data() + had, buffer_.size() - had);
      buffer_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0 && had == 0 && may_end) return false;
      quit("the engine's request ended early");
    }
    return true;
  }

  static constexpr std::size_t kReadPiece = 64 * 1024;
  std::string buffer_;
  std::size_t at_ = 0;
};

// Writes all of `bytes` to the engine; false when it has gone.
// Async-signal-safe.
bool write_fully(const char* bytes, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(kChannel, bytes, size);
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void write_all(std::string_view bytes) {
  if (!write_fully(bytes.data(), bytes.size())) std::_Exit(0);  // the engine has gone
}

// Async-signal-safe: tells the engine where the run was, then ends.
extern "C" void stop_run(int) {
  char frame[512];
  (void)write_fully(frame, protocol::write_stopped_frame(published_run_step(), frame, sizeof frame));
  ::kill(::getpid(), SIGKILL);
}

void install_stops() {
  struct sigaction action {};
  action.sa_handler = stop_run;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPROF, &action, nullptr);
  ::sigaction(SIGXCPU, &action, nullptr);
  // A worker stopped by a limit leaves no core file behind.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

// Every run builds a Lua state and drops it; handing its memory back to the
// system after each run would have the next one fault in fresh pages again,
// so freed memory stays with the worker (up to far more than a run holds),
// and blocks up to a run's whole cap come from the heap, not fresh mappings.
void keep_freed_memory() {
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_TOP_PAD, 16 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

// A non-negative count of nanoseconds, as the engine writes it.
std::optional<std::chrono::nanoseconds> nanoseconds_argument(std::string_view text) {
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc{} || end != text.data() + text.size() || count < 0) return std::nullopt;
  return std::chrono::nanoseconds(count);
}

std::chrono::steady_clock::time_point still_time() noexcept { return {}; }
std::chrono::nanoseconds still_cpu_time() noexcept { return {}; }

// Bounds the worker's memory far above what its runs may hold (nothing in
// the sanitizer builds), for a package object of `sent_bytes` bytes.
void bound_data(std::size_t sent_bytes) {
  const auto bound = worker_data_rlimit(sent_bytes);
  if (!bound) return;
  rlimit data{};
  ::getrlimit(RLIMIT_DATA, &data);
  data.rlim_cur = std::min<rlim_t>(data.rlim_max, static_cast<rlim_t>(*bound));
  ::setrlimit(RLIMIT_DATA, &data);
}

// Arms the CPU limits of one run, sent `sent_bytes` bytes of package data,
// for as long as it lives.
class RunLimits {
 public:
  RunLimits(bool timed, std::size_t sent_bytes) : timed_(timed) {
    const std::chrono::nanoseconds timer = worker_cpu_timer(sent_bytes);
    // The soft limit this worker last set (none yet: 0).
    static rlimit cpu = [] {
      rlimit initial{};
      ::getrlimit(RLIMIT_CPU, &initial);
      initial.rlim_cur = 0;
      return initial;
    }();
    const CpuRlimit needed = worker_cpu_rlimit(timer);
    if (cpu.rlim_cur < needed.least && cpu.rlim_cur < cpu.rlim_max) {
      cpu.rlim_cur = std::min<rlim_t>(cpu.rlim_max, static_cast<rlim_t>(needed.raise_to));
      ::setrlimit(RLIMIT_CPU, &cpu);
    }
    if (timed_) {
      const auto micros = std::chrono::ceil<std::chrono::microseconds>(timer).count();
      itimerval armed{};
      armed.it_value.tv_sec = static_cast<time_t>(micros / 1'000'000);
      armed.it_value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
      ::setitimer(ITIMER_PROF, &armed, nullptr);
    }
  }
  ~RunLimits() {
    if (timed_) {
      const itimerval off{};
      ::setitimer(ITIMER_PROF, &off, nullptr);
    }
    detail::publish_run_step("");
  }
  RunLimits(const RunLimits&) = delete;
  RunLimits& operator=(const RunLimits&) = delete;

 private:
  bool timed_;
};

// Runs `run` under the limits and writes its reply. A run that throws (it
// never should) replies kThrew with the exception's text, which the engine
// reports as the task's failure, as it would a job that threw.
template <typename Run, typename Reply>
void serve(bool timed, std::size_t sent_bytes, Run run, Reply reply) {
  std::string frame;
  try {
    auto result = [&] {
      RunLimits armed(timed, sent_bytes);
      return run();
    }();
    frame = result ? reply(*result) : protocol::failure_frame(result.error().message);
  } catch (const std::exception& thrown) {
    frame = protocol::threw_frame(thrown.what());
  } catch (...) {
    frame = protocol::threw_frame("job panicked");
  }
  write_all(frame);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || argv[1] != protocol::kVersion) quit("started by an engine of another build");
  const auto clocks = protocol::clocks_from_argument(argv[2]);
  if (!clocks) quit("unknown clocks");
  const auto budget = nanoseconds_argument(argv[3]);
  const auto fresh_memory = nanoseconds_argument(argv[4]);
  if (!budget || !fresh_memory) quit("malformed calibration");
  adopt_cpu_calibration(*budget, *fresh_memory);
  const bool timed = *clocks != WorkerClocks::kStill;
  std::optional<RunClockScope> still;
  if (*clocks != WorkerClocks::kReal) still.emplace(&still_time, &still_cpu_time);
  install_stops();
  bound_data(0);
  keep_freed_memory();

  std::shared_ptr<const JsonImage> image;
  std::size_t image_bytes = 0;
  Requests requests;
  std::string payload;
  while (auto kind = requests.next(payload)) {
    switch (*kind) {
      case FrameKind::kImage: {
        auto value = protocol::read_image(payload);
        if (!value) quit("malformed package object");
        image = std::make_shared<const JsonImage>(std::move(*value));
        image_bytes = payload.size();
        // A target's data is a part of the package object: at most as large.
        bound_data(2 * image_bytes);
        break;
      }
      case FrameKind::kRegistration: {
        auto input = protocol::read_registration(payload);
        if (!input) quit("malformed registration run");
        serve(
            timed, 0, [&] { return register_pipeline_lint_script(*input); },
            [](const auto& registrations) { return protocol::registrations_frame(registrations); });
        break;
      }
      case FrameKind::kHandler: {
        auto request = protocol::read_handler(payload);
        if (!request || (request->with_image && !image)) quit("malformed handler run");
        if (request->with_image) request->input.package = image;
        const std::size_t sent = (request->with_image ? image_bytes : 0) + payload.size();
        serve(
            timed, sent, [&] { return lint_registered_target_script(request->input); },
            [](const auto& outputs) { return protocol::findings_frame(outputs); });
        break;
      }
      default:
        quit("unknown request");
    }
  }
  return 0;
}
