// Path guards: relative-path safety, choosing a subdirectory of a staged
// tree without leaving it, and the regular-file test.
#include "source/path.h"

#include <gtest/gtest.h>

#include "support.h"

namespace vesnar::source::path {
namespace {

namespace fs = std::filesystem;

TEST(RelativePathIsSafe, PlainNamesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"a/b", true},   {"a/./b", true}, {"a//b/", true},  {"a/.", true},    {"a", true},
      {"", false},     {".", false},    {"./a", false},   {"..", false},    {"a/../b", false},
      {"/a", false},   {"a/..", false}, {"//a", false},
      // Only a first "." component is refused: names that begin with "."
      // are plain names (".gitignore", ".github/", "..notes").
      {".hidden", true}, {"a/.git/b", true}, {"..a", true}, {"a/...", true}, {"./", false}, {".//a", false},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(relative_path_is_safe(text), safe) << '"' << text << '"';
}

class SelectSubdir : public testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    write("root/pkg/vesnar-package.toml", "schema_version = 1\n");
    write("root/file.txt", "x");
    write("outside/secret", "x");
    fs::create_directory_symlink(dir() / "outside", dir() / "root" / "escape");
    fs::create_directory_symlink(dir() / "root" / "pkg", dir() / "root" / "inner");
  }
  error::Result<fs::path> select(const fs::path& root, std::optional<std::string> subdir) {
    return testing::run_task([root, subdir]() { return select_subdir(root, subdir, "git+https://h/r#m:s"); });
  }
};

TEST_F(SelectSubdir, ReturnsCanonicalPaths) {
  const fs::path canonical_root = fs::canonical(dir() / "root");
  struct Case {
    fs::path root;
    std::optional<std::string> subdir;
    fs::path expected;
  };
  const Case cases[] = {
      {dir() / "root", std::nullopt, canonical_root},
      {dir() / "root" / "pkg" / "..", std::nullopt, canonical_root},
      {dir() / "root" / ".", std::nullopt, canonical_root},
      {dir() / "root", "pkg", canonical_root / "pkg"},
      {dir() / "root", "pkg/", canonical_root / "pkg"},
      // A link that stays inside the tree is followed.
      {dir() / "root", "inner", canonical_root / "pkg"},
  };
  for (const Case& c : cases) {
    auto got = select(c.root, c.subdir);
    ASSERT_TRUE(got.has_value()) << c.root << " " << c.subdir.value_or("-") << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected);
  }
}

TEST_F(SelectSubdir, RefusesWhatLeavesOrIsMissing) {
  const std::pair<std::string, std::string> cases[] = {
      {"../outside", "package source subdir is unsafe: ../outside"},
      {"./pkg", "package source subdir is unsafe: ./pkg"},
      {"escape", "package source subdir `escape` escapes staged package"},
      {"file.txt", "package source subdir `file.txt` is not a directory"},
      {"missing", "package source subdir `missing` was not found in `git+https://h/r#m:s`"},
  };
  for (const auto& [subdir, message] : cases) {
    auto got = select(dir() / "root", subdir);
    ASSERT_FALSE(got.has_value()) << subdir;
    EXPECT_EQ(got.error().message, message);
  }
  auto missing_root = select(dir() / "nope", std::nullopt);
  ASSERT_FALSE(missing_root.has_value());
  EXPECT_EQ(missing_root.error().message, "failed to canonicalize staged package root " +
                                              (dir() / "nope").string() +
                                              ": No such file or directory (os error 2)");
}

// A prefix check by text would take /x/rootx for a path inside /x/root.
TEST_F(SelectSubdir, ContainmentIsByComponent) {
  write("rootx/pkg/a", "x");
  fs::create_directory_symlink(dir() / "rootx", dir() / "root" / "sibling");
  auto got = select(dir() / "root", "sibling");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "package source subdir `sibling` escapes staged package");
}

using AsyncIsFile = testing::Scratch;

TEST_F(AsyncIsFile, RegularFilesOnlyLinksFollowed) {
  write("f", "x");
  fs::create_directory(dir() / "d");
  fs::create_symlink(dir() / "f", dir() / "link");
  fs::create_symlink(dir() / "gone", dir() / "dangling");
  const std::pair<const char*, bool> cases[] = {
      {"f", true}, {"link", true}, {"d", false}, {"dangling", false}, {"missing", false},
  };
  for (const auto& [name, expected] : cases) {
    const fs::path p = dir() / name;
    EXPECT_EQ(testing::run_task([p]() { return async_is_file(p); }), expected) << name;
  }
}

}  // namespace
}  // namespace vesnar::source::path
