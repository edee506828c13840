// source::local: packages in local directories: "file://" addresses used in
// place, and private snapshots (a recursive copy into a temporary directory)
// that nobody else can change under a package object.
#pragma once

#include <filesystem>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "source/types.h"
#include "source/uri.h"

namespace vesnar::source::local {

// The address's location taken as a path (no percent-decoding:
// "file:///srv/pkg" gives /srv/pkg, "file://pkg" the relative path pkg),
// used in place. The disk is not consulted. A reference or subdir fails with
// "file:// package sources do not support fragments".
error::Result<types::StagedPackage> stage_file_uri(const uri::SourceUri& address);

// Copies the directory at `path` into "package" inside a new temporary
// directory (one blocking job) and returns it as a one-layer source: no
// fingerprint, layer source the path in lossy UTF-8, not immutable.
// Failures: "failed to create tempdir: {}", the copy's error unchanged, or
// "package snapshot task failed: {}" when the job could not deliver its
// result. A failed snapshot leaves nothing behind.
asio::awaitable<error::Result<types::LoadedPackageSource>> snapshot_local_path(std::filesystem::path path);

// Blocking recursive copy of regular files and directories (contents and
// permission bits), entries in listing order; the first failure ends it
// (paths quoted as platform::text::path_for_message writes them):
//   "failed to inspect package {}: {}"          source metadata (links followed)
//   "package source is not a directory: {}"
//   "failed to create package snapshot {}: {}"  target directory
//   "failed to read package directory {}: {}"   listing
//   "failed to read package entry: {}"
//   "failed to inspect package entry {}: {}"    entry metadata (links not followed)
//   "failed to copy package entry {}: {}"
//   "package snapshot contains unsupported entry type: {}"  links, sockets, devices, pipes
// Walks with an explicit stack, so directory depth costs no native stack.
error::Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace vesnar::source::local
