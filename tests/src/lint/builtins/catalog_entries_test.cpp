// Catalog entries in the value stage: validation against the catalog's
// schema and the walk that checks every reference an entry makes, through
// whole lint runs over the catalog_entries fixture with broken entries added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;

// An entry of a catalog, with the end of its root table (line, UTF-16
// character): the table spans the document from its first byte.
struct Entry {
  std::string catalog;
  std::string key;
  std::size_t end_line;
  std::size_t end_character = 0;

  // A catalog id may hold slashes, which become directories: payments/card with key bad gives
  // data/catalogs/payments/card/bad.toml.
  std::string path() const { return "data/catalogs/" + catalog + "/" + key + ".toml"; }
  DiagnosticLocation location() const { return between(path(), {0, 0}, {end_line, end_character}); }
  SemanticTarget target() const {
    return SemanticTarget(SemanticEntity::catalog_entry(catalog, key), SemanticField::Kind::CatalogEntry);
  }

  // Expected finding for a reference that leads nowhere or a value outside its list. Both kinds
  // share one rule id and one target, so the message alone tells them apart.
  LintDiagnostic reference(std::string message) const {
    return LintDiagnostic::vesnar(VesnarRuleId::CatalogEntryUnknownReference, LintStage::Value, target(), location(),
                                  std::move(message));
  }
  // Expected finding for an entry that fails schema validation, at the same range as a reference
  // finding. The error text starts with the place of the failing value, as in #/color.
  LintDiagnostic mismatch(const std::string& error) const {
    return LintDiagnostic::vesnar(VesnarRuleId::CatalogEntrySchemaMismatch, LintStage::Value, target(), location(),
                                  "catalog value " + key + " does not match schema: " + error);
  }
};

Entry product(std::string key, std::size_t end_line) { return Entry{"products", std::move(key), end_line}; }

// These paths must agree with what product() builds for the keys bad and worse: the files are
// written here and the findings expected there.
const std::string kBad = "data/catalogs/products/bad.toml";
const std::string kWorse = "data/catalogs/products/worse.toml";

// The fixture must give no findings by itself; otherwise its own would mix with those expected of
// the broken cases.
TEST(CatalogEntries, FixtureIsClean) {
  PackageDir pkg;
  copy_fixture(pkg, "catalog_entries");
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");
}

// A compact reference is an entry key with an optional # and JSON Pointer. In the pointer case
// red# and dark/navy#/names/0 pass, the latter showing that a key may hold slashes. The pointer
// names lacks its leading slash, and /a~2 is a bad escape, since only 0 or 1 may follow ~. /a~1b
// is well formed, means the key a/b, and is merely missing.
TEST(CatalogEntries, CompactReferences) {
  // One end line serves every case of the test, so each text of bad.toml has three lines and each
  // of worse.toml two. Lines such as weight = 1 fill up the count; adding or dropping a line moves
  // the expected range.
  const Entry bad = product("bad", 3);
  const Entry worse = product("worse", 2);
  expect_broken_packages("catalog_entries", {
      {"an entry the catalog lacks", {{kBad, "name = \"x\"\ncolor = \"green\"\ntwice = \"red\"\n"}},
       {bad.reference("$.color references unknown colors entry: green")}},
      {"pointer forms",
       {{kBad, "name = \"x\"\ncolor = \"red#/names/9\"\n"
               "tags = [\"red#\", \"dark/navy#/names/0\", \"#/x\", \"\", \"red#names\", \"red#/a~2\", \"red#/a~1b\"]\n"}},
       {bad.reference("$.color references missing path /names/9 in colors entry: red"),
        bad.reference("$.tags[2] references empty catalog entry"),
        bad.reference("$.tags[3] references empty catalog entry"),
        bad.reference("$.tags[4] references invalid JSON Pointer: names"),
        bad.reference("$.tags[5] references invalid JSON Pointer: /a~2"),
        bad.reference("$.tags[6] references missing path /a~1b in colors entry: red")}},
      {"two catalogs: ambiguous, unknown, found in one",
       {{kBad, "name = \"x\"\neither = \"red\"\npair = [\"red#/names/0\"]\n"},
        {kWorse, "name = \"y\"\neither = \"purple\"\n"}},
       {bad.reference("$.either references ambiguous catalog entry red; found in catalogs: colors, paints"),
        worse.reference("$.either references unknown catalog entry purple; checked catalogs: colors, paints")}},
      {"ambiguity leaves the pointer unchecked", {{kBad, "name = \"x\"\neither = \"red#/nowhere\"\nweight = 1\n"}},
       {bad.reference("$.either references ambiguous catalog entry red; found in catalogs: colors, paints")}},
      {"a catalog named twice counts once",
       {{kBad, "name = \"x\"\ntwice = \"red#/names/5\"\nweight = 1\n"}, {kWorse, "name = \"y\"\ntwice = \"nope\"\n"}},
       {bad.reference("$.twice references missing path /names/5 in colors entry: red"),
        worse.reference("$.twice references unknown colors entry: nope")}},
      {"an array at a node whose spec names a catalog is not checked there",
       {{kBad, "name = \"x\"\nloose = [\"nope\"]\npair = [\"nope\", \"west\", \"nope\"]\n"}},
       {bad.reference("$.pair[0] references unknown colors entry: nope"),
        bad.reference("$.pair[1] is not a member of list regions: \"west\"")}},
  });
}

TEST(CatalogEntries, UnknownCatalogsInASpec) {
  // The project stage reports the unknown catalogs of the spec; the walk
  // reports them for each value, then looks in the catalogs that exist.
  const Entry one{"gadgets", "one", 2};
  const Entry two{"gadgets", "two", 1};
  const Entry three{"gadgets", "three", 1};
  const auto spec_finding = [](const std::string& property) {
    return LintDiagnostic::vesnar(VesnarRuleId::CatalogSchemaInvalid, LintStage::Project,
                                  SemanticTarget(SemanticEntity::catalog("gadgets"), SemanticField::Kind::SchemaJson),
                                  whole("model/catalogs/gadgets.schema.json"),
                                  "x-vesnar-ref references unknown catalog ghost at $/properties/" + property);
  };
  // The spec of a names ghost twice, which gives two project findings but one finding per value.
  // In one.toml red is in both known catalogs; in two.toml blue#/names/0 is found in just one of
  // them, so only ghost is reported; in three.toml nope is in neither. For b no known catalog is
  // left to search, so nothing is said about the entry red.
  expect_broken_packages("catalog_entries", {
      {"unknown catalogs beside known ones",
       {{"model/catalogs/gadgets.schema.json",
         R"({"properties": {"a": {"x-vesnar-ref": ["catalog=ghost", "catalog=colors", "catalog=ghost", "catalog=paints"]}, "b": {"x-vesnar-ref": "catalog=ghost"}}})"},
        {one.path(), "a = \"red\"\nb = \"red\"\n"},
        {two.path(), "a = \"blue#/names/0\"\n"},
        {three.path(), "a = \"nope\"\n"}},
       {one.reference("$.a references ambiguous catalog entry red; found in catalogs: colors, paints"),
        one.reference("$.a references unknown catalog: ghost"),
        one.reference("$.b references unknown catalog: ghost"),
        three.reference("$.a references unknown catalog entry nope; checked catalogs: colors, paints"),
        three.reference("$.a references unknown catalog: ghost"),
        two.reference("$.a references unknown catalog: ghost"),
        // The project stage keeps the repeated id of the spec.
        spec_finding("a"), spec_finding("a"), spec_finding("b")}},
  });
}

// List members are compared by type as well as value: weight = 1 passes in other cases of this
// file, while the float 1.0 is refused. The message writes the refused value as JSON, so the TOML
// table { a = 1 } shows as {"a":1}.
TEST(CatalogEntries, ListsAndNamedEntries) {
  const Entry bad = product("bad", 5);
  const Entry worse = product("worse", 2);
  // A link is followed in steps and the first failure ends it: catalog, entry, pointer syntax,
  // then the place pointed at. In children[0] the unknown catalog hides the bad pointer. The top
  // link has a number as its pointer and gives no finding at all, not even for ghost; the same
  // goes for a link whose entry is a number and for one that is a plain string.
  expect_broken_packages("catalog_entries", {
      {"list membership keeps 1 and 1.0 apart",
       {{kBad, "name = \"x\"\nweight = 1.0\nregion = 7\ntags = []\npair = [\"red\", { a = 1 }]\n"},
        {kWorse, "name = \"y\"\nweight = 0\n"}},
       {bad.reference("$.pair[1] is not a member of list regions: {\"a\":1}"),
        bad.reference("$.region is not a member of list regions: 7"),
        bad.reference("$.weight is not a member of list weights: 1.0"),
        worse.reference("$.weight is not a member of list weights: 0")}},
      {"entries named by catalog, entry and pointer",
       {{kBad, "name = \"x\"\n"
               "link = { catalog = \"ghost\", entry = \"red\", pointer = 5 }\n"
               "children = [{ name = \"a\", link = { catalog = \"ghost\", entry = \"red\", pointer = \"bad\" } },"
               " { name = \"b\", link = { catalog = \"colors\", entry = \"nope\", pointer = \"bad\" } },"
               " { name = \"c\", link = { catalog = \"colors\", entry = \"red\", pointer = \"bad\" } },"
               " { name = \"d\", link = { catalog = \"colors\", entry = \"red\", pointer = \"/names/2\" } },"
               " { name = \"e\", link = { catalog = \"colors\", entry = \"red\" } },"
               " { name = \"f\", link = { catalog = \"colors\", entry = 1 } },"
               " { name = \"g\", link = \"colors\" }]\n"
               "tags = []\npair = []\n"}},
       {bad.reference("$.children[0].link references unknown catalog: ghost"),
        bad.reference("$.children[1].link references unknown colors entry: nope"),
        bad.reference("$.children[2].link references invalid JSON Pointer: bad"),
        bad.reference("$.children[3].link references missing path /names/2 in colors entry: red")}},
  });
}

// The kind value picks the branch of payment: bank leads to the regions list alone. With cash no
// branch fits, so validation fails and ref is checked both as a list member and as a colors entry,
// giving two findings for west.
TEST(CatalogEntries, BranchesAndRecursion) {
  const Entry bad = product("bad", 3);
  const Entry worse = product("worse", 3);
  // Indices follow the nesting of the value: in tree, the first nope is item 0 of item 1 of item
  // 0, hence $.tree[0][1][0]. In the last case the numbers under tags and either give no reference
  // finding, since they are not strings.
  expect_broken_packages("catalog_entries", {
      {"a discriminator picks the branch; with none fitting, all are walked",
       {{kBad, "name = \"x\"\npayment = { kind = \"bank\", ref = \"west\" }\nweight = 1\n"},
        {kWorse, "name = \"y\"\npayment = { kind = \"cash\", ref = \"west\" }\nweight = 1\n"}},
       {bad.reference("$.payment.ref is not a member of list regions: \"west\""),
        worse.mismatch("#/payment: anyOf: value matches none of the \"anyOf\" schemas"),
        worse.reference("$.payment.ref is not a member of list regions: \"west\""),
        worse.reference("$.payment.ref references unknown colors entry: west")}},
      {"a branch without the discriminator applies",
       {{kBad, "name = \"x\"\npayment = { ref = \"red\" }\nweight = 1\n"}},
       {bad.reference("$.payment.ref is not a member of list regions: \"red\"")}},
      {"recursive schemas end with the value",
       {{kBad, "name = \"x\"\ntree = [[\"red\", [\"nope\"]], \"blue\", [[[[\"gone\"]]]]]\n"
               "children = [{ name = \"c\", color = \"blue\", children = [{ name = \"d\", color = \"nope\" }] }]\n"}},
       {bad.reference("$.children[0].children[0].color references unknown colors entry: nope"),
        bad.reference("$.tree[0][1][0] references unknown colors entry: nope"),
        bad.reference("$.tree[2][0][0][0][0] references unknown colors entry: gone")}},
      {"an entry that fails validation is still walked; one validation finding however many errors",
       {{kBad, "color = 5\ntags = [\"nope\", 3]\neither = 1\n"}},
       {bad.mismatch("#/color: type: value of type integer is not of type string"),
        bad.reference("$.tags[0] references unknown colors entry: nope")}},
  });
}

// The catalog named in a finding shows where a $ref led. The entry blue is in colors but not in
// paints, so a finding for it proves that paints was reached: in the $id case dup_a would accept
// blue, and the finding shows that dup_b won. The properties climb and urn also hold nope, and the
// lack of findings for them shows that those references were not followed.
TEST(CatalogEntries, ReferencesAcrossCatalogs) {
  const Entry bad{"payments/card", "bad", 8};
  expect_broken_packages("catalog_entries", {
      {"relative, parent, anchor, absolute and $id references; one climbing above the catalogs and a urn are not "
       "followed",
       {{bad.path(),
         "primary = \"nope\"\nregion = \"west\"\naccent = \"blue\"\nabsolute = \"nope\"\naliased = \"nope\"\n"
         "climb = \"nope\"\nurn = \"nope\"\ntwice = \"nope\"\n"}},
       {bad.reference("$.absolute references unknown colors entry: nope"),
        bad.reference("$.accent references unknown paints entry: blue"),
        bad.reference("$.aliased references unknown colors entry: nope"),
        bad.reference("$.primary references unknown colors entry: nope"),
        bad.reference("$.region is not a member of list regions: \"west\""),
        bad.reference("$.twice references unknown paints entry: nope")}},
      {"two schemas claiming one $id: the later catalog wins",
       {{"model/catalogs/dup_a.schema.json", R"({"$id": "vesnar://shared/dup.json", "$defs": {"x": {"x-vesnar-ref": "catalog=colors"}}})"},
        {"model/catalogs/dup_b.schema.json", R"({"$id": "vesnar://shared/dup.json", "$defs": {"x": {"x-vesnar-ref": "catalog=paints"}}})"},
        {"model/catalogs/user.schema.json", R"({"properties": {"v": {"$ref": "vesnar://shared/dup.json#/$defs/x"}}})"},
        {"data/catalogs/user/one.toml", "v = \"blue\"\n"}},
       {Entry{"user", "one", 1}.reference("$.v references unknown paints entry: blue")}},
  });
}

// The value nope would be an unknown colors entry if this entry were walked. The schema finding
// stands alone, so neither validation nor the walk reports anything for the entry.
TEST(CatalogEntries, EntriesOfUncompiledSchemasAreLeftAlone) {
  expect_broken_packages("catalog_entries", {
      {"schema does not compile",
       {{"model/catalogs/broken.schema.json", R"({"type": 5, "properties": {"c": {"x-vesnar-ref": "catalog=colors"}}})"},
        {"data/catalogs/broken/one.toml", "c = \"nope\"\n"}},
       {LintDiagnostic::vesnar(VesnarRuleId::CatalogSchemaInvalid, LintStage::Project,
                               SemanticTarget(SemanticEntity::catalog("broken"), SemanticField::Kind::SchemaJson),
                               whole("model/catalogs/broken.schema.json"),
                               "catalog schema is invalid: invalid schema at vesnar://catalogs/broken.schema.json#: "
                               "\"type\" must be a type name or an array of type names")}},
  });
}

TEST(CatalogEntries, RangesCountUtf16Units) {
  // The root table ends after a character outside the BMP: two UTF-16 units.
  const Entry bad{"products", "bad", 1, 11};
  expect_broken_packages("catalog_entries", {
      {"non-BMP character before the end",
       {{kBad, "color = \"nope\"\nname = \"\xF0\x9F\x98\x80\""}},
       {bad.reference("$.color references unknown colors entry: nope")}},
  });
}

}  // namespace
