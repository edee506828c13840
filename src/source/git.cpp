// source::git: git staging and the ls-remote check, each a short sequence of
// `git` children run one after the other.
#include "source/git.h"

// GCC 12 takes Asio's sized delete of a coroutine frame for a mismatch with
// the frame's operator new (a false positive of its inliner at -O2).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lint/source/path.h"
#include "platform/runtime/runtime.h"
#include "platform/text/excerpt.h"
#include "platform/text/utf8.h"
#include "platform/text/white_space.h"
#include "source/blocking.h"
#include "source/load.h"
#include "source/path.h"
#include "source/staging.h"

namespace vesnar::source::git {

namespace fs = std::filesystem;
namespace runtime = platform::runtime;
namespace text = platform::text;

namespace {

constexpr std::string_view kGitPrefix = "git+";

// Most bytes kept of each output stream of a git child. A remote can make
// git print without end (its "remote:" messages, a stream of advertised
// refs); what goes past this is dropped, not held until the deadline. Of
// standard error the last bytes are kept: git says why it failed last.
constexpr std::size_t kMaxGitOutputBytes = 1024 * 1024;

// How often the clone's size is taken while git writes it. What git writes
// between two looks (and during one) may pass the limit before git is
// killed; the bound is the limit plus that.
constexpr std::chrono::milliseconds kClonePollInterval{100};

// What one child is for: its messages for a timeout and a failed exit (the
// latter gets git's standard error after ": ").
struct GitStep {
  std::string timed_out;
  std::string failed;
};

// How git reaches a remote. The URL carries no user information (but an ssh
// login name), so none reaches git's command line or the clone's
// .git/config; an https remote's user name and password reach git in its
// environment, under names that are no git variables, through
// `--config-env` options that name those variables.
struct GitRemote {
  std::string url;
  std::vector<std::string> options;            // before the command
  std::vector<runtime::EnvEdit> environment;  // after the GIT_ variables are gone
};

constexpr std::string_view kUserVariable = "VESNAR_GIT_USERNAME";
constexpr std::string_view kPasswordVariable = "VESNAR_GIT_PASSWORD";
constexpr std::string_view kHelperVariable = "VESNAR_GIT_CREDENTIAL_HELPER";

// The directory a child writes and the most it may hold.
struct CloneLimit {
  fs::path clone;
  std::uint64_t max_bytes;
};

error::VesnarError clone_too_large(std::uint64_t max_bytes) {
  return error::VesnarError(fmt::format("git package source is too large: exceeded limit of {} bytes", max_bytes));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether the tree at `root` takes more than `limit` bytes: every entry
// (links not followed) counts its length or the space allocated to it,
// whichever is larger, so directories count too. Stops once the limit is
// passed. Entries that vanish while it looks (git renames and removes its
// temporary files as it goes) and directories it cannot read are passed
// over. Keeps its own stack: a repository's nesting costs no native stack.
struct TreeExceedsJob {
  fs::path root;
  std::uint64_t limit;

  bool operator()() const {
    std::uint64_t total = 0;
    // False when the limit is passed.
    auto add = [&](const struct stat& info) {
      const std::uint64_t size = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)),
                                                         static_cast<std::uint64_t>(info.st_blocks) * 512);
      if (size > limit - total) return false;
      total += size;
      return true;
    };
    struct stat info{};
    if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (!add(info)) return true;
    std::vector<std::string> pending{root.native()};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
      if (!listing) continue;
      const int fd = ::dirfd(listing.get());
      while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!add(info)) return true;
        if (S_ISDIR(info.st_mode)) pending.push_back(dir + "/" + entry->d_name);
      }
    }
    return false;
  }
};

// Whether the clone now holds more than its limit. A look that could not be
// taken (its job lost) finds nothing.
asio::awaitable<bool> clone_exceeds(const CloneLimit& limit) {
  auto looking = blocking::run(TreeExceedsJob{limit.clone, limit.max_bytes});
  auto over = co_await std::move(looking);
  co_return over && *over;
}

// Ends once the clone holds more than its limit; until then it looks every
// kClonePollInterval.
asio::awaitable<void> watch_clone(CloneLimit limit) {
  for (;;) {
    auto sleeping = runtime::sleep_for(kClonePollInterval);
    co_await std::move(sleeping);
    auto looking = clone_exceeds(limit);
    if (co_await std::move(looking)) co_return;
  }
}

// Runs the child while its clone is watched. Nothing when the clone grew
// past its limit first: the run was then abandoned, which kills the child's
// process group and reaps the child before this returns.
asio::awaitable<std::optional<runtime::ProcessResult>> run_watched(runtime::Command command, CloneLimit limit) {
  auto ex = co_await asio::this_coro::executor;
  // wait_for_one: whichever ends first decides; the other is cancelled and
  // has ended before the group completes.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, runtime::run_process(std::move(command)), asio::experimental::deferred),
      asio::co_spawn(ex, watch_clone(std::move(limit)), asio::experimental::deferred));
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, run_error, result, watch_error] = co_await std::move(waiting);
  if (order[0] == 0) {
    if (run_error) std::rethrow_exception(run_error);
    co_return std::move(result);
  }
  // A watch that ended with an error was interrupted: the enclosing task is
  // being cancelled.
  if (watch_error) std::rethrow_exception(watch_error);
  co_return std::nullopt;
}

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(text::trim_white_space(text::decode_lossy(bytes)));
}

// What a failed git says went wrong, as a short escaped excerpt: its first
// line that begins "fatal:" or "error:" (git's own words; whatever the remote
// makes it print comes as "remote: ..." lines, or after "fatal: remote
// error: "), else its last line that is not blank. A "\r" ends a line too:
// progress lines, git's and a remote's, overwrite themselves with it. One
// pass over the text, however much the remote made git print.
std::string failure_excerpt(std::string_view standard_error) {
  std::string_view last;
  while (!standard_error.empty()) {
    const std::size_t end = standard_error.find_first_of("\r\n");
    const std::string_view line = text::trim_white_space_start(standard_error.substr(0, end));
    standard_error = end == std::string_view::npos ? std::string_view() : standard_error.substr(end + 1);
    if (line.starts_with("fatal:") || line.starts_with("error:")) return text::excerpt_for_message(line);
    if (!text::is_blank(line)) last = line;
  }
  return text::excerpt_for_message(last);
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
// with success. With a `limit`, git is killed once its clone grows past it,
// and a clone found over it when git has succeeded fails the step too.
asio::awaitable<error::Result<std::string>> run_git(std::vector<std::string> args,
                                                    std::optional<fs::path> working_directory,
                                                    std::chrono::nanoseconds timeout, GitStep step,
                                                    std::optional<CloneLimit> limit = std::nullopt,
                                                    const GitRemote* remote = nullptr) {
  runtime::Command command{.program = "git"};
  if (remote) command.args = remote->options;
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  command.working_directory = std::move(working_directory);
  command.timeout = child_timeout(timeout);
  command.max_output_bytes = kMaxGitOutputBytes;
  scrub_git_process_variables(command);
  if (remote) command.environment.insert(command.environment.end(), remote->environment.begin(), remote->environment.end());
  runtime::ProcessResult result;
  if (limit) {
    auto pending = run_watched(std::move(command), *limit);
    auto watched = co_await std::move(pending);
    if (!watched) co_return std::unexpected(clone_too_large(limit->max_bytes));
    result = std::move(*watched);
  } else {
    auto pending = runtime::run_process(std::move(command));
    result = co_await std::move(pending);
  }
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
    co_return error::failf("{}: {}", step.failed, failure_excerpt(result->standard_error));
  }
  if (limit) {
    // Git may have finished between two looks.
    auto looking = clone_exceeds(*limit);
    if (co_await std::move(looking)) co_return std::unexpected(clone_too_large(limit->max_bytes));
  }
  co_return std::move(result->standard_output);
}

// Hands an https remote's user name and password to git (see GitRemote).
// The password goes through a helper that answers only "get", so git's own
// helpers neither supply another one nor store this one.
error::Result<void> pass_credentials(GitRemote& remote, std::string_view authority, std::string_view user_info) {
  const std::size_t colon = user_info.find(':');
  const std::string user = uri::percent_decoded(user_info.substr(0, colon));
  std::optional<std::string> password;
  if (colon != std::string_view::npos) password = uri::percent_decoded(user_info.substr(colon + 1));
  // Git reads its credentials a line at a time.
  auto breaks_lines = [](std::string_view text) {
    return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
  };
  if (breaks_lines(user) || (password && breaks_lines(*password))) {
    return error::fail("git package source credentials must not contain a line break or NUL");
  }
  // Scoped to the remote's server: a redirect elsewhere gets none of them.
  const std::string scope = fmt::format("credential.https://{}", authority);
  remote.options.push_back(fmt::format("--config-env={}.username={}", scope, kUserVariable));
  remote.environment.push_back(runtime::EnvEdit::set(std::string(kUserVariable), user));
  if (!password) return {};
  remote.options.insert(remote.options.end(), {"-c", "credential.helper="});
  remote.options.push_back(fmt::format("--config-env={}.helper={}", scope, kHelperVariable));
  remote.environment.push_back(runtime::EnvEdit::set(
      std::string(kHelperVariable),
      fmt::format("!f() {{ if test \"$1\" = get; then printf 'password=%s\\n' \"${}\"; fi; }}; f", kPasswordVariable)));
  remote.environment.push_back(runtime::EnvEdit::set(std::string(kPasswordVariable), std::move(*password)));
  return {};
}

// The remote of an address (`source` is its text), after the checks every
// git road makes first.
error::Result<GitRemote> git_remote(const uri::SourceUri& address, std::string_view source) {
  if (address.scheme.size() < kGitPrefix.size() || !address.scheme.starts_with(kGitPrefix)) {
    return error::fail("invalid git package source");
  }
  const std::string_view transport = std::string_view(address.scheme).substr(kGitPrefix.size());
  if (transport != "https" && transport != "ssh" && transport != "file") {
    return error::failf("git package source scheme is not supported: git+{}", transport);
  }
  // Part of a password would go to git as the host, the path or the ref,
  // on its command line, and come back in its messages.
  if (uri::user_info_is_ambiguous(source)) return error::fail(std::string(kAmbiguousCredentials));
  GitRemote remote;
  uri::LocationParts parts = uri::split_user_info(address.location);
  // An ssh remote's user information is the login name git hands to ssh,
  // decoded; a password after it would reach ssh's command line, however
  // its ":" is written.
  if (transport == "ssh" && parts.user_info && uri::percent_decoded(*parts.user_info).find(':') != std::string::npos) {
    return error::fail(std::string(kSshPassword));
  }
  if (transport == "ssh" || !parts.user_info) {
    remote.url = fmt::format("{}://{}", transport, address.location);
    return remote;
  }
  remote.url = fmt::format("{}://{}", transport, parts.location);
  // A file remote has no use for them; git passes over the authority.
  if (transport == "https") {
    if (auto passed = pass_credentials(remote, uri::authority_of(parts.location), *parts.user_info); !passed) {
      return std::unexpected(std::move(passed.error()));
    }
  }
  return remote;
}

// The words of one ls-remote line: object id and ref name.
std::pair<std::string_view, std::string_view> line_words(std::string_view line) {
  const std::string_view id = text::first_word(line);
  const std::size_t after = static_cast<std::size_t>(id.data() - line.data()) + id.size();
  return {id, text::first_word(line.substr(after))};
}

// Clones into `clone`, checks out a pinned commit, reads the commit and
// chooses the package root. Whatever it wrote is the caller's to delete.
asio::awaitable<error::Result<types::StagedSourceTree>> clone_repo(fs::path clone, const uri::SourceUri& address,
                                                                    const GitRemote& remote, const std::string& source,
                                                                    const types::SourceOptions& options) {
  const bool pinned = address.reference && is_full_git_commit(*address.reference);
  const CloneLimit limit{clone, options.max_git_clone_bytes};
  std::vector<std::string> clone_args{"clone", "--quiet"};
  if (!pinned) clone_args.emplace_back("--depth=1");
  if (address.reference && !pinned) {
    clone_args.emplace_back("--branch");
    clone_args.push_back(*address.reference);
  }
  clone_args.push_back(remote.url);
  clone_args.push_back(clone.string());
  {
    GitStep step{fmt::format("git fetch timed out for package source: {}", source),
                 "git fetch failed for package source"};
    auto pending = run_git(std::move(clone_args), std::nullopt, options.git_timeout, std::move(step), limit, &remote);
    auto cloned = co_await std::move(pending);
    if (!cloned) co_return std::unexpected(std::move(cloned.error()));
  }

  if (pinned) {
    GitStep step{"git checkout timed out for package source", "git checkout failed for package source"};
    auto pending =
        run_git({"checkout", "--quiet", *address.reference}, clone, options.git_timeout, std::move(step), limit);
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
  co_return types::StagedSourceTree{types::SourceFingerprint::git_commit(std::move(commit)), std::move(*root),
                                    std::nullopt, pinned};
}

}  // namespace

error::Result<void> validate_git_ref(std::string_view ref) {
  if (ref.starts_with('-')) return error::failf("git package ref must not begin with '-': {}", ref);
  return {};
}

uri::SourceUri with_decoded_fragment(uri::SourceUri address) {
  if (address.reference) address.reference = uri::percent_decoded(*address.reference);
  if (address.subdir) address.subdir = uri::percent_decoded(*address.subdir);
  return address;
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
  auto remote = git_remote(address, source);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  address = with_decoded_fragment(std::move(address));
  if (!address.reference) co_return error::fail("git package source has no ref");
  const std::string& ref = *address.reference;
  if (auto valid = validate_git_ref(ref); !valid) co_return std::unexpected(std::move(valid.error()));
  GitStep step{fmt::format("git check timed out for package source: {}", source), "git check failed for package source"};
  auto pending = run_git({"ls-remote", remote->url, "--", ref, ref + "^{}"}, std::nullopt, options.git_timeout,
                         std::move(step), std::nullopt, &*remote);
  auto output = co_await std::move(pending);
  if (!output) co_return std::unexpected(std::move(output.error()));
  std::optional<std::string> commit = ls_remote_commit(text::decode_lossy(*output), ref);
  if (!commit) co_return error::failf("git ref `{}` was not found in `{}`", ref, source);
  co_return std::move(*commit);
}

asio::awaitable<error::Result<types::LoadedPackageSource>> stage_git_repo(uri::SourceUri address, std::string source,
                                                                         types::SourceOptions options) {
  auto remote = git_remote(address, source);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  address = with_decoded_fragment(std::move(address));
  if (address.reference) {
    if (auto valid = validate_git_ref(*address.reference); !valid) co_return std::unexpected(std::move(valid.error()));
  }

  auto temp = types::TempDir::create();
  if (!temp) co_return std::unexpected(std::move(temp.error()));
  // From here every way out that does not return the tree deletes it, a
  // cancellation included (the child is killed and reaped first).
  staging::StagingDir staging(std::move(*temp));
  auto cloning = clone_repo(staging.path() / "clone", address, *remote, source, options);
  auto cloned = co_await std::move(cloning);
  if (!cloned) {
    auto discarding = staging.discard();
    co_await std::move(discarding);
    co_return std::unexpected(std::move(cloned.error()));
  }
  types::StagedPackage staged{std::move(cloned->root), std::move(staging).keep()};
  co_return load::loaded_single_layer(std::move(source), std::move(staged), std::move(cloned->fingerprint),
                                      cloned->immutable);
}

}  // namespace vesnar::source::git
