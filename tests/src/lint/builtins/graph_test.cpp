// The graph-stage rules over variables: reference cycles and redundant
// rules, through whole lint runs over the fixture package "graph", and the
// cycle search over large graphs built in memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lint/builtins/graph.h"
#include "lint/output.h"
#include "lint_run.h"

namespace {

using namespace vesnar::testing::builtins::prelude;
using vesnar::diagnostics::RelatedLocation;
using FieldKind = SemanticField::Kind;

// A bool variable with one rule per condition; rule i's "when" value stands
// on line 7 + 4 * i, from character 7.
std::string variable_with_rules(const std::vector<std::string>& conditions) {
  std::string text = "schema_version = 1\ntype = \"bool\"\n\n[resolve]\ndefault = false\n";
  // The condition goes into a TOML literal string, where double quotes need no escaping but a
  // single quote would end the string.
  for (const auto& condition : conditions) text += "\n[[resolve.rule]]\nwhen = '" + condition + "'\nvalue = true\n";
  return text;
}

// The location of rule `rule`'s condition written by variable_with_rules.
DiagnosticLocation when_of(const std::string& id, const std::vector<std::string>& conditions, std::size_t rule) {
  // The range includes both quotes, hence 9 instead of 7 in the end column. The condition
  // variables["b"] == true has 22 characters and spans 7 to 31.
  return at("variables/" + id + ".toml", 7 + 4 * rule, 7, 9 + conditions[rule].size());
}

// Compares with true because the variables written by variable_with_rules are bools.
std::string reads(const std::string& id) { return "variables[\"" + id + "\"] == true"; }

// The id may hold a slash, so "ring/a" is written to variables/ring/a.toml. A condition's position
// in the list is its rule index.
struct Document {
  std::string id;
  std::vector<std::string> conditions;
};

// A cycle finding: the member, its primary location and its related edges.
LintDiagnostic cycle(const std::string& id, DiagnosticLocation primary, std::string message,
                     std::vector<std::pair<DiagnosticLocation, std::string>> related) {
  // The finding targets the variable as a whole, not the rule whose condition makes the edge.
  LintDiagnostic d = LintDiagnostic::vesnar(VesnarRuleId::VariableReferenceCycle, LintStage::Graph,
                                            SemanticEntity::variable(id), std::move(primary), std::move(message));
  for (auto& [location, edge] : related) d.related.push_back(RelatedLocation{location, "cycle reference: " + edge});
  return d;
}

// The caller passes the ids already joined and in id order, whatever order the documents are
// written in.
std::string members(const std::string& list) { return "variable participates in a reference cycle with: " + list; }

TEST(GraphRules, FixtureDrawsNothing) {
  PackageDir pkg;
  copy_fixture(pkg, "graph");
  EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), "");
}

// The expected findings come from a plain function pointer, so the lambdas in the table cannot
// capture anything; they get the documents as an argument and derive each location from them.
struct CycleCase {
  const char* name;
  std::vector<Document> documents;  // variables added to the fixture
  // Builds the expected findings from the documents' condition locations.
  std::vector<LintDiagnostic> (*expected)(const std::vector<Document>&);
};

// Here doc is the position in the case's document list, which need not follow id order.
DiagnosticLocation when_at(const std::vector<Document>& docs, std::size_t doc, std::size_t rule = 0) {
  return when_of(docs[doc].id, docs[doc].conditions, rule);
}

// Each member of a cycle gets its own finding, placed at its first edge in the cycle. The related
// locations are the cycle's remaining edges, ordered by the id they start from.
std::vector<CycleCase> cycle_cases() {
  return {
      {"ring of two, and a reader outside it",
       {{"ring/a", {reads("ring/b")}}, {"ring/b", {reads("ring/a")}}, {"outside", {reads("ring/a")}}},
       [](const std::vector<Document>& d) {
         // The variable "outside" reads ring/a, but nothing reads it back, so it gets no finding
         // and is not named in the others.
         return std::vector<LintDiagnostic>{
             cycle("ring/a", when_at(d, 0), members("ring/a, ring/b"), {{when_at(d, 1), "ring/b -> ring/a"}}),
             cycle("ring/b", when_at(d, 1), members("ring/a, ring/b"), {{when_at(d, 0), "ring/a -> ring/b"}}),
         };
       }},
      {"ring of three",
       {{"c", {reads("a")}}, {"a", {reads("b")}}, {"b", {reads("c")}}},
       [](const std::vector<Document>& d) {
         // The documents are written as c, a, b, yet the message lists a, b, c. The related edges
         // follow id order too: b's finding has a -> b before c -> a.
         const std::string all = members("a, b, c");
         return std::vector<LintDiagnostic>{
             cycle("c", when_at(d, 0), all, {{when_at(d, 1), "a -> b"}, {when_at(d, 2), "b -> c"}}),
             cycle("a", when_at(d, 1), all, {{when_at(d, 2), "b -> c"}, {when_at(d, 0), "c -> a"}}),
             cycle("b", when_at(d, 2), all, {{when_at(d, 1), "a -> b"}, {when_at(d, 0), "c -> a"}}),
         };
       }},
      // One condition reading z and b makes two edges at one location, in
      // id order (b before z) whatever the text's order; the member's own
      // second edge there is left out of its related locations.
      {"two references from one condition",
       {{"a", {reads("z") + " && " + reads("b")}}, {"b", {reads("z")}}, {"z", {reads("a")}}},
       [](const std::vector<Document>& d) {
         // There are four edges in all. The finding for a drops its two, which share one location,
         // and keeps two; those for b and z each drop one and keep three.
         const std::string all = members("a, b, z");
         return std::vector<LintDiagnostic>{
             cycle("a", when_at(d, 0), all, {{when_at(d, 1), "b -> z"}, {when_at(d, 2), "z -> a"}}),
             cycle("b", when_at(d, 1), all,
                   {{when_at(d, 0), "a -> b"}, {when_at(d, 0), "a -> z"}, {when_at(d, 2), "z -> a"}}),
             cycle("z", when_at(d, 2), all,
                   {{when_at(d, 0), "a -> b"}, {when_at(d, 0), "a -> z"}, {when_at(d, 1), "b -> z"}}),
         };
       }},
      {"self references",
       {{"alone", {reads("alone")}}, {"twice", {reads("twice"), reads("twice") + " && true"}}},
       [](const std::vector<Document>& d) {
         // A cycle of one member has its own message. The second rule of "twice" makes the same
         // edge at another location, so that edge stays as a related location, while "alone" has
         // nothing left to relate.
         return std::vector<LintDiagnostic>{
             cycle("alone", when_at(d, 0), "variable references itself: alone", {}),
             cycle("twice", when_at(d, 1, 0), "variable references itself: twice",
                   {{when_at(d, 1, 1), "twice -> twice"}}),
         };
       }},
      {"two separate cycles",
       {{"p", {reads("q")}}, {"q", {reads("p")}}, {"x", {reads("x")}}},
       [](const std::vector<Document>& d) {
         // Cycles are reported apart: the findings for p and q do not mention x, and the one for x
         // does not mention them.
         return std::vector<LintDiagnostic>{
             cycle("p", when_at(d, 0), members("p, q"), {{when_at(d, 1), "q -> p"}}),
             cycle("q", when_at(d, 1), members("p, q"), {{when_at(d, 0), "p -> q"}}),
             cycle("x", when_at(d, 2), "variable references itself: x", {}),
         };
       }},
      // An undeclared variable makes no edge: the reference stage reports it.
      {"a reference to an undeclared variable",
       {{"lonely", {reads("ghost")}}},
       [](const std::vector<Document>& d) {
         // This finding targets rule 0 and its condition field, unlike a cycle finding, and it is
         // the only one expected.
         return std::vector<LintDiagnostic>{LintDiagnostic::vesnar(
             VesnarRuleId::VariableRuleUnknownVariable, LintStage::Reference,
             SemanticTarget(SemanticEntity::rule("lonely", 0), SemanticField(FieldKind::VariableRuleWhen)),
             when_at(d, 0), "rule references unknown variable: ghost")};
       }},
  };
}

TEST(GraphRules, ReferenceCycles) {
  for (const auto& item : cycle_cases()) {
    PackageDir pkg;
    copy_fixture(pkg, "graph");
    for (const auto& doc : item.documents) pkg.write("variables/" + doc.id + ".toml", variable_with_rules(doc.conditions));
    auto expected = item.expected(item.documents);
    // The builders list findings in document order, while the lint run reports them by path. The
    // ring of three is thus built as c, a, b and compared as a, b, c.
    std::stable_sort(expected.begin(), expected.end(), [](const LintDiagnostic& a, const LintDiagnostic& b) {
      return a.location.path < b.location.path;
    });
    EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(expected)) << item.name;
  }
}

// ---------------------------------------------------------------- redundancy

LintDiagnostic shadowed(const std::string& id, std::size_t index, DiagnosticLocation location,
                        DiagnosticLocation first, const std::string& condition) {
  // The finding sits on the later rule's condition and relates to the first rule that has the same
  // one. Both messages quote the condition, so a caller must pass it as messages show it, with its
  // escapes.
  LintDiagnostic d = LintDiagnostic::vesnar(
      VesnarRuleId::VariableRuleShadowed, LintStage::Graph,
      SemanticTarget(SemanticEntity::rule(id, index), SemanticField(FieldKind::VariableRuleWhen)), std::move(location),
      "rule is shadowed by an earlier rule with condition: " + condition);
  d.related.push_back(RelatedLocation{std::move(first), "first rule using condition: " + condition});
  return d;
}

LintDiagnostic selects_default(const std::string& id, std::size_t index, DiagnosticLocation location,
                               const std::string& value, DiagnosticLocation fallback, const std::string& default_value) {
  // The finding sits on the rule's value, not on its condition, and relates to the default's
  // value. Both values are passed as rendered text, so a string brings its quotes along.
  LintDiagnostic d = LintDiagnostic::vesnar(
      VesnarRuleId::VariableRuleSelectsDefaultValue, LintStage::Graph,
      SemanticTarget(SemanticEntity::rule(id, index), SemanticField(FieldKind::VariableRuleValue)),
      std::move(location), "rule selects the same value as the resolve default: " + value);
  d.related.push_back(RelatedLocation{std::move(fallback), "resolve default value: " + default_value});
  return d;
}

struct RedundantDocument {
  const char* name;
  const char* path;  // replaces or joins the fixture's documents
  std::string text;
  std::vector<LintDiagnostic> expected;
};

std::vector<RedundantDocument> redundant_documents() {
  const std::string base = reads("base");
  // Rule 1 differs, so the repeats are not all neighbours. Rules 2 and 3 both have to point back
  // to rule 0, not to the nearest earlier copy. The rules select true while the default is false,
  // so no default value finding joins in.
  const std::vector<std::string> thrice = {base, "variables[\"reader\"] > 2.0", base, base};
  // Columns count the source as written, while messages show the rendered value. The bidi case's
  // value takes 18 characters in the file, escapes and quotes included, so it spans 8 to 26. In
  // the last case the integer 1 does not count as equal to the default 1.0; only the rule with the
  // float 1.0 is reported.
  return {
      {"three rules with one condition point to the first", "variables/repeat.toml", variable_with_rules(thrice),
       {shadowed("repeat", 2, when_of("repeat", thrice, 2), when_of("repeat", thrice, 0), base),
        shadowed("repeat", 3, when_of("repeat", thrice, 3), when_of("repeat", thrice, 0), base)}},
      {"a string rule value equal to the default", "variables/palette.toml",
       "schema_version = 1\ntype = \"string\"\n\n[resolve]\ndefault = \"blue\"\n\n"
       "[[resolve.rule]]\nwhen = 'variables[\"base\"] == true'\nvalue = \"red\"\n\n"
       "[[resolve.rule]]\nwhen = 'variables[\"reader\"] > 2.0'\nvalue = \"blue\"\n",
       {selects_default("palette", 1, at("variables/palette.toml", 12, 8, 14), "\"blue\"",
                        at("variables/palette.toml", 4, 10, 16), "\"blue\"")}},
      {"a value's bidi and C1 characters are escaped", "variables/palette.toml",
       "schema_version = 1\ntype = \"string\"\n\n[resolve]\ndefault = \"\\u202Eblue\\u0080\"\n\n"
       "[[resolve.rule]]\nwhen = 'variables[\"base\"] == true'\nvalue = \"\\u202Eblue\\u0080\"\n",
       {selects_default("palette", 0, at("variables/palette.toml", 8, 8, 26), R"("\u{202e}blue\u{80}")",
                        at("variables/palette.toml", 4, 10, 28), R"("\u{202e}blue\u{80}")")}},
      {"tables equal in any key order", "variables/shapes.toml",
       "schema_version = 1\ntype = \"array\"\n\n[resolve]\ndefault = [{ a = 1, b = 2 }]\n\n"
       "[[resolve.rule]]\nwhen = 'variables[\"base\"] == true'\nvalue = [{ b = 2, a = 1 }]\n",
       {selects_default("shapes", 0, at("variables/shapes.toml", 8, 8, 26), "[{\"a\":1,\"b\":2}]",
                        at("variables/shapes.toml", 4, 10, 28), "[{\"a\":1,\"b\":2}]")}},
      {"an integral float default against the same float", "variables/reader.toml",
       "schema_version = 1\ntype = \"number\"\n\n[resolve]\ndefault = 1.0\n\n"
       "[[resolve.rule]]\nwhen = 'variables[\"base\"] == true'\nvalue = 1\n\n"
       "[[resolve.rule]]\nwhen = 'variables[\"base\"] == false'\nvalue = 1.0\n",
       {selects_default("reader", 1, at("variables/reader.toml", 12, 8, 11), "1.0", at("variables/reader.toml", 4, 10, 13),
                        "1.0")}},
  };
}

TEST(GraphRules, RedundantRules) {
  for (const auto& item : redundant_documents()) {
    PackageDir pkg;
    copy_fixture(pkg, "graph");
    pkg.write(item.path, item.text);
    // The expected lists are compared as written, without sorting, so they must already be in
    // report order.
    EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(item.expected)) << item.name;
  }
}

// Rules that are not tables, lack a condition or a value, or whose
// condition did not parse draw findings of the shape rules too; the
// redundancy rules are run alone over such a package, after the stages
// before theirs.
std::vector<LintDiagnostic> redundancy_findings(const PackageDir& pkg) {
  auto context_root = pkg.root;
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{context_root, {}});
  // Stops at the value stage, so the graph stage has not yet run when the two rules are called by
  // hand below.
  EXPECT_TRUE(vesnar::testing::run_context(context, LintStage::Value).has_value());
  // Drops what the earlier stages found about the malformed rules; otherwise the result would mix
  // their findings with those of the two rules.
  context.diagnostics.clear();
  vesnar::lint::builtins::graph::lint_shadowed_variable_rules(context);
  vesnar::lint::builtins::graph::lint_rules_selecting_default_value(context);
  // The two rules run one after the other over all variables, so their findings have to be merged
  // into location order before they can be compared with a list in report order.
  vesnar::lint::output::sort_diagnostics(context.diagnostics);
  return context.diagnostics;
}

TEST(GraphRules, UnusableRulesAreNeitherReportedNorRemembered) {
  PackageDir pkg;
  copy_fixture(pkg, "graph");
  // Rule 0 has no condition, rule 1's does not parse, rule 2 is not a table;
  // rule 3 is the first usable one with its condition, rule 4 repeats it.
  pkg.write("variables/odd.toml",
            "schema_version = 1\ntype = \"int\"\n[resolve]\ndefault = 7\n"
            "rule = [{ value = 7 }, { when = 'variables[\"base\"] ==', value = 7 }, 5, "
            "{ when = 'true', value = 1 }, { when = 'true', value = 7 }]\n");
  // No default: neither rule value is compared with anything.
  pkg.write("variables/no_default.toml",
            "schema_version = 1\ntype = \"int\"\n[resolve]\n"
            "rule = [{ when = 'true', value = 7 }, { when = 'false', value = 7 }]\n");
  // "rule" not an array: nothing from either rule.
  pkg.write("variables/not_rules.toml", "schema_version = 1\ntype = \"int\"\n[resolve]\ndefault = 7\nrule = 7\n");
  const std::string path = "variables/odd.toml";
  // Rules 0 and 1 are still compared with the default, as that check needs no usable condition.
  // The bare 5 draws nothing but keeps its index, so the repeated condition is reported for rule
  // 4, with rule 3 as the first. Rule 3 selects 1, which is not the default. All the rules stand
  // on one line, so only the columns tell them apart.
  EXPECT_EQ(lines_of(redundancy_findings(pkg)),
            lines_of({selects_default("odd", 0, at(path, 4, 18, 19), "7", at(path, 3, 10, 11), "7"),
                      selects_default("odd", 1, at(path, 4, 64, 65), "7", at(path, 3, 10, 11), "7"),
                      shadowed("odd", 4, at(path, 4, 111, 117), at(path, 4, 81, 87), "true"),
                      selects_default("odd", 4, at(path, 4, 127, 128), "7", at(path, 3, 10, 11), "7")}));
}

// Controls and bidi marks in a condition's comment or string literal reach
// the messages escaped, at the condition's own location; the condition is
// compared as written.
TEST(GraphRules, ShadowedConditionsAreQuotedEscaped) {
  struct Mark {
    const char* toml;  // as a TOML basic string writes it
    const char* shown;
  };
  const Mark marks[] = {{"\\u001B", "\\u{1b}"},     {"\\r", "\\u{d}"},        {"\\n", "\\u{a}"},
                        {"\\u202E", "\\u{202e}"}, {"\\u2066", "\\u{2066}"}, {"\\u200F", "\\u{200f}"},
                        {"\\u061C", "\\u{61c}"}};
  struct Form {
    const char* name;
    const char* before;  // the condition around the mark
    const char* after;
  };
  // Neither form holds a double quote, so both fit into a TOML basic string unchanged. The triple
  // quotes let the CEL literal hold a raw carriage return or line feed, which a literal in single
  // quotes cannot.
  const Form forms[] = {{"in a comment", "true // note ", ""},
                        {"in a string literal", "'''a", "[31m''' != ''"}};
  const std::string path = "variables/marked.toml";
  for (const Form& form : forms) {
    for (const Mark& mark : marks) {
      PackageDir pkg;
      copy_fixture(pkg, "graph");
      const std::string token = fmt::format("\"{}{}{}\"", form.before, mark.toml, form.after);
      // The same condition twice, then once more without the mark.
      pkg.write(path, fmt::format("schema_version = 1\ntype = \"int\"\n[resolve]\ndefault = 7\n"
                                  "[[resolve.rule]]\nwhen = {0}\nvalue = 1\n"
                                  "[[resolve.rule]]\nwhen = {0}\nvalue = 2\n"
                                  "[[resolve.rule]]\nwhen = \"{1}{2}\"\nvalue = 3\n",
                                  token, form.before, form.after));
      // The text around the mark is unchanged; only the mark itself differs between the file and
      // the message.
      const std::string shown = fmt::format("{}{}{}", form.before, mark.shown, form.after);
      // Exactly one finding is expected. The third rule differs from the others by the mark alone
      // and is not reported, even in the comment form, where the mark does not change what the
      // condition means. The values 1, 2 and 3 all differ from the default 7, which keeps the
      // other rule silent.
      EXPECT_EQ(lines_of(redundancy_findings(pkg)),
                lines_of({shadowed("marked", 1, at(path, 8, 7, 7 + token.size()), at(path, 5, 7, 7 + token.size()),
                                   shown)}))
          << form.name << " " << mark.toml;
    }
  }
}

// ---------------------------------------------------------------- large graphs

namespace refs = vesnar::lint::references;

// A context whose reference index declares variables v0..v{n-1} and holds
// one rule-condition edge per (from, to) pair, each at its own line of
// variables/<from>.toml.
vesnar::lint::engine::LintContext graph_context(std::size_t n,
                                                const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  // The input is empty and no stage runs: the cycle search is given nothing but the reference
  // index filled in below.
  vesnar::lint::engine::LintContext context(vesnar::lint::input::LintInput{});
  // Padding to six digits makes text order equal number order up to v999999. Without it v10 would
  // sort before v2, and the expectations about the first and last members would not hold.
  auto id = [](std::size_t i) { return fmt::format("v{:06}", i); };
  for (std::size_t i = 0; i < n; ++i) {
    context.references.declared.emplace(refs::ReferenceTarget::variable(id(i)),
                                        vesnar::testing::builtins::whole("variables/" + id(i) + ".toml"));
  }
  for (const auto& [from, to] : edges) {
    // The source is rule 0 at the same range for each edge, so two edges leaving one variable
    // would share a location. The graphs built below give each variable exactly one outgoing edge.
    context.references.push_edge(refs::ReferenceSource{refs::ReferenceSource::Kind::RuleWhenVariable, id(from), 0},
                                 SemanticEntity::rule(id(from), 0), at("variables/" + id(from) + ".toml", 7, 7, 9),
                                 refs::ReferenceTarget::variable(id(to)));
  }
  return context;
}

// The modulo sends the last variable back to v0: ring(33) ends with the edge 32 -> 0.
std::vector<std::pair<std::size_t, std::size_t>> ring(std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t i = 0; i < n; ++i) edges.emplace_back(i, (i + 1) % n);
  return edges;
}

// A search that called itself once per variable would go 100,000 calls deep here and could exhaust
// the stack.
TEST(GraphRules, ALongChainIsSearchedWithoutDeepRecursion) {
  // v0 -> v1 -> ... -> v99999 -> v99998: one cycle at the far end.
  constexpr std::size_t n = 100'000;
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  // Makes n - 1 forward edges and stops before the last variable, which has no successor.
  for (std::size_t i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
  edges.emplace_back(n - 1, n - 2);
  auto context = graph_context(n, edges);
  vesnar::lint::builtins::graph::lint_variable_cycles(context);
  // Only the last two variables form a cycle. The 99,998 before them lead into it but cannot be
  // reached back from it, so they draw nothing.
  ASSERT_EQ(context.diagnostics.size(), 2u);
  EXPECT_EQ(context.diagnostics[0].message, "variable participates in a reference cycle with: v099998, v099999");
  EXPECT_EQ(context.diagnostics[1].target.entity, SemanticEntity::variable("v099999"));
}

// One member more than a message lists, which is the smallest ring that shows the "and 1 more"
// ending.
TEST(GraphRules, ARingOf33ListsTheSmallest32Members) {
  auto context = graph_context(33, ring(33));
  vesnar::lint::builtins::graph::lint_variable_cycles(context);
  ASSERT_EQ(context.diagnostics.size(), 33u);
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < 32; ++i) listed.push_back(fmt::format("v{:06}", i));
  const std::string message = members(fmt::format("{}, and 1 more", fmt::join(listed, ", ")));
  // Findings come in id order, and all 33 carry the same message, including v000032, whose id is
  // not among those listed.
  for (std::size_t i = 0; i < 33; ++i) {
    const auto& d = context.diagnostics[i];
    EXPECT_EQ(d.target.entity, SemanticEntity::variable(fmt::format("v{:06}", i)));
    EXPECT_EQ(d.message, message);
    // 33 edges less the member's own: all 32 others, in member order.
    ASSERT_EQ(d.related.size(), 32u);
    // Member 0 owns the edge v000000 -> v000001, so its list starts with v000001 -> v000002; the
    // list of any other member starts with the edge from v000000.
    const std::size_t first_other = i == 0 ? 1 : 0;
    EXPECT_EQ(d.related.front().message,
              fmt::format("cycle reference: v{:06} -> v{:06}", first_other, (first_other + 1) % 33));
    // The last member's own edge is the one that closes the ring, so its list ends one edge
    // earlier than the others.
    EXPECT_EQ(d.related.back().message,
              i == 32 ? "cycle reference: v000031 -> v000032" : "cycle reference: v000032 -> v000000");
  }
}

// Without a cap, each of the 10,000 findings would relate to 9,999 edges, close to 100 million in
// all.
TEST(GraphRules, ARingOf10000IsCappedPerMember) {
  auto context = graph_context(10'000, ring(10'000));
  vesnar::lint::builtins::graph::lint_variable_cycles(context);
  ASSERT_EQ(context.diagnostics.size(), 10'000u);
  // The last member is not among the ids listed in its own message.
  const auto& last = context.diagnostics.back();
  EXPECT_EQ(last.target.entity, SemanticEntity::variable("v009999"));
  // 32 ids are listed, from v000000 to v000031, and the count covers the rest: 10,000 - 32 =
  // 9,968.
  EXPECT_TRUE(last.message.ends_with("v000030, v000031, and 9968 more")) << last.message;
  // Here the cap cuts the list, which would otherwise hold 9,999 edges; in the ring of 33 the 32
  // other edges just fit.
  ASSERT_EQ(last.related.size(), 32u);
  EXPECT_EQ(last.related[0].message, "cycle reference: v000000 -> v000001");
  EXPECT_EQ(last.related[31].message, "cycle reference: v000031 -> v000032");
  // The first member's own edge is skipped: its list starts one later.
  EXPECT_EQ(context.diagnostics.front().related[0].message, "cycle reference: v000001 -> v000002");
  EXPECT_EQ(context.diagnostics.front().related[31].message, "cycle reference: v000032 -> v000033");
}

}  // namespace
