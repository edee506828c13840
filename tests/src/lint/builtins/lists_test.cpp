// The list document rules, through whole lint runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;

// The fixture package "lists": valid lists of every member type.
void write_valid_lists(const PackageDir& pkg) { copy_fixture(pkg, "lists"); }

// Builds an expected finding in the form the list shape rule reports it: project stage, owned by
// the list entity of the given id. The message is passed whole, because several faults share this
// one rule id and only the text tells them apart.
LintDiagnostic shape(const std::string& id, DiagnosticLocation location, std::string message) {
  return LintDiagnostic::vesnar(VesnarRuleId::ListShape, LintStage::Project, SemanticEntity::list(id),
                                std::move(location), std::move(message));
}

// The message is fixed, so the location is what tells a missing key from a wrong value: the whole
// document when schema_version is absent, the value's own range when it is present but not the
// integer 1.
LintDiagnostic version(const std::string& id, DiagnosticLocation location) {
  return LintDiagnostic::vesnar(VesnarRuleId::ListSchemaVersion, LintStage::Project, SemanticEntity::list(id),
                                std::move(location), "list must declare schema_version = 1");
}

// This is the baseline for the tests below. They copy the same fixture first, so a finding drawn
// by the fixture itself would show up in their comparisons too.
TEST(ListRules, ValidListsDrawNothing) {
  PackageDir pkg;
  write_valid_lists(pkg);
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");
}

// One row of the table: a document with a fault and the complete set of findings it should draw. A
// finding that is missing from the row fails the case just as an extra one does.
struct BrokenList {
  const char* name;
  const char* text;  // written as lists/broken.toml beside the valid lists
  // Rows list findings by position in the document; where two share a range, the type mismatch
  // stands before the duplicate.
  std::vector<LintDiagnostic> expected;
};

// The file stem is the list's id, so the id used in broken_lists() has to stay "broken" as long as
// this path does.
const std::string kPath = "lists/broken.toml";
// Two rows expect this text, one with deleted = false and one with deleted = ["a"], which pins
// that the key's presence matters and not its value.
const std::string kDeletedMessage =
    "deleted list members apply to a base package through an lists/<id>.update.toml marker; this package has no "
    "base member set for them to remove from";

std::vector<BrokenList> broken_lists() {
  // This must match the stem of kPath, since it becomes the entity id in the expected findings.
  const std::string id = "broken";
  return {
      {"unsupported type checks no member type but still repetition",
       "schema_version = 1\ntype = \"float\"\nmembers = [1, \"x\", 1]\n",
       {shape(id, at(kPath, 1, 7, 14), "list declares unsupported member type: float"),
        shape(id, at(kPath, 2, 19, 20), "list member is duplicated: 1")}},
      {"type written as an integer", "schema_version = 1\ntype = 3\nmembers = [1]\n",
       {shape(id, at(kPath, 1, 7, 8), "list must declare type as one of string, int, number, or bool")}},
      {"type missing", "schema_version = 1\nmembers = [\"a\", \"a\"]\n",
       // A whole-document location sorts before the ranges of its document.
       {shape(id, whole(kPath), "list must declare type as one of string, int, number, or bool"),
        shape(id, at(kPath, 1, 16, 19), "list member is duplicated: \"a\"")}},
      {"type is case-sensitive", "schema_version = 1\ntype = \"String\"\nmembers = [1]\n",
       {shape(id, at(kPath, 1, 7, 15), "list declares unsupported member type: String")}},
      {"int rejects floats and strings", "schema_version = 1\ntype = \"int\"\nmembers = [1, 2.5, \"3\"]\n",
       {shape(id, at(kPath, 2, 14, 17), "list member does not match declared type int: 2.5"),
        shape(id, at(kPath, 2, 19, 22), "list member does not match declared type int: \"3\"")}},
      // Line breaks keep JSON's escapes; what JSON writes as it stands
      // (DEL, C1, bidirectional formatting) the message escapes.
      {"a member's controls and bidi characters are escaped",
       "schema_version = 1\ntype = \"int\"\nmembers = [\"\\u2067a\\n\\u009B\\u007F\", \"\\u2067a\\n\\u009B\\u007F\"]\n",
       {shape(id, at(kPath, 2, 11, 34), R"(list member does not match declared type int: "\u{2067}a\n\u{9b}\u{7f}")"),
        shape(id, at(kPath, 2, 36, 59), R"(list member does not match declared type int: "\u{2067}a\n\u{9b}\u{7f}")"),
        shape(id, at(kPath, 2, 36, 59), R"(list member is duplicated: "\u{2067}a\n\u{9b}\u{7f}")")}},
      {"int rejects an integral float", "schema_version = 1\ntype = \"int\"\nmembers = [1.0]\n",
       {shape(id, at(kPath, 2, 11, 14), "list member does not match declared type int: 1.0")}},
      {"bool rejects the string true", "schema_version = 1\ntype = \"bool\"\nmembers = [\"true\"]\n",
       {shape(id, at(kPath, 2, 11, 17), "list member does not match declared type bool: \"true\"")}},
      {"string rejects tables and arrays", "schema_version = 1\ntype = \"string\"\nmembers = [{a = 1}, [\"b\"]]\n",
       {shape(id, at(kPath, 2, 11, 18), "list member does not match declared type string: {\"a\":1}"),
        shape(id, at(kPath, 2, 20, 25), "list member does not match declared type string: [\"b\"]")}},
      {"every repetition after the first, behind a non-BMP character",
       "schema_version = 1\ntype = \"string\"\nmembers = [\"\xF0\x9F\x98\x80\", \"a\", \"b\", \"a\", \"a\"]\n",
       // The emoji is two UTF-16 units, so later columns shift by two, not four.
       {shape(id, at(kPath, 2, 27, 30), "list member is duplicated: \"a\""),
        shape(id, at(kPath, 2, 32, 35), "list member is duplicated: \"a\"")}},
      {"1 and 1.0 differ; 0.0 and -0.0 do not", "schema_version = 1\ntype = \"number\"\nmembers = [1, 1.0, 0.0, -0.0, 1]\n",
       {shape(id, at(kPath, 2, 24, 28), "list member is duplicated: -0.0"),
        shape(id, at(kPath, 2, 30, 31), "list member is duplicated: 1")}},
      {"equal tables and arrays repeat", "schema_version = 1\ntype = \"number\"\nmembers = [[1, 2], [1, 2], [2, 1]]\n",
       {shape(id, at(kPath, 2, 11, 17), "list member does not match declared type number: [1,2]"),
        shape(id, at(kPath, 2, 19, 25), "list member does not match declared type number: [1,2]"),
        shape(id, at(kPath, 2, 19, 25), "list member is duplicated: [1,2]"),
        shape(id, at(kPath, 2, 27, 33), "list member does not match declared type number: [2,1]")}},
      {"a misfit that repeats draws both", "schema_version = 1\ntype = \"int\"\nmembers = [2.5, 2.5]\n",
       {shape(id, at(kPath, 2, 11, 14), "list member does not match declared type int: 2.5"),
        shape(id, at(kPath, 2, 16, 19), "list member does not match declared type int: 2.5"),
        shape(id, at(kPath, 2, 16, 19), "list member is duplicated: 2.5")}},
      {"members not an array", "schema_version = 1\ntype = \"string\"\nmembers = \"a\"\n",
       {shape(id, at(kPath, 2, 10, 13), "list must declare members as an array")}},
      {"members missing", "schema_version = 1\ntype = \"string\"\n",
       {shape(id, whole(kPath), "list must declare members as an array")}},
      {"members empty", "schema_version = 1\ntype = \"string\"\nmembers = []\n",
       {shape(id, at(kPath, 2, 10, 12), "list must declare at least one member")}},
      {"deleted key whatever its value", "schema_version = 1\ntype = \"string\"\nmembers = [\"a\"]\ndeleted = false\n",
       {shape(id, at(kPath, 3, 10, 15), kDeletedMessage)}},
      {"schema_version missing, the other steps still run", "type = \"string\"\nmembers = [\"a\", 1, \"a\"]\n",
       {version(id, whole(kPath)),
        shape(id, at(kPath, 1, 16, 17), "list member does not match declared type string: 1"),
        shape(id, at(kPath, 1, 19, 22), "list member is duplicated: \"a\"")}},
      {"schema_version other than 1", "schema_version = 2\ntype = \"string\"\nmembers = [\"a\"]\n",
       {version(id, at(kPath, 0, 17, 18))}},
      {"schema_version as a string", "schema_version = \"1\"\ntype = \"string\"\nmembers = [\"a\"]\n",
       {version(id, at(kPath, 0, 17, 20))}},
      {"every problem at once", "deleted = [\"a\"]\ntype = true\nmembers = []\n",
       {version(id, whole(kPath)), shape(id, at(kPath, 0, 10, 15), kDeletedMessage),
        shape(id, at(kPath, 1, 7, 11), "list must declare type as one of string, int, number, or bool"),
        shape(id, at(kPath, 2, 10, 12), "list must declare at least one member")}},
  };
}

// Runs the table one package per row, so a finding can be traced to a single broken document. The
// valid lists stay beside it, which also checks that a broken list does not make its neighbours
// draw findings.
TEST(ListRules, BrokenDocuments) {
  for (const auto& item : broken_lists()) {
    // Declared inside the loop so that each row starts from a new directory and does not see the
    // previous row's broken.toml.
    PackageDir pkg;
    write_valid_lists(pkg);
    pkg.write(kPath, item.text);
    // Both sides are rendered to text before comparing, so a failure prints readable findings. The
    // row's name is appended because the rows share this one assertion, and EXPECT rather than
    // ASSERT lets the later rows still run.
    EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(item.expected)) << item.name;
  }
}

// Covers two properties at once: the order findings come out in across lists, and that the record
// of members already seen starts afresh for each list.
TEST(ListRules, ListsAreVisitedByIdAndKeptApart) {
  // The same member in two lists repeats in neither.
  PackageDir pkg;
  write_valid_lists(pkg);
  // Written before a.toml although its finding is expected second, so the result cannot simply
  // follow the order of writing. The repeated "a" starts at column 16, after members = ["a", and a
  // space.
  pkg.write("lists/b.toml", "schema_version = 1\ntype = \"string\"\nmembers = [\"a\", \"a\"]\n");
  // Holds the same member "a" as b.toml. The wrong version gives this list a finding of its own,
  // so its place in the order can be seen, while its single member must not count as a repetition.
  pkg.write("lists/a.toml", "schema_version = 3\ntype = \"string\"\nmembers = [\"a\"]\n");
  // List a comes first by id, with its version value at columns 17 to 18. List b draws one
  // duplicate, for its own second "a"; a set of seen members shared between lists would add more.
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)),
            lines_of({version("a", at("lists/a.toml", 0, 17, 18)),
                      shape("b", at("lists/b.toml", 2, 16, 19), "list member is duplicated: \"a\"")}));
}

}  // namespace
