// Running one task on the process runtime from a benchmark's thread and
// waiting for its value.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/runtime/runtime.h"

namespace vesnar::bench {

// The task's value; an exception the task ended with is rethrown here.
template <typename Factory>
auto run_task(Factory factory) {
  namespace runtime = platform::runtime;
  using T = typename std::invoke_result_t<Factory&>::value_type;
  auto promise = std::make_shared<std::promise<runtime::Outcome<T>>>();
  auto future = promise->get_future();
  runtime::spawn(std::move(factory), [promise](runtime::Outcome<T> outcome) { promise->set_value(std::move(outcome)); });
  auto outcome = future.get();
  if (!outcome) std::rethrow_exception(outcome.error());
  return std::move(*outcome);
}

}  // namespace vesnar::bench
