// Manifest checks, named-file discovery and path ids of a package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "../lint/source/link_ladder.h"
#include "package/package.h"
#include "platform/runtime/runtime.h"
#include "platform/toml/toml.h"
#include "support/patience.h"

namespace {

namespace fs = std::filesystem;
using namespace vesnar::package;
namespace toml = vesnar::platform::toml;

// A text that does not parse marks the test as failed but does not stop it; the empty value lets
// the caller go on without reading a missing result.
toml::Value parse_toml(const std::string& text) {
  auto parsed = toml::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : toml::Value{};
}

// ---------------------------------------------------------------------------
// Manifest: schema_version must be the integer 1, then the extends sources
// are checked; the first failure decides.

struct ManifestCase {
  const char* name;
  std::string text;
  std::string error;  // empty: valid
};

// An integer other than 1 is quoted as unsupported, while a missing or non-integer version counts
// as not declared. Two cases carry two faults to fix the order: with version 2 and extends = 3 the
// version is reported, and with [" ", 3] the blank at index 0 is reported before the number.
TEST(ValidatePackageManifest, Table) {
  const ManifestCase cases[] = {
      {"version 1 without extends", "schema_version = 1", ""},
      {"version 2", "schema_version = 2\nextends = 3", "unsupported package schema_version: 2"},
      {"negative version", "schema_version = -1", "unsupported package schema_version: -1"},
      {"float version", "schema_version = 1.0", "package manifest must declare schema_version = 1"},
      {"string version", "schema_version = \"1\"", "package manifest must declare schema_version = 1"},
      {"no version", "extends = []", "package manifest must declare schema_version = 1"},
      {"extends not an array", "schema_version = 1\nextends = \"a\"", "package extends must be an array of sources"},
      {"empty extends", "schema_version = 1\nextends = []", ""},
      {"blank before number", "schema_version = 1\nextends = [\" \", 3]", "package extends source must not be blank"},
      {"empty source", "schema_version = 1\nextends = [\"\"]", "package extends source must not be blank"},
      {"number source", "schema_version = 1\nextends = [\"a\", 3]", "package extends sources must be strings"},
      {"trailing space", "schema_version = 1\nextends = [\"../base \"]",
       "package extends source must not contain surrounding whitespace"},
      {"leading unicode space", "schema_version = 1\nextends = [\"\\u3000../base\"]",
       "package extends source must not contain surrounding whitespace"},
      {"inner space", "schema_version = 1\nextends = [\"../my base\"]", ""},
  };
  for (const auto& c : cases) {
    const auto result = validate_package_manifest(parse_toml(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      // This has to stop the test, because reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ValidatePackageManifest, NotATableHasNoKeys) {
  EXPECT_EQ(validate_package_manifest(toml::Value(std::string("x"))).error(),
            "package manifest must declare schema_version = 1");
  // The comparison holds only if the call succeeded and gave an empty list, so a value without
  // keys is no error here, although the validation above refuses it.
  EXPECT_EQ(package_extends_sources(toml::Value(std::string("x"))), std::vector<std::string>{});
}

TEST(PackageExtendsSources, KeepsArrayOrderUnchanged) {
  const auto sources = package_extends_sources(parse_toml("extends = [\"b\", \"git+https://x/y#main:sub\", \"a\"]"));
  ASSERT_TRUE(sources.has_value());
  // The three sources are in neither ascending nor descending order, so sorting them would be
  // noticed. The git source comes back as one string, not split at "#" or ":".
  EXPECT_EQ(*sources, (std::vector<std::string>{"b", "git+https://x/y#main:sub", "a"}));
  EXPECT_EQ(package_extends_sources(parse_toml("name = 1")), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Path ids

TEST(IdFromPath, Table) {
  struct Case {
    std::string path;
    std::string expected;  // empty: fails
  };
  // The id is the last component without its last extension, so "archive.tar.lua" gives
  // "archive.tar". A leading dot alone starts no extension, which keeps ".hidden" whole, and a
  // trailing "/" or "/." is passed over, so "lint/x.lua/." still gives "x".
  const Case cases[] = {
      {"lint/check.lua", "check"},
      {"lint/archive.tar.lua", "archive.tar"},
      {"/abs/x.toml", "x"},
      {"lint/.hidden", ".hidden"},
      {"lint/trailing.", "trailing"},
      {"lint/noext", "noext"},
      {"lint/dir/", "dir"},
      {"lint/x.lua/.", "x"},
  };
  for (const auto& c : cases) {
    const auto id = id_from_path(c.path);
    ASSERT_TRUE(id.has_value()) << c.path;
    EXPECT_EQ(*id, c.expected) << c.path;
  }
}

// The root, the empty path and a final ".." have no file name to take an id from, and a name that
// is not UTF-8 cannot become one. The message quotes the path with its quotes, line feeds and
// invalid bytes escaped, so it stays on one line.
TEST(IdFromPath, Failures) {
  EXPECT_EQ(id_from_path("/").error(), "path has no valid id: \"/\"");
  EXPECT_EQ(id_from_path("").error(), "path has no valid id: \"\"");
  EXPECT_EQ(id_from_path("lint/..").error(), "path has no valid id: \"lint/..\"");
  EXPECT_EQ(id_from_path("lint/bad\xff.lua").error(), "path has no valid id: \"lint/bad\\xff.lua\"");
  EXPECT_EQ(id_from_path("a\"b\n/..").error(), "path has no valid id: \"a\\\"b\\n/..\"");
}

TEST(RelativePath, ComponentWisePrefix) {
  // Whole components are compared, not characters: "/pkg" is a textual prefix of "/pkgx/a.toml"
  // but not a parent of it. Doubled slashes and "." components make no difference, and a relative
  // root does not match an absolute path.
  EXPECT_EQ(relative_path("/pkg", "/pkg/variables/a.toml").value(), fs::path("variables/a.toml"));
  EXPECT_EQ(relative_path("/pkg/", "/pkg//variables/./a.toml").value(), fs::path("variables/a.toml"));
  // A path equal to the root gives the empty path, not ".".
  EXPECT_EQ(relative_path("/pkg", "/pkg").value(), fs::path());
  EXPECT_EQ(relative_path("/pkg", "/pkgx/a.toml").error(), "prefix not found");
  EXPECT_EQ(relative_path("/pkg", "/other/a.toml").error(), "prefix not found");
  EXPECT_EQ(relative_path("pkg", "/pkg/a").error(), "prefix not found");
}

TEST(NamespacedIdFromPath, Table) {
  struct Case {
    const char* name;
    std::string directory;
    std::string path;
    std::string suffix;
    // No value means that the path has no id; this function reports no reason.
    std::optional<std::string> expected;
  };
  // The id is what lies between the directory and the suffix: "/p/variables/checkout/theme.toml"
  // loses "/p/variables/" and ".toml" and leaves "checkout/theme". The last component must keep
  // something before the suffix, so "a/.toml" has no id even though "a/" would remain.
  const Case cases[] = {
      {"nested variable", "variables", "/p/variables/checkout/theme.toml", ".toml", "checkout/theme"},
      {"catalog schema", "model/catalogs", "/p/model/catalogs/colors.schema.json", ".schema.json", "colors"},
      {"nothing before suffix", "variables", "/p/variables/a/.toml", ".toml", std::nullopt},
      {"only the suffix", "variables", "/p/variables/.toml", ".toml", std::nullopt},
      {"other suffix", "model/catalogs", "/p/model/catalogs/plain.json", ".schema.json", std::nullopt},
      {"outside the directory", "variables", "/p/lists/a.toml", ".toml", std::nullopt},
      {"sibling with common prefix", "variables", "/p/variables2/a.toml", ".toml", std::nullopt},
      {"not utf-8", "variables", "/p/variables/\xff.toml", ".toml", std::nullopt},
      {"id characters not checked", "variables", "/p/variables/Bad Name.toml", ".toml", "Bad Name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namespaced_id_from_path("/p", c.directory, c.path, c.suffix), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Discovery on disk

class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's trees.
    root_ = fs::temp_directory_path() /
            ("vesnar-discover-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended early may have left a tree under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a walk starts.
    std::ofstream(path) << "x";
  }

  // Paths below the root, sorted.
  std::vector<std::string> relative(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    // value() throws for a path that is not below the root, so a stray result fails the test
    // instead of being dropped. Duplicates are kept, which lets a test notice a file listed twice.
    for (const auto& p : paths) out.push_back(relative_path(root_, p).value().string());
    // Sorting frees the expectations from the order in which the file system hands out entries.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the task form of the discovery to its end and blocks the calling thread meanwhile, so a
  // test can use it like the blocking form. There are two layers of failure: the task may end
  // without an outcome, or the outcome may itself hold a discovery error.
  std::expected<std::vector<fs::path>, std::string> discover_async(std::string directory, std::string extension) {
    std::promise<std::expected<std::vector<fs::path>, std::string>> promise;
    auto future = promise.get_future();
    vesnar::platform::runtime::spawn(
        [root = root_, directory, extension] { return discover_named_files(root, directory, extension); },
        [&promise](auto outcome) {
          if (outcome) {
            promise.set_value(std::move(*outcome));
          } else {
            // Something must be set on this path too; otherwise get() would wait for ever.
            promise.set_value(std::unexpected(std::string("task failed")));
          }
        });
    return future.get();
  }

  fs::path root_;
};

TEST_F(DiscoverTest, MissingDirectoryIsEmpty) {
  // A package need not have every directory, so a missing one is an empty success, and both forms
  // of the discovery have to agree on that.
  const auto found = discover_named_files_blocking(root_, "variables", "toml");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  const auto async_found = discover_async("variables", "toml");
  ASSERT_TRUE(async_found.has_value());
  EXPECT_TRUE(async_found->empty());
}

// The extension is passed without its dot and compared, case included, with what follows the last
// dot of the name. "colors.schema.json" matches, while "notes.json.txt", "upper.JSON" and the bare
// ".json", which has no extension, do not.
TEST_F(DiscoverTest, ExtensionMatchesExactly) {
  write("model/catalogs/colors.schema.json");
  write("model/catalogs/plain.json");
  write("model/catalogs/.json");
  write("model/catalogs/upper.JSON");
  write("model/catalogs/deep/nested/x.json");
  write("model/catalogs/notes.json.txt");
  fs::create_directories(root_ / "model/catalogs/dir.json");
  const auto found = discover_async("model/catalogs", "json");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(relative(*found), (std::vector<std::string>{"model/catalogs/colors.schema.json",
                                                        "model/catalogs/deep/nested/x.json",
                                                        "model/catalogs/plain.json"}));
}

TEST_F(DiscoverTest, FollowsLinksToFilesAndDirectories) {
  write("elsewhere/linked.toml");
  write("shared/inner.toml");
  write("variables/a.toml");
  // The target lies outside variables but inside the package. The result names the link's own
  // path, "variables/link.toml", not the path of its target.
  fs::create_symlink(root_ / "elsewhere/linked.toml", root_ / "variables/link.toml");
  fs::create_directory_symlink(root_ / "shared", root_ / "variables/shared");
  // A link whose target does not exist is left out and does not fail the walk.
  fs::create_symlink(root_ / "nowhere.toml", root_ / "variables/dangling.toml");
  const auto found = discover_named_files_blocking(root_, "variables", "toml");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(relative(*found), (std::vector<std::string>{"variables/a.toml", "variables/link.toml",
                                                        "variables/shared/inner.toml"}));
}

// Former fault: a link back to an ancestor made the walk loop for ever.
TEST_F(DiscoverTest, LinkCycleEndsAndListsEveryFileOnce) {
  write("variables/a.toml");
  write("variables/sub/b.toml");
  // This link leads to an ancestor and the next one to its own directory. Following either would
  // give longer names for files already listed, such as "variables/sub/up/a.toml", and the
  // expected list has none of those.
  fs::create_directory_symlink(root_ / "variables", root_ / "variables/sub/up");
  fs::create_directory_symlink(root_ / "variables/sub", root_ / "variables/sub/self");
  const auto found = discover_async("variables", "toml");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(relative(*found), (std::vector<std::string>{"variables/a.toml", "variables/sub/b.toml"}));
}

// A directory reached twice without a cycle (two links to one target) is
// walked twice: each path is a distinct file path.
TEST_F(DiscoverTest, DiamondWithoutCycleListsEachPath) {
  write("shared/x.lua");
  fs::create_directories(root_ / "lint");
  // Neither link leads to a directory above itself, which sets this apart from a cycle. Skipping
  // each directory already seen would wrongly lose one of the two paths.
  fs::create_directory_symlink(root_ / "shared", root_ / "lint/one");
  fs::create_directory_symlink(root_ / "shared", root_ / "lint/two");
  const auto found = discover_named_files_blocking(root_, "lint", "lua");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(relative(*found), (std::vector<std::string>{"lint/one/x.lua", "lint/two/x.lua"}));
}

TEST_F(DiscoverTest, LinkLadderEndsAndListsItsFile) {
  // 2^40 paths lead to the file: revisits along other paths are bounded,
  // first visits are not, so the walk ends and still lists the file.
  vesnar::testing::write_link_ladder(root_ / "variables", 40, "x.toml");
  for (bool async : {false, true}) {
    const auto found = async ? discover_async("variables", "toml") : discover_named_files_blocking(root_, "variables", "toml");
    ASSERT_TRUE(found.has_value());
    // How many of the paths are listed is left open. The lower limit shows that the file is found
    // at all, and the upper one shows that revisits are cut far below the number of possible
    // paths.
    EXPECT_GE(found->size(), 1u);
    EXPECT_LE(found->size(), 4096u);
  }
}

// A walk cancelled while one of its jobs runs on the blocking pool unwinds at
// once; the job runs on and must touch nothing of the walk's frame (shown
// under ThreadSanitizer: a write into the freed frame).
TEST_F(DiscoverTest, CancelledWalkLeavesItsRunningJobsNothingOfItsOwn) {
  write("variables/a/b/c.toml");
  // The cancellation races with the walk, so many rounds give it the chance to fall before the
  // walk starts, during one of its jobs or after the end.
  for (int i = 0; i < 200; ++i) {
    std::promise<void> ended;
    auto future = ended.get_future();
    auto handle = vesnar::platform::runtime::spawn(
        [root = root_] { return discover_named_files(root, "variables", "toml"); },
        [&ended](auto) { ended.set_value(); });
    handle.cancel();
    // The wait is limited, so a cancelled task that does not report its end fails the test instead
    // of hanging it.
    ASSERT_EQ(future.wait_for(vesnar::test_support::kPatience), std::future_status::ready);
  }
  // After the cancelled rounds a complete walk must still give the full result.
  const auto found = discover_async("variables", "toml");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(relative(*found), (std::vector<std::string>{"variables/a/b/c.toml"}));
}

TEST_F(DiscoverTest, LinksOutOfThePackageAreNotDescended) {
  // The name is the root's own text with a suffix, so a check that compared characters instead of
  // components would take this directory for a part of the package.
  const fs::path outside = root_.string() + "-outside";
  fs::create_directories(outside);
  std::ofstream(outside / "a.toml") << "x";
  write("variables/c.toml");
  write("shared/b.toml");
  fs::create_directory_symlink(outside, root_ / "variables/out");
  fs::create_directory_symlink(root_ / "shared", root_ / "variables/in");
  fs::create_directory_symlink(outside, root_ / "lists");
  // Both forms of the discovery run on the same tree and must draw the same border.
  for (bool async : {false, true}) {
    auto discover = [&](const char* directory) {
      return async ? discover_async(directory, "toml") : discover_named_files_blocking(root_, directory, "toml");
    };
    const auto found = discover("variables");
    ASSERT_TRUE(found.has_value());
    // The link "in" also leaves variables, but its target is inside the package, so it is
    // followed. The border is the package root, not the directory being searched.
    EXPECT_EQ(relative(*found), (std::vector<std::string>{"variables/c.toml", "variables/in/b.toml"}));
    const auto top = discover("lists");  // the directory itself leads out
    ASSERT_TRUE(top.has_value());
    EXPECT_TRUE(top->empty());
  }
  // This directory is a sibling of root_, so TearDown does not reach it.
  fs::remove_all(outside);
}

TEST_F(DiscoverTest, UnreadableSubdirectoryIsSkipped) {
  // Root can read a directory whatever its permission bits say, so the closed directory would be
  // listed.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write("variables/a.toml");
  write("variables/closed/b.toml");
  fs::permissions(root_ / "variables/closed", fs::perms::none);
  const auto found = discover_named_files_blocking(root_, "variables", "toml");
  // The permissions come back before the first assertion that can leave the test, since TearDown
  // could not empty a closed directory.
  fs::permissions(root_ / "variables/closed", fs::perms::owner_all);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(relative(*found), (std::vector<std::string>{"variables/a.toml"}));
}

}  // namespace
