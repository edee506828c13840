// The layer document rules, through whole lint runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;

// Lines 0 to 2 of most documents below; allocations start on line 3.
const std::string kHead = "schema_version = 1\nunit = \"context.user_id\"\nbuckets = 100\n";

// The fixture package "layers": valid layers with several allocations of
// every status, and a count beyond 32 bits.
void write_valid_layers(const PackageDir& pkg) { copy_fixture(pkg, "layers"); }

// Builds the finding expected for a LayerShape rule hit. The entity id and the location are
// separate arguments and nothing ties them together, so a case about another file must pass both:
// the finding in layers/checkout.toml also passes "checkout", while the default fits
// layers/broken.toml.
LintDiagnostic shape(DiagnosticLocation location, std::string message, const std::string& id = "broken") {
  return LintDiagnostic::vesnar(VesnarRuleId::LayerShape, LintStage::Project, SemanticEntity::layer(id),
                                std::move(location), std::move(message));
}

// The message and entity are fixed, so only the location tells the two faults apart. In
// "schema_version = 2" the value starts after 17 characters, which gives the range 17 to 18; with
// the key missing there is no value to point at, and the whole document is named.
LintDiagnostic version(DiagnosticLocation location) {
  return LintDiagnostic::vesnar(VesnarRuleId::LayerSchemaVersion, LintStage::Project,
                                SemanticEntity::layer("broken"), std::move(location),
                                "layer must declare schema_version = 1");
}

// An overlap involves two arms, so the finding points at the whole document and the message alone
// names the pair. The path is derived from the id here, unlike in shape, so the two cannot drift
// apart.
LintDiagnostic overlap(std::string message, const std::string& id = "broken") {
  return LintDiagnostic::vesnar(VesnarRuleId::LayerBucketOverlap, LintStage::Project, SemanticEntity::layer(id),
                                whole("layers/" + id + ".toml"), std::move(message));
}

// This is the baseline for BrokenDocuments, whose expected lists hold nothing for the untouched
// fixture. A failed run would also yield an empty list, but lint_to_policy records a test failure
// of its own in that case.
TEST(LayerRules, ValidLayersDrawNothing) {
  PackageDir pkg;
  write_valid_layers(pkg);
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");
}

struct BrokenLayer {
  const char* name;
  std::string text;  // written as layers/broken.toml beside the valid layers
  // The complete list in the order the run returns it, since the comparison is on text. In the
  // cases below, whole-document findings come before ranges, ranges go by position, and findings
  // on the same range go by message: "arm must declare buckets" precedes "arm must declare name".
  std::vector<LintDiagnostic> expected;
};

// The file stem is the layer id that shape, version and overlap use by default. Renaming it would
// also upset the repeated-id case, which relies on "broken" sorting before "checkout".
const std::string kPath = "layers/broken.toml";
// One message covers a unit that is missing, is not a string or does not parse. A unit that parses
// but reads something unavailable gets a more specific message instead.
const std::string kUnitMessage = "layer must declare unit as a CEL expression string";
// Shared by a count that is 0, negative, a quoted "100" or absent; only the location differs.
const std::string kCountMessage = "layer must declare buckets as a positive integer";
// A prefix: the cases append the rejected text exactly as the document has it, as in "5-3" for a
// reversed range. Spaces are tolerated, so " 1 - 2 " draws no finding.
const std::string kBucketsForm = "arm buckets must be \"<start>-<end>\" or \"<bucket>\": ";

// Ranges are zero-based with an exclusive end, and a string's range includes its quotes: in unit =
// "context.(" the value starts at column 7 and is 9 characters plus 2 quotes long, so it ends at
// 18. Editing a document's text therefore means recounting every column after the edit.
std::vector<BrokenLayer> broken_layers() {
  // Overlaps are found by sorting claims by start, end and label, then comparing each with the
  // next. For 0-99, 10-20 and 30-40, the first pair shares bucket 10, but 10-20 and 30-40 share
  // none, so 30-40 goes unreported although 0-99 covers it. The bucket named is the start of the
  // later claim. An unnamed arm is labelled by its index, as in y/arm[0]. A key missing from an
  // allocation or arm is reported on the range of that table.
  return {
      {"schema_version 2", "schema_version = 2\nunit = \"context.user_id\"\nbuckets = 100\n",
       {version(at(kPath, 0, 17, 18))}},
      {"schema_version missing", "unit = \"context.user_id\"\nbuckets = 100\n", {version(whole(kPath))}},
      {"unit an integer", "schema_version = 1\nunit = 5\nbuckets = 100\n", {shape(at(kPath, 1, 7, 8), kUnitMessage)}},
      {"unit does not parse", "schema_version = 1\nunit = \"context.(\"\nbuckets = 100\n",
       {shape(at(kPath, 1, 7, 18), kUnitMessage)}},
      {"unit missing", "schema_version = 1\nbuckets = 100\n", {shape(whole(kPath), kUnitMessage)}},
      {"unit reads a variable", "schema_version = 1\nunit = 'variables[\"beta\"] == \"x\"'\nbuckets = 100\n",
       {shape(at(kPath, 1, 7, 33),
              "layer unit must read context only; variables are not available in the diversion")}},
      {"unit reads entry, an unknown list, an unknown root and env.resolving",
       "schema_version = 1\nunit = 'entry.id in lists.gamma || foo.bar || env.resolving.variable == \"a\"'\n"
       "buckets = 100\n",
       {shape(at(kPath, 1, 7, 76), "env.resolving is only available in [[trace]] policies"),
        shape(at(kPath, 1, 7, 76), "expression references unknown identifier: foo"),
        shape(at(kPath, 1, 7, 76), "expression references unknown list: gamma"),
        shape(at(kPath, 1, 7, 76), "layer unit cannot read entry; there is no catalog entry in play")}},
      // No range check after a bad count: the arm at 500 is not reported.
      {"bucket count 0", "schema_version = 1\nunit = \"context.user_id\"\nbuckets = 0\n"
       "[[allocation]]\nid = \"z\"\narm = [{ name = \"a\", buckets = \"500\" }]\n",
       {shape(at(kPath, 2, 10, 11), kCountMessage)}},
      {"bucket count negative", "schema_version = 1\nunit = \"context.user_id\"\nbuckets = -5\n"
       "[[allocation]]\nid = \"z\"\narm = [{ name = \"a\", buckets = \"500\" }]\n",
       {shape(at(kPath, 2, 10, 12), kCountMessage)}},
      {"bucket count a string", "schema_version = 1\nunit = \"context.user_id\"\nbuckets = \"100\"\n",
       {shape(at(kPath, 2, 10, 15), kCountMessage)}},
      {"bucket count missing", "schema_version = 1\nunit = \"context.user_id\"\n",
       {shape(whole(kPath), kCountMessage)}},
      {"arms outside the count still overlap",
       kHead + "[[allocation]]\nid = \"x\"\narm = [{ name = \"a\", buckets = \"0-89\" }, "
               "{ name = \"b\", buckets = \"90-100\" }, { name = \"c\", buckets = \"100\" }, "
               "{ name = \"d\", buckets = \"99\" }]\n",
       // Sorted: a 0-89, b 90-100, d 99, c 100; only neighbours compare.
       {overlap("arms claim overlapping buckets: x/b and x/d both claim bucket 99"),
        shape(at(kPath, 5, 65, 73), "arm buckets 90-100 fall outside the layer's 100 buckets (0-99)"),
        shape(at(kPath, 5, 101, 106), "arm buckets 100-100 fall outside the layer's 100 buckets (0-99)")}},
      {"an arm past the end overlaps its neighbour",
       kHead + "[[allocation]]\nid = \"x\"\narm = [{ name = \"a\", buckets = \"0-89\" }, "
               "{ name = \"b\", buckets = \"90-100\" }, { name = \"c\", buckets = \"100\" }]\n",
       {overlap("arms claim overlapping buckets: x/b and x/c both claim bucket 100"),
        shape(at(kPath, 5, 65, 73), "arm buckets 90-100 fall outside the layer's 100 buckets (0-99)"),
        shape(at(kPath, 5, 101, 106), "arm buckets 100-100 fall outside the layer's 100 buckets (0-99)")}},
      {"bucket texts that do not parse, behind a non-BMP character",
       kHead + "[[allocation]]\nid = \"x\"\narm = [{ name = \"a\", note = \"\xF0\x9F\x98\x80\", buckets = \"x\" }, "
               "{ name = \"b\", buckets = \"5-3\" }, { name = \"c\", buckets = \"a-b\" }, "
               "{ name = \"d\", buckets = \"-5\" }, { name = \"e\", buckets = \"5-\" }, "
               "{ name = \"f\", buckets = \" 1 - 2 \" }]\n",
       // The emoji is two UTF-16 units: "x" starts at 44, not 46.
       {shape(at(kPath, 5, 44, 47), kBucketsForm + "x"), shape(at(kPath, 5, 75, 80), kBucketsForm + "5-3"),
        shape(at(kPath, 5, 108, 113), kBucketsForm + "a-b"), shape(at(kPath, 5, 141, 145), kBucketsForm + "-5"),
        shape(at(kPath, 5, 173, 177), kBucketsForm + "5-")}},
      {"claims 0-99, 10-20 and 30-40 overlap once; labels of unnamed arms and allocations",
       kHead + "allocation = [{ id = \"x\", arm = [{ name = \"a\", buckets = \"0-99\" }] }, "
               "{ id = \"y\", arm = [{ buckets = \"10-20\" }] }, { arm = [{ buckets = \"30-40\" }] }]\n",
       {overlap("arms claim overlapping buckets: x/a and y/arm[0] both claim bucket 10"),
        shape(at(kPath, 3, 89, 110), "arm must declare name"),
        shape(at(kPath, 3, 115, 148), "allocation must declare id"),
        shape(at(kPath, 3, 124, 145), "arm must declare name")}},
      {"ties in start and end are broken by label",
       kHead + "allocation = [{ id = \"z\", arm = [{ name = \"q\", buckets = \"0-9\" }] }, "
               "{ id = \"m\", arm = [{ name = \"b\", buckets = \"0-9\" }, { name = \"a\", buckets = \"0-9\" }] }]\n",
       // Sorted by label: m/a, m/b, z/q, whatever the file order.
       {overlap("arms claim overlapping buckets: m/a and m/b both claim bucket 0"),
        overlap("arms claim overlapping buckets: m/b and z/q both claim bucket 0")}},
      {"allocation and arm kinds",
       kHead + "allocation = [{ id = \"x\", arm = [] }, { id = \"y\", arm = \"a\" }, 7, "
               "{ id = \"z\", arm = [1, {}, { name = 3, buckets = 4 }] }]\n",
       {shape(at(kPath, 3, 14, 36), "allocation must declare at least one [[allocation.arm]]"),
        shape(at(kPath, 3, 38, 61), "arm must use [[allocation.arm]] tables"),
        shape(at(kPath, 3, 63, 64), "allocation must be a table"), shape(at(kPath, 3, 85, 86), "arm must be a table"),
        shape(at(kPath, 3, 88, 90), "arm must declare buckets"), shape(at(kPath, 3, 88, 90), "arm must declare name"),
        shape(at(kPath, 3, 101, 102), "arm must declare name"),
        shape(at(kPath, 3, 114, 115), "arm must declare buckets")}},
      {"allocation key an integer", kHead + "allocation = 5\n",
       {shape(whole(kPath), "allocation must use [[allocation]] tables")}},
      {"status, eligibility and repeated arm names",
       kHead + "allocation = [{ id = \"x\", status = \"Running\", eligibility = 5, arm = [{ name = \"a\", buckets = "
               "\"0-9\" }, { name = \"a\", buckets = \"10-19\" }] }, { id = \"y\", status = 1, eligibility = "
               "\"entry.id == 1 || variables[\\\"beta\\\"]\", arm = [{ name = \"a\", buckets = \"20-29\" }] }]\n",
       // A variable in an eligibility is fine; an arm name repeats only within its allocation.
       {shape(at(kPath, 3, 35, 44), "allocation status must be draft, running, or concluded"),
        shape(at(kPath, 3, 60, 61), "allocation eligibility must be a CEL expression string"),
        shape(at(kPath, 3, 112, 115), "arm name is duplicated in the allocation: a"),
        shape(at(kPath, 3, 162, 163), "allocation status must be draft, running, or concluded"),
        shape(at(kPath, 3, 179, 217), "layer eligibility cannot read entry; there is no catalog entry in play")}},
      {"allocation ids repeat within the layer and across layers",
       kHead + "[[allocation]]\nid = \"exp_a\"\narm = [{ name = \"a\", buckets = \"0-9\" }]\n"
               "[[allocation]]\nid = \"mine\"\narm = [{ name = \"a\", buckets = \"10-19\" }]\n"
               "[[allocation]]\nid = \"mine\"\narm = [{ name = \"a\", buckets = \"20-29\" }]\n",
       // broken sorts before checkout, so checkout's exp_a is the repeat.
       {shape(at(kPath, 10, 5, 11), "allocation id is already declared in layer broken: mine"),
        shape(at("layers/checkout.toml", 8, 5, 12), "allocation id is already declared in layer broken: exp_a",
              "checkout")}},
  };
}

TEST(LayerRules, BrokenDocuments) {
  for (const auto& item : broken_layers()) {
    // A new directory for each case keeps one broken document from affecting the next.
    PackageDir pkg;
    // The fixture goes in first because copy_fixture overwrites existing files; copied afterwards,
    // it would replace a document of the same name.
    write_valid_layers(pkg);
    pkg.write(kPath, item.text);
    // A missing, extra or reordered finding fails the case. EXPECT lets the loop carry on, so one
    // run shows every failing case by name.
    EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(item.expected)) << item.name;
  }
}

TEST(LayerRules, RegistryRemembersTheLatestLayer) {
  // Layers are visited by id: b and c repeat a's id; c names b, the layer
  // that registered it last.
  PackageDir pkg;
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  const std::string body = kHead + "[[allocation]]\nid = \"exp\"\narm = [{ name = \"a\", buckets = \"0-9\" }]\n";
  // Written in the order c, a, b, so the expected result cannot come from the order of creation.
  pkg.write("layers/c.toml", body);
  pkg.write("layers/a.toml", body);
  pkg.write("layers/b.toml", body);
  // Layer a is visited first and draws nothing. The finding on c must name b; a registry that kept
  // the first owner would name a.
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)),
            lines_of({shape(at("layers/b.toml", 4, 5, 10), "allocation id is already declared in layer a: exp", "b"),
                      shape(at("layers/c.toml", 4, 5, 10), "allocation id is already declared in layer b: exp", "c")}));
}

// Both halves of the rule in one package: two arms collide inside layer a, while layer b reuses
// the same bucket numbers without a finding. The allocation ids x, y and z differ so that the
// repeated-id rule stays silent.
TEST(LayerRules, OverlapsAreSearchedWithinOneLayerOnly) {
  PackageDir pkg;
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  // The claims 0-49 and 40-99 share buckets 40 to 49, and the finding names the first of them, 40.
  // The draft status of y does not exempt it from the search.
  pkg.write("layers/a.toml", kHead + "[[allocation]]\nid = \"x\"\narm = [{ name = \"a\", buckets = \"0-49\" }]\n"
                                     "[[allocation]]\nid = \"y\"\nstatus = \"draft\"\n"
                                     "arm = [{ name = \"b\", buckets = \"40-99\" }]\n");
  // This arm claims all 100 buckets, so a search across layers would pair it with arms of layer a
  // and add findings.
  pkg.write("layers/b.toml", kHead + "[[allocation]]\nid = \"z\"\narm = [{ name = \"a\", buckets = \"0-99\" }]\n");
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)),
            lines_of({overlap("arms claim overlapping buckets: x/a and y/b both claim bucket 40", "a")}));
}

}  // namespace
