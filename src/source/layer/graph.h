// source::layer::graph: every load of a package source goes through
// load_package_source_graph: resolve the text against the extending
// package, stage it, key it for cycle detection, and read the bases its
// manifest extends.
//
// Composition of bases is not available yet: a package whose manifest lists
// `extends` fails with kExtendsNotAvailable rather than loading without its
// bases.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "source/types.h"

namespace vesnar::source::layer::graph {

// Longest line of packages from the root to its deepest base.
inline constexpr std::size_t kMaxExtendsDepth = 32;

inline constexpr const char* kExtendsNotAvailable = "package extends are not available yet";

// Given to the load of a base package by the package extending it.
struct ParentContext {
  std::filesystem::path base_dir;  // relative local extends texts are joined to it
  bool confined = false;           // the extending package lives inside a staged tree
};

// Loads one source text. `extends_chain` holds the keys of the packages from
// the root down to the one being loaded; it is as it was when this returns.
// Failures, in order of the steps:
//   more than 31 keys in the chain       "package extends depth exceeded 32"
//   SourceUri::parse                      (its message)
//   confined relative text leaving the tree (or absolute)
//                                         "relative package extends source escapes a staged package: {}"
//   confined "file" / "git+file" address  "package extends source escapes a staged package: {}"
//   the single-source dispatch            (its message, see source/load.h)
//   package_source_key                    "failed to canonicalize package source {}: {}"
//   a key already in the chain            "package extends cycle detected: {}" (keys joined by " -> ")
//   read_package_extends                  (its messages)
//   a non-empty extends list              kExtendsNotAvailable
asio::awaitable<error::Result<types::LoadedPackageSource>> load_package_source_graph(
    std::string source, types::SourceOptions options, bool snapshot, std::optional<ParentContext> parent,
    std::vector<std::string>& extends_chain);

// The text that identifies a package for cycle detection: an address as
// written; for a local path the canonical path (of the staged root when the
// text is empty) in lossy UTF-8, canonicalised on the blocking pool.
asio::awaitable<error::Result<std::string>> package_source_key(std::string source,
                                                               const types::StagedPackage& staged);

// The extends texts of the manifest under `root`, in manifest order. A
// manifest that cannot be read (missing, unreadable, not UTF-8, the job
// lost) has none. Failures: "failed to parse package manifest {}: {}"
// (manifest path, parser message), or package::package_extends_sources'
// message.
asio::awaitable<error::Result<std::vector<std::string>>> read_package_extends(std::filesystem::path root);

// The directory against which this package's relative extends resolve: the
// staged root, except for a one-layer snapshot of a local path, whose bases
// resolve against the directory the source names.
std::filesystem::path extend_source_base_path(const types::LoadedPackageSource& loaded);

// Nothing without layers or when some layer has no fingerprint; the one
// layer's fingerprint; otherwise PackageLayers of all, in order.
std::optional<types::SourceFingerprint> combined_layer_fingerprint(const std::vector<types::SourceLayer>& layers);

}  // namespace vesnar::source::layer::graph
