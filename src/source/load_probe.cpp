// source::load: the change probe. It never stages anything: an archive is
// asked for its validator, a git remote for one ref, and every other source
// cannot be checked cheaply.
#include <utility>

// GCC 12 takes Asio's sized delete of a coroutine frame for a mismatch with
// the frame's operator new (a false positive of its inliner at -O2).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "source/archive_probe.h"
#include "source/git.h"
#include "source/load.h"
#include "source/uri.h"

namespace vesnar::source::load {

namespace {

// Unchanged when `observed` equals the current fingerprint, else Changed
// carrying it.
types::SourceProbe compare(types::SourceFingerprint observed, const std::optional<types::SourceFingerprint>& current) {
  if (current && *current == observed) return types::SourceProbe{types::SourceProbe::Unchanged{}};
  return types::SourceProbe{types::SourceProbe::Changed{std::move(observed)}};
}

asio::awaitable<error::Result<types::SourceProbe>> probe_as_given(std::string source, types::SourceOptions options,
                                                                  std::optional<types::SourceFingerprint> current) {
  auto parsed = uri::SourceUri::parse(source);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (!*parsed) co_return types::SourceProbe{types::SourceProbe::Unknown{}};
  uri::SourceUri& address = **parsed;

  if (address.scheme == "file") co_return types::SourceProbe{types::SourceProbe::Unknown{}};
  if (address.scheme == "http") co_return error::fail("http:// package sources are not supported; use https://");

  if (address.scheme == "https") {
    if (address.reference) co_return error::fail("https package sources only support #:subdir fragments");
    auto pending = archive::https_archive_validator(std::move(address), std::move(options));
    auto validator = co_await std::move(pending);
    if (!validator) co_return std::unexpected(std::move(validator.error()));
    if (!*validator) co_return types::SourceProbe{types::SourceProbe::Unknown{}};
    co_return compare(std::move(**validator), current);
  }

  if (address.scheme.size() >= 4 && address.scheme.starts_with("git+")) {
    // The ref as the stager reads it.
    const std::optional<std::string> ref = git::with_decoded_fragment(address).reference;
    if (!ref) co_return types::SourceProbe{types::SourceProbe::Unknown{}};
    if (git::is_full_git_commit(*ref)) {
      co_return types::SourceProbe{types::SourceProbe::Immutable{types::SourceFingerprint::git_commit(*ref)}};
    }
    auto pending = git::git_ls_remote(std::move(address), std::move(source), std::move(options));
    auto commit = co_await std::move(pending);
    if (!commit) co_return std::unexpected(std::move(commit.error()));
    co_return compare(types::SourceFingerprint::git_commit(std::move(*commit)), current);
  }

  co_return error::failf("package source scheme is not supported: {}", address.scheme);
}

}  // namespace

asio::awaitable<error::Result<types::SourceProbe>> probe_package_source(
    std::string source, types::SourceOptions options, std::optional<types::SourceFingerprint> current) {
  // Its messages quote the source text and the ref as given: shown as a
  // load shows its own.
  auto probing = probe_as_given(source, std::move(options), std::move(current));
  auto probed = co_await std::move(probing);
  if (!probed) co_return std::unexpected(shown_failure(probed.error(), std::span<const std::string>(&source, 1)));
  co_return probed;
}

}  // namespace vesnar::source::load
