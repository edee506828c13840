// source::blocking: awaiting one job on the runtime's blocking pool and
// telling a job that could not deliver its result apart from its result.
//
// Build the awaitable as a named local before co_await-ing it:
//   auto pending = blocking::run(MyJob{path});
//   auto result = co_await std::move(pending);
// (g++ 12 may destroy temporaries with destructors inside a co_await
// expression twice.)
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "lint/source/source.h"
#include "platform/runtime/runtime.h"

namespace vesnar::source::blocking {

// What a lost job reads as when it left no text of its own.
using lint::source::kBackgroundTaskFailed;

// The job's return value, or the text of why the job could not deliver it
// (the exception it ended with, or kBackgroundTaskFailed). Cancellation of
// the awaiting task propagates as the runtime's cancellation error.
template <typename Job>
asio::awaitable<std::expected<std::invoke_result_t<Job&>, std::string>> run(Job job) {
  using R = std::invoke_result_t<Job&>;
  std::exception_ptr failure;
  std::optional<R> out;
  try {
    auto pending = platform::runtime::run_blocking(std::move(job));
    out.emplace(co_await std::move(pending));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::move(*out);
  if (platform::runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  std::string text(kBackgroundTaskFailed);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  co_return std::unexpected(std::move(text));
}

// One file-system call on the blocking pool, for jobs that return
// std::expected<T, std::string> with the system's error text: a job that
// cannot deliver its result reads as the I/O error kBackgroundTaskFailed.
template <typename Job>
asio::awaitable<std::invoke_result_t<Job&>> run_io(Job job) {
  auto pending = run(std::move(job));
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(std::string(kBackgroundTaskFailed));
  co_return std::move(*result);
}

}  // namespace vesnar::source::blocking
