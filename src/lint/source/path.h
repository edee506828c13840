// lint::source::path: how documents are named (package paths), their file
// URIs, and the check that keeps every document inside its package.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vesnar::lint::source::path {

// The "/"-joined package-relative path that names a document everywhere:
// the path's normal components only (a root, ".", ".." and empty components
// are dropped, not resolved), each as UTF-8 with ill-formed bytes replaced
// by U+FFFD.
//   package_path("variables/./a/../b.toml") == "variables/a/b.toml"
//   package_path("/x/y") == "x/y"
std::string package_path(const std::filesystem::path& path);

// "file://" followed by the path's bytes (lossy UTF-8), every byte other than
// an ASCII letter, digit, "-", ".", "/", ":", "_" or "~" written as "%XX".
//   file_uri("/tmp/my pkg/é.toml") == "file:///tmp/my%20pkg/%C3%A9.toml"
std::string file_uri(const std::filesystem::path& path);

// Display text of an operating-system error: its description, then
// " (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The canonical absolute form of `path` (links, "." and ".." resolved), or
// the os_error_text of the failure; a path holding a NUL byte fails as
// EINVAL without reaching the system. Blocking.
std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path);

// Why `full` may not be read as a document of the package at `root`, or
// nothing. Blocking (two canonicalisations). A root or file that does not
// exist is no containment error; other failures give "failed to canonicalize
// package root: {}" or "failed to canonicalize path: {}"; a file whose
// canonical path is not below the canonical root (component-wise, so /a/bc
// is not below /a/b) gives "path escapes package".
std::optional<std::string> path_containment_error(const std::filesystem::path& root,
                                                  const std::filesystem::path& full);

// The root's half of that check, done once for many files: the canonical
// root; none with no error when the root does not exist (nothing is then an
// error); or the root's error text. Blocking (one canonicalisation).
struct ContainmentRoot {
  std::optional<std::filesystem::path> canonical;
  std::optional<std::string> error;
};
ContainmentRoot containment_root(const std::filesystem::path& root);

// path_containment_error against a root checked beforehand: the same
// answers, with one canonicalisation per file.
std::optional<std::string> path_containment_error(const ContainmentRoot& root, const std::filesystem::path& full);

// Whether `full` resolves (links followed) to a place outside the root
// checked beforehand. Only a positive answer counts: a path that cannot be
// resolved, or a root that could not be, does not escape. Blocking.
bool escapes_package(const ContainmentRoot& root, const std::filesystem::path& full);

}  // namespace vesnar::lint::source::path
