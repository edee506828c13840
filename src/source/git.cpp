// source::git: git staging and the ls-remote check, each a short sequence of
// `git` children run one after the other.
#include "source/git.h"

// GCC 12 takes Asio's sized delete of a coroutine frame for a mismatch with
// the frame's operator new (a false positive of its inliner at -O2).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "lint/source/path.h"
#include "platform/text/utf8.h"
#include "platform/text/white_space.h"
#include "source/load.h"
#include "source/path.h"

namespace vesnar::source::git {

namespace fs = std::filesystem;
namespace runtime = platform::runtime;
namespace text = platform::text;

namespace {

constexpr std::string_view kGitPrefix = "git+";

// Most bytes kept of each output stream of a git child. A remote can make
// git print without end (its "remote:" messages, a stream of advertised
// refs); what goes past this is dropped, not held until the deadline.
constexpr std::size_t kMaxGitOutputBytes = 1024 * 1024;

// What one child is for: its messages for a timeout and a failed exit (the
// latter gets git's standard error after ": ").
struct GitStep {
  std::string timed_out;
  std::string failed;
};

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(text::trim_white_space(text::decode_lossy(bytes)));
}

// The deadline of one child, or none when `timeout` is so large that the
// deadline cannot be computed.
std::optional<std::chrono::steady_clock::duration> child_timeout(std::chrono::nanoseconds timeout) {
  using Duration = std::chrono::steady_clock::duration;
  const Duration now = std::chrono::steady_clock::now().time_since_epoch();
  if (timeout > std::chrono::duration_cast<std::chrono::nanoseconds>(Duration::max() - now)) return std::nullopt;
  return std::chrono::duration_cast<Duration>(timeout);
}

// Runs git with `args`; its standard output (bytes as written) when it exits
// with success.
asio::awaitable<error::Result<std::string>> run_git(std::vector<std::string> args,
                                                    std::optional<fs::path> working_directory,
                                                    std::chrono::nanoseconds timeout, GitStep step) {
  runtime::Command command{.program = "git", .args = std::move(args)};
  command.working_directory = std::move(working_directory);
  command.timeout = child_timeout(timeout);
  command.max_output_bytes = kMaxGitOutputBytes;
  scrub_git_process_variables(command);
  auto pending = runtime::run_process(std::move(command));
  runtime::ProcessResult result = co_await std::move(pending);
  if (!result) {
    const runtime::ProcessError& failure = result.error();
    switch (failure.kind) {
      case runtime::ProcessErrorKind::timed_out:
        co_return error::fail(std::move(step.timed_out));
      case runtime::ProcessErrorKind::not_found:
        co_return error::fail("required tool `git` was not found on PATH");
      case runtime::ProcessErrorKind::failed:
        co_return error::failf("failed to run git: {}", failure.os_error != 0
                                                            ? lint::source::path::os_error_text(failure.os_error)
                                                            : failure.message);
    }
  }
  if (!result->status.success()) {
    co_return error::failf("{}: {}", step.failed, trimmed_lossy(result->standard_error));
  }
  co_return std::move(result->standard_output);
}

// The URL git is given, after the checks every git road makes first.
error::Result<std::string> clone_url(const uri::SourceUri& address) {
  if (address.scheme.size() < kGitPrefix.size() || !address.scheme.starts_with(kGitPrefix)) {
    return error::fail("invalid git package source");
  }
  const std::string_view transport = std::string_view(address.scheme).substr(kGitPrefix.size());
  if (transport != "https" && transport != "ssh" && transport != "file") {
    return error::failf("git package source scheme is not supported: git+{}", transport);
  }
  return fmt::format("{}://{}", transport, address.location);
}

// The words of one ls-remote line: object id and ref name.
std::pair<std::string_view, std::string_view> line_words(std::string_view line) {
  const std::string_view id = text::first_word(line);
  const std::size_t after = static_cast<std::size_t>(id.data() - line.data()) + id.size();
  return {id, text::first_word(line.substr(after))};
}

}  // namespace

error::Result<void> validate_git_ref(std::string_view ref) {
  if (ref.starts_with('-')) return error::failf("git package ref must not begin with '-': {}", ref);
  return {};
}

bool is_full_git_commit(std::string_view text) noexcept {
  if (text.size() != 40) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void scrub_git_process_variables(runtime::Command& command) {
  // A byte prefix: a name that begins "GIT_" keeps that prefix in its lossy
  // UTF-8 form, and no other name gains it.
  command.environment.push_back(runtime::EnvEdit::remove_prefix("GIT_"));
}

std::optional<std::string> ls_remote_commit(std::string_view output, std::string_view ref) {
  const std::string head = fmt::format("refs/heads/{}", ref);
  const std::string peeled_tag = fmt::format("refs/tags/{}^{{}}", ref);
  const std::string tag = fmt::format("refs/tags/{}", ref);
  // Best rank seen so far: 0 head, 1 peeled tag, 2 tag, 3 first line.
  std::optional<std::string_view> best;
  int best_rank = 4;
  while (!output.empty()) {
    const std::size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::is_blank(line)) continue;
    const auto [id, name] = line_words(line);
    const int rank = name == head ? 0 : name == peeled_tag ? 1 : name == tag ? 2 : 3;
    if (rank < best_rank) {
      best = id;
      best_rank = rank;
    }
    if (best_rank == 0) break;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

asio::awaitable<error::Result<std::string>> git_ls_remote(uri::SourceUri address, std::string source,
                                                         types::SourceOptions options) {
  auto url = clone_url(address);
  if (!url) co_return std::unexpected(std::move(url.error()));
  if (!address.reference) co_return error::fail("git package source has no ref");
  const std::string& ref = *address.reference;
  if (auto valid = validate_git_ref(ref); !valid) co_return std::unexpected(std::move(valid.error()));
  GitStep step{fmt::format("git check timed out for package source: {}", source), "git check failed for package source"};
  auto pending = run_git({"ls-remote", std::move(*url), "--", ref, ref + "^{}"}, std::nullopt, options.git_timeout,
                         std::move(step));
  auto output = co_await std::move(pending);
  if (!output) co_return std::unexpected(std::move(output.error()));
  std::optional<std::string> commit = ls_remote_commit(text::decode_lossy(*output), ref);
  if (!commit) co_return error::failf("git ref `{}` was not found in `{}`", ref, source);
  co_return std::move(*commit);
}

asio::awaitable<error::Result<types::LoadedPackageSource>> stage_git_repo(uri::SourceUri address, std::string source,
                                                                         types::SourceOptions options) {
  auto url = clone_url(address);
  if (!url) co_return std::unexpected(std::move(url.error()));
  if (address.reference) {
    if (auto valid = validate_git_ref(*address.reference); !valid) co_return std::unexpected(std::move(valid.error()));
  }
  const bool pinned = address.reference && is_full_git_commit(*address.reference);

  // From here every way out that does not return the tree deletes it with
  // `temp`, a cancellation included (the child is killed and reaped first).
  auto temp = types::TempDir::create();
  if (!temp) co_return std::unexpected(std::move(temp.error()));
  const fs::path clone = temp->path() / "clone";

  std::vector<std::string> clone_args{"clone", "--quiet"};
  if (!pinned) clone_args.emplace_back("--depth=1");
  if (address.reference && !pinned) {
    clone_args.emplace_back("--branch");
    clone_args.push_back(*address.reference);
  }
  clone_args.push_back(std::move(*url));
  clone_args.push_back(clone.string());
  {
    GitStep step{fmt::format("git fetch timed out for package source: {}", source),
                 "git fetch failed for package source"};
    auto pending = run_git(std::move(clone_args), std::nullopt, options.git_timeout, std::move(step));
    auto cloned = co_await std::move(pending);
    if (!cloned) co_return std::unexpected(std::move(cloned.error()));
  }

  if (pinned) {
    GitStep step{"git checkout timed out for package source", "git checkout failed for package source"};
    auto pending = run_git({"checkout", "--quiet", *address.reference}, clone, options.git_timeout, std::move(step));
    auto checked_out = co_await std::move(pending);
    if (!checked_out) co_return std::unexpected(std::move(checked_out.error()));
  }

  std::string commit;
  {
    GitStep step{"git rev-parse timed out for package source", "git rev-parse failed for package source"};
    auto pending = run_git({"rev-parse", "HEAD"}, clone, options.git_timeout, std::move(step));
    auto head = co_await std::move(pending);
    if (!head) co_return std::unexpected(std::move(head.error()));
    commit = trimmed_lossy(*head);
  }

  auto selecting = path::select_subdir(clone, address.subdir, source);
  auto root = co_await std::move(selecting);
  if (!root) co_return std::unexpected(std::move(root.error()));

  types::StagedSourceTree tree{types::SourceFingerprint::git_commit(std::move(commit)), std::move(*root),
                               std::move(*temp), pinned};
  types::StagedPackage staged{std::move(tree.root), std::move(tree.temp_dir)};
  co_return load::loaded_single_layer(std::move(source), std::move(staged), std::move(tree.fingerprint),
                                      tree.immutable);
}

}  // namespace vesnar::source::git
