// source::load: the entry points that stage a package source text into a
// local tree, and the single-source dispatch the extends graph uses.
//
// Staged: local directories (used in place, or copied in a snapshot load),
// "file://" addresses, "https://" archives (source/archive.h) and "git+"
// repositories; a package with `extends` is composed with its bases
// (source/layer/graph.h).
#pragma once

#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "source/types.h"

namespace vesnar::source::load {

// A failure as the entry points below return it: the mentions of
// `sources` redacted (uri::redact_source_mentions), and then the controls
// and bidirectional formatting characters that a caller's source text, a
// staged tree's file names, its manifests or the bases they name put in it
// escaped (platform::text::escaped_for_message; a message without them is
// unchanged). In that order: escaped first, a source with a blank, a tab or
// a bidirectional mark in its password would no longer be found.
error::VesnarError shown_failure(const error::VesnarError& failure, std::span<const std::string> sources);

// Loads `source` through the extends graph with snapshot off (a local
// directory is used in place), no parent context and a fresh extends chain.
// The graph's result, or its error shown (shown_failure) with the source
// texts of the load: the root's and every base's.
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
//   "https"      archive::stage_https_archive (a private copy in both modes)
//   "git+..."    git::stage_git_repo (any "git+" scheme; it refuses the
//                transports other than https, ssh and file)
//   other        "package source scheme is not supported: {}" (lower-cased scheme)
asio::awaitable<error::Result<types::LoadedPackageSource>> load_single_package_source(std::string source,
                                                                                     types::SourceOptions options);

// Snapshot on: a local path is snapshotted; a "file" address without
// fragment snapshots its location (which becomes the layer's source text),
// with one "file:// package sources do not support fragments"; anything
// else as load_single_package_source.
asio::awaitable<error::Result<types::LoadedPackageSource>> load_single_package_source_snapshot(
    std::string source, types::SourceOptions options);

// Tells cheaply whether the package at `source` changed since `current`
// (the fingerprint of the loaded package, if it has one), without staging
// it. Only this one text is examined, never the extends inside the package.
//   local path, "file://..."       Unknown (nothing is touched)
//   "http://..."                   "http:// package sources are not supported; use https://"
//   "https://..."                  a reference fails with "https package sources only support
//                                  #:subdir fragments"; then archive::https_archive_validator
//                                  (its messages): Unknown without a validator, Unchanged when it
//                                  equals `current`, else Changed with it
//   "git+...", no ref              Unknown (the remote's default branch is not probed)
//   "git+...#<40 hex digits>"      Immutable, GitCommit holding the ref as written; no process
//   "git+...#<ref>"                git::git_ls_remote (its messages); Unchanged when the commit
//                                  equals `current`, else Changed with it
//   any other scheme               "package source scheme is not supported: {}"
// Changed always carries the new fingerprint. Every failure, parse's
// included, is shown (shown_failure) with `source`.
// Cancelling the await kills a running git child.
asio::awaitable<error::Result<types::SourceProbe>> probe_package_source(
    std::string source, types::SourceOptions options, std::optional<types::SourceFingerprint> current);

// A one-layer loaded source: the layer holds copies of the fingerprint and
// the source text and the same immutable flag.
types::LoadedPackageSource loaded_single_layer(std::string source, types::StagedPackage staged,
                                               std::optional<types::SourceFingerprint> fingerprint, bool immutable);

}  // namespace vesnar::source::load
