// Package discovery: document order, listing, ids, overlays, unclaimed files
// and the failures that end a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../engine/package_dir.h"
#include "../source/link_ladder.h"
#include "lint/source/discover.h"

namespace {

namespace fs = std::filesystem;
using vesnar::diagnostics::LintStage;
using vesnar::lint::source::DocumentKind;
using vesnar::testing::document_lines;
using vesnar::testing::PackageDir;
using vesnar::testing::run_context;
namespace discover = vesnar::lint::source::discover;

// Runs package discovery over directories built on the spot and compares what it finds with exact
// lists. discover_dir turns one run into a Discovered: how the run ended, the documents in the
// order they were numbered, and the diagnostics as sorted text. Problems with the root or manifest
// come back as warnings on a run that still succeeds, while a document directory that cannot be
// listed makes the outcome an error. The remaining tests call the listing, id and overlay path
// functions directly, without a run.
struct Discovered {
  vesnar::error::Result<void> outcome;
  // One line per document: its position, its path, the number of its kind and its id parts. In "8
  // data/catalogs/c/e.toml 6 c e", 6 is the kind, c the catalog and e the entry; kinds without an
  // id end in a blank.
  std::vector<std::string> documents;
  std::vector<std::string> warnings;  // "rule path message"
};

Discovered discover_dir(const fs::path& root, vesnar::lint::source::Overlays overlays = {}) {
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{root, std::move(overlays)});
  Discovered result{run_context(context, LintStage::Discover), document_lines(context.sources), {}};
  for (const auto& d : context.diagnostics) {
    EXPECT_EQ(d.stage, LintStage::Discover);
    result.warnings.push_back(d.rule.as_string() + " " + d.location.path + " " + d.message);
  }
  // Sorting frees the expectations from the order in which diagnostics are emitted. It compares
  // bytes, so expected lists must put "variables/.toml" before "variables/Notes.TOML", and that
  // before "variables/README.md".
  std::sort(result.warnings.begin(), result.warnings.end());
  return result;
}

// The files are written out of order on purpose: the numbering must come from the kind first and
// the path second.
TEST(Discovery, NumbersEveryDocumentInTheFixedOrder) {
  PackageDir pkg;
  for (const char* rel : {"vesnar-package.toml", "governance.toml", "variables/b.toml", "variables/a/z.toml",
                          "variables/a.toml", "lists/l.toml", "layers/x.toml", "model/catalogs/c.schema.json",
                          "data/catalogs/c/e.toml", "model/context/k.schema.json", "model/context/k-samples/s.json",
                          "lint/r.lua"}) {
    pkg.write(rel);
  }
  const auto found = discover_dir(pkg.root);
  ASSERT_TRUE(found.outcome.has_value());
  // Kinds follow a fixed sequence that is not the order of their numbers: governance, kind 4,
  // comes before the variables, kind 1. Among the variables a/z.toml precedes a.toml, because the
  // directory name "a" sorts before "a.toml".
  EXPECT_EQ(found.documents, (std::vector<std::string>{
                                 "0 vesnar-package.toml 0 ",
                                 "1 governance.toml 4 ",
                                 "2 variables/a/z.toml 1 a/z",
                                 "3 variables/a.toml 1 a",
                                 "4 variables/b.toml 1 b",
                                 "5 lists/l.toml 2 l",
                                 "6 layers/x.toml 3 x",
                                 "7 model/catalogs/c.schema.json 5 c",
                                 "8 data/catalogs/c/e.toml 6 c e",
                                 "9 model/context/k.schema.json 7 k",
                                 "10 model/context/k-samples/s.json 8 k s",
                                 "11 lint/r.lua 9 ",
                             }));
  EXPECT_TRUE(found.warnings.empty());
}

// An entry file belongs to the longest catalog id that matches whole path components.
TEST(Discovery, SchemasComeBeforeEntriesAndLongerCatalogsTakeTheirFiles) {
  PackageDir pkg;
  for (const char* rel : {"vesnar-package.toml", "model/catalogs/a.schema.json", "model/catalogs/a/b.schema.json",
                          "data/catalogs/a/b/e.toml", "data/catalogs/a/bx/e.toml", "data/catalogs/a/e.update.toml"}) {
    pkg.write(rel);
  }
  const auto found = discover_dir(pkg.root);
  ASSERT_TRUE(found.outcome.has_value());
  // a/b/e.toml goes to catalog a/b as entry e, although catalog a would match it as well.
  // a/bx/e.toml shares only the letters "a/b", not the component, so it falls to catalog a as
  // bx/e. On disk, e.update is an ordinary entry id.
  EXPECT_EQ(found.documents, (std::vector<std::string>{
                                 "0 vesnar-package.toml 0 ",
                                 "1 model/catalogs/a/b.schema.json 5 a/b",
                                 "2 model/catalogs/a.schema.json 5 a",
                                 "3 data/catalogs/a/b/e.toml 6 a/b e",
                                 "4 data/catalogs/a/bx/e.toml 6 a bx/e",
                                 "5 data/catalogs/a/e.update.toml 6 a e.update",
                             }));
}

TEST(Discovery, ListingIsSortedByComponentsAndSkipsLinkedDirectories) {
  PackageDir pkg;
  for (const char* rel : {"d/b.toml", "d/a.toml", "d/a/z.toml", "d/a-b.toml", "target/t.toml"}) pkg.write(rel);
  // An empty directory must leave no trace, since the listing holds no directories.
  pkg.mkdir("d/c");
  // Links to files are listed, and so is the dangling d/y.toml, whose target cannot be examined.
  // Only the link that leads to a directory is left out, together with what lies below it.
  pkg.symlink(pkg.root / "d/b.toml", "d/x.toml");
  pkg.symlink(pkg.root / "nowhere", "d/y.toml");
  pkg.symlink(pkg.root / "target", "d/linked");
  const auto listing = discover::sorted_directory_entries_recursive_blocking(pkg.root / "d");
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> names;
  for (const auto& p : *listing) names.push_back(p.lexically_relative(pkg.root).generic_string());
  // Comparing whole path strings would give a-b.toml, a.toml, a/z.toml, as '-', '.' and '/' follow
  // each other in ASCII. Comparing by component puts "a" first, as it is a prefix of the other two
  // names.
  EXPECT_EQ(names, (std::vector<std::string>{"d/a/z.toml", "d/a-b.toml", "d/a.toml", "d/b.toml", "d/x.toml",
                                             "d/y.toml"}));
}

// A directory may be removed by someone else during the walk. Below the top that counts as having
// no files; at the top the caller must hear of it.
TEST(Discovery, ListingSkipsAChildThatVanishesButNotAMissingTop) {
  PackageDir pkg;
  pkg.write("d/keep.toml");
  pkg.write("d/gone/x.toml");
  // The callback deletes d/gone once the walk has reached it, which reproduces that race without a
  // second thread.
  const auto listing = discover::sorted_directory_entries_recursive_blocking(
      pkg.root / "d", [&](const fs::path& dir) {
        if (dir == pkg.root / "d/gone") fs::remove_all(dir);
      });
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front(), pkg.root / "d/keep.toml");

  const auto absent = discover::sorted_directory_entries_recursive_blocking(pkg.root / "none");
  ASSERT_FALSE(absent.has_value());
  // The not_found flag lets a caller tell an absent directory from one that cannot be read. Most
  // packages here lack several of the document directories, and their runs still succeed.
  EXPECT_TRUE(absent.error().not_found);
}

// An id is the path below the directory without its suffix, and it needs a non-empty last
// component.
TEST(Discovery, Ids) {
  const fs::path dir = "/p/lists";
  struct Case {
    fs::path path;
    std::optional<std::string> id;
  };
  // The refusals cover an empty file stem at the top and in a subdirectory, a suffix in the wrong
  // case, a path outside the directory, and the byte FF, which cannot occur in UTF-8 text.
  for (const Case& c : std::vector<Case>{{"/p/lists/a.toml", "a"},
                                         {"/p/lists/team/a.toml", "team/a"},
                                         {"/p/lists/.toml", std::nullopt},
                                         {"/p/lists/team/.toml", std::nullopt},
                                         {"/p/lists/a.TOML", std::nullopt},
                                         {"/p/other/a.toml", std::nullopt},
                                         {"/p/lists/\xFF.toml", std::nullopt}}) {
    EXPECT_EQ(discover::namespaced_id(dir, c.path, ".toml"), c.id) << c.path;
  }
  // This variant works on text, with a prefix that ends in a slash. "x/.toml" would leave the
  // non-empty "x/", yet it is refused because its last component has no stem; "data/catalogs/c" is
  // shorter than the prefix itself.
  EXPECT_EQ(discover::overlay_entry_id("data/catalogs/c/.toml", "data/catalogs/c/", ".toml"), std::nullopt);
  EXPECT_EQ(discover::overlay_entry_id("data/catalogs/c/x/e.toml", "data/catalogs/c/", ".toml"), "x/e");
  EXPECT_EQ(discover::overlay_entry_id("data/catalogs/c/x/.toml", "data/catalogs/c/", ".toml"), std::nullopt);
  EXPECT_EQ(discover::overlay_entry_id("data/catalogs/c", "data/catalogs/c/", ".toml"), std::nullopt);
}

// The kind of an overlay is decided from its path alone, with no look at the disk or at which
// schemas exist.
TEST(Discovery, OverlayDocumentKinds) {
  struct Case {
    const char* path;
    // Empty when the path names no document that an overlay could add.
    std::optional<DocumentKind> kind;
  };
  // The suffix rules differ by directory: variables refuse both .update and .deleted, lists and
  // catalog entries refuse .update, and lists/a.deleted.toml and layers/a.update.toml are plain
  // ids. Lint files carry no id, so lint/.lua is accepted where lists/.toml is not. The prefix is
  // cut off as text, so "variables//a.toml" keeps its second slash in the id "/a".
  const std::vector<Case> cases = {
      {"vesnar-package.toml", DocumentKind::manifest()},
      {"governance.toml", std::nullopt},
      {"variables/a/b.toml", DocumentKind::variable("a/b")},
      {"variables/a.update.toml", std::nullopt},
      {"variables/a.deleted.toml", std::nullopt},
      {"lists/a.update.toml", std::nullopt},
      {"lists/a.deleted.toml", DocumentKind::list("a.deleted")},
      {"lists/.toml", std::nullopt},
      {"layers/a.update.toml", DocumentKind::layer("a.update")},
      {"model/catalogs/shop/books.schema.json", DocumentKind::catalog_schema("shop/books")},
      {"model/catalogs/.schema.json", std::nullopt},
      {"data/catalogs/shop/books/b1.toml", DocumentKind::catalog_entry("shop/books", "b1")},
      {"data/catalogs/b1.toml", std::nullopt},
      {"data/catalogs/c/.toml", std::nullopt},
      {"data/catalogs/c/e.update.toml", std::nullopt},
      {"model/context/team/checkout-samples/eu/de.json", DocumentKind::evaluation_context_sample("team/checkout", "eu/de")},
      {"model/context/-samples/x.json", std::nullopt},
      {"model/context/k-samples/.json", std::nullopt},
      {"model/context/k-samples/a.schema.json", DocumentKind::evaluation_context_sample("k", "a.schema")},
      {"model/context/k.schema.json", DocumentKind::evaluation_context("k")},
      {"lint/.lua", DocumentKind::custom_lint()},
      {"lint/sub/r.lua", DocumentKind::custom_lint()},
      {"b.txt", std::nullopt},
      {"variables//a.toml", DocumentKind::variable("/a")},
  };
  for (const auto& c : cases) EXPECT_EQ(discover::overlay_document_kind(c.path), c.kind) << c.path;
}

// Overlays are numbered after the documents on disk, in two passes: first schemas and samples,
// then the rest, so that catalog c is known when its entry arrives.
TEST(Discovery, OverlaysAddSchemasFirstThenTheirEntries) {
  PackageDir pkg;
  pkg.write("vesnar-package.toml");
  pkg.write("lists/disk.toml");
  // The overlays are given out of path order. b.txt has no document kind and adds nothing, and
  // lists/disk.toml, already found on disk, must not be numbered twice.
  const auto found = discover_dir(pkg.root, {{"data/catalogs/c/e.toml", {"", 1}},
                                             {"model/catalogs/c.schema.json", {"{}", 2}},
                                             {"b.txt", {"", 3}},
                                             {"lists/a.toml", {"", 4}},
                                             {"lists/disk.toml", {"", 5}},
                                             {"model/context/k.schema.json", {"{}", 6}},
                                             {"model/context/k-samples/s.json", {"{}", 7}}});
  ASSERT_TRUE(found.outcome.has_value());
  // Within the first pass the order is by path: k-samples/s.json precedes k.schema.json because
  // '-' sorts before '.'.
  EXPECT_EQ(found.documents, (std::vector<std::string>{
                                 "0 vesnar-package.toml 0 ",
                                 "1 lists/disk.toml 2 disk",
                                 "2 model/catalogs/c.schema.json 5 c",
                                 "3 model/context/k-samples/s.json 8 k s",
                                 "4 model/context/k.schema.json 7 k",
                                 "5 data/catalogs/c/e.toml 6 c e",
                                 "6 lists/a.toml 2 a",
                             }));
}

// A manifest that exists only as an overlay still counts as present and takes position 0, ahead of
// the files on disk, unlike other overlays.
TEST(Discovery, ManifestMayComeFromAnOverlay) {
  PackageDir pkg;
  pkg.write("variables/a.toml");
  const auto found = discover_dir(pkg.root, {{"vesnar-package.toml", {"x", 0}}});
  ASSERT_TRUE(found.outcome.has_value());
  EXPECT_EQ(found.documents,
            (std::vector<std::string>{"0 vesnar-package.toml 0 ", "1 variables/a.toml 1 a"}));
}

TEST(Discovery, ReportsUnclaimedFilesOnce) {
  PackageDir pkg;
  // The root README.md and shared/a.toml lie outside the document directories and are not reported
  // under those paths. data/catalogs/x/e.toml is reported because no schema declares catalog x.
  for (const char* rel : {"vesnar-package.toml", "README.md", "variables/README.md", "variables/Notes.TOML",
                          "variables/.toml", "lists/.toml", "lists/sub/.toml", "data/catalogs/x/e.toml",
                          "shared/a.toml", "model/context/k-samples/extra.schema.json"}) {
    pkg.write(rel);
  }
  // The document listing does not enter linked directories, so a.toml becomes no variable here;
  // the walk for unclaimed files does enter them and reports it under the link's path.
  pkg.symlink(pkg.root / "shared", "variables/shared");
  pkg.symlink(pkg.root / "nowhere", "variables/gone.toml");
  // A link back to its own ancestor: the walk must end and report each file once.
  pkg.symlink(pkg.root / "lists", "lists/sub/loop");
  const auto found = discover_dir(pkg.root);
  ASSERT_TRUE(found.outcome.has_value());
  const std::string rule = "vesnar/unrecognized-file ";
  // The path occurs twice in each line, once as the diagnostic's location and once at the end of
  // its message.
  auto w = [&](const std::string& p) { return rule + p + " no vesnar entity claims this file: " + p; };
  EXPECT_EQ(found.warnings, (std::vector<std::string>{
                                w("data/catalogs/x/e.toml"),
                                w("lists/.toml"),
                                w("lists/sub/.toml"),
                                w("model/context/k-samples/extra.schema.json"),
                                w("variables/.toml"),
                                w("variables/Notes.TOML"),
                                w("variables/README.md"),
                                w("variables/shared/a.toml"),
                            }));
  // A dangling link with a proper name is still a document, so it is numbered right after the
  // manifest and must not appear among the warnings.
  EXPECT_NE(std::find(found.documents.begin(), found.documents.end(), "1 variables/gone.toml 1 gone"),
            found.documents.end());
}

TEST(Discovery, UnclaimedWalkEndsOnALinkLadder) {
  // 2^40 paths lead to the file below variables/ladder; revisits along
  // other paths are bounded, so the walk ends having reported it.
  PackageDir pkg;
  pkg.write("vesnar-package.toml");
  vesnar::testing::write_link_ladder(pkg.root / "variables/ladder", 40, "notes.md");
  const auto found = discover_dir(pkg.root);
  ASSERT_TRUE(found.outcome.has_value());
  EXPECT_GE(found.warnings.size(), 1u);
  // The exact count is left open: at least one report, and a ceiling far below the number of
  // paths.
  EXPECT_LE(found.warnings.size(), 4096u);
  // The trailing blank ties the match to the location, since the message ends with the path and
  // has nothing after it.
  for (const auto& warning : found.warnings) EXPECT_NE(warning.find("/notes.md "), std::string::npos) << warning;
}

TEST(Discovery, UnclaimedWalkStaysInsideThePackage) {
  // Links to directories outside the package are not walked, so no name
  // from outside reaches the report; a link to a directory inside is.
  PackageDir pkg;
  // The package sits one level down, so that "outside" can be its sibling within the same test
  // directory.
  pkg.write("p/vesnar-package.toml");
  pkg.write("p/shared/notes.md");
  pkg.write("outside/secret.md");
  pkg.symlink(pkg.root / "outside", "p/variables/out");
  pkg.symlink(pkg.root / "p/shared", "p/variables/in");
  // Here the link stands in place of a whole document directory. No schema declares a catalog, so
  // the run does not fail over it; the walk just passes it by.
  pkg.symlink(pkg.root / "outside", "p/data");
  const auto found = discover_dir(pkg.root / "p");
  ASSERT_TRUE(found.outcome.has_value());
  // The file is named by the path through the link, not as shared/notes.md.
  EXPECT_EQ(found.warnings, (std::vector<std::string>{"vesnar/unrecognized-file variables/in/notes.md no vesnar entity "
                                                      "claims this file: variables/in/notes.md"}));
}

// These runs all succeed: the caller learns of a bad root or manifest from a diagnostic, not from
// an error.
TEST(Discovery, RootAndManifestProblemsAreDiagnostics) {
  PackageDir pkg;
  pkg.write("file");
  // A directory bearing the manifest's name does not count as a manifest. The variable beside it
  // shows that discovery then stops without numbering any document.
  pkg.mkdir("manifest-dir/vesnar-package.toml");
  pkg.write("manifest-dir/variables/a.toml");
  pkg.symlink(pkg.root / "linked-target", "linked");
  pkg.write("linked-target/vesnar-package.toml");
  struct Case {
    fs::path root;
    std::vector<std::string> warnings;
    std::size_t documents;
  };
  // Diagnostics name an existing root by its resolved path, so the expectations need it too. The
  // missing root cannot be resolved and is reported as it was given.
  const std::string canonical = fs::canonical(pkg.root).string();
  const std::vector<Case> cases = {
      {pkg.root / "missing",
       {"vesnar/package-not-found " + (pkg.root / "missing").string() + " No such file or directory (os error 2)"},
       0},
      {pkg.root / "file", {"vesnar/package-not-found " + canonical + "/file package path is not a directory"}, 0},
      {pkg.root / "manifest-dir",
       {"vesnar/package-manifest-missing " + canonical + "/manifest-dir package manifest is missing"},
       0},
      {pkg.root / "linked", {}, 1},
  };
  for (const auto& c : cases) {
    const auto found = discover_dir(c.root);
    ASSERT_TRUE(found.outcome.has_value()) << c.root;
    EXPECT_EQ(found.warnings, c.warnings) << c.root;
    EXPECT_EQ(found.documents.size(), c.documents) << c.root;
  }
}

// A document directory that exists but cannot be listed ends the run with an error, in contrast to
// a directory that is simply absent.
TEST(Discovery, UnlistableDirectoriesEndTheRun) {
  PackageDir pkg;
  pkg.write("a/vesnar-package.toml");
  pkg.write("a/lists");  // a file where a directory is expected
  pkg.write("b/vesnar-package.toml");
  // The schema declares catalog c, which makes discovery list data/catalogs/c. Without it that
  // path would not be read as a catalog's entries; packages d and e need their schemas for the
  // same reason.
  pkg.write("b/model/catalogs/c.schema.json");
  pkg.write("b/data/catalogs/c");
  // Directories that are links out of the package are never walked.
  pkg.write("outside/x/a.toml");
  pkg.write("outside/x/k.schema.json");
  pkg.write("c/vesnar-package.toml");
  // The link is the listed directory itself, so leaving it out quietly would hide all of the
  // package's lists. Links further down, as in the listing test, are skipped without an error.
  pkg.symlink(pkg.root / "outside/x", "c/lists");
  pkg.write("d/vesnar-package.toml");
  pkg.write("d/model/catalogs/c.schema.json");
  pkg.symlink(pkg.root / "outside", "d/data/catalogs/c");
  pkg.write("e/vesnar-package.toml");
  pkg.write("e/model/context/k.schema.json");
  pkg.symlink(pkg.root / "outside", "e/model/context/k-samples");
  const std::string canonical = fs::canonical(pkg.root).string();
  struct Case {
    const char* dir;
    std::string error;
  };
  for (const Case& c : {Case{"a", "failed to read " + canonical + "/a/lists: Not a directory (os error 20)"},
                        Case{"b", "failed to read " + canonical + "/b/data/catalogs/c: Not a directory (os error 20)"},
                        Case{"c", "failed to read " + canonical + "/c/lists: path escapes package"},
                        Case{"d", "failed to read " + canonical + "/d/data/catalogs/c: path escapes package"},
                        Case{"e", "failed to read " + canonical + "/e/model/context/k-samples: path escapes package"}}) {
    const auto found = discover_dir(pkg.root / c.dir);
    ASSERT_FALSE(found.outcome.has_value()) << c.dir;
    // The message gives the resolved path of the directory that failed, not the package root.
    EXPECT_EQ(found.outcome.error().message, c.error);
  }
  // The error reaches the caller of a whole run unchanged.
  const auto run = vesnar::testing::lint_dir(pkg.root / "a");
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message, "failed to read " + canonical + "/a/lists: Not a directory (os error 20)");
}

}  // namespace
