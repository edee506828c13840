// The limits a Lua worker (worker.h) arms around its runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vesnar::lua_lint {

// The most bytes of Lua memory one byte of package data, as the worker
// receives it (worker_protocol.h), becomes when it is handed over to a run:
// what cpu_allowance counts for the data a run may read. Measured over the
// shapes that make the most Lua of the fewest bytes (20,000 empty objects
// or arrays as array items or member values, read by key or by `pairs`):
// 8 to 10.5, the script's own keys included.
inline constexpr std::size_t kHandedBytesPerSentByte = 16;

// CPU time a worker may spend past a run's CPU timer before its soft
// RLIMIT_CPU ends it: a last resort, should the timer not.
inline constexpr std::chrono::seconds kLastResortCpu{10};

// The CPU timer of a run sent `sent_bytes` bytes of package data (the
// package object and the target's), from the run's start: the run's
// cpu_allowance for kHandedBytesPerSentByte handed bytes a byte sent, a
// quarter more and 10 ms, so that the run's own checks decide every run they
// can see and the timer only the steps they cannot.
std::chrono::nanoseconds worker_cpu_timer(std::size_t sent_bytes) noexcept;

// The soft RLIMIT_CPU a run with that timer needs, in whole seconds of the
// worker's CPU time: at least what the worker has used, the timer and
// kLastResortCpu (`least`); below that, it is raised to kLastResortCpu more
// (`raise_to`), so that it changes only once in so many seconds of work.
struct CpuRlimit {
  std::uint64_t least = 0;
  std::uint64_t raise_to = 0;
};
CpuRlimit worker_cpu_rlimit(std::chrono::nanoseconds cpu_timer) noexcept;

// The soft RLIMIT_DATA of a worker holding a package object of `sent_bytes`
// bytes: its data now, four times a run's Lua memory cap and what it may be
// handed, and 256 MiB. None in the sanitizer builds, whose shadow memory it
// would refuse.
std::optional<std::uint64_t> worker_data_rlimit(std::size_t sent_bytes);

}  // namespace vesnar::lua_lint
