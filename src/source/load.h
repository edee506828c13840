// source::load: the entry points that stage a package source text into a
// local tree, and the single-source dispatch the extends graph uses.
//
// Staged for now: local directories (used in place, or copied in a snapshot
// load) and "file://" addresses. "https://" archives, "git+" repositories
// and packages with `extends` fail with a message saying they are not
// available yet; they never load partially.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "source/types.h"

namespace vesnar::source::load {

// Messages of the sources that cannot be staged yet.
inline constexpr const char* kHttpsNotAvailable = "https package sources are not available yet";
inline constexpr const char* kGitNotAvailable = "git package sources are not available yet";

// Loads `source` through the extends graph with snapshot off (a local
// directory is used in place), no parent context and a fresh extends chain.
// The graph's result or error, unchanged.
asio::awaitable<error::Result<types::LoadedPackageSource>> load_package_source(std::string source,
                                                                              types::SourceOptions options);

// The same with snapshot on: a local directory is copied into a temporary
// directory first.
asio::awaitable<error::Result<types::LoadedPackageSource>> load_package_source_snapshot(std::string source,
                                                                                       types::SourceOptions options);

// One source without its extends, by its parsed form, snapshot off:
//   local path   the text as a path, in place (existence not examined)
//   "file"       stage_file_uri
//   "http"       "http:// package sources are not supported; use https://"
//   "https"      kHttpsNotAvailable
//   "git+..."    kGitNotAvailable
//   other        "package source scheme is not supported: {}" (lower-cased scheme)
asio::awaitable<error::Result<types::LoadedPackageSource>> load_single_package_source(std::string source,
                                                                                     types::SourceOptions options);

// Snapshot on: a local path is snapshotted; a "file" address without
// fragment snapshots its location (which becomes the layer's source text),
// with one "file:// package sources do not support fragments"; anything
// else as load_single_package_source.
asio::awaitable<error::Result<types::LoadedPackageSource>> load_single_package_source_snapshot(
    std::string source, types::SourceOptions options);

// A one-layer loaded source: the layer holds copies of the fingerprint and
// the source text and the same immutable flag.
types::LoadedPackageSource loaded_single_layer(std::string source, types::StagedPackage staged,
                                               std::optional<types::SourceFingerprint> fingerprint, bool immutable);

}  // namespace vesnar::source::load
