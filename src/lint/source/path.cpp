// lint::source::path: package paths, file URIs and package containment.
#include "lint/source/path.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/text/path_text.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::source::path {

// Different spellings can share one name, as "a/../b" and "a/b" both give "a/b". The source store
// looks up documents and overlays by this result.
std::string package_path(const std::filesystem::path& path) {
  std::string out;
  for (const std::filesystem::path& component : path) {
    const std::string& bytes = component.native();
    // Iterating "/x/y/" yields "/", "x", "y" and an empty component for the trailing separator;
    // only "x" and "y" are kept.
    if (bytes.empty() || bytes == "." || bytes == ".." || bytes == "/") continue;
    if (!out.empty()) out.push_back('/');
    out += platform::text::decode_lossy(bytes);
  }
  return out;
}

std::string file_uri(const std::filesystem::path& path) {
  const std::string text = platform::text::path_text(path);
  std::string out = "file://";
  out.reserve(out.size() + text.size());
  for (char ch : text) {
    // As a signed char, a byte from 0x80 up would be negative and would not format as two hex
    // digits. "%" itself is not kept and becomes "%25", so an escape cannot be confused with
    // literal text.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::generic_category().message(error_number), error_number);
}

std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path) {
  // The system calls would read the path only up to a NUL byte and resolve
  // a different one (an empty path is the working directory).
  if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
  // With an error code passed in, canonical reports a missing or unreadable path here instead of
  // throwing a filesystem error.
  std::error_code ec;
  std::filesystem::path out = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return out;
}

namespace {

// Only the generic and system categories carry operating-system error numbers, so a value from
// another category is not shown as one.
std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// Comparing with std::errc goes through the error condition, so the match does not depend on which
// category reported the error.
bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Component-wise prefix: /a/b contains /a/b/c but not /a/bc.
bool starts_with(const std::filesystem::path& full, const std::filesystem::path& root) {
  auto f = full.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator of the root
    // If the full path ends first, the root is the deeper one and does not contain it. Equal paths
    // pass the loop, so the root counts as inside itself.
    if (f == full.end() || *f != *r) return false;
  }
  return true;
}

}  // namespace

ContainmentRoot containment_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (!ec) return ContainmentRoot{std::move(canonical), std::nullopt};
  // Both members stay empty, which path_containment_error and escapes_package each read as nothing
  // to object to.
  if (is_not_found(ec)) return ContainmentRoot{};
  return ContainmentRoot{std::nullopt, fmt::format("failed to canonicalize package root: {}", error_text(ec))};
}

// A root error is decided before the file is looked at, so every file checked against that root
// gets the same text.
std::optional<std::string> path_containment_error(const ContainmentRoot& root, const std::filesystem::path& full) {
  if (root.error) return root.error;
  if (!root.canonical) return std::nullopt;
  std::error_code ec;
  std::filesystem::path canonical_full = std::filesystem::canonical(full, ec);
  if (ec) {
    // An absent file passes here; if it is then read, read_text_file reports the absence. This
    // also lets an overlay stand for a file that is not on disk.
    if (is_not_found(ec)) return std::nullopt;
    return fmt::format("failed to canonicalize path: {}", error_text(ec));
  }
  // Both sides have their links resolved, so with root /a/b a link /a/b/x that leads to /c/x is
  // refused although its own spelling is below the root.
  if (!starts_with(canonical_full, *root.canonical)) return std::string("path escapes package");
  return std::nullopt;
}

// Unlike path_containment_error, this ignores the root's error text and any failure to resolve the
// file, so false does not prove that the file is inside.
bool escapes_package(const ContainmentRoot& root, const std::filesystem::path& full) {
  if (!root.canonical) return false;
  std::error_code ec;
  const std::filesystem::path canonical_full = std::filesystem::canonical(full, ec);
  return !ec && !starts_with(canonical_full, *root.canonical);
}

std::optional<std::string> path_containment_error(const std::filesystem::path& root,
                                                  const std::filesystem::path& full) {
  // Resolves the root again on each call; for many files, call containment_root once and pass its
  // result, as read_documents does.
  return path_containment_error(containment_root(root), full);
}

}  // namespace vesnar::lint::source::path
