// source::local: "file://" staging, snapshots and the recursive copy.
#include "platform/text/path_text.h"
#include "source/local.h"

#include <memory>
#include <system_error>
#include <vector>

#include "lint/source/path.h"
#include "source/blocking.h"
#include "source/layer/files.h"
#include "source/load.h"
#include "source/path.h"

namespace vesnar::source::local {

namespace fs = std::filesystem;

namespace {

std::string io_text(const std::error_code& ec) { return lint::source::path::os_error_text(ec.value()); }

using platform::text::path_text;
using platform::text::path_for_message;

// Steps 1 to 4 of copying one directory: check it, create its copy, open it.
error::Result<fs::directory_iterator> open_directory(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    const std::string text = ec ? io_text(ec) : lint::source::path::os_error_text(ENOENT);
    return error::failf("failed to inspect package {}: {}", path_for_message(source), text);
  }
  if (status.type() != fs::file_type::directory) {
    return error::failf("package source is not a directory: {}", path_for_message(source));
  }
  ec = path::create_copy_directory(target);
  if (ec) return error::failf("failed to create package snapshot {}: {}", path_for_message(target), io_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return error::failf("failed to read package directory {}: {}", path_for_message(source), io_text(ec));
  return it;
}

// The temporary directory of a snapshot, shared with the copy job: when the
// awaiting task is cancelled the job may still be writing, so whichever of
// the two lets go last deletes the directory. On success the task moves the
// directory out, leaving nothing to delete here.
struct SharedTempDir {
  explicit SharedTempDir(types::TempDir d) : dir(std::move(d)) {}
  types::TempDir dir;
};

struct SnapshotJob {
  std::shared_ptr<SharedTempDir> owner;
  fs::path source;
  fs::path target;
  error::Result<void> operator()() const { return copy_dir_recursive(source, target); }
};

}  // namespace

error::Result<types::StagedPackage> stage_file_uri(const uri::SourceUri& address) {
  if (address.reference || address.subdir) return error::fail("file:// package sources do not support fragments");
  return types::StagedPackage{fs::path(address.location), std::nullopt};
}

error::Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  struct Level {
    fs::directory_iterator it;
    fs::path target;
  };
  std::vector<Level> stack;
  auto root = open_directory(source, target);
  if (!root) return std::unexpected(std::move(root.error()));
  stack.push_back(Level{std::move(*root), target});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry entry = *level.it;
    const fs::path destination = level.target / entry.path().filename();
    std::error_code ec;
    // Advance now: a directory pushed below would invalidate `level`.
    level.it.increment(ec);
    if (ec) return error::failf("failed to read package entry: {}", io_text(ec));
    const fs::file_status status = fs::symlink_status(entry.path(), ec);
    if (ec) return error::failf("failed to inspect package entry {}: {}", path_for_message(entry.path()), io_text(ec));
    switch (status.type()) {
      case fs::file_type::regular: {
        // Opened without following links and checked again once open: an
        // entry swapped for a link or a FIFO since it was examined is
        // refused, never followed out of the package or blocked on.
        auto copied = layer::files::copy_regular_file(entry.path(), destination);
        if (!copied) {
          return error::failf("failed to copy package entry {}: {}", path_for_message(entry.path()), copied.error());
        }
        break;
      }
      case fs::file_type::directory: {
        auto child = open_directory(entry.path(), destination);
        if (!child) return std::unexpected(std::move(child.error()));
        stack.push_back(Level{std::move(*child), destination});
        break;
      }
      default:
        return error::failf("package snapshot contains unsupported entry type: {}", path_for_message(entry.path()));
    }
  }
  return {};
}

asio::awaitable<error::Result<types::LoadedPackageSource>> snapshot_local_path(fs::path path) {
  std::string layer_source = path_text(path);
  auto temp = types::TempDir::create();
  if (!temp) co_return std::unexpected(std::move(temp.error()));
  fs::path target = temp->path() / "package";
  auto owner = std::make_shared<SharedTempDir>(std::move(*temp));
  auto pending = blocking::run(SnapshotJob{owner, path, target});
  auto copied = co_await std::move(pending);
  // The job has ended: the directory is ours alone again, and a failure
  // deletes the partial copy before returning.
  types::TempDir dir = std::move(owner->dir);
  if (!copied) co_return error::failf("package snapshot task failed: {}", copied.error());
  if (!*copied) co_return std::unexpected(std::move(copied->error()));
  types::StagedPackage staged{std::move(target), std::move(dir)};
  co_return load::loaded_single_layer(std::move(layer_source), std::move(staged), std::nullopt, false);
}

}  // namespace vesnar::source::local
