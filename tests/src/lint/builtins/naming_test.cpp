// The id naming rule, through whole lint runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;

// A complete, valid variable. Rows that use it vary the path alone, so the id taken from the path
// is the one thing left to report.
constexpr const char* kVariable = "schema_version = 1\ntype = \"string\"\n[resolve]\ndefault = \"a\"\n";
// A valid list for the same purpose: the fault lies in the file name and not in the content.
constexpr const char* kList = "schema_version = 1\ntype = \"string\"\nmembers = [\"a\"]\n";
constexpr const char* kLayerHead = "schema_version = 1\nunit = \"context.user_id\"\nbuckets = 100\n";
// Accepts an object with whatever properties, so the catalog entries written under it raise no
// schema findings of their own.
constexpr const char* kObjectSchema = "{\"type\": \"object\"}\n";

// The fixture package "ids": one id of every kind, all valid, namespaced
// where the kind allows it.
void write_valid_package(const PackageDir& pkg) { copy_fixture(pkg, "ids"); }

// A one-line entry document is located at its root table: the whole line
// with its newline.
DiagnosticLocation entry_at(std::string path) { return between(std::move(path), {0, 0}, {1, 0}); }

// The label is separate from the entity because they can differ: a bad allocation id or arm name
// is reported on its layer, with "allocation" or "arm" appearing in the message alone.
LintDiagnostic finding(SemanticEntity entity, DiagnosticLocation location, const std::string& label,
                       const std::string& id) {
  return LintDiagnostic::vesnar(VesnarRuleId::IdNotSnakeCase, LintStage::Project, std::move(entity),
                                std::move(location), fmt::format("{} id must be snake_case: {}", label, id));
}

// A marker file name breaks the same rule id as a badly written id but gets its own explanation.
// The id keeps the suffix, so red.deleted.toml is expected as "red.deleted" and not as "red".
LintDiagnostic marker(SemanticEntity entity, DiagnosticLocation location, const std::string& label,
                      const std::string& id) {
  return LintDiagnostic::vesnar(
      VesnarRuleId::IdNotSnakeCase, LintStage::Project, std::move(entity), std::move(location),
      fmt::format("{} deleted and update markers apply to a base package through extends; this package has no base "
                  "entry for them to compose with: {}",
                  label, id));
}

// This finding belongs to the layer rules and not to the naming rule, but a whole run reports
// both, so rows with an absent or non-string id must expect it. The entity is fixed to checkout,
// which ties the helper to layers/checkout.toml.
LintDiagnostic missing_id(DiagnosticLocation location) {
  return LintDiagnostic::vesnar(VesnarRuleId::LayerShape, LintStage::Project, SemanticEntity::layer("checkout"),
                                std::move(location), "allocation must declare id");
}

// The fixture has to be silent, because the broken rows and the mixed run below are compared
// against complete output.
TEST(IdNaming, ValidIdsDrawNothing) {
  PackageDir pkg;
  write_valid_package(pkg);
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");
}

// One row: a document added to the valid package and the full findings expected from the run.
struct BrokenDocument {
  const char* name;
  const char* path;  // written beside the valid package
  // An owned string, since the layer rows are built at run time by appending allocations to
  // kLayerHead.
  std::string text;
  std::vector<LintDiagnostic> expected;
};

std::vector<BrokenDocument> broken_documents() {
  // Used for the expected locations of the layer rows; it has to equal the path those rows write.
  const std::string layer = "layers/checkout.toml";
  return {
      {"capital variable id", "variables/Foo.toml", kVariable,
       {finding(SemanticEntity::variable("Foo"), whole("variables/Foo.toml"), "variable", "Foo")}},
      {"variable update marker", "variables/shared/flag.update.toml", kVariable,
       {marker(SemanticEntity::variable("shared/flag.update"), whole("variables/shared/flag.update.toml"), "variable",
               "shared/flag.update")}},
      {"a deleted marker is no marker for a variable", "variables/flag.deleted.toml", kVariable,
       {finding(SemanticEntity::variable("flag.deleted"), whole("variables/flag.deleted.toml"), "variable",
                "flag.deleted")}},
      {"hyphenated list id", "lists/Bad-List.toml", kList,
       {finding(SemanticEntity::list("Bad-List"), whole("lists/Bad-List.toml"), "list", "Bad-List")}},
      {"an update marker is no marker for a list", "lists/extra.update.toml", kList,
       {finding(SemanticEntity::list("extra.update"), whole("lists/extra.update.toml"), "list", "extra.update")}},
      {"layer id", "layers/Pricing.toml", std::string(kLayerHead),
       {finding(SemanticEntity::layer("Pricing"), whole("layers/Pricing.toml"), "layer", "Pricing")}},
      {"allocation id and arm name at their values", "layers/checkout.toml",
       std::string(kLayerHead) +
           "[[allocation]]\nid = \"A-1\"\narm = [{ name = \"control group\", buckets = \"0-49\" }]\n",
       {finding(SemanticEntity::layer("checkout"), at(layer, 4, 5, 10), "allocation", "A-1"),
        finding(SemanticEntity::layer("checkout"), at(layer, 5, 16, 31), "arm", "control group")}},
      {"arms of an allocation without a usable id are still examined, behind a non-BMP name",
       "layers/checkout.toml",
       std::string(kLayerHead) +
           "[[allocation]]\narm = [{ name = \"\xF0\x9F\x98\x80\", buckets = \"0-9\" }, { name = \"B\", "
           "buckets = \"10-19\" }]\n"
           "[[allocation]]\nid = 7\narm = [{ name = \"C\", buckets = \"20-29\" }]\n",
       // The emoji counts two UTF-16 units (four bytes): "B" starts at 50, not 52. The layer rules
       // report the missing and the non-string id.
       {missing_id(at(layer, 3, 0, 14)),
        finding(SemanticEntity::layer("checkout"), at(layer, 4, 16, 20), "arm", "\xF0\x9F\x98\x80"),
        finding(SemanticEntity::layer("checkout"), at(layer, 4, 50, 53), "arm", "B"), missing_id(at(layer, 6, 5, 6)),
        finding(SemanticEntity::layer("checkout"), at(layer, 7, 16, 19), "arm", "C")}},
      {"catalog id", "model/catalogs/Colors.schema.json", kObjectSchema,
       {finding(SemanticEntity::catalog("Colors"), whole("model/catalogs/Colors.schema.json"), "catalog", "Colors")}},
      {"catalog entry deleted marker", "data/catalogs/colors/red.deleted.toml", "hex = \"f00\"\n",
       {marker(SemanticEntity::catalog_entry("colors", "red.deleted"), entry_at("data/catalogs/colors/red.deleted.toml"),
               "catalog entry", "red.deleted")}},
      {"catalog entry update marker", "data/catalogs/colors/dark/blue.update.toml", "hex = \"00f\"\n",
       {marker(SemanticEntity::catalog_entry("colors", "dark/blue.update"),
               entry_at("data/catalogs/colors/dark/blue.update.toml"), "catalog entry", "dark/blue.update")}},
      {"catalog entry key", "data/catalogs/colors/Dark/navy.toml", "hex = \"008\"\n",
       {finding(SemanticEntity::catalog_entry("colors", "Dark/navy"), entry_at("data/catalogs/colors/Dark/navy.toml"),
                "catalog entry", "Dark/navy")}},
      {"evaluation context id", "model/context/User.schema.json", kObjectSchema,
       {finding(SemanticEntity::evaluation_context("User"), whole("model/context/User.schema.json"),
                "evaluation context", "User")}},
      {"evaluation context sample key", "model/context/user-samples/Admin.json", "{}\n",
       {finding(SemanticEntity::evaluation_context_sample("user", "Admin"),
                whole("model/context/user-samples/Admin.json"), "evaluation context sample", "Admin")}},
  };
}

// Adds one row's document to a new copy of the valid package and compares the complete output, so
// a bad id must not cause further findings elsewhere.
TEST(IdNaming, BrokenDocuments) {
  for (const auto& item : broken_documents()) {
    PackageDir pkg;
    write_valid_package(pkg);
    pkg.write(item.path, item.text);
    EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(item.expected)) << item.name;
  }
}

// Puts the ids into a single layer as allocations and checks them in one run. The table describes
// segments joined by single slashes, each made of lowercase ASCII letters and digits with single
// underscores between them; a digit may lead, and an empty segment or an underscore at a segment's
// edge is refused.
TEST(IdNaming, Grammar) {
  // Allocation ids carry any text, so they exercise the grammar itself.
  struct Case {
    const char* id;
    // True means the id must draw no finding; the false rows alone go into the expected list.
    bool valid;
  };
  // The empty id is a present string and so breaks the naming rule, unlike the absent id in the
  // table above, which the layer rules report.
  const std::vector<Case> cases = {
      {"a", true},       {"a_b", true},    {"a/b_c", true},  {"1st", true},    {"b2/x9", true},
      {"1a", true},      {"a1/b_2", true}, {"x/y/z", true},  {"", false},      {"A", false},
      {"a-b", false},    {"a.b", false},   {"a__b", false},  {"_a", false},    {"a_", false},
      {"/a", false},     {"a/", false},    {"a//b", false},  {"a b", false},   {"a_/b", false},
      {"a/_b", false},   {"\xC3\xA9t\xC3\xA9", false},       {"a\xC3\xA9", false}, {"a+b", false},
  };
  std::string text = kLayerHead;
  // Each allocation gets an arm of its own bucket, so the layer itself is valid.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Doubled braces come out as single ones in the formatted text. The index serves as the arm's
    // bucket, which keeps arms from overlapping but needs the table to stay within the layer's 100
    // buckets.
    text += fmt::format("[[allocation]]\nid = \"{}\"\narm = [{{ name = \"a\", buckets = \"{}\" }}]\n", cases[i].id, i);
  }
  PackageDir pkg;
  write_valid_package(pkg);
  const std::string path = "layers/grammar.toml";
  pkg.write(path, text);
  // Every case has a three-line allocation; its id sits on the second line.
  std::vector<LintDiagnostic> expected;
  // Walks the table by index, since the position of an id in the file follows from its row, valid
  // rows included.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].valid) continue;
    const std::string id = cases[i].id;
    std::size_t units = 0;  // UTF-16 length: every id here is below U+10000
    // Counts the bytes that start a character by skipping UTF-8 continuation bytes, which have the
    // form 10xxxxxx. The id "\xC3\xA9t\xC3\xA9" has five bytes but gives 3. A four-byte character
    // would need two units and be counted as one here.
    for (const unsigned char byte : id) units += (byte & 0xC0) != 0x80 ? 1 : 0;
    expected.push_back(finding(SemanticEntity::layer("grammar"), at(path, 4 + 3 * i, 5, 7 + units), "allocation", id));
  }
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(expected));
}

// Checks that bad ids of different kinds are reported together and in path order: data, lists,
// model/catalogs, model/context, variables. The files are written in another order on purpose of
// that check.
TEST(IdNaming, EveryKindInOneRun) {
  PackageDir pkg;
  write_valid_package(pkg);
  pkg.write("variables/X.toml", kVariable);
  pkg.write("lists/Y.toml", kList);
  pkg.write("model/catalogs/Z.schema.json", kObjectSchema);
  // Both the catalog Z and its entry W have bad ids, and each is expected to be reported
  // separately; the faulty catalog id does not hide the entry's.
  pkg.write("data/catalogs/Z/W.toml", "hex = \"1\"\n");
  pkg.write("model/context/user-samples/V.json", "{}\n");
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)),
            lines_of({finding(SemanticEntity::catalog_entry("Z", "W"), entry_at("data/catalogs/Z/W.toml"),
                              "catalog entry", "W"),
                      finding(SemanticEntity::list("Y"), whole("lists/Y.toml"), "list", "Y"),
                      finding(SemanticEntity::catalog("Z"), whole("model/catalogs/Z.schema.json"), "catalog", "Z"),
                      finding(SemanticEntity::evaluation_context_sample("user", "V"),
                              whole("model/context/user-samples/V.json"), "evaluation context sample", "V"),
                      finding(SemanticEntity::variable("X"), whole("variables/X.toml"), "variable", "X")}));
}

}  // namespace
