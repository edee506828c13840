// The source store: numbering, reads and their errors, overlays, containment,
// package paths and file URIs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lint/source/path.h"
#include "lint/source/source.h"

namespace {

namespace fs = std::filesystem;
using vesnar::lint::source::DocumentKind;
using vesnar::lint::source::OverlayDocument;
using vesnar::lint::source::SourceStore;
namespace path = vesnar::lint::source::path;

// Owns a fresh directory for one test. The destructor deletes it on every normal exit from the
// test, including the early return of a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vesnar-store-XXXXXX").string();
    root_ = fs::path(mkdtemp(pattern.data()));
  }
  ~TempDir() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  // Parent directories are created first, so cases can write nested paths directly. Binary mode
  // keeps deliberately invalid bytes exactly as given.
  void write(const fs::path& rel, std::string_view text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }

 private:
  fs::path root_;
};

// The path is normalised by its text alone: "." and ".." are dropped rather than resolved, so
// a/../b becomes a/b and not b. A byte that is not UTF-8 turns into U+FFFD, the bytes EF BF BD.
TEST(SourcePath, PackagePath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"variables/./a/../b.toml", "variables/a/b.toml"},
      {"/x/y", "x/y"},
      {"lists//a.toml", "lists/a.toml"},
      {"a/", "a"},
      {"variables/\xFF.toml", "variables/\xEF\xBF\xBD.toml"},
  };
  for (const Case& c : cases) EXPECT_EQ(path::package_path(c.in), c.out) << c.in;
}

TEST(SourcePath, FileUri) {
  EXPECT_EQ(path::file_uri("/tmp/my pkg/\xC3\xA9.toml"), "file:///tmp/my%20pkg/%C3%A9.toml");
  EXPECT_EQ(path::file_uri("/a~b:c_d-e.f/G9"), "file:///a~b:c_d-e.f/G9");
  EXPECT_EQ(path::file_uri("/50%"), "file:///50%25");
  // The invalid byte is replaced by U+FFFD before escaping, so one byte in becomes three escapes
  // out.
  EXPECT_EQ(path::file_uri("/a\xFF"), "file:///a%EF%BF%BD");
}

TEST(SourceStore, NumbersDocumentsAndKeepsTheFirstOfAPath) {
  TempDir dir;
  dir.write("variables/a.toml", "x = 1\n");
  dir.write("lists/b.toml", "y = 2\n");
  SourceStore store(dir.root());
  store.add_disk_document(DocumentKind::variable("a"), "variables/a.toml");
  store.add_disk_document(DocumentKind::variable("a"), "variables/./a.toml");  // same package path
  store.add_disk_document(DocumentKind::list("b"), "lists/b.toml");

  ASSERT_EQ(store.size(), 2u);
  const auto* a = store.document_by_path("variables/a.toml");
  const auto* b = store.document_by_path("lists/b.toml");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, 0u);
  // The repeated path consumed no id, so the third call gets 1 and not 2.
  EXPECT_EQ(b->id, 1u);
  EXPECT_EQ(a->text(), "x = 1\n");
  EXPECT_FALSE(a->read_error);
  EXPECT_EQ(a->uri, path::file_uri(dir.root() / "variables/a.toml"));
  EXPECT_EQ(store.document_by_path("variables/A.toml"), nullptr);
}

TEST(SourceStore, ReadErrors) {
  TempDir dir;
  dir.write("variables/bad.toml", "a = \"\xC3\x28\"\n");
  fs::create_directories(dir.root() / "variables/dir.toml");
  dir.write("outside.toml", "");
  fs::create_directories(dir.root() / "pkg");
  dir.write("pkg/lists/l.toml", "");
  // The target exists and is readable but lies above pkg, the store's root, so the error comes
  // from containment and not from a failed read.
  fs::create_symlink(dir.root() / "outside.toml", dir.root() / "pkg/lists/link.toml");

  // The link has an overlay as well, which shows that containment is decided before overlays are
  // consulted. The virtual list has no file on disk at all.
  SourceStore store(dir.root() / "pkg",
                    {{"lists/link.toml", OverlayDocument{"from overlay", 9}},
                     {"lists/virtual.toml", OverlayDocument{"virtual", 5}}});
  // Written after the store was built: the disk is read when a document is added, not when the
  // store is constructed.
  std::ofstream(dir.root() / "pkg/bad.toml", std::ios::binary) << "\xFF";
  store.add_disk_document(DocumentKind::variable("missing"), "variables/missing.toml");
  store.add_disk_document(DocumentKind::list("link"), "lists/link.toml");
  // The package path drops the "..", so this document is recorded as outside.toml, yet containment
  // is still judged on the path as given.
  store.add_disk_document(DocumentKind::list("up"), "../outside.toml");
  store.add_disk_document(DocumentKind::manifest(), "bad.toml");
  store.add_disk_document(DocumentKind::list("virtual"), "lists/virtual.toml");
  store.add_disk_document(DocumentKind::list("l"), "lists/l.toml");
  fs::create_directories(dir.root() / "pkg/lists/d.toml");
  store.add_disk_document(DocumentKind::list("d"), "lists/d.toml");

  // The rows follow the order of the calls above, since the index serves as the document id. An
  // empty text with no error is an empty file that was read; an empty text with an error is a
  // failed read.
  struct Expect {
    const char* path;
    std::optional<std::string> error;
    std::string text;
    std::uint64_t client_data;
  } expected[] = {
      {"variables/missing.toml", "No such file or directory (os error 2)", "", 0},
      {"lists/link.toml", "path escapes package", "", 0},  // the overlay is not consulted
      {"outside.toml", "path escapes package", "", 0},
      {"bad.toml", "stream did not contain valid UTF-8", "", 0},
      {"lists/virtual.toml", std::nullopt, "virtual", 5},
      {"lists/l.toml", std::nullopt, "", 0},
      {"lists/d.toml", "Is a directory (os error 21)", "", 0},
  };
  ASSERT_EQ(store.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto* doc = store.document(static_cast<vesnar::diagnostics::DocId>(i));
    ASSERT_NE(doc, nullptr);
    SCOPED_TRACE(doc->path);
    EXPECT_EQ(doc->path, expected[i].path);
    EXPECT_EQ(doc->read_error, expected[i].error);
    EXPECT_EQ(doc->text(), expected[i].text);
    EXPECT_EQ(doc->client_data, expected[i].client_data);
  }
}

// Here a is a regular file, so resolving a/x.toml fails with error 20 and the message gains a
// prefix. A file that is merely absent, as in ReadErrors, gives the plain read error instead.
TEST(SourceStore, CanonicalizeFailureIsAContainmentError) {
  TempDir dir;
  fs::create_directories(dir.root() / "pkg");
  dir.write("pkg/a", "");
  SourceStore store(dir.root() / "pkg");
  // A path through a regular file cannot be canonicalised (not a directory).
  store.add_disk_document(DocumentKind::list("x"), "a/x.toml");
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store.document(0)->read_error,
            std::optional<std::string>("failed to canonicalize path: Not a directory (os error 20)"));
}

TEST(SourceStore, TextsSummariesAndCatalogIds) {
  // The root does not exist, yet documents with overlays still load, so no temporary directory is
  // needed. The lint script has no overlay and ends up as a document without text.
  SourceStore store("/nonexistent/package/root",
                    {{"variables/b.toml", {"b", 0}},
                     {"lists/a.toml", {"a", 3}},
                     {"model/catalogs/x.schema.json", {"{}", 0}},
                     {"model/catalogs/w.schema.json", {"{}", 0}}});
  store.add_disk_document(DocumentKind::variable("b"), "variables/b.toml");
  store.add_disk_document(DocumentKind::list("a"), "lists/a.toml");
  store.add_disk_document(DocumentKind::catalog_schema("x"), "model/catalogs/x.schema.json");
  store.add_disk_document(DocumentKind::catalog_schema("w"), "model/catalogs/w.schema.json");
  store.add_disk_document(DocumentKind::custom_lint(), "lint/missing.lua");

  // The texts are ordered by path, not by id: lint/ sorts before lists/. A document that could not
  // be read keeps its entry, with empty text.
  auto texts = store.document_texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts.begin()->first, "lint/missing.lua");
  EXPECT_EQ(texts.begin()->second, "");
  EXPECT_EQ(std::next(texts.begin())->first, "lists/a.toml");

  // The summaries follow id order, the order of the calls above. Their kinds are plain numbers, so
  // renumbering the kinds breaks these checks.
  auto summaries = store.document_summaries();
  ASSERT_EQ(summaries.size(), 5u);
  EXPECT_EQ(summaries[0].path, "variables/b.toml");
  EXPECT_EQ(summaries[0].kind, 1);
  EXPECT_EQ(summaries[1].client_data, 3u);
  EXPECT_EQ(summaries[2].kind, 5);
  EXPECT_EQ(summaries[4].kind, 9);
  EXPECT_EQ(summaries[4].uri, "file:///nonexistent/package/root/lint/missing.lua");

  // Catalog ids come in the order in which the schemas were added; sorting would put w first.
  EXPECT_EQ(store.known_catalog_ids(), (std::vector<std::string>{"x", "w"}));
}

}  // namespace
