#include "lint/lint.h"

#include "lint/engine.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lint {

asio::awaitable<error::Result<PackageLintSnapshot>> lint_package_snapshot(input::LintInput lint_input) {
  auto run = engine::lint_package_snapshot(std::move(lint_input));
  co_return co_await std::move(run);
}

asio::awaitable<error::Result<model::PackageLint>> lint_package_with_input(input::LintInput lint_input) {
  auto run = engine::lint_package_snapshot(std::move(lint_input));
  auto snapshot = co_await std::move(run);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return std::move(snapshot->lint);
}

}  // namespace vesnar::lint
