// The library's single error type.
//
// Every fallible operation of the engine returns `Result<T>`, that is
// `std::expected<T, VesnarError>`. The error is one message text and nothing
// else: no code, no kind, no chained cause. Code that wraps a lower-level
// failure folds the cause's text into its own message ("failed to read {}: {}").
// Messages are lower case without a final period.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vesnar::error {

struct VesnarError {
  std::string message;

  VesnarError() = default;
  explicit VesnarError(std::string text) : message(std::move(text)) {}

  // The display text is the message, unchanged.
  const std::string& display() const noexcept { return message; }

  friend bool operator==(const VesnarError&, const VesnarError&) = default;
};

template <typename T>
using Result = std::expected<T, VesnarError>;

// `return fail("...")` from a function returning Result<T>.
inline std::unexpected<VesnarError> fail(std::string message) {
  return std::unexpected<VesnarError>(VesnarError(std::move(message)));
}

// `return failf("failed to read {}: {}", path, cause)`.
template <typename... Args>
std::unexpected<VesnarError> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vesnar::error
