// Directory admission for walks that follow links to directories.

#include "lint/source/walk_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

namespace vesnar::lint::source::walk_guard {

std::optional<DirectoryKey> directory_key(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a link and its target yield the same key; that is what lets the guard
  // recognise a directory under a second path.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return DirectoryKey{info.st_dev, info.st_ino};
}

std::size_t WalkGuard::KeyHash::operator()(const DirectoryKey& key) const noexcept {
  const std::size_t device = std::hash<dev_t>{}(key.device);
  return device ^ (std::hash<ino_t>{}(key.inode) + 0x9e3779b97f4a7c15ULL + (device << 6) + (device >> 2));
}

Visit WalkGuard::admit(std::span<const DirectoryKey> chain, DirectoryKey key) {
  // Tested before the budget, so a link back to an ancestor is refused even when revisits are
  // still affordable.
  if (std::find(chain.begin(), chain.end(), key) != chain.end()) return Visit::Skip;
  if (seen_.insert(key).second) return Visit::First;
  return alias_entries_left_ > 0 ? Visit::Alias : Visit::Skip;
}

// The inner min keeps the unsigned counter from wrapping: with 3 left and 10 entries listed, 3 is
// subtracted and the budget rests at 0.
void WalkGuard::spend(std::size_t entries) {
  // An empty directory still costs a listing.
  alias_entries_left_ -= std::min(alias_entries_left_, std::max<std::size_t>(entries, 1));
}

void WalkGuard::start(DirectoryKey key) { seen_.insert(key); }

}  // namespace vesnar::lint::source::walk_guard
