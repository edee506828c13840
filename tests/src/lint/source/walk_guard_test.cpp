// Directory admission for walks that follow links: cycles, first visits and
// the alias budget.
#include "lint/source/walk_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vesnar::lint::source::walk_guard::DirectoryKey;
using vesnar::lint::source::walk_guard::kAliasEntryBudget;
using vesnar::lint::source::walk_guard::Visit;
using vesnar::lint::source::walk_guard::WalkGuard;

TEST(WalkGuard, CyclesSkippedFirstVisitsAlwaysAliasesWhileBudgetLasts) {
  WalkGuard guard;
  const DirectoryKey root{1, 1}, a{1, 2}, b{1, 3}, other_device{2, 2};
  guard.start(root);
  const std::vector<DirectoryKey> chain{root};
  EXPECT_EQ(guard.admit(chain, root), Visit::Skip);  // an ancestor: a cycle
  EXPECT_EQ(guard.admit(chain, a), Visit::First);
  EXPECT_EQ(guard.admit(chain, other_device), Visit::First);  // same inode, other device
  EXPECT_EQ(guard.admit(chain, a), Visit::Alias);
  guard.spend(kAliasEntryBudget - 1);
  EXPECT_EQ(guard.admit(chain, a), Visit::Alias);
  guard.spend(0);  // an empty directory still costs one
  EXPECT_EQ(guard.admit(chain, a), Visit::Skip);
  // The budget bounds revisits only: a directory never seen is still entered.
  EXPECT_EQ(guard.admit(chain, b), Visit::First);
  EXPECT_EQ(guard.admit(std::vector<DirectoryKey>{root, b}, b), Visit::Skip);
}

}  // namespace
