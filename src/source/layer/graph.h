// source::layer::graph: every load of a package source goes through
// load_package_source_graph: resolve the text against the extending
// package, stage it, key it for cycle detection, read the bases its manifest
// extends, load each of them through itself, and compose them all into one
// new tree: the bases in manifest order (each already composed from its own
// bases, depth first), then, after governance enforcement against what the
// bases compose to, the package's own files (source/layer/compose.h,
// source/layer/enforce.h).
//
// Bounds on hostile graphs: at most kMaxExtendsDepth packages on one line
// from the root, at most kMaxGraphPackages packages staged by one load
// (every base counts each time it is reached, the root too), and no cycle.
// A package inside a staged tree (an archive or a git checkout) may extend
// only what lies inside that tree, judged after links are resolved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "source/types.h"

namespace vesnar::source::layer::graph {

// Longest line of packages from the root to its deepest base.
inline constexpr std::size_t kMaxExtendsDepth = 32;

// Most packages one load may stage, the root and every base each time it is
// reached: a few levels that each extend the next twice would otherwise
// stage exponentially many copies of a tiny repository.
inline constexpr std::size_t kMaxGraphPackages = 256;

// Given to the load of a base package by the package extending it.
struct ParentContext {
  std::filesystem::path base_dir;  // relative local extends texts are joined to it
  bool confined = false;           // the extending package lives inside a staged tree
  // With `confined`: the canonical temporary directory owning the archive or
  // checkout that confines, which a relative extends must stay inside once
  // its links are resolved.
  std::filesystem::path confining_dir;
};

// What one top-level load shares with every recursive call it makes.
struct ExtendsChain {
  // The keys of the packages from the root down to the one being loaded;
  // its length is the current depth.
  std::vector<std::string> keys;
  // Packages this load has started to load, the root included.
  std::size_t packages = 0;
  // The source text of each of them, as given or as a manifest wrote it:
  // what the load's failure is redacted of before it is escaped.
  std::vector<std::string> sources{};
};

// Loads one source text, which it adds to `chain.sources`. `chain.keys` is
// as it was when this returns, on every outcome. Failures, in order of the steps:
//   more than 31 keys in the chain       "package extends depth exceeded 32"
//   the 257th package of one load         "package extends graph loads more than the limit of 256 packages"
//                                         (before it is parsed or staged)
//   SourceUri::parse                      (its message)
//   confined relative text leaving the tree (or absolute), also through a link
//                                         "relative package extends source escapes a staged package: {}"
//   confined relative text that cannot be resolved
//                                         "failed to canonicalize package source {}: {}"
//   confined "file" / "git+file" address  "package extends source escapes a staged package: {}"
//   the single-source dispatch            (its message, see source/load.h)
//   package_source_key                    "failed to canonicalize package source {}: {}"
//   a key already in the chain            "package extends cycle detected: {}" (keys joined by " -> ")
//   read_package_extends                  (its messages)
// and with bases:
//   the composition's directory           "failed to create tempdir: {}"
//   a base's own load                     (its message, unchanged)
//   copying a layer                       (compose::copy_package_layer's messages)
//   governance                            (enforce::enforce_layer_governance's messages)
// The result of a package with bases is the composition: its root the
// "package" directory of a new temporary directory it owns; its layers
// those of every base in extends order, then the package's own; immutable
// only when every layer is; its fingerprint combined_layer_fingerprint of
// the layers. Each base's staged tree is deleted right after its copy;
// nothing is left on disk after a failure.
asio::awaitable<error::Result<types::LoadedPackageSource>> load_package_source_graph(
    std::string source, types::SourceOptions options, bool snapshot, std::optional<ParentContext> parent,
    ExtendsChain& chain);

// The text that identifies a package for cycle detection: an address as
// written; for a local path the canonical path (of the staged root when the
// text is empty) in lossy UTF-8, canonicalised on the blocking pool.
asio::awaitable<error::Result<std::string>> package_source_key(std::string source,
                                                               const types::StagedPackage& staged);

// The extends texts of the manifest under `root`, in manifest order. Only
// an absent manifest has none. It is read only as a regular file inside the
// package root (a link to one inside is followed). Failures:
//   "failed to read {}: {}"   (manifest path; the I/O error, "not a regular
//                             file", "path escapes package" for a link
//                             leaving the root, "stream did not contain
//                             valid UTF-8", "background task failed")
//   "failed to parse package manifest {}: {}"   (manifest path, parser message)
//   package::package_extends_sources' message
asio::awaitable<error::Result<std::vector<std::string>>> read_package_extends(std::filesystem::path root);

// The directory against which this package's relative extends resolve: the
// staged root, except for a one-layer snapshot of a local path, whose bases
// resolve against the directory the source names.
std::filesystem::path extend_source_base_path(const types::LoadedPackageSource& loaded);

// The label under which a base's files are recorded: the extends text as
// written when it holds any non-whitespace character, else the source text
// of the base's last layer, else "package".
std::string layer_label(const types::LoadedPackageSource& base, std::string_view extends_text);

// Nothing without layers or when some layer has no fingerprint; the one
// layer's fingerprint; otherwise PackageLayers of all, in order.
std::optional<types::SourceFingerprint> combined_layer_fingerprint(const std::vector<types::SourceLayer>& layers);

}  // namespace vesnar::source::layer::graph
