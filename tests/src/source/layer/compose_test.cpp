// Layer copies: what is copied, skipped and refused, every overlay file kind
// with its messages, the rewritten TOML, the walk's order, provenance
// records, and hostile trees (links, FIFOs, deep nesting).
#include "source/layer/compose.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "../support.h"
#include "source/layer/enforce.h"
#include "platform/toml/parser.h"
#include "platform/toml/writer.h"

namespace vesnar::source::layer::compose {
namespace {

namespace fs = std::filesystem;
namespace toml = platform::toml;
using Files = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// against any non-empty expected text. Binary mode keeps the bytes as they are on disk.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Most tests have the same shape: tree() lays out a layer under the scratch directory, copy() puts
// it into a composition, and the test then reads the composition's files or the error message.
// layered() joins these steps for a base with one layer on top.
class Compose : public testing::Scratch {
 protected:
  // Creates the directory even for an empty file list, which the tests need that add a link or
  // FIFO by hand.
  fs::path tree(const std::string& name, const Files& files) {
    fs::create_directories(dir() / name);
    for (const auto& [path, text] : files) write(fs::path(name) / path, text);
    return dir() / name;
  }

  // With overlay false the layer is copied as a base; with true it is the package's own layer on
  // top, which may not restate a base's variables and lists and whose manifest is kept. siblings
  // stays null unless a test wants bases at the same level checked against each other.
  error::Result<void> copy(const std::string& label, const fs::path& layer, const fs::path& composition,
                           bool overlay = false, std::shared_ptr<provenance::SiblingEntities> siblings = nullptr) {
    return copy_package_layer_sync(label, layer, composition, std::move(siblings), overlay);
  }

  // The base copied into a fresh composition, then the layer over it: the
  // layer's outcome.
  error::Result<void> layered(const std::string& name, const Files& base, const Files& layer, bool overlay = true) {
    // The composition lives beside the two trees under the given name, so a test that calls this
    // more than once needs a new name each time to start from an empty composition.
    const fs::path composition = dir() / name / "comp";
    // A base that fails to copy is reported under the case's name; otherwise the layer's outcome
    // could be judged against a half-filled composition without notice.
    EXPECT_TRUE(copy("base", tree(name + "/base", base), composition)) << name;
    return copy("layer", tree(name + "/layer", layer), composition, overlay);
  }

  // The file as the TOML writer puts `text` (so layout is the writer's).
  static std::string rewritten(const std::string& text) { return toml::write(*toml::parse(text)).value(); }
};

// ---------------------------------------------------------------- refusals

TEST_F(Compose, OverlayFileRefusals) {
  // The base is copied first and has to succeed, so the expected error is the one raised by the
  // layer.
  struct Case {
    const char* name;
    Files base;
    Files layer;
    std::string error;
  };
  // Two members are enough to tell apart deleting one that is held, one that is not, and both.
  const Files list_ab = {{"lists/y.toml", "members = [\"a\", \"b\"]\n"}};
  // Several rows pin which rule speaks first. "entry and its update" has no base, yet the message
  // is about the pair and not about a missing entry. In "variable and its update" the restated
  // file equals the base's, which on its own counts as no change, so the pair is what is refused.
  // "deleted every member" names only members that exist, and is refused for the empty list it
  // would leave.
  const Case cases[] = {
      {"update without entry", {}, {{"data/catalogs/products/a.update.toml", "x = 1\n"}},
       "update has no catalog entry to update in the base packages: data/catalogs/products/a.update.toml"},
      {"marker without entry", {}, {{"data/catalogs/products/a.deleted.toml", ""}},
       "deleted marker has no catalog entry to remove in the base packages: data/catalogs/products/a.deleted.toml"},
      {"variable update without variable", {}, {{"variables/x.update.toml", "description = \"d\"\n"}},
       "variable update has no base variable to update in the base packages: variables/x.update.toml"},
      {"list update without list", {}, {{"lists/y.update.toml", "members = [\"a\"]\n"}},
       "list update has no base list to update: lists/y.update.toml"},
      {"entry and its update", {}, {{"data/catalogs/c/a.toml", "x = 1\n"}, {"data/catalogs/c/a.update.toml", "x = 2\n"}},
       "package both provides catalog entry a and declares an update for it"},
      {"entry and its marker", {}, {{"data/catalogs/c/a.toml", "x = 1\n"}, {"data/catalogs/c/a.deleted.toml", ""}},
       "package both provides catalog entry a and declares a deleted marker for it"},
      {"marker and update", {{"data/catalogs/c/a.toml", "x = 1\n"}},
       {{"data/catalogs/c/a.deleted.toml", ""}, {"data/catalogs/c/a.update.toml", "x = 2\n"}},
       "package both declares an update and a deleted marker for catalog entry a; updating and removing it are "
       "contradictory"},
      {"variable update key", {{"variables/x.toml", "type = \"integer\"\n"}},
       {{"variables/x.update.toml", "type = \"string\"\n[resolve]\ndefault = 1\n"}},
       "a variable update may only update [resolve] and description; variables/x.update.toml declares type, which "
       "stays with the base"},
      {"variable and its update", {{"variables/x.toml", "type = \"integer\"\n"}},
       {{"variables/x.toml", "type = \"integer\"\n"}, {"variables/x.update.toml", "description = \"d\"\n"}},
       "package both provides variable x and declares an update for it"},
      {"restated variable", {{"variables/a/x.toml", "type = \"integer\"\n"}},
       {{"variables/a/x.toml", "type = \"string\"\n"}},
       "variable a/x is declared in the base packages; update it with variables/a/x.update.toml instead of restating "
       "the file"},
      {"restated list", list_ab, {{"lists/y.toml", "members = [\"a\"]\n"}},
       "list y is declared in the base packages; update it with lists/y.update.toml instead of restating the file"},
      {"list update key", list_ab, {{"lists/y.update.toml", "extra = 1\n"}},
       "a list update may only update members, deleted, and description; lists/y.update.toml sets `extra`"},
      {"deleted not an array", list_ab, {{"lists/y.update.toml", "deleted = \"a\"\n"}},
       "deleted list members must be an array: lists/y.update.toml"},
      {"added and deleted", list_ab, {{"lists/y.update.toml", "members = [\"b\"]\ndeleted = [\"b\"]\n"}},
       "package both adds list member \"b\" and deletes it: lists/y.update.toml"},
      {"deleted member missing", list_ab, {{"lists/y.update.toml", "deleted = [\"c\"]\n"}},
       "deleted list member is not in the base packages: \"c\" (lists/y.update.toml)"},
      {"deleted every member", list_ab, {{"lists/y.update.toml", "deleted = [\"a\", \"b\"]\n"}},
       "deleting these members leaves the list with no members: lists/y.update.toml"},
      {"no member set", {{"lists/y.toml", "description = \"d\"\n"}}, {{"lists/y.update.toml", "deleted = [\"a\"]\n"}},
       "deleted list members have no member set to remove in the base packages: lists/y.update.toml"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The running number gives every row its own directory.
    auto got = layered("case" + std::to_string(i++), c.base, c.layer);
    // Fatal, because the next line reads the error, which exists only on a failed result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
}

// The lowest base meets the same rules in an empty composition.
TEST_F(Compose, LowestBaseWithOverlayFiles) {
  // Copied as a base, with overlay false: the file kinds that change something are recognised in
  // every layer, and with nothing beneath it this one has nothing to change.
  auto got = copy("base", tree("b", {{"variables/x.update.toml", "description = \"d\"\n"}}), dir() / "comp");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "variable update has no base variable to update in the base packages: variables/x.update.toml");
}

TEST_F(Compose, UnreadableOverlayFiles) {
  // The base entry exists, so the update is accepted as such and the copy gets as far as reading
  // it. "x = " without a value is no TOML.
  auto parse = layered("parse", {{"data/catalogs/c/a.toml", "x = 1\n"}}, {{"data/catalogs/c/a.update.toml", "x = \n"}});
  ASSERT_FALSE(parse);
  const std::string file = (dir() / "parse/layer/data/catalogs/c/a.update.toml").string();
  // Only the start is compared, as what follows the path is the parser's own wording.
  EXPECT_TRUE(parse.error().message.starts_with("failed to parse package source file " + file + ": "))
      << parse.error().message;

  // The byte 0xFF cannot occur in UTF-8. The message speaks of reading and not of parsing, so the
  // encoding is checked before the TOML parser sees the text.
  auto utf8 = layered("utf8", {{"variables/x.toml", "type = \"integer\"\n"}},
                      {{"variables/x.update.toml", "description = \"\xff\"\n"}});
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().message, "failed to read package source file " +
                                      (dir() / "utf8/layer/variables/x.update.toml").string() +
                                      ": stream did not contain valid UTF-8");
}

// ---------------------------------------------------------------- applied changes

TEST_F(Compose, CatalogEntryUpdateMergesDeepAndRewrites) {
  // Comments and a key order that is not alphabetical are there on purpose: both are lost when the
  // entry is parsed, merged and written again.
  const std::string base = "# the entry\nname = \"A\"\n[spec]\nsize = 1\ncolor = \"red\" # kept\ntags = [\"x\", \"y\"]\n";
  ASSERT_TRUE(layered("merge", {{"data/catalogs/products/a.toml", base}},
                      {{"data/catalogs/products/a.update.toml", "[spec]\nsize = 2\ntags = [\"z\"]\nnew = true\n"}}));
  const std::string got = slurp(dir() / "merge/comp/data/catalogs/products/a.toml");
  // Nested keys merge, arrays are replaced; comments go, keys in byte order.
  EXPECT_EQ(got, rewritten("name = \"A\"\n[spec]\ncolor = \"red\"\nnew = true\nsize = 2\ntags = [\"z\"]\n"));
  // The comparison above runs the expected text through the same writer, so it would hold whatever
  // the writer did with comments or order. This line and the next pin both on the actual bytes.
  EXPECT_EQ(got.find('#'), std::string::npos);
  EXPECT_LT(got.find("color"), got.find("new"));
  // The update file is used up by the merge and leaves no copy behind.
  EXPECT_FALSE(fs::exists(dir() / "merge/comp/data/catalogs/products/a.update.toml"));
}

TEST_F(Compose, DeletedMarkerRemovesTheEntry) {
  // The marker's text is not valid TOML, and the copy still succeeds: the file's presence is what
  // removes the entry, and its content does not matter.
  ASSERT_TRUE(layered("del", {{"data/catalogs/p/a.toml", "x = 1\n"}, {"data/catalogs/p/b.toml", "x = 2\n"}},
                      {{"data/catalogs/p/a.deleted.toml", "anything = [\n"}}));
  EXPECT_FALSE(fs::exists(dir() / "del/comp/data/catalogs/p/a.toml"));
  EXPECT_FALSE(fs::exists(dir() / "del/comp/data/catalogs/p/a.deleted.toml"));
  EXPECT_TRUE(fs::exists(dir() / "del/comp/data/catalogs/p/b.toml"));
}

TEST_F(Compose, VariableUpdateReplacesResolveWhole) {
  // The rule under [resolve] is what tells replacing from merging, as the update below does not
  // mention it.
  const std::string base =
      "type = \"integer\"\ndescription = \"old\"\n[resolve]\ndefault = 1\n[[resolve.rule]]\nwhen = \"true\"\nvalue = 2\n";
  // A deep merge, as used for catalog entries, would have kept the old rule beside the new
  // default. Here [resolve] is swapped as a whole, so the result has the default 5 and no rule,
  // while type and description stay as the base wrote them.
  ASSERT_TRUE(layered("var", {{"variables/checkout/limit.toml", base}},
                      {{"variables/checkout/limit.update.toml", "[resolve]\ndefault = 5\n"}}));
  EXPECT_EQ(slurp(dir() / "var/comp/variables/checkout/limit.toml"),
            rewritten("type = \"integer\"\ndescription = \"old\"\n[resolve]\ndefault = 5\n"));
  // Changing [resolve] makes the layer the variable's source. The key is the variable's id, its
  // path below variables/ without the extension.
  EXPECT_EQ(provenance::read_provenance(dir() / "var/comp"),
            (provenance::ProvenanceMap{{"checkout/limit", "layer"}}));

  // A description alone changes no provenance.
  ASSERT_TRUE(layered("desc", {{"variables/x.toml", base}}, {{"variables/x.update.toml", "description = \"new\"\n"}}));
  // as_string() yields a pointer, so [0] is the whole string and not its first character.
  EXPECT_EQ(toml::parse(slurp(dir() / "desc/comp/variables/x.toml"))->find("description")->as_string()[0], "new");
  EXPECT_EQ(provenance::read_provenance(dir() / "desc/comp"), (provenance::ProvenanceMap{{"x", "base"}}));
}

// List updates change the members one by one, unlike catalog arrays, which an update replaces.
TEST_F(Compose, ListUpdates) {
  struct Case {
    const char* name;
    std::string base;
    std::string update;
    std::string result;
  };
  // Traced: adding b, c, c to a, b skips "b" as held, appends "c", then skips the second "c", as
  // it is held by now. Deleting "a" from a, b, a takes the first copy only and leaves b, a. The
  // integer 1 and the float 1.0 count as different members, so 1.0 is appended. A base without
  // members takes the update's value as it is, even a string.
  const Case cases[] = {
      {"add present and new", "members = [\"a\", \"b\"]\n", "members = [\"b\", \"c\", \"c\"]\n",
       "members = [\"a\", \"b\", \"c\"]\n"},
      {"delete first equal", "members = [\"a\", \"b\", \"a\"]\n", "deleted = [\"a\"]\n", "members = [\"b\", \"a\"]\n"},
      {"integer is not float", "members = [1, 2]\n", "members = [1.0]\n", "members = [1, 2, 1.0]\n"},
      {"description", "description = \"d\"\nmembers = [\"a\"]\n", "description = \"e\"\n",
       "description = \"e\"\nmembers = [\"a\"]\n"},
      {"members set when the base has none", "description = \"d\"\n", "members = \"any\"\n",
       "description = \"d\"\nmembers = \"any\"\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "list" + std::to_string(i++);
    ASSERT_TRUE(layered(name, {{"lists/y.toml", c.base}}, {{"lists/y.update.toml", c.update}})) << c.name;
    EXPECT_EQ(slurp(dir() / name / "comp/lists/y.toml"), rewritten(c.result)) << c.name;
  }
}

// x.toml sorts before x.update.toml: a layer may update the list it brings.
TEST_F(Compose, ListUpdateAppliesToTheLayersOwnList) {
  // A variable or catalog entry that comes with its own update in one layer is refused, while a
  // list is allowed to. By the time the update is reached, the list is already in the composition.
  ASSERT_TRUE(copy("only", tree("l", {{"lists/x.toml", "members = [\"a\"]\n"}, {"lists/x.update.toml", "members = [\"b\"]\n"}}),
                   dir() / "comp"));
  EXPECT_EQ(slurp(dir() / "comp/lists/x.toml"), rewritten("members = [\"a\", \"b\"]\n"));
}

TEST_F(Compose, RestatedIdenticalFilesAreNoChange) {
  const Files base = {{"variables/x.toml", "type = \"integer\"\n"}, {"lists/y.toml", "members = [1]\n"}};
  // The second copy runs as an overlay, where a differing file would be refused, so success shows
  // that equal content is let through.
  ASSERT_TRUE(layered("same", base, base));
  // The identical copy does not take the variable over from the base. The list has no record, as
  // only variables appear in this map.
  EXPECT_EQ(provenance::read_provenance(dir() / "same/comp"), (provenance::ProvenanceMap{{"x", "base"}}));
}

// ---------------------------------------------------------------- the walk

TEST_F(Compose, ManifestsAndProvenanceFiles) {
  const fs::path composition = dir() / "comp";
  // The package manifest and the provenance file appear twice, at the top and in a subdirectory,
  // because their special treatment depends on where they lie.
  const Files files = {{"vesnar-package.toml", "schema_version = 1\n"},
                       {".vesnar-provenance.json", "{\"v\": \"deeper\"}"},
                       {"variables/v.toml", "type = \"integer\"\n"},
                       {"sub/vesnar-package.toml", "nested"},
                       {"sub/.vesnar-provenance.json", "nested"}};
  ASSERT_TRUE(copy("base", tree("b", files), composition));
  // Copied as a base, so its manifest must not end up as the composition's manifest.
  EXPECT_FALSE(fs::exists(composition / "vesnar-package.toml"));
  // Only at the top: nested files of those names are plain files.
  EXPECT_TRUE(fs::exists(composition / "sub/vesnar-package.toml"));
  EXPECT_EQ(slurp(composition / "sub/.vesnar-provenance.json"), "nested");
  // The layer's own provenance file is inherited, not copied.
  EXPECT_EQ(slurp(composition / ".vesnar-provenance.json"), "{\n  \"v\": \"deeper\"\n}");

  // The package's own layer on top does bring its manifest, and the composition receives it
  // unchanged.
  ASSERT_TRUE(copy("own", tree("o", {{"vesnar-package.toml", "schema_version = 1\nextends = [\"b\"]\n"},
                                     {"variables/w.toml", "type = \"integer\"\n"}}),
                   composition, true));
  EXPECT_EQ(slurp(composition / "vesnar-package.toml"), "schema_version = 1\nextends = [\"b\"]\n");
  // "v" came in through the layer labelled "base", yet stays credited to "deeper", the name in
  // that layer's own provenance file. "w" has no earlier record and gets the label of the copy
  // that brought it.
  EXPECT_EQ(provenance::read_provenance(composition), (provenance::ProvenanceMap{{"v", "deeper"}, {"w", "own"}}));
}

TEST_F(Compose, PermissionBitsAreCopied) {
  // A file of the same path already lies in the composition with other bits, so the test covers
  // replacing a file as well as creating one.
  const fs::path script = write("l/lint/run.lua", "x");
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_exec);
  write("comp/lint/run.lua", "old");
  ASSERT_TRUE(copy("l", dir() / "l", dir() / "comp"));
  // The bits come from the layer's file and not from the file it replaced.
  EXPECT_EQ(fs::status(dir() / "comp/lint/run.lua").permissions(), fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(dir() / "comp/lint/run.lua", fs::perms::owner_all);
  EXPECT_EQ(slurp(dir() / "comp/lint/run.lua"), "x");
}

// Runs `f` with file permissions in force on this thread even for root:
// the capabilities that override them leave this thread's effective set
// (other threads keep theirs) and come back afterwards.
template <typename F>
auto with_file_permissions_enforced(F f) {
  // Process id 0 means the calling thread. This header version passes the capability sets as two
  // 32-bit halves, hence the arrays of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2] = {};
  EXPECT_EQ(::syscall(SYS_capget, &header, saved), 0);
  __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
  // Dividing by 32 picks the half and the remainder picks the bit: CAP_DAC_OVERRIDE is 1, so bit 1
  // of half 0 is cleared. Only the effective set shrinks; the permitted set stays, and that is
  // what allows the last call to raise the capabilities again.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) reduced[cap / 32].effective &= ~(1u << (cap % 32));
  EXPECT_EQ(::syscall(SYS_capset, &header, reduced), 0);
  // f has to return a value, and its work must run on this thread, since other threads keep their
  // capabilities.
  auto result = f();
  EXPECT_EQ(::syscall(SYS_capset, &header, saved), 0);
  return result;
}

// Files of a base installed read-only keep their bits in the composition,
// and a layer above still replaces and updates them there.
TEST_F(Compose, ReadOnlyBaseFilesAreReplacedAndUpdated) {
  // One file per kind of treatment: a plain file that is replaced, then a catalog entry, a
  // variable and a list that are updated.
  const fs::path base = tree("ro/base", {{"lint/sub/x.lua", "old"},
                                         {"data/catalogs/c/a.toml", "x = 1\n"},
                                         {"variables/v.toml", "type = \"integer\"\n"},
                                         {"lists/l.toml", "members = [1]\n"}});
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    // Only the files become read-only, with mode 0440. The directories keep their bits, so new
    // files can still be created in the copied tree.
    if (entry.is_regular_file()) fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read);
  }
  const fs::path layer = tree("ro/layer", {{"lint/sub/x.lua", "new"},
                                           {"data/catalogs/c/a.update.toml", "y = 2\n"},
                                           {"variables/v.update.toml", "description = \"d\"\n"},
                                           {"lists/l.update.toml", "members = [2]\n"}});
  const fs::path composition = dir() / "ro/comp";
  // Run as root without this, writing into a read-only file would simply succeed, and the test
  // would show nothing.
  auto got = with_file_permissions_enforced([&] {
    auto based = copy("base", base, composition);
    // A failed base is handed back as the result, so the assertion below prints the message of
    // whichever copy failed first.
    return based ? copy("layer", layer, composition, true) : based;
  });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(slurp(composition / "lint/sub/x.lua"), "new");
  // A replaced file takes the bits of the layer's file, unlike the three updated files checked at
  // the end.
  EXPECT_EQ(fs::status(composition / "lint/sub/x.lua").permissions(),
            fs::status(layer / "lint/sub/x.lua").permissions());
  EXPECT_EQ(slurp(composition / "data/catalogs/c/a.toml"), rewritten("x = 1\ny = 2\n"));
  EXPECT_EQ(slurp(composition / "variables/v.toml"), rewritten("type = \"integer\"\ndescription = \"d\"\n"));
  EXPECT_EQ(slurp(composition / "lists/l.toml"), rewritten("members = [1, 2]\n"));
  // An update rewrites the content but the file stays the base's, so it keeps mode 0440 and not
  // the bits of the update file.
  for (const char* rewritten_file : {"data/catalogs/c/a.toml", "variables/v.toml", "lists/l.toml"}) {
    EXPECT_EQ(fs::status(composition / rewritten_file).permissions(), fs::perms::owner_read | fs::perms::group_read)
        << rewritten_file;
  }
}

// A recursive walk goes depth first in name order: the directory "a" comes
// before the file "b.update.toml" beside it.
TEST_F(Compose, DepthFirstInNameOrder) {
  // No list exists to update, so the copy fails at the first of the three files it reaches, and
  // the name in the message reveals the order. In byte order "B" comes before "a" and "b", so
  // B.update.toml is first.
  auto got = copy("l", tree("l", {{"lists/a/x.update.toml", ""}, {"lists/b.update.toml", ""}, {"lists/B.update.toml", ""}}),
                  dir() / "comp");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "list update has no base list to update: lists/B.update.toml");
  // Without the capital, the directory "a" is next. A walk that took the files of a directory
  // before its subdirectories would name b.update.toml here.
  got = copy("l", tree("m", {{"lists/a/x.update.toml", ""}, {"lists/b.update.toml", ""}}), dir() / "comp2");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "list update has no base list to update: lists/a/x.update.toml");
}

// Base layers replace an entry of the other kind.
TEST_F(Compose, FileAndDirectoryReplaceEachOther) {
  const fs::path composition = dir() / "comp";
  // The first base has "notes" as a directory and "readme" as a file; the second has it the other
  // way round. One run thus covers replacement in both directions.
  ASSERT_TRUE(copy("b1", tree("b1", {{"notes/a.txt", "dir"}, {"readme", "file"}}), composition));
  ASSERT_TRUE(copy("b2", tree("b2", {{"notes", "now a file"}, {"readme/x", "now a dir"}}), composition));
  EXPECT_EQ(slurp(composition / "notes"), "now a file");
  EXPECT_EQ(slurp(composition / "readme/x"), "now a dir");
}

// Between siblings neither kind replaces the other: the copy fails before
// the first sibling's entry is touched.
TEST_F(Compose, SiblingsKeepTheirFilesAndDirectories) {
  const fs::path composition = dir() / "comp";
  // One object is shared by the copies of this test and remembers what each base brought; without
  // it, a later base would replace an earlier one's files.
  auto siblings = std::make_shared<provenance::SiblingEntities>();
  ASSERT_TRUE(copy("b1", tree("b1", {{"notes/a.txt", "dir"}, {"readme", "file"}}), composition, false, siblings));
  // Either way the conflict is named after the path where file and directory clash: "readme/x" is
  // reported as "readme", which b1 holds as a file.
  const std::pair<Files, std::string> later[] = {
      {{{"notes", "now a file"}}, "file notes"},
      {{{"readme/x", "now a dir"}}, "file readme"},
  };
  int i = 0;
  for (const auto& [files, key] : later) {
    // The trees differ per round while the label stays "b2", since the label is what the message
    // quotes.
    auto got = copy("b2", tree("b2-" + std::to_string(i++), files), composition, false, siblings);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().message, "package extends bases conflict on " + key +
                                       ": b1 and b2 both provide it; make one base extend the other or move the "
                                       "shared piece into one package");
  }
  // Both of the first sibling's entries are intact after two refused copies.
  EXPECT_EQ(slurp(composition / "notes/a.txt"), "dir");
  EXPECT_EQ(slurp(composition / "readme"), "file");
}

TEST_F(Compose, OnlyRegularFilesAndDirectories) {
  const fs::path layer = tree("l", {{"variables/a.toml", "type = \"integer\"\n"}});
  // A link to a directory, and to the root of the file system at that: a walk that followed it
  // would start copying the whole machine.
  fs::create_symlink("/", layer / "variables/root");
  auto linked = copy("l", layer, dir() / "comp");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "package source contains unsupported entry type: " + (layer / "variables/root").string());

  const fs::path fifo_layer = tree("f", {});
  // A copy that opened the FIFO for reading would wait for a writer and hang, so the type has to
  // be looked at before the file is opened.
  ASSERT_EQ(::mkfifo((fifo_layer / "pipe").c_str(), 0600), 0);
  auto fifo = copy("f", fifo_layer, dir() / "comp2");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "package source contains unsupported entry type: " + (fifo_layer / "pipe").string());

  // The layer itself can be of the wrong kind, too: here it is a plain file.
  auto not_dir = copy("x", write("file", "x"), dir() / "comp3");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message, "package source is not a directory: " + (dir() / "file").string());
}

// A layer names its own files: a message quoting one escapes its line
// breaks, terminal escapes and bidirectional marks, in the copy and in the
// governance walk alike; the rest of the name stays as it is.
TEST_F(Compose, MessagesQuoteALayersNamesEscaped) {
  // Holds a line feed, a terminal colour sequence and U+202E, which makes the text after it
  // display from right to left.
  const std::string hostile = "a\n\x1b[31m\u202E";
  // Only the three special characters are replaced, by their code points in lower-case hex. The
  // "a" and the printable rest of the colour sequence, "[31m", stay.
  const std::string shown = "a\\u{a}\\u{1b}[31m\\u{202e}";
  auto message = [](const error::Result<void>& got) { return got ? std::string("copied") : got.error().message; };
  const fs::path linked = tree("linked", {});
  fs::create_symlink("/", linked / hostile);
  // Each row carries its own action, because the messages come from different places: the copy's
  // walk, the handling of overlay files, and the governance check.
  const struct {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  } cases[] = {
      {"an entry the copy refuses", [&] { return message(copy("l", linked, dir() / "linked-comp")); },
       "package source contains unsupported entry type: " + (linked / "").string() + shown},
      {"an overlay file with nothing to update",
       [&] { return message(layered("update", {}, {{"data/catalogs/x/" + hostile + ".update.toml", "a = 1\n"}})); },
       "update has no catalog entry to update in the base packages: data/catalogs/x/" + shown + ".update.toml"},
      {"governance on a file over a base directory",
       [&] {
         auto got = testing::run_task([this, hostile]() {
           // The layer has a file exactly where the base has a directory with y.toml in it, which
           // the governance check refuses, naming the path.
           return enforce::enforce_layer_governance(tree("kind/layer", {{"variables/" + hostile, "x"}}),
                                                    tree("kind/base", {{"variables/" + hostile + "/y.toml", "y"}}));
         });
         return got ? std::string("passed") : got.error().message;
       },
       "governance does not model replacing a base directory with a file: variables/" + shown},
  };
  for (const auto& c : cases) {
    const std::string got = c.run();
    EXPECT_EQ(got, c.expected) << c.name;
    // Checked apart from the expected text, so a control byte written into an expectation by
    // mistake would not slip through. The parameter is unsigned because UTF-8 bytes from 0x80 up
    // could be negative as plain char and would then count as below 0x20.
    EXPECT_EQ(std::ranges::count_if(got, [](unsigned char b) { return b < 0x20 || b == 0x7f; }), 0) << c.name;
  }
}

// Deep trees: both walks over a layer (the copy and governance) keep their
// own stacks, so depth is bounded by path length alone. 256 levels keep the
// test quick (path lookups cost a syscall per component); long names take
// the second tree past 2 KiB of path.
TEST_F(Compose, DeepTree) {
  // The top directory's name serves for both the layer and its copy, under dir() and tmp().
  struct Case {
    std::string top;
    std::string name;
    std::size_t length;  // of the path below the layer
  };
  // 256 one-letter names with 255 separators between them make 511 bytes. With 60-letter names a
  // level takes 61 bytes, so 2600 bytes are reached after some 43 levels: the first tree tests
  // depth, the second path length.
  const Case cases[] = {
      {"layer", "d", 511},                   // 256 levels
      {"long", std::string(60, 'n'), 2600},  // past 2 KiB of path
  };
  for (const Case& c : cases) {
    const fs::path relative = deep_tree(c.top, c.name, c.length);
    const fs::path leaf = dir() / c.top / relative / "x.toml";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the copy reads it.
    std::ofstream(leaf) << "x = 1\n";
    ASSERT_TRUE(copy("l", dir() / c.top, tmp() / c.top)) << c.top;
    EXPECT_EQ(slurp(tmp() / c.top / relative / "x.toml"), "x = 1\n") << c.top;
    // Changes the deepest file after the copy, so layer and composition differ at the very bottom
    // when the governance check walks them.
    std::ofstream(leaf) << "x = 2\n";
    EXPECT_TRUE(enforce::enforce_layer_governance_sync(dir() / c.top, tmp() / c.top)) << c.top;
  }
}

TEST(VariableIdForRelative, Table) {
  // A variable file and its update give the same id, which is how an update finds its variable. A
  // path yields none when it lies outside variables/, has another extension or, like
  // "variables/.toml", leaves the id empty.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"variables/checkout/limit.toml", "checkout/limit"},
      {"variables/checkout/limit.update.toml", "checkout/limit"},
      {"variables/x.json", std::nullopt},
      {"variables/.toml", std::nullopt},
      {"lists/x.toml", std::nullopt},
      {"variables", std::nullopt},
  };
  for (const auto& [relative, id] : cases) EXPECT_EQ(variable_id_for_relative(relative), id) << relative;
}

TEST(DeepMergeToml, TablesMergeEverythingElseIsReplaced) {
  // Both tables below "t" exist on each side, so the merge has to go down two levels: "p"
  // survives, "q" becomes 3, and the array "x" is replaced by [3] and not extended.
  toml::Value base = *toml::parse("a = 1\n[t]\nx = [1, 2]\n[t.u]\np = 1\nq = 2\n");
  deep_merge_toml(base, *toml::parse("b = 2\n[t]\nx = [3]\n[t.u]\nq = 3\n"));
  EXPECT_EQ(base, *toml::parse("a = 1\nb = 2\n[t]\nx = [3]\n[t.u]\np = 1\nq = 3\n"));
  // Merging needs a table on both sides. Where the base has a plain value, the table takes its
  // place.
  toml::Value scalar = *toml::parse("t = 1\n");
  deep_merge_toml(scalar, *toml::parse("[t]\nx = 1\n"));
  EXPECT_EQ(scalar, *toml::parse("[t]\nx = 1\n"));
}

// Members equal by value but spelled apart are one member.
TEST(MergeListMembers, EqualSpellingsAreOneMember) {
  // The update writes 0.0 as -0.0, and the date with a space, a fraction of zero and a lower-case
  // z. Both equal what is held, so the first is not added again and the second is found and
  // deleted. Only 'b' is new.
  toml::Table list = *toml::parse("members = [0.0, 1979-05-27T07:32:00Z, 'a']\n")->as_table();
  ASSERT_TRUE(merge_list_members(list, *toml::parse("members = [-0.0, 'b']\n"
                                                    "deleted = [1979-05-27 07:32:00.000z]\n")->as_table(), "w"));
  EXPECT_EQ(toml::Value(list), *toml::parse("members = [0.0, 'a', 'b']\n"));
}

// A member holding a nan equals no other (nor a copy of itself): every one
// the update adds is added, and deleting one finds nothing to delete.
TEST(MergeListMembers, MembersHoldingNanEqualNothing) {
  // 1.5 is the control: it is held and gets skipped. The two plain nans and the nested one are
  // appended although equal-looking members are there, followed by 2.5.
  toml::Table list = *toml::parse("members = [nan, 1.5, [nan]]\n")->as_table();
  ASSERT_TRUE(merge_list_members(list, *toml::parse("members = [nan, 1.5, nan, [nan], 2.5]\n")->as_table(), "w"));
  // Compared as text, because a value that contains nan is unequal even to itself and a comparison
  // of values could not succeed.
  EXPECT_EQ(toml::write_inline_value(list.at("members")), "[nan, 1.5, [nan], nan, nan, [nan], 2.5]");

  const std::pair<const char*, const char*> deletes[] = {{"deleted = [nan]\n", "nan"},
                                                         {"deleted = [[nan]]\n", "[nan]"}};
  for (const auto& [deleted, shown] : deletes) {
    // A fresh list for each round, so that an earlier merge cannot affect the next.
    toml::Table held = *toml::parse("members = [nan, 1.5, [nan]]\n")->as_table();
    // The last argument is the name that messages put in brackets, so a plain "w" does for a merge
    // without a file.
    auto failed = merge_list_members(held, *toml::parse(deleted)->as_table(), "w");
    ASSERT_FALSE(failed) << deleted;
    EXPECT_EQ(failed.error().message,
              std::string("deleted list member is not in the base packages: ") + shown + " (w)");
  }
}

// A long list with every member twice: adds skip what is held, each delete
// takes the earliest copy. Built in memory; a scan per member would take
// minutes here.
TEST(MergeListMembers, LongListsMerge) {
  constexpr int kCount = 100000;
  // Members look like "s17" or "t17": "s" marks those the base holds, "t" those only the update
  // brings.
  auto text = [](char tag, int i) { return toml::Value(std::string(1, tag) + std::to_string(i)); };
  toml::Array base, added, deleted, expected;
  for (int copy = 0; copy < 2; ++copy) {
    for (int i = 0; i < kCount; ++i) base.push_back(text('s', i));
  }
  // The upper half of the held members is added again and must be skipped. The lower half is left
  // out because those are deleted below, and adding and deleting the same member in one update is
  // refused.
  for (int i = kCount / 2; i < kCount; ++i) added.push_back(text('s', i));
  for (int i = 0; i < kCount; ++i) added.push_back(text('t', i));
  for (int i = 0; i < kCount / 2; ++i) deleted.push_back(text('s', i));
  // The base is s0 to s99999 twice. Deleting s0 to s49999 takes the copies in the first run, so
  // what remains is the upper half of that run, the whole second run, then the new "t" members:
  // 250000 in total.
  for (int i = kCount / 2; i < kCount; ++i) expected.push_back(text('s', i));
  for (int i = 0; i < kCount; ++i) expected.push_back(text('s', i));
  for (int i = 0; i < kCount; ++i) expected.push_back(text('t', i));
  toml::Table list{{"members", toml::Value(std::move(base))}};
  const toml::Table update{{"members", toml::Value(std::move(added))}, {"deleted", toml::Value(std::move(deleted))}};
  ASSERT_TRUE(merge_list_members(list, update, "lists/l.update.toml"));
  // Plain == inside EXPECT_TRUE, so that a failure does not print two lists of 250000 members.
  EXPECT_TRUE(list.at("members") == toml::Value(std::move(expected)));

  // Deleting one member more than the list holds fails on that member.
  toml::Table twice{{"members", toml::Value(toml::Array{text('s', 1), text('s', 2), text('s', 1)})}};
  // Three deletes against two copies of "s1": each of the first two uses one up, and the third
  // finds none left, although the list held the member when the update began.
  const toml::Table thrice{{"deleted", toml::Value(toml::Array{text('s', 1), text('s', 1), text('s', 1)})}};
  auto failed = merge_list_members(twice, thrice, "lists/l.update.toml");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "deleted list member is not in the base packages: \"s1\" (lists/l.update.toml)");
}

}  // namespace
}  // namespace vesnar::source::layer::compose
