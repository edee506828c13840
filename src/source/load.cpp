// source::load: entry points and single-source dispatch.
#include "source/load.h"

#include <vector>

#include "platform/text/utf8.h"
#include "source/archive.h"
#include "source/git.h"
#include "source/layer/graph.h"
#include "source/local.h"
#include "source/uri.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::source::load {

namespace {

bool is_git_scheme(const std::string& scheme) { return scheme.size() >= 4 && scheme.starts_with("git+"); }

// The scheme checks shared by both dispatches for what is not a local
// directory; nothing when the address has a stager ("file", "https", "git+").
std::optional<error::VesnarError> unsupported_scheme(const uri::SourceUri& address) {
  if (address.scheme == "file" || address.scheme == "https" || is_git_scheme(address.scheme)) return std::nullopt;
  if (address.scheme == "http") {
    return error::VesnarError("http:// package sources are not supported; use https://");
  }
  return error::VesnarError(fmt::format("package source scheme is not supported: {}", address.scheme));
}

}  // namespace

types::LoadedPackageSource loaded_single_layer(std::string source, types::StagedPackage staged,
                                               std::optional<types::SourceFingerprint> fingerprint, bool immutable) {
  types::LoadedPackageSource out;
  out.layers.push_back(types::SourceLayer{fingerprint, std::move(source), immutable});
  out.fingerprint = std::move(fingerprint);
  out.staged = std::move(staged);
  out.immutable = immutable;
  return out;
}

asio::awaitable<error::Result<types::LoadedPackageSource>> load_single_package_source(std::string source,
                                                                                     types::SourceOptions options) {
  auto parsed = uri::SourceUri::parse(source);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (!*parsed) {
    types::StagedPackage staged{std::filesystem::path(source), std::nullopt};
    co_return loaded_single_layer(std::move(source), std::move(staged), std::nullopt, false);
  }
  uri::SourceUri& address = **parsed;
  if (auto refused = unsupported_scheme(address)) co_return std::unexpected(std::move(*refused));
  if (is_git_scheme(address.scheme)) {
    auto fetching = git::stage_git_repo(std::move(address), std::move(source), std::move(options));
    co_return co_await std::move(fetching);
  }
  if (address.scheme == "https") {
    auto staging = archive::stage_https_archive(std::move(source), address, std::move(options));
    co_return co_await std::move(staging);
  }
  auto staged = local::stage_file_uri(address);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return loaded_single_layer(std::move(source), std::move(*staged), std::nullopt, false);
}

asio::awaitable<error::Result<types::LoadedPackageSource>> load_single_package_source_snapshot(
    std::string source, types::SourceOptions options) {
  auto parsed = uri::SourceUri::parse(source);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  std::filesystem::path directory;
  if (!*parsed) {
    directory = std::filesystem::path(source);
  } else if ((*parsed)->scheme == "file") {
    if ((*parsed)->reference || (*parsed)->subdir) {
      co_return error::fail("file:// package sources do not support fragments");
    }
    directory = std::filesystem::path((*parsed)->location);
  } else {
    // Archives and git checkouts are private copies already.
    auto single = load_single_package_source(std::move(source), std::move(options));
    co_return co_await std::move(single);
  }
  auto snapshot = local::snapshot_local_path(std::move(directory));
  co_return co_await std::move(snapshot);
}

error::VesnarError shown_failure(const error::VesnarError& failure, std::span<const std::string> sources) {
  // The names of a staged tree's files, the texts of its manifests, the
  // bases they name and the caller's own source texts are not ours, and a
  // message quoting them must not start a line, colour a terminal or turn
  // the order of its text around. Texts from elsewhere are excerpted and
  // escaped where they are quoted; escaping again leaves them as they are.
  return error::VesnarError(platform::text::escaped_for_message(uri::redact_source_mentions(failure.message, sources)));
}

namespace {

error::Result<types::LoadedPackageSource> escaped_failure(error::Result<types::LoadedPackageSource> loaded,
                                                          const layer::graph::ExtendsChain& chain) {
  if (!loaded) return std::unexpected(shown_failure(loaded.error(), chain.sources));
  return loaded;
}

}  // namespace

asio::awaitable<error::Result<types::LoadedPackageSource>> load_package_source(std::string source,
                                                                              types::SourceOptions options) {
  layer::graph::ExtendsChain chain;
  auto graph = layer::graph::load_package_source_graph(std::move(source), std::move(options), false, std::nullopt,
                                                       chain);
  co_return escaped_failure(co_await std::move(graph), chain);
}

asio::awaitable<error::Result<types::LoadedPackageSource>> load_package_source_snapshot(std::string source,
                                                                                       types::SourceOptions options) {
  layer::graph::ExtendsChain chain;
  auto graph = layer::graph::load_package_source_graph(std::move(source), std::move(options), true, std::nullopt,
                                                       chain);
  co_return escaped_failure(co_await std::move(graph), chain);
}

}  // namespace vesnar::source::load
