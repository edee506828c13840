// source::path: the path guards every stager relies on: choosing a
// subdirectory of a staged tree without leaving it, the test that a relative
// path only points downwards, and a regular-file test; and the directory step
// of the tree copies.
//
// File-system calls run on the runtime's blocking pool, one job per call,
// and are awaited; cancelling the await drops the job's result. A job that
// cannot deliver its result reads as the I/O error "background task failed".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "lint/source/source.h"

namespace vesnar::source::path {

// The I/O error text of a blocking job that could not deliver its result.
using lint::source::kBackgroundTaskFailed;

// The package root to use inside a staged tree: the canonical root without a
// subdirectory, else the canonical root/subdir, which must stay inside the
// canonical root (compared component by component). Failures, in order:
//   "failed to canonicalize staged package root {}: {}"   (root, I/O error)
//   "package source subdir is unsafe: {}"                 (relative_path_is_safe refused it)
//   "package source subdir `{}` was not found in `{}`"    (subdir, source text)
//   "package source subdir `{}` is not a directory"
//   "failed to canonicalize package source subdir `{}`: {}"
//   "package source subdir `{}` escapes staged package"   (e.g. a link leading outside)
asio::awaitable<error::Result<std::filesystem::path>> select_subdir(std::filesystem::path root,
                                                                    std::optional<std::string> subdir,
                                                                    std::string source);

// True when the "/"-separated path is non-empty, not absolute, and every
// component is a plain name (no "..", and no "." as the first component),
// where runs of "/" count as one, a trailing "/" is ignored and "."
// components are dropped except the first.
//   safe: "a/b", "a/./b", "a//b/", "a/.", ".gitignore", "a/.git/b"
//   unsafe: "", ".", "./a", "..", "a/../b", "/a"
bool relative_path_is_safe(std::string_view path);

// True when the path (links followed) is a regular file; false for every
// failure and every other type. Never fails.
asio::awaitable<bool> async_is_file(std::filesystem::path path);

// True when `path` starts with every component of `base`, component by
// component (so /a/bc is not within /a/b; /a/b is within itself). Both are
// taken as given: canonicalise them first to judge where they lead.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Makes the directory `dir` as a tree copy reaches it, parent first: one
// level (nothing when a directory is there already). When that fails (the
// parent is missing too, at the root of a copy, or anything else) the
// library's many-level call decides and its error is returned. That call
// alone is not used first: it refuses to make more than 1000 missing levels
// at once ("File name too long"), and one level at a time has no such cap.
// Blocking; an empty error on success.
std::error_code create_copy_directory(const std::filesystem::path& dir);

}  // namespace vesnar::source::path
