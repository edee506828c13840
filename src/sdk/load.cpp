// sdk::Package: the loading roads: staging, the package summary, the lint
// gate with compilation, and the fallback source.
#include <array>

#include "lint/lint.h"
#include "lint/runtime/runtime.h"
#include "sdk/package.h"
#include "source/load.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::sdk {

namespace {

asio::awaitable<error::Result<Package>> inspect_staged(std::string source,
                                                       error::Result<source::types::LoadedPackageSource> staged) {
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  auto inspecting = Package::inspect_loaded(std::move(source), std::move(*staged));
  co_return co_await std::move(inspecting);
}

// Inspected package -> linted and compiled unless skip_lint.
asio::awaitable<error::Result<Package>> finish_load(error::Result<Package> package, bool skip_lint) {
  if (!package || skip_lint) co_return package;
  auto compiling = Package::compile_runtime_after_lint(*package);
  auto compiled = co_await std::move(compiling);
  if (!compiled) co_return std::unexpected(std::move(compiled.error()));
  co_return package;
}

}  // namespace

asio::awaitable<error::Result<Package>> Package::stage_and_inspect(std::string source,
                                                                   const source::types::SourceOptions& options) {
  auto staging = source::load::load_package_source(source, options);
  auto staged = co_await std::move(staging);
  auto inspecting = inspect_staged(std::move(source), std::move(staged));
  co_return co_await std::move(inspecting);
}

asio::awaitable<error::Result<Package>> Package::stage_snapshot_and_inspect(
    std::string source, const source::types::SourceOptions& options) {
  auto staging = source::load::load_package_source_snapshot(source, options);
  auto staged = co_await std::move(staging);
  auto inspecting = inspect_staged(std::move(source), std::move(staged));
  co_return co_await std::move(inspecting);
}

asio::awaitable<error::Result<Package>> Package::inspect_with_source_options(std::string source,
                                                                             source::types::SourceOptions options) {
  const std::array<std::string, 1> sources{source};
  auto inspecting = stage_and_inspect(std::move(source), options);
  auto inspected = co_await std::move(inspecting);
  if (!inspected) co_return std::unexpected(error::VesnarError(redact_source_mentions(inspected.error().display(), sources)));
  co_return inspected;
}

asio::awaitable<error::Result<Package>> Package::load_one_with_options(std::string source,
                                                                       const LoadOptions& options) {
  auto inspecting = stage_and_inspect(std::move(source), options.source_options);
  auto inspected = co_await std::move(inspecting);
  auto finishing = finish_load(std::move(inspected), options.skip_lint);
  co_return co_await std::move(finishing);
}

asio::awaitable<error::Result<Package>> Package::load_snapshot_with_options(std::string source,
                                                                            LoadOptions options) {
  auto inspecting = stage_snapshot_and_inspect(std::move(source), options.source_options);
  auto inspected = co_await std::move(inspecting);
  auto finishing = finish_load(std::move(inspected), options.skip_lint);
  co_return co_await std::move(finishing);
}

asio::awaitable<error::Result<void>> Package::compile_runtime_after_lint(Package& package) {
  auto linting = lint::lint_package_snapshot(lint::input::LintInput{package.staged.root, {}});
  auto snapshot = co_await std::move(linting);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (snapshot->lint.has_errors()) {
    co_return error::failf("package lint failed with {} diagnostic(s)", snapshot->lint.diagnostics.size());
  }
  // Compiled here, on the load's worker; the snapshot goes with this frame.
  auto compiled = lint::runtime::compile_runtime_package_from_snapshot(*snapshot);
  if (!compiled) co_return std::unexpected(std::move(compiled.error()));
  package.runtime_model = std::make_shared<const lint::runtime::RuntimePackage>(std::move(*compiled));
  // Laid out now, so that the first query after the load finds them made.
  package.runtime_model->catalog_tables->make_all();
  co_return error::Result<void>{};
}

asio::awaitable<error::Result<std::shared_ptr<const Package>>> Package::load_with_options(std::string source,
                                                                                         LoadOptions options) {
  std::optional<error::VesnarError> primary_error;
  {
    // Scoped so that whatever the primary attempt staged is released before
    // the fallback runs.
    auto loading = load_one_with_options(source, options);
    auto loaded = co_await std::move(loading);
    if (loaded) {
      auto channel = TraceChannel::create(options.trace_capacity);
      co_return std::make_shared<const Package>(std::move(*loaded).with_trace_channel(std::move(channel)));
    }
    primary_error = std::move(loaded.error());
  }
  if (!options.fallback_source) co_return std::unexpected(error::VesnarError(redacted_error(*primary_error, source, options)));
  const std::string fallback = *options.fallback_source;
  auto loading = load_one_with_options(fallback, options);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(fallback_load_error(source, *primary_error, fallback, loaded.error()));
  loaded->serving_fallback = true;
  auto channel = TraceChannel::create(options.trace_capacity);
  co_return std::make_shared<const Package>(std::move(*loaded).with_trace_channel(std::move(channel)));
}

}  // namespace vesnar::sdk
