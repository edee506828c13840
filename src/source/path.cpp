// source::path: subdirectory selection and path safety.
#include "platform/text/path_text.h"
#include "source/path.h"

#include <exception>
#include <expected>
#include <system_error>

#include "lint/source/path.h"
#include "source/blocking.h"

namespace vesnar::source::path {

namespace {

using IoResult = std::expected<std::filesystem::path, std::string>;
using TypeResult = std::expected<std::filesystem::file_type, std::string>;

std::string io_text(const std::error_code& ec) { return lint::source::path::os_error_text(ec.value()); }

struct CanonicalJob {
  std::filesystem::path path;
  IoResult operator()() const { return lint::source::path::canonical_path(path); }
};

struct StatusJob {
  std::filesystem::path path;
  TypeResult operator()() const {
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return std::unexpected(io_text(ec));
    if (status.type() == std::filesystem::file_type::not_found) {
      return std::unexpected(lint::source::path::os_error_text(ENOENT));
    }
    return status.type();
  }
};

}  // namespace

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::error_code create_copy_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::create_directory(dir, ec) || !ec) return {};
  std::filesystem::create_directories(dir, ec);
  return ec;
}

bool relative_path_is_safe(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    // A "." counts only as the first component ("./a"); ".." anywhere. A
    // name that merely begins with "." (".gitignore") is a plain name.
    if (component == ".") {
      if (first) return false;
      continue;
    }
    first = false;
    if (component == "..") return false;
  }
  return true;
}

asio::awaitable<error::Result<std::filesystem::path>> select_subdir(std::filesystem::path root,
                                                                    std::optional<std::string> subdir,
                                                                    std::string source) {
  auto root_job = blocking::run_io(CanonicalJob{root});
  IoResult canonical_root = co_await std::move(root_job);
  if (!canonical_root) {
    co_return error::failf("failed to canonicalize staged package root {}: {}", platform::text::path_for_message(root),
                           canonical_root.error());
  }
  if (!subdir) co_return std::move(*canonical_root);
  if (!relative_path_is_safe(*subdir)) co_return error::failf("package source subdir is unsafe: {}", *subdir);
  const std::filesystem::path joined = root / *subdir;
  auto status_job = blocking::run_io(StatusJob{joined});
  TypeResult type = co_await std::move(status_job);
  if (!type) co_return error::failf("package source subdir `{}` was not found in `{}`", *subdir, source);
  if (*type != std::filesystem::file_type::directory) {
    co_return error::failf("package source subdir `{}` is not a directory", *subdir);
  }
  auto subdir_job = blocking::run_io(CanonicalJob{joined});
  IoResult canonical = co_await std::move(subdir_job);
  if (!canonical) {
    co_return error::failf("failed to canonicalize package source subdir `{}`: {}", *subdir, canonical.error());
  }
  if (!path_is_within(*canonical, *canonical_root)) {
    co_return error::failf("package source subdir `{}` escapes staged package", *subdir);
  }
  co_return std::move(*canonical);
}

asio::awaitable<bool> async_is_file(std::filesystem::path path) {
  auto job = blocking::run_io(StatusJob{std::move(path)});
  TypeResult type = co_await std::move(job);
  co_return type && *type == std::filesystem::file_type::regular;
}

}  // namespace vesnar::source::path
