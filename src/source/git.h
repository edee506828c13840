// source::git: packages in git repositories, fetched with the `git`
// command-line tool found on PATH (nothing of git is linked in), and the
// one-ref check that tells a refresh whether a named ref moved.
//
// Addresses are "git+" and a transport ("https", "ssh" or "file"), "://",
// the repository location and an optional fragment "#<ref>:<subdir>"; the
// ref and subdirectory are percent-decoded before use. The URL git is
// given is the transport, "://" and the location without its user
// information (the authority, which ends at the first "/", "?" or "#", up
// to its last "@"), so no credential of the address reaches git's command
// line or the clone's .git/config. An address that git, ssh or curl could
// split elsewhere (uri::user_info_is_ambiguous: an "@" after the authority,
// where the tail of user information cut at its own "/", "?" or "#" lands,
// and which the path, ref and subdirectory write as %40; an "@" as written
// in the user information; a host holding %40) is refused before anything
// runs, since part of it would be taken for the host, the path or the ref:
//   - https: the user name and password (the user information split at its
//     first ":", each percent-decoded as git decodes a URL) reach git in
//     its environment, as VESNAR_GIT_USERNAME and VESNAR_GIT_PASSWORD,
//     through `--config-env` options scoped to the remote's server:
//       git --config-env=credential.https://<authority>.username=VESNAR_GIT_USERNAME
//           [-c credential.helper=
//            --config-env=credential.https://<authority>.helper=VESNAR_GIT_CREDENTIAL_HELPER]
//           <command> ...
//     With a password, git's own credential helpers are set aside and the
//     one in VESNAR_GIT_CREDENTIAL_HELPER answers "get" with the password
//     (and nothing else), so no helper of the user's stores it. With a user
//     name alone, git's helpers are asked for the password as for that user;
//   - ssh: the user information is the login name git hands to ssh and
//     stays in the URL; one holding a ":" once percent-decoded (a password
//     follows, as ssh reads it) is refused before anything runs
//     (kSshPassword);
//   - file: git has no use for it, and it is left out.
// The same options and variables serve the clone and the ls-remote check.
//
// Every child runs with its output captured, standard input from /dev/null,
// in a session of its own (so neither git nor an ssh it starts has a
// terminal to prompt on), with every variable whose name begins "GIT_"
// removed from its environment, under the options' `git_timeout` per
// command; on a timeout or a cancellation its whole process group is killed.
// The engine passes git no credentials but those of the address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "platform/runtime/process.h"
#include "source/types.h"
#include "source/uri.h"

namespace vesnar::source::git {

// The refusal of an address whose credentials hold a delimiter as written,
// or that holds an "@" after its host; it quotes nothing of the address.
inline constexpr std::string_view kAmbiguousCredentials =
    "git package source address is ambiguous: percent-encode \"/\", \"#\", \"?\" and \"@\" in its credentials as "
    "%2F, %23, %3F and %40, and every \"@\" after its host as %40";

// The refusal of an ssh address with a password: ssh takes none from an
// address, and git would hand it to ssh on a command line any local user
// can read. It quotes nothing of the address.
inline constexpr std::string_view kSshPassword =
    "git+ssh package source addresses cannot carry a password; use an ssh key";

// Success, or "git package ref must not begin with '-': {}" (the ref), so
// that no ref can reach git as an option. An empty text passes.
error::Result<void> validate_git_ref(std::string_view ref);

// The address with its ref and subdirectory percent-decoded, as the stager
// and the check use them: after its host an address writes an "@" as %40,
// and names the ref or directory that decodes to. The location is left as
// written (git decodes it).
//   with_decoded_fragment(parse("git+https://host/r#v1%40x:pkgs/%40acme")) has ref "v1@x", subdir "pkgs/@acme"
uri::SourceUri with_decoded_fragment(uri::SourceUri address);

// True exactly when the text is 40 bytes, each 0-9, a-f or A-F.
bool is_full_git_commit(std::string_view text) noexcept;

// Removes from the child's environment every variable of ours whose name
// begins "GIT_" (upper case exactly: GIT_DIR goes, git_foo stays). Every
// other variable is inherited unchanged.
void scrub_git_process_variables(platform::runtime::Command& command);

// Fetches the repository into "clone" inside a new temporary directory and
// returns it as a one-layer source fingerprinted by the commit checked out
// (GitCommit, as "rev-parse HEAD" printed it, trimmed). The package root is
// the clone, or the fragment's subdirectory in it (source::path::
// select_subdir). A ref that is a full commit pins the package: a full clone
// and a detached checkout of it, and the result is immutable; any other ref
// is a shallow clone of that branch or tag, no ref the remote's default
// branch.
//
// Children, in order, each under the full `git_timeout`:
//   git [credential options] clone --quiet [--depth=1] [--branch <ref>] <url> <tmp>/clone
//   git checkout --quiet <commit>              (full commit only; in the clone)
//   git rev-parse HEAD                         (in the clone)
// While the clone and the checkout run, the clone's size on disk (each entry
// its length or its allocated space, whichever is larger; repository data
// and working tree alike) is taken every 100 ms and once more when the child
// has succeeded: past the options' `max_git_clone_bytes` the child's process
// group is killed and the staging fails. A remote can thus write at most the
// limit plus what it sends between two looks.
// Failures, in order of the steps:
//   "invalid git package source"                          scheme not "git+..."
//   "git package source scheme is not supported: git+{}"  transport
//   kAmbiguousCredentials
//   kSshPassword                                          (ssh user information holding a ":", decoded)
//   "git package source credentials must not contain a line break or NUL"
//   "git package ref must not begin with '-': {}"
//   "failed to create tempdir: {}"
//   "git fetch timed out for package source: {}"          (source text)
//   "git fetch failed for package source: {}"             (git's failure line, below)
//   "git package source is too large: exceeded limit of {} bytes"   (the clone or the checkout)
//   "git checkout timed out for package source"
//   "git checkout failed for package source: {}"
//   "git rev-parse timed out for package source"
//   "git rev-parse failed for package source: {}"
//   select_subdir's messages
// and for any child "required tool `git` was not found on PATH" or
// "failed to run git: {}" (the I/O error). A failed command is quoted by
// one line of its standard error (a "\r" or "\n" ends a line): the first
// that begins "fatal:" or "error:", else the last that is not blank, as a
// short escaped excerpt (platform::text::excerpt_for_message): the remote
// chooses much of what git prints, so no more than that reaches a message.
// Of a chatty git's standard error the last 1 MiB is kept, where git says
// why it failed. The temporary directory is deleted on the
// blocking pool on every failure (before the failure is returned) and when
// the awaiting task is cancelled (which kills the child first).
asio::awaitable<error::Result<types::LoadedPackageSource>> stage_git_repo(uri::SourceUri address, std::string source,
                                                                         types::SourceOptions options);

// The commit a named ref of the remote points at now, with one child:
//   git [credential options] ls-remote <url> -- <ref> <ref>^{}
// The line for refs/heads/<ref> wins, else refs/tags/<ref>^{} (the commit an
// annotated tag points at), else refs/tags/<ref>, in the order clone
// resolves "--branch"; otherwise the first word of the first non-blank line.
// Failures, in order:
//   "invalid git package source"                          scheme not "git+..."
//   "git package source scheme is not supported: git+{}"  transport
//   kAmbiguousCredentials
//   kSshPassword                                          (ssh user information holding a ":", decoded)
//   "git package source credentials must not contain a line break or NUL"
//   "git package source has no ref"
//   "git package ref must not begin with '-': {}"
//   "git check timed out for package source: {}"          (source text)
//   "required tool `git` was not found on PATH" / "failed to run git: {}"
//   "git check failed for package source: {}"             (git's failure line, as above)
//   "git ref `{}` was not found in `{}`"                  (ref, source text)
asio::awaitable<error::Result<std::string>> git_ls_remote(uri::SourceUri address, std::string source,
                                                         types::SourceOptions options);

// The commit id that ls-remote output names for `ref` (the choice described
// above), or nothing when no line holds any text. Lines end at "\n"; a "\r"
// before it is dropped.
std::optional<std::string> ls_remote_commit(std::string_view output, std::string_view ref);

}  // namespace vesnar::source::git
