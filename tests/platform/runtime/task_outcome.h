// Running a task on the process runtime from a test thread: its outcome as
// a future, and waiting for that future without hanging the suite.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "support/patience.h"

namespace vesnar::platform::runtime::testing {

// Spawns `factory` and returns a future of its outcome; `handle`, when
// given, receives the task's handle.
template <typename Factory>
auto spawn_outcome(Factory factory, TaskHandle* handle = nullptr) {
  using T = typename std::invoke_result_t<Factory&>::value_type;
  auto promise = std::make_shared<std::promise<Outcome<T>>>();
  auto future = promise->get_future();
  TaskHandle h = spawn(std::move(factory), [promise](Outcome<T> outcome) { promise->set_value(std::move(outcome)); });
  if (handle) *handle = h;
  return future;
}

// The outcome, once the task ends; a task still running after the tests'
// patience fails the test and aborts the program.
template <typename T>
Outcome<T> await_outcome(std::future<Outcome<T>>& future) {
  if (future.wait_for(test_support::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return future.get();
}

}  // namespace vesnar::platform::runtime::testing
