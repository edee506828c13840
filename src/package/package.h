// package: the manifest checks shared outside the lint pipeline, and the
// small functions that list a package's named files and turn their paths
// into ids and package-relative paths. Stateless; failures are message
// texts that callers pass on unchanged as the message of their own error.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "model/inspection.h"
#include "platform/toml/value.h"

namespace vesnar::package {

// Success, or the first failure in this order:
//   "schema_version" absent or not an integer
//       "package manifest must declare schema_version = 1"
//   an integer other than 1     "unsupported package schema_version: {}"
//   then package_extends_sources' failure, unchanged.
// A manifest that is not a table has no keys.
std::expected<void, std::string> validate_package_manifest(const platform::toml::Value& manifest);

// The "extends" sources in array order (empty when the key is absent), or:
//   not an array                 "package extends must be an array of sources"
// and, at the first element that fails:
//   not a string                 "package extends sources must be strings"
//   empty or white space only    "package extends source must not be blank"
//   leading/trailing white space "package extends source must not contain surrounding whitespace"
std::expected<std::vector<std::string>, std::string> package_extends_sources(const platform::toml::Value& manifest);

// The regular files at any depth under root/directory whose extension (after
// the last dot of the name, a leading dot not counting) equals `extension`
// exactly, as root/directory joined with the path below it. Symbolic links
// are followed, to files and to directories; a link back to a directory of
// the current chain of ancestors is passed over, so a cycle ends and every
// file reachable without one is listed once. Directories that cannot be
// opened (a missing one included) and entries whose metadata cannot be read
// are passed over. Unsorted: listing order per directory, the last-found
// subdirectory visited first.
// Fails with "failed to read {dir}: {error}" (the directory quoted as
// platform::text::path_for_message writes it) when reading the entries of
// an opened directory fails. Each directory's listing runs on the runtime's
// blocking pool, one directory at a time.
asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>> discover_named_files(
    std::filesystem::path root, std::string directory, std::string extension);

// The same walk, in place (blocking), for callers already off the workers.
std::expected<std::vector<std::filesystem::path>, std::string> discover_named_files_blocking(
    const std::filesystem::path& root, std::string_view directory, std::string_view extension);

// The file stem (the name without its last extension; a dot file without
// another dot is its own stem) as UTF-8, or "path has no valid id: {:?}"
// with the path quoted and escaped.
//   id_from_path("lint/archive.tar.lua") == "archive.tar"
std::expected<std::string, std::string> id_from_path(const std::filesystem::path& path);

// `path` without the components of `root` at its start (compared component
// by component), or "prefix not found".
std::expected<std::filesystem::path, std::string> relative_path(const std::filesystem::path& root,
                                                               const std::filesystem::path& path);

// The id of `path` below root/directory: the "/"-joined rest without
// `suffix`; nothing when the path is not below, the rest is not UTF-8, does
// not end with the suffix, is only the suffix, or has "/" just before it.
//   namespaced_id_from_path("/p", "variables", "/p/variables/checkout/theme.toml", ".toml") == "checkout/theme"
std::optional<std::string> namespaced_id_from_path(const std::filesystem::path& root, std::string_view directory,
                                                   const std::filesystem::path& path, std::string_view suffix);

// The summary of the package staged at `root`, read by file layout alone;
// it also proves that the root exists and that its manifest passes the
// manifest checks. Steps, the first failure ending the inspection:
//   canonicalise the root            "package not found: {os error}"
//   read vesnar-package.toml          "failed to read {path}: {error}"
//   parse it as TOML                  "failed to parse {path}: {parser message}"
//   validate_package_manifest         its message
//   model/context/**/*.schema.json    evaluation contexts (files below a
//                                     directory ending "-samples" skipped)
//   model/catalogs/**/*.schema.json   catalogs
//   variables/**/*.toml               variables
//   lint/*.lua (regular files, top level only)  linters; a listing that
//                                     fails midway "failed to read {dir}: {error}"
// Paths in messages are quoted as platform::text::path_for_message writes
// them; the records hold them as platform::text::path_text (lossy UTF-8).
// Each list sorted by URI (linters by id), comparing bytes; a missing
// directory gives an empty list. Only the manifest is opened. Every
// file-system call runs on the runtime's blocking pool.
asio::awaitable<error::Result<model::PackageInspection>> inspect_package(std::filesystem::path root);

}  // namespace vesnar::package
