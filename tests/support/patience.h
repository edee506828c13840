// How long tests wait, and the deadlines they hand the engine for work they
// do not time.
//
// A test waits for an event, never for a delay: every wait ends as soon as
// its event comes, so only a hang ever sits out kPatience. It is long enough
// that no load and no sanitizer slows a passing run that far, and far below
// ctest's limit for a whole test program. A deadline a test gives the engine
// only so that nothing waits for ever (a transfer, a git command) is
// kPatience as well: it must never come before the work it bounds.
#pragma once

#include <chrono>

namespace vesnar::test_support {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

// For a deadline that must pass at a given point of the work (once a child
// has recorded its pids, once a body has begun): no fixed deadline is sure
// to land there on a busy machine, where the work may not get that far in
// time. Runs `attempt(deadline)` with `first`, then twice as long, and so on,
// until it returns true (the deadline passed where the test needs it); false
// when the deadline outgrew kPatience first.
template <typename Attempt>
bool with_growing_deadline(std::chrono::milliseconds first, Attempt attempt) {
  for (std::chrono::milliseconds deadline = first; deadline <= kPatience; deadline *= 2) {
    if (attempt(deadline)) return true;
  }
  return false;
}

}  // namespace vesnar::test_support
