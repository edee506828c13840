// Governance enforcement on a layer: the classification of changed files,
// the decisions against the base's contract with their messages, the
// overlay contract's ceiling, the walk's order, and hostile layers (links,
// FIFOs, entries replacing base entries of the other kind).
#include "source/layer/enforce.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "../support.h"
#include "platform/toml/parser.h"

namespace vesnar::source::layer::enforce {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

// Grants all three operations through [defaults] and sets no policy, so a refusal against a base
// holding this contract has to come from a fixed rule, such as the one on schemas, or from a
// contract handed down, not from a missing grant.
constexpr const char* kGrantAll = "[defaults]\nallowed_operations = [\"add\", \"update\", \"delete\"]\n";
// The cases that change a schema put "{ }" in the layer against this "{}". The JSON means the
// same, yet the change is refused: what counts as unchanged is the text of the file, not its
// parsed value.
constexpr const char* kSchema = "{}";

// Fixture that lays out a base and a layer as real directories and reduces the outcome to one
// string, so a test pins a refusal by its exact message and a pass by "".
class Enforce : public testing::Scratch {
 protected:
  fs::path tree(const std::string& name, const Files& files) {
    // Needed for trees without files: the FIFO contract and provenance tests ask for an empty tree
    // and then create their own entry in it. Nothing is cleared first, so reusing a name would mix
    // the old files with the new ones.
    fs::create_directories(dir() / name);
    for (const auto& [path, text] : files) write(fs::path(name) / path, text);
    return dir() / name;
  }

  // "" when the layer passes, else the message. Runs as the loader does, on
  // the blocking pool, under the test watchdog.
  std::string judge(const fs::path& layer, const fs::path& base, const governance::InheritedContracts& inherited = {}) {
    // The closure captures copies, so the task holds no reference into the caller's frame while it
    // runs on another thread.
    auto got = testing::run_task([layer, base, inherited]() { return enforce_layer_governance(layer, base, inherited); });
    // The contracts handed on by a passing layer are dropped here; a test that needs them has to
    // call enforce_layer_governance itself, as HandsOnTheContractItReplaces does.
    return got ? std::string() : got.error().message;
  }

  // Mind the order of arguments: this overload takes the base before the layer, while the path
  // overload it calls takes the layer first. Swapped arguments would still compile, since both
  // have the same type.
  std::string judge(const std::string& name, const Files& base, const Files& layer,
                    const governance::InheritedContracts& inherited = {}) {
    // Layer and base are siblings under one parent, and a case depends on it. The gate
    // variable."../../layer/y", resolved from the base's variables directory, would land on the
    // layer's own y.toml; if that counted as a base variable, its update grant would exceed the
    // ceiling instead of passing.
    return judge(tree(name + "/layer", layer), tree(name + "/base", base), inherited);
  }
};

// Each row pairs a base with a layer and the message expected. A base without governance.toml acts
// as an empty contract: it refuses operations on what the base declares, and lets through things
// the base doesn't declare, such as an update for a variable it has never heard of.
TEST_F(Enforce, Classification) {
  struct Case {
    const char* name;
    Files base;
    Files layer;
    std::string error;  // "" passes
  };
  // The two runs of 22 spaces are part of the message and are compared exactly; spelling them as
  // counted strings keeps them from being lost in an edit.
  const std::string wholesale = "governance does not model replacing catalog entry p1 wholesale;" + std::string(22, ' ') +
                                "use p1.update.toml to update fields or p1.deleted.toml to" + std::string(22, ' ') +
                                "remove it";
  // The usual starting base for catalog rows: catalog products is declared by its schema and
  // already has entry p1. It has no governance.toml, so a row wanting grants adds one through
  // with().
  const Files products = {{"model/catalogs/products.schema.json", kSchema}, {"data/catalogs/products/p1.toml", "price = 1\n"}};
  // Takes the first list by value, so appending the extra files leaves the shared products list
  // untouched for the rows that follow.
  auto with = [](Files files, const Files& more) {
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  const Case cases[] = {
      // Unchanged files pass whatever the contract.
      {"identical", with(products, {{"variables/x.toml", "a"}, {"lint/x.lua", "l"}}),
       with(products, {{"variables/x.toml", "a"}, {"lint/x.lua", "l"}}), ""},
      // New things the base does not govern, under the empty contract.
      {"new pieces", products,
       {{"variables/new.toml", "n"}, {"lists/l.toml", "m"}, {"layers/r.toml", "r"}, {"data/catalogs/other/o.toml", "o"},
        {"model/catalogs/other.schema.json", kSchema}, {"model/context/c.schema.json", kSchema}, {"README", "r"},
        {"vesnar-package.toml", "schema_version = 1\n"}, {"lint/sub/x.lua", "l"}, {"model/other/x", "x"}},
       ""},
      {"add to a declared catalog", products, {{"data/catalogs/products/p2.toml", "price = 2\n"}},
       "governance denies add on catalog.products: the base grants no such operation"},
      {"entry wholesale", with(products, {{"governance.toml", kGrantAll}}), {{"data/catalogs/products/p1.toml", "price = 2\n"}},
       wholesale},
      {"entry update denied field", with(products, {{"governance.toml", "[catalog.products]\nallowed_operations = [\"update\"]\n"
                                                                        "update_policy = { denied_fields = [\"price\"] }\n"}}),
       {{"data/catalogs/products/p1.update.toml", "description = \"d\"\nprice = 3\n"}},
       "governance denies update of field price on catalog.products"},
      {"entry update denied entry", with(products, {{"governance.toml", "[catalog.products]\nallowed_operations = [\"update\"]\n"
                                                                        "update_policy = { allowed_entries = [\"q*\"] }\n"}}),
       {{"data/catalogs/products/p1.update.toml", "description = \"d\"\n"}},
       "governance denies update of entry p1 on catalog.products"},
      {"entry update unreadable", with(products, {{"governance.toml", kGrantAll}}),
       {{"data/catalogs/products/p1.update.toml", "description = \n"}},
       "failed to parse package source file {layer}/data/catalogs/products/p1.update.toml: "},
      {"marker", products, {{"data/catalogs/products/p1.deleted.toml", ""}},
       "governance denies delete on catalog.products: the base grants no such operation"},
      {"marker beside its entry", products, {{"data/catalogs/products/p9.toml", ""}, {"data/catalogs/products/p9.deleted.toml", ""}},
       "package both provides catalog entry p9 and declares a deleted marker for it"},
      {"marker beside its update", products,
       {{"data/catalogs/products/p1.deleted.toml", ""}, {"data/catalogs/products/p1.update.toml", ""}},
       "package both declares an update and a deleted marker for catalog entry p1; updating and removing it are "
       "contradictory"},
      {"update beside its entry", with(products, {{"governance.toml", kGrantAll}}), {{"data/catalogs/products/p9.toml", ""}, {"data/catalogs/products/p9.update.toml", ""}},
       "package both provides catalog entry p9 and declares an update for it"},
      {"entry of a nested declared catalog",
       {{"model/catalogs/a.schema.json", kSchema}, {"model/catalogs/a/b.schema.json", kSchema}},
       {{"data/catalogs/a/b/e.update.toml", "x = 1\n"}},
       "governance denies update on catalog.a/b: the base grants no such operation"},
      {"entry under the shorter declared catalog", {{"model/catalogs/a.schema.json", kSchema}},
       {{"data/catalogs/a/b/e.update.toml", "x = 1\n"}},
       "governance denies update on catalog.a: the base grants no such operation"},
      {"entry key below the catalog",
       {{"model/catalogs/a.schema.json", kSchema},
        {"governance.toml", "[catalog.a]\nallowed_operations = [\"update\"]\nupdate_policy = { allowed_entries = [\"c/*\"] }\n"}},
       {{"data/catalogs/a/b/e.update.toml", "x = 1\n"}}, "governance denies update of entry b/e on catalog.a"},
      {"restated variable", {{"variables/a/x.toml", "a"}}, {{"variables/a/x.toml", "b"}},
       "variable a/x is declared in the base packages; update it with variables/a/x.update.toml instead of restating the "
       "file"},
      {"variable update", {{"variables/a/x.toml", "a"}}, {{"variables/a/x.update.toml", "b"}},
       "governance denies update on variable.a/x: the base grants no such operation"},
      {"variable update of a new variable", {}, {{"variables/a/x.update.toml", "b"}}, ""},
      // Operations alone decide variables, lists and layers: their policies
      // never see an entry or a field.
      {"policies do not bind variables, lists, layers",
       {{"variables/x.toml", "a"}, {"lists/l.toml", "m"}, {"layers/r.toml", "r"},
        {"governance.toml", "[defaults]\nallowed_operations = [\"update\"]\n"
                            "update_policy = { allowed_entries = [], allowed_fields = [] }\n"}},
       {{"variables/x.update.toml", "description = \"d\"\n"}, {"lists/l.update.toml", "members = []\n"}, {"layers/r.toml", "x"}},
       ""},
      {"layer changed", {{"layers/eu/r.toml", "r"}}, {{"layers/eu/r.toml", "s"}},
       "governance denies update on layer.eu/r: the base grants no such operation"},
      {"list update", {{"lists/l.toml", "m"}}, {{"lists/l.update.toml", "n"}},
       "governance denies update on list.l: the base grants no such operation"},
      {"list update of a new list", {}, {{"lists/l.update.toml", "n"}}, ""},
      {"restated list is left to the copy", {{"lists/l.toml", "m"}}, {{"lists/l.toml", "n"}}, ""},
      {"catalog schema", with(products, {{"governance.toml", kGrantAll}}), {{"model/catalogs/products.schema.json", "{ }"}},
       "governance does not allow an overlay to change a base catalog schema products; narrow the contract with a custom "
       "lint rule under lint/ instead"},
      {"context schema", {{"model/context/eu/checkout.schema.json", kSchema}}, {{"model/context/eu/checkout.schema.json", "{ }"}},
       "governance does not allow an overlay to change a base evaluation context schema eu/checkout; narrow the contract "
       "with a custom lint rule under lint/ instead"},
      {"changed sample", {{"model/context/checkout.schema.json", kSchema}, {"model/context/checkout-samples/a.json", "{}"}},
       {{"model/context/checkout-samples/a.json", "{\"x\": 1}"}},
       "governance does not allow an overlay to change a base sample for evaluation context checkout; add a new sample "
       "file instead"},
      {"new sample", {{"model/context/checkout.schema.json", kSchema}, {"model/context/checkout-samples/a.json", "{}"}},
       {{"model/context/checkout-samples/b.json", "{}"}}, ""},
      {"lint file", {{"lint/x.lua", "a"}}, {{"lint/x.lua", "b"}},
       "governance does not model replacing a lint file the base owns: lint/x.lua"},
      {"deeper lint file", {{"lint/sub/x.lua", "a"}}, {{"lint/sub/x.lua", "b"}}, ""},
      // The overlay's own contract.
      {"identical contract", {{"governance.toml", kGrantAll}}, {{"governance.toml", kGrantAll}}, ""},
      {"contract over the ceiling", {{"variables/x.toml", "a"}, {"governance.toml", "[variable.x]\nallowed_operations = [\"update\"]\n"}},
       {{"governance.toml", "[variable.x]\nallowed_operations = [\"update\", \"delete\"]\n"}},
       "governance grant exceeds the inherited ceiling: variable.x allows delete but the base does not grant it"},
      {"gates for what the base does not declare", {{"variables/x.toml", "a"}},
       {{"governance.toml", "[variable.y]\nallowed_operations = [\"update\"]\n[custom.z]\nallowed_operations = []\n"}}, ""},
      // A gate name is looked up below the base only: one that leads out
      // of it names nothing the base declares.
      {"gate names leading out of the base", {{"variables/x.toml", "a"}},
       {{"governance.toml", "[variable.\"../../layer/y\"]\nallowed_operations = [\"update\"]\n"}, {"y.toml", "y"}}, ""},
      {"defaults compared when the base has variables", {{"variables/x.toml", "a"}},
       {{"governance.toml", "[defaults]\nallowed_operations = [\"add\"]\n"}},
       "governance grant exceeds the inherited ceiling: [defaults] allows add but the base does not grant it as a default"},
      {"defaults not compared for a base without entities", {{"README", "r"}},
       {{"governance.toml", "[defaults]\nallowed_operations = [\"add\"]\n"}}, ""},
      {"unparsable contract", {}, {{"governance.toml", "[defaults\n"}},
       "failed to parse the overlay governance.toml: "},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A directory of its own for each row, since tree() adds to what is already there and files
    // left by an earlier row would change the verdict.
    const std::string name = "case" + std::to_string(i++);
    std::string error = judge(name, c.base, c.layer);
    std::string expected = c.error;
    // The scratch directory isn't known when the table is built, so a row writes {layer} and the
    // real path goes in here. The 7 is the length of that placeholder, and the path has to match
    // the one judge() builds from the same name.
    if (auto at = expected.find("{layer}"); at != std::string::npos) {
      expected.replace(at, 7, (dir() / name / "layer").string());
    }
    // An expected text ending in ": " is a prefix to be followed by the parser's own detail. The
    // detail must be present, hence the size check, but its wording isn't pinned. Other rows,
    // including those expecting "", must match in full.
    if (!expected.empty() && expected.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(expected) && error.size() > expected.size()) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, expected) << c.name;
    }
  }
}

// A directory's files are judged before its subdirectories; sibling
// subdirectories are visited last name first.
TEST_F(Enforce, WalkOrder) {
  // The base owns a file in each of the three directories, so each change in the last-first case
  // would be refused by itself, and the message returned tells which directory was visited first.
  const Files base = {{"lint/x.lua", "a"}, {"variables/v.toml", "a"}, {"layers/r.toml", "r"}};
  // The broken contract at the root has to win over the lint file one level down, which would
  // otherwise be refused as a replacement. Comparing with a layer holding just the contract avoids
  // spelling out the parser's text, and works because the message carries no layer path.
  EXPECT_EQ(judge("files-first", base, {{"a/lint/x.lua", "ignored"}, {"lint/x.lua", "b"}, {"zz.toml", "x"}, {"governance.toml", "[defaults\n"}}),
            judge("governance-alone", base, {{"governance.toml", "[defaults\n"}}));
  // Of layers, lint and variables, the last name is variables, so its restated file is reported
  // and the other two refusals never show.
  EXPECT_EQ(judge("last-first", base, {{"lint/x.lua", "b"}, {"variables/v.toml", "b"}, {"layers/r.toml", "s"}}),
            "variable v is declared in the base packages; update it with variables/v.update.toml instead of restating the "
            "file");
}

// The copy would delete what the base provides there, unseen by governance.
TEST_F(Enforce, ReplacingABaseEntryOfTheOtherKind) {
  const Files base = {{"variables/x.toml", "a"}, {"lint/rules/x.lua", "a"}};
  // The path named is the clashing entry itself, lint, not the base file lint/rules/x.lua that
  // would vanish with it.
  EXPECT_EQ(judge("file-over-dir", base, {{"lint", "a file"}}),
            "governance does not model replacing a base directory with a file: lint");
  // Refused at the directory variables/x.toml, before inner.toml below it is judged as a file of
  // its own.
  EXPECT_EQ(judge("dir-over-file", base, {{"variables/x.toml/inner.toml", "x"}}),
            "governance does not model replacing a base file with a directory: variables/x.toml");
}

TEST_F(Enforce, FollowsNoLinkAndOpensNothingButFiles) {
  // The base grants everything, so the refusals below can't come from its contract.
  const fs::path base = tree("base", {{"variables/x.toml", "a"}, {"governance.toml", kGrantAll}});
  struct Case {
    const char* name;
    // Returns void because ASSERT_EQ in the FIFO maker expands to a bare return. A failed
    // assertion there leaves just the lambda; the loop still goes on to judge the layer.
    std::function<void(const fs::path&)> make;  // makes "entry" in the layer
  };
  // Following the first link would walk the whole file system and following the second would loop
  // through the layer again. Opening the FIFO to read would block until a writer appeared, so the
  // type has to be checked before any open.
  const Case cases[] = {
      {"link to the root", [](const fs::path& at) { fs::create_directory_symlink("/", at); }},
      {"link to an ancestor", [](const fs::path& at) { fs::create_directory_symlink("..", at); }},
      {"link to a file", [this](const fs::path& at) { fs::create_symlink(write("elsewhere", "x"), at); }},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The ordinary variable y creates the variables directory that the odd entry is then placed
    // in. The base doesn't declare y, so it causes no refusal of its own.
    const fs::path layer = tree("layer" + std::to_string(i++), {{"variables/y.toml", "b"}});
    c.make(layer / "variables/entry");
    EXPECT_EQ(judge(layer, base), "package source contains unsupported entry type: " + (layer / "variables/entry").string())
        << c.name;
  }
  // The overlay contract itself as a FIFO.
  const fs::path fifo_contract = tree("fifo-contract", {});
  ASSERT_EQ(::mkfifo((fifo_contract / "governance.toml").c_str(), 0600), 0);
  // The contract is read on a path of its own, so the check on the entry type is tested there
  // separately from that on ordinary files.
  EXPECT_EQ(judge(fifo_contract, base),
            "package source contains unsupported entry type: " + (fifo_contract / "governance.toml").string());
  // The copy never takes a layer's provenance file, so neither does governance.
  const fs::path provenance = tree("provenance", {});
  // Reading /dev/zero never reaches an end, so a pass shows that the link was skipped by its name,
  // neither read nor refused as an unsupported entry.
  fs::create_symlink("/dev/zero", provenance / ".vesnar-provenance.json");
  EXPECT_EQ(judge(provenance, base), "");
}

// A layer replacing the base's contract hands the base's contract on with
// the governed entities the base declares, before what it was handed;
// any other layer hands on just what it was handed.
TEST_F(Enforce, HandsOnTheContractItReplaces) {
  using governance::GateKey;
  const char* contract = "[defaults]\nallowed_operations = [\"update\"]\n";
  // Governed entities are mixed with neighbours that must not count as any: notes.txt, readme.md,
  // a sample, a catalog entry and README. The declared set checked below should hold the five
  // entities and nothing from these.
  const fs::path base = tree("base", {{"governance.toml", contract},
                                      {"lists/eu/x.toml", "m"},
                                      {"layers/r.toml", "r"},
                                      {"variables/a/v.toml", "v"},
                                      {"variables/a/notes.txt", "n"},
                                      {"model/catalogs/c.schema.json", kSchema},
                                      {"model/catalogs/c/readme.md", "r"},
                                      {"model/context/k.schema.json", kSchema},
                                      {"model/context/k-samples/s.json", "{}"},
                                      {"data/catalogs/c/e.toml", "x = 1\n"},
                                      {"README", "r"}});
  // Empty, so it declares nothing and can't refuse anything. It serves as a recognisable object:
  // shared_ptr equality compares addresses, so the checks below ask for this very contract, not an
  // equal copy.
  auto below = std::make_shared<const governance::InheritedContract>();
  const governance::InheritedContracts handed{below};
  // Unlike judge(), keeps the contracts handed on. After a refusal it records the failure and
  // returns an empty list, so the caller's comparison fails instead of reading a result that isn't
  // there.
  auto run = [&](const fs::path& layer) {
    auto got = testing::run_task([layer, base, handed]() { return enforce_layer_governance(layer, base, handed); });
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : governance::InheritedContracts{};
  };

  EXPECT_EQ(run(tree("no-contract", {{"variables/a/v.update.toml", "x"}})), handed);
  // Repeating the base's contract word for word doesn't count as replacing it, so the list must
  // come back without an extra element.
  EXPECT_EQ(run(tree("same-contract", {{"governance.toml", contract}})), handed);

  // The base has no variable named new, so this gate isn't held against the ceiling and the layer
  // passes, although the base's defaults grant update and not add.
  const auto replaced = run(tree("own-contract", {{"governance.toml", "[variable.new]\nallowed_operations = [\"add\"]\n"}}));
  // Has to stop the test on failure, since the lines below index both elements.
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[1], below);
  EXPECT_EQ(replaced[0]->contract, governance::read_governance_contract(base));
  // Names are relative to the directory of their kind and lose their suffix: lists/eu/x.toml gives
  // list eu/x, and model/catalogs/c.schema.json gives catalog c.
  EXPECT_EQ(replaced[0]->declared, (std::set<GateKey, governance::GateKeyLess>{{"catalog", "c"},
                                                                               {"evaluation_context", "k"},
                                                                               {"layer", "r"},
                                                                               {"list", "eu/x"},
                                                                               {"variable", "a/v"}}));

  // A base declaring nothing governed leaves nothing more to bind.
  const fs::path bare = tree("bare", {{"README", "r"}});
  auto over_bare = testing::run_task([this, bare, handed]() {
    return enforce_layer_governance(tree("over-bare", {{"governance.toml", "[defaults]\n"}}), bare, handed);
  });
  ASSERT_TRUE(over_bare) << over_bare.error().message;
  EXPECT_EQ(*over_bare, handed);
}

// Each change answers to every contract handed down that declares what it
// changes, the base's own first, with the catalog of an entry judged by the
// catalogs each contract's tree declared.
TEST_F(Enforce, ChangesAnswerToInheritedContracts) {
  // Builds a contract as if handed down from a lower layer: its text, the entities its tree
  // declared and the catalog entries it provided. The text must be valid TOML, because the parse
  // result is dereferenced without a check.
  auto inherited = [](const char* text, std::set<governance::GateKey, governance::GateKeyLess> declared,
                      std::set<std::string, std::less<>> entries = {}) {
    return std::make_shared<const governance::InheritedContract>(governance::InheritedContract{
        governance::parse_contract(*platform::toml::parse(text)), std::move(declared), std::move(entries)});
  };
  // The first contract grants update by default but denies it for list l. It knows catalog a and
  // not a/b, which decides under which name the entries in the cases below are judged.
  const governance::InheritedContracts handed{
      inherited("[defaults]\nallowed_operations = [\"update\"]\n[list.l]\ndenied_operations = [\"update\"]\n",
                {{"list", "l"}, {"variable", "v"}, {"layer", "r"}, {"catalog", "a"}}),
      // Declares none of them: never asked.
      inherited("", {{"variable", "other"}})};
  // The base's own contract allows everything, so a refusal in these cases comes from a contract
  // handed down.
  const Files base = {{"governance.toml", kGrantAll},
                      {"lists/l.toml", "m"},
                      {"lists/l2.toml", "m"},
                      {"variables/v.toml", "v"},
                      {"layers/r.toml", "r"},
                      {"model/catalogs/a.schema.json", kSchema},
                      {"model/catalogs/a/b.schema.json", kSchema},
                      {"data/catalogs/a/b/e.toml", "x = 1\n"}};
  // List l is refused by the inherited denial, while l2, which that contract doesn't declare,
  // passes. The base places a/b/e in catalog a/b, but the inherited contract knows just a and sees
  // entry b/e there: its default grant lets the update through, while the deletion and the add of
  // b/f are refused as catalog.a.
  const struct {
    Files layer;
    std::string error;
  } cases[] = {
      {{{"lists/l.update.toml", "n"}}, "governance denies update on list.l: the base grants no such operation"},
      {{{"lists/l2.update.toml", "n"}}, ""},
      {{{"variables/v.update.toml", "n"}}, ""},
      {{{"layers/r.toml", "s"}}, ""},
      {{{"data/catalogs/a/b/e.update.toml", "x = 2\n"}}, ""},
      {{{"data/catalogs/a/b/e.deleted.toml", ""}}, "governance denies delete on catalog.a: the base grants no such operation"},
      {{{"data/catalogs/a/b/f.toml", "x = 1\n"}}, "governance denies add on catalog.a: the base grants no such operation"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "inherited" + std::to_string(i++);
    EXPECT_EQ(judge(name, base, c.layer, handed), c.error) << name;
  }

  // A sibling base that provided the entry a/b/e, and declared nothing,
  // still binds the entry's updates and deletion (judged in the catalog the
  // base declares), never an add of another entry.
  const governance::InheritedContracts provider{inherited("", {}, {"a/b/e"})};
  const std::pair<Files, std::string> entry_cases[] = {
      {{{"data/catalogs/a/b/e.update.toml", "x = 2\n"}}, "governance denies update on catalog.a/b: the base grants no such operation"},
      {{{"data/catalogs/a/b/e.deleted.toml", ""}}, "governance denies delete on catalog.a/b: the base grants no such operation"},
      {{{"data/catalogs/a/b/f.toml", "x = 1\n"}}, ""},
  };
  for (const auto& [layer, error] : entry_cases) {
    const std::string name = "provider" + std::to_string(i++);
    EXPECT_EQ(judge(name, base, layer, provider), error) << name;
  }
}

// The keys are expected sorted by name, not as written: zeta stands first in the text and comes
// last in the result. A table header counts as a key, so mid is listed, but the x inside it isn't.
TEST(TomlTopLevelKeys, InTheDocumentsOrder) {
  // The process id keeps test processes running at the same time from sharing one file in the
  // common temporary directory.
  const fs::path file = fs::temp_directory_path() / ("vesnar-keys-" + std::to_string(::getpid()) + ".toml");
  {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before it is read back.
    std::ofstream(file) << "zeta = 1\nalpha = 2\n[mid]\nx = 1\n";
  }
  EXPECT_EQ(toml_top_level_keys(file).value(), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  fs::remove(file);
  // With the file gone the call must report a failure; an empty list would be indistinguishable
  // from a document without keys.
  EXPECT_FALSE(toml_top_level_keys(file));
}

}  // namespace
}  // namespace vesnar::source::layer::enforce
