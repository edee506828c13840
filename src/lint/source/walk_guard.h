// lint::source::walk_guard: which directories a walk that follows symbolic
// links to directories enters.
//
// Without a guard such a walk is unbounded twice over: a link to one of its
// own ancestors is walked again at every level, and a ladder of directories
// each holding two links to the next one doubles the number of paths per
// level (2^40 directory visits before the system stops resolving links). The
// guard keeps every walk linear:
//   - a directory already on the chain of its own ancestors is never entered
//     again, so a cycle is walked once;
//   - the first visit of every directory is always made, so every file below
//     the start is found at least once;
//   - a directory reached again along another path (an alias through links)
//     is entered again, and its files found under that path too, only while
//     the walk's alias budget lasts: `kAliasEntryBudget` directory entries
//     listed in such revisits. A diamond of two links to one directory lists
//     its files under both paths; a hostile ladder costs at most the budget.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_set>

namespace vesnar::lint::source::walk_guard {

// A directory's identity: device and inode, as stat(2) reports them.
struct DirectoryKey {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const DirectoryKey&, const DirectoryKey&) = default;
};

// The identity of the directory at `path` (links followed), or none when it
// cannot be examined or is not a directory. Blocking.
std::optional<DirectoryKey> directory_key(const std::filesystem::path& path);

inline constexpr std::size_t kAliasEntryBudget = 4096;

// How a directory is entered: its first visit, a revisit along another path,
// or not at all.
enum class Visit { First, Alias, Skip };

class WalkGuard {
 public:
  // Whether to enter the directory `key` reached below `chain` (the
  // directories it was reached through, outermost first). Records a first
  // visit; an alias is admitted while budget remains, and the caller reports
  // what it listed there with `spend`.
  Visit admit(std::span<const DirectoryKey> chain, DirectoryKey key);

  // Charges `entries` listed in a revisited directory to the alias budget.
  void spend(std::size_t entries);

  // Marks `key` as visited without a check: the start of a walk.
  void start(DirectoryKey key);

 private:
  struct KeyHash {
    std::size_t operator()(const DirectoryKey& key) const noexcept;
  };
  std::unordered_set<DirectoryKey, KeyHash> seen_;
  std::size_t alias_entries_left_ = kAliasEntryBudget;
};

}  // namespace vesnar::lint::source::walk_guard
