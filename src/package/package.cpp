// package: manifest checks, named-file discovery and path ids.
//
// Paths are compared the way the package summary names files: component by
// component, empty components and "." after the first dropped, so
// "/p/./variables//a.toml" lies below "/p/variables".
#include "package/package.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lint/source/discover.h"
#include "lint/source/path.h"
#include "lint/source/walk_guard.h"
#include "platform/runtime/runtime.h"
#include "platform/text/utf8.h"
#include "platform/text/white_space.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::package {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchemaVersionRequired = "package manifest must declare schema_version = 1";
constexpr std::string_view kExtendsNotArray = "package extends must be an array of sources";
constexpr std::string_view kExtendsNotString = "package extends sources must be strings";
constexpr std::string_view kExtendsBlank = "package extends source must not be blank";
constexpr std::string_view kExtendsPadded = "package extends source must not contain surrounding whitespace";
constexpr std::string_view kPrefixNotFound = "prefix not found";

// The path's components: "/" for an absolute root, then the names; empty
// components (doubled or trailing separators) and "." anywhere but first are
// dropped.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& element : path) {
    std::string text = element.string();
    if (text.empty()) continue;
    if (text == "." && !parts.empty()) continue;
    parts.push_back(std::move(text));
  }
  return parts;
}

// The components of `path` after those of `base`, or nothing when `base` is
// not a component-wise prefix.
std::optional<std::vector<std::string>> strip_components(const fs::path& base, const fs::path& path) {
  const auto base_parts = components(base);
  auto parts = components(path);
  if (base_parts.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (base_parts[i] != parts[i]) return std::nullopt;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()));
  return parts;
}

// ---------------------------------------------------------------------------
// Discovery

using lint::source::walk_guard::DirectoryKey;
using lint::source::walk_guard::Visit;
using lint::source::walk_guard::WalkGuard;

// A directory waiting on the stack, with the chain of directories it was
// reached through (itself included), and whether it is a revisit along
// another path.
struct PendingDirectory {
  fs::path path;
  std::vector<DirectoryKey> chain;
  bool alias = false;
};

struct FoundDirectory {
  fs::path path;
  DirectoryKey key;
};

// What one directory holds: matching files and subdirectories in listing
// order, or the failure of reading its entries. A directory that cannot be
// opened lists nothing.
struct DirectoryListing {
  std::vector<fs::path> files;
  std::vector<FoundDirectory> directories;
  std::size_t entries = 0;  // every entry read, matching or not
  std::optional<std::string> error;
};

bool has_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view found = std::string_view(name).substr(dot + 1);
  return found == extension && platform::text::is_valid_utf8(found);
}

// Lists one directory. A link to a directory outside the package is not
// taken: the walk stays inside what the package holds.
DirectoryListing list_directory(const fs::path& directory, const std::string& extension,
                                const lint::source::path::ContainmentRoot& package) {
  DirectoryListing listing;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) return listing;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    ++listing.entries;
    const fs::path entry = it->path();
    struct stat info {};
    if (::stat(entry.c_str(), &info) != 0) continue;  // a dangling link, a vanished entry
    if (S_ISREG(info.st_mode)) {
      if (has_extension(entry, extension)) listing.files.push_back(entry);
    } else if (S_ISDIR(info.st_mode)) {
      std::error_code link_error;
      if (it->is_symlink(link_error) && lint::source::path::escapes_package(package, entry)) continue;
      listing.directories.push_back({entry, DirectoryKey{info.st_dev, info.st_ino}});
    }
  }
  if (error) {
    // Worded and quoted as the lint walk's failed listing: one path, one form.
    namespace discover = lint::source::discover;
    const discover::ListingFailure failure{lint::source::path::os_error_text(error.value())};
    listing.error = discover::listing_error(directory, failure).message;
  }
  return listing;
}

// Takes one listing into the walk: its files into the result, its
// subdirectories onto the stack when the guard admits them.
void take_listing(const PendingDirectory& current, DirectoryListing listing, WalkGuard& guard,
                  std::vector<fs::path>& files, std::vector<PendingDirectory>& stack) {
  if (current.alias) guard.spend(listing.entries);
  for (auto& file : listing.files) files.push_back(std::move(file));
  for (auto& found : listing.directories) {
    const Visit visit = guard.admit(current.chain, found.key);
    if (visit == Visit::Skip) continue;
    PendingDirectory next{std::move(found.path), current.chain, visit == Visit::Alias};
    next.chain.push_back(found.key);
    stack.push_back(std::move(next));
  }
}

// The walk's first directory; its chain holds its own identity when it can
// be examined. Blocking. The guard is the caller's to update (start_walk):
// a pool job must not reach into the walk, which a cancellation may end
// while the job still runs.
struct WalkStart {
  PendingDirectory first;
  lint::source::path::ContainmentRoot package;  // what the walk stays inside
  bool outside = false;                          // the directory itself leads out of it
};

WalkStart start_directory(const fs::path& root, std::string_view directory) {
  WalkStart start{PendingDirectory{root / fs::path(directory), {}}, lint::source::path::containment_root(root)};
  start.outside = lint::source::path::escapes_package(start.package, start.first.path);
  if (auto key = lint::source::walk_guard::directory_key(start.first.path)) start.first.chain.push_back(*key);
  return start;
}

void start_walk(const PendingDirectory& start, WalkGuard& guard) {
  if (!start.chain.empty()) guard.start(start.chain.front());
}

}  // namespace

// ---------------------------------------------------------------------------
// Manifest checks

std::expected<void, std::string> validate_package_manifest(const platform::toml::Value& manifest) {
  const platform::toml::Value* version = manifest.find("schema_version");
  const std::int64_t* number = version ? version->as_integer() : nullptr;
  if (!number) return std::unexpected(std::string(kSchemaVersionRequired));
  if (*number != 1) return std::unexpected(fmt::format("unsupported package schema_version: {}", *number));
  auto sources = package_extends_sources(manifest);
  if (!sources) return std::unexpected(std::move(sources.error()));
  return {};
}

std::expected<std::vector<std::string>, std::string> package_extends_sources(const platform::toml::Value& manifest) {
  std::vector<std::string> sources;
  const platform::toml::Value* extends = manifest.find("extends");
  if (!extends) return sources;
  const auto* array = extends->as_array();
  if (!array) return std::unexpected(std::string(kExtendsNotArray));
  for (const auto& element : *array) {
    const std::string* text = element.as_string();
    if (!text) return std::unexpected(std::string(kExtendsNotString));
    if (platform::text::is_blank(*text)) return std::unexpected(std::string(kExtendsBlank));
    if (platform::text::trim_white_space(*text).size() != text->size()) {
      return std::unexpected(std::string(kExtendsPadded));
    }
    sources.push_back(*text);
  }
  return sources;
}

// ---------------------------------------------------------------------------
// Discovery

asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>> discover_named_files(
    std::filesystem::path root, std::string directory, std::string extension) {
  // Each job is a named closure moved into run_blocking, and each co_await
  // stands in a plain statement: GCC 12 destroys a closure temporary that is
  // passed to a coroutine inside a co_await expression twice.
  std::vector<fs::path> files;
  std::vector<PendingDirectory> stack;
  WalkGuard guard;
  auto start_job = [root, directory] { return start_directory(root, directory); };
  WalkStart start;
  start = co_await platform::runtime::run_blocking(std::move(start_job));
  if (!start.outside) {
    start_walk(start.first, guard);
    stack.push_back(std::move(start.first));
  }
  std::optional<std::string> failure;
  while (!stack.empty() && !failure) {
    PendingDirectory current = std::move(stack.back());
    stack.pop_back();
    auto list_job = [path = current.path, extension, package = start.package] {
      return list_directory(path, extension, package);
    };
    DirectoryListing listing;
    listing = co_await platform::runtime::run_blocking(std::move(list_job));
    if (listing.error) {
      failure = std::move(listing.error);
    } else {
      take_listing(current, std::move(listing), guard, files, stack);
    }
  }
  std::expected<std::vector<fs::path>, std::string> result;
  if (failure) {
    result = std::unexpected(std::move(*failure));
  } else {
    result = std::move(files);
  }
  co_return result;
}

std::expected<std::vector<std::filesystem::path>, std::string> discover_named_files_blocking(
    const std::filesystem::path& root, std::string_view directory, std::string_view extension) {
  const std::string wanted(extension);
  std::vector<fs::path> files;
  std::vector<PendingDirectory> stack;
  WalkGuard guard;
  WalkStart start = start_directory(root, directory);
  if (!start.outside) {
    start_walk(start.first, guard);
    stack.push_back(std::move(start.first));
  }
  while (!stack.empty()) {
    PendingDirectory current = std::move(stack.back());
    stack.pop_back();
    DirectoryListing listing = list_directory(current.path, wanted, start.package);
    if (listing.error) return std::unexpected(std::move(*listing.error));
    take_listing(current, std::move(listing), guard, files, stack);
  }
  return files;
}

// ---------------------------------------------------------------------------
// Path ids

std::expected<std::string, std::string> id_from_path(const std::filesystem::path& path) {
  // The file name is the last component, unless that is "..", a root or
  // nothing at all.
  const auto parts = components(path);
  std::optional<std::string> name;
  if (!parts.empty()) {
    const std::string& last = parts.back();
    if (last != "." && last != ".." && last != "/") name = last;
  }
  if (name) {
    const std::size_t dot = name->rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? *name : name->substr(0, dot);
    if (platform::text::is_valid_utf8(stem)) return stem;
  }
  return std::unexpected(fmt::format("path has no valid id: {}", platform::text::quoted_debug(path.string())));
}

std::expected<std::filesystem::path, std::string> relative_path(const std::filesystem::path& root,
                                                               const std::filesystem::path& path) {
  auto rest = strip_components(root, path);
  if (!rest) return std::unexpected(std::string(kPrefixNotFound));
  fs::path relative;
  for (const auto& part : *rest) relative /= part;
  return relative;
}

std::optional<std::string> namespaced_id_from_path(const std::filesystem::path& root, std::string_view directory,
                                                   const std::filesystem::path& path, std::string_view suffix) {
  auto rest = strip_components(root / fs::path(directory), path);
  if (!rest) return std::nullopt;
  std::string rel;
  for (const auto& part : *rest) {
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  if (!platform::text::is_valid_utf8(rel)) return std::nullopt;
  if (!rel.ends_with(suffix) || rel.size() == suffix.size()) return std::nullopt;
  const std::size_t cut = rel.size() - suffix.size();
  if (rel[cut - 1] == '/') return std::nullopt;
  rel.resize(cut);
  return rel;
}

}  // namespace vesnar::package
