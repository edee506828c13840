// The step a run is in, named by the prefix its failure in that step
// carries ("custom lint failed: " while the handler is called).
//
// A run keeps its step in a RunStep, which publishes every step it enters
// process-wide. A worker process, which runs one script at a time, reads the
// last one published when its CPU timer stops a run from outside
// (worker_main.cpp), so the run fails as that step fails when the run's own
// checks end it. Reading is async-signal-safe; in a process running several
// runs at once the published step is simply the latest of any of them.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesnar::lua_lint {

// The prefix of the step published last ("" before any): a static text.
const char* published_run_step() noexcept;

namespace detail {
void publish_run_step(const char* prefix) noexcept;
}  // namespace detail

class RunStep {
 public:
  // Steps are string literals, so a published pointer never dangles.
  template <std::size_t N>
  explicit RunStep(const char (&prefix)[N]) noexcept {
    *this = prefix;
  }
  RunStep(const RunStep&) = delete;
  RunStep& operator=(const RunStep&) = delete;

  template <std::size_t N>
  RunStep& operator=(const char (&prefix)[N]) noexcept {
    prefix_ = std::string_view(prefix, N - 1);
    detail::publish_run_step(prefix);
    return *this;
  }

  std::string_view prefix() const noexcept { return prefix_; }
  operator std::string_view() const noexcept { return prefix_; }

 private:
  std::string_view prefix_;
};

}  // namespace vesnar::lua_lint
