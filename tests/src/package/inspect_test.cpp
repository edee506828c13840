// The package summary: which files the layout admits under each list, how
// ids, URIs and paths are formed and sorted, and how a missing root or a bad
// manifest fails the inspection before anything is listed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/package.h"
#include "src/source/support.h"

namespace vesnar::package {
namespace {

namespace fs = std::filesystem;
using source::testing::run_task;

class InspectTest : public source::testing::Scratch {
 protected:
  // The default manifest is the smallest one the inspection accepts, so layout tests need pass
  // nothing. The returned path is as dir() gives it, not canonical, which is why expected roots
  // and quoted paths go through fs::canonical.
  fs::path package(const std::string& manifest = "schema_version = 1\n") const {
    write("pkg/vesnar-package.toml", manifest);
    return dir() / "pkg";
  }

  // The root is taken by value and captured by copy, so the task works on a path of its own.
  error::Result<model::PackageInspection> inspect(fs::path root) const {
    return run_task([root]() { return inspect_package(root); });
  }
};

// Keeps the order of the records and sorts nothing, so a comparison with the result checks the
// order of a list as well as its members.
template <typename Record>
std::vector<std::string> ids(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.id);
  return out;
}

TEST_F(InspectTest, ManifestOnlyGivesFourEmptyLists) {
  auto got = inspect(package());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->root, fs::canonical(dir() / "pkg"));
  EXPECT_TRUE(got->evaluation_contexts.empty());
  EXPECT_TRUE(got->catalogs.empty());
  EXPECT_TRUE(got->variables.empty());
  EXPECT_TRUE(got->linters.empty());
}

// Each near miss sits beside a file that is admitted, so one listing shows both sides of a rule.
TEST_F(InspectTest, LayoutDecidesWhatIsListed) {
  const fs::path root = package();
  for (const char* file : {
           "pkg/model/context/checkout.schema.json",
           "pkg/model/context/checkout-samples/one.schema.json",    // a sample, not a context
           "pkg/model/context/deep/a-samples/b/two.schema.json",    // below a samples directory
           "pkg/model/context/x-samples.schema.json",               // its own name does not count
           "pkg/model/context/notes.json",                          // not a schema
           "pkg/model/catalogs/pricing/plans.schema.json",
           "pkg/model/catalogs/plans.json",
           "pkg/model/catalogs/.schema.json",                       // nothing before the suffix
           "pkg/variables/flags/beta.toml",
           "pkg/variables/Zeta.toml",
           "pkg/variables/alpha.toml",
           "pkg/variables/readme.md",
           "pkg/lint/rules.lua",
           "pkg/lint/sub/other.lua",                                // no descent
           "pkg/lint/notes.txt",
       }) {
    // "{}" is not a TOML document, yet the .toml files below variables are expected in the result:
    // the listing goes by place and name, not by content.
    write(file, "{}");
  }
  // The name ends in .lua, so the kind of the entry is what keeps it out of the linters.
  fs::create_directories(root / "lint/x.lua");  // a directory, not a script

  auto got = inspect(root);
  ASSERT_TRUE(got) << got.error().display();
  // Taking ".schema.json" off "x-samples.schema.json" leaves "x-samples". The -samples rule
  // concerns the directories above a file, so this one is still a context.
  EXPECT_EQ(ids(got->evaluation_contexts), (std::vector<std::string>{"checkout", "x-samples"}));
  ASSERT_EQ(got->catalogs.size(), 1u);
  // The id is the path below model/catalogs without the suffix, here "pricing/plans". The URI puts
  // the scheme before that id, and the path stays relative to the package root.
  EXPECT_EQ(got->catalogs[0], (model::CatalogInspection{"pricing/plans", "catalog://pricing/plans",
                                                        "model/catalogs/pricing/plans.schema.json"}));
  // Byte order: an upper-case id sorts before every lower-case one.
  EXPECT_EQ(ids(got->variables), (std::vector<std::string>{"Zeta", "alpha", "flags/beta"}));
  EXPECT_EQ(got->variables[2].uri, "variable://flags/beta");
  EXPECT_EQ(got->variables[2].path, "variables/flags/beta.toml");
  EXPECT_EQ(got->evaluation_contexts[0].uri, "evaluation-context://checkout");
  ASSERT_EQ(got->linters.size(), 1u);
  EXPECT_EQ(got->linters[0], (model::LinterInspection{"rules", "lint/rules.lua"}));
}

TEST_F(InspectTest, LintThatIsAFileMeansNoLinters) {
  const fs::path root = package();
  // A plain file stands where the layout expects a directory; the result is an empty list, not an
  // error.
  write("pkg/lint", "not a directory");
  auto got = inspect(root);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->linters.empty());
}

TEST_F(InspectTest, RootIsCanonicalThroughLinksAndDots) {
  package();
  fs::create_directory_symlink(dir() / "pkg", dir() / "link");
  // The link leads to pkg, whose parent is dir() again, so ".." followed by "link" ends at the
  // same package whether it is resolved on disk or in the text.
  auto got = inspect(dir() / "link" / "." / ".." / "link");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->root, fs::canonical(dir() / "pkg"));
}

TEST_F(InspectTest, FailuresBeforeAnyListing) {
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: no manifest file
    std::string expected;
  };
  // Messages quote the canonical root, and the scratch directory may itself lie behind a link.
  // Only dir() is canonicalised because fs::canonical needs an existing path and pkg is first made
  // in the loop.
  const std::string manifest_path = (fs::canonical(dir()) / "pkg" / "vesnar-package.toml").string();
  const Case cases[] = {
      {"no manifest", nullptr, "failed to read " + manifest_path + ": No such file or directory (os error 2)"},
      {"not UTF-8", "schema_version = 1 # \xFF\n", "failed to read " + manifest_path + ": stream did not contain valid UTF-8"},
      {"not TOML", "schema_version = \n", "failed to parse " + manifest_path + ": "},
      {"no schema_version", "name = \"x\"\n", "package manifest must declare schema_version = 1"},
      {"other schema_version", "schema_version = 2\n", "unsupported package schema_version: 2"},
      {"bad extends", "schema_version = 1\nextends = \"base\"\n", "package extends must be an array of sources"},
  };
  for (const Case& c : cases) {
    // Starting from an empty pkg keeps the manifest of one case from reaching the next, so the
    // order of the table does not matter.
    fs::remove_all(dir() / "pkg");
    fs::create_directories(dir() / "pkg");
    if (c.manifest) write("pkg/vesnar-package.toml", c.manifest);
    auto got = inspect(dir() / "pkg");
    ASSERT_FALSE(got) << c.name;
    // What follows the path here is the TOML parser's own wording, so this case fixes the prefix
    // and leaves the rest open.
    if (std::string(c.name) == "not TOML") {
      EXPECT_TRUE(got.error().display().starts_with(c.expected)) << got.error().display();
    } else {
      EXPECT_EQ(got.error().display(), c.expected) << c.name;
    }
  }
}

// A staged tree's directory names are a package's (an archive's "#:subdir",
// a checkout's folders): a failure quoting a path escapes them.
TEST_F(InspectTest, FailuresQuoteThePathEscaped) {
  // The name holds an escape character, a carriage return, a line feed and a right-to-left
  // override. Printed raw they could move the cursor, split the message or reorder its text.
  fs::create_directories(dir() / "p\x1b[2J\r\n\u202E");
  write("p\x1b[2J\r\n\u202E/vesnar-package.toml", "schema_version = \n");
  auto got = inspect(dir() / "p\x1b[2J\r\n\u202E");
  ASSERT_FALSE(got);
  const std::string shown = fs::canonical(dir()).string() + "/p\\u{1b}[2J\\u{d}\\u{a}\\u{202e}/vesnar-package.toml";
  EXPECT_TRUE(got.error().display().starts_with("failed to parse " + shown + ": ")) << got.error().display();
}

TEST_F(InspectTest, MissingRootIsNotFound) {
  auto got = inspect(dir() / "absent");
  ASSERT_FALSE(got);
  // This text carries no path, unlike the failures to read or parse a manifest, which name the
  // file.
  EXPECT_EQ(got.error().display(), "package not found: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vesnar::package
