// The parse stage: one diagnostic per broken document, where it points, and
// value locations.
#include <gtest/gtest.h>

#include <string>

#include "lint/source/source.h"
#include "lint/syntax/diagnostics.h"
#include "lint/syntax/location.h"
#include "lint/syntax/syntax.h"

namespace {

namespace diag = vesnar::diagnostics;
using vesnar::lint::source::DocumentKind;
using vesnar::lint::source::SourceStore;
namespace syntax = vesnar::lint::syntax;

// A store whose documents come from overlays (the root does not exist, so
// nothing is read from disk) and a document with no overlay fails to read.
struct Fixture {
  SourceStore store{"/nonexistent/vesnar/package"};
  std::vector<diag::LintDiagnostic> diagnostics;

  // A null text leaves the path without an overlay, which is how a case asks for a read error. The
  // overlay is stored before the document is registered, so the text is in place whichever later
  // step reads it. The tests count on ids following the order of these calls, from 0.
  void add(DocumentKind kind, const std::string& path, std::optional<std::string> text) {
    if (text) store.overlays[path] = {*text, 0};
    store.add_disk_document(std::move(kind), path);
  }
  // Nothing here clears the list, so a test that expects an exact number of diagnostics builds a
  // fresh Fixture for its text, inside the loop where there is one.
  syntax::SyntaxIndex parse() { return syntax::parse_sources(store, diagnostics); }
};

// Of the eight documents, ids 0 and 5 parse, 1, 2, 3 and 6 are broken, and 4 and 7 are custom
// lints. The diagnostics have to come out in the order 1, 2, 3, 6, and a parsed document is stored
// in the index under its id.
TEST(ParseStage, OneDiagnosticPerBrokenDocumentInIdOrder) {
  Fixture f;
  f.add(DocumentKind::manifest(), "vesnar-package.toml", "name = 'p'\n");
  f.add(DocumentKind::variable("checkout/theme"), "variables/checkout/theme.toml", "a = \n");
  f.add(DocumentKind::catalog_schema("products"), "model/catalogs/products.schema.json", "{\"a\": }");
  f.add(DocumentKind::catalog_entry("products", "shoe"), "data/catalogs/products/shoe.toml", std::nullopt);
  // A custom lint that cannot be read gives no diagnostic at this stage, unlike the catalog entry
  // above; the count of four checked below would otherwise be five.
  f.add(DocumentKind::custom_lint(), "lint/missing.lua", std::nullopt);
  f.add(DocumentKind::evaluation_context("web"), "model/context/web.schema.json", "{\"type\": \"object\"}");
  // A well-formed TOML date, refused all the same. The seven bytes before it put it at offset 7,
  // column 8, and its ten characters end it at 17, the numbers checked below.
  f.add(DocumentKind::list("l"), "lists/l.toml", "when = 1979-05-27\n");
  f.add(DocumentKind::custom_lint(), "lint/ok.lua", "this is not parsed");
  auto index = f.parse();

  EXPECT_EQ(index.toml_documents.size(), 1u);
  EXPECT_TRUE(index.toml_documents.contains(0));
  EXPECT_EQ(index.json_documents.size(), 1u);
  EXPECT_TRUE(index.json_documents.contains(5));

  struct Expect {
    const char* rule;
    diag::SemanticEntity entity;
    // Compared as a prefix, so the JSON row can leave out the wording and position that come from
    // the reader.
    std::string message_start;
  } expected[] = {
      {"vesnar/variable-parse-failed", diag::SemanticEntity::variable("checkout/theme"),
       "failed to parse variables/checkout/theme.toml: expected a value at line 1 column 5"},
      {"vesnar/catalog-parse-failed", diag::SemanticEntity::catalog("products"),
       "failed to parse model/catalogs/products.schema.json: "},
      {"vesnar/catalog-entry-parse-failed", diag::SemanticEntity::catalog_entry("products", "shoe"),
       "failed to read data/catalogs/products/shoe.toml: No such file or directory (os error 2)"},
      {"vesnar/list-parse-failed", diag::SemanticEntity::list("l"),
       "failed to parse lists/l.toml: date-time values are not supported at line 1 column 8"},
  };
  // Fatal on a wrong count, since the loop and the checks at indexes 2 and 3 would otherwise read
  // past the end of the list.
  ASSERT_EQ(f.diagnostics.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const diag::LintDiagnostic& d = f.diagnostics[i];
    SCOPED_TRACE(d.message);
    EXPECT_EQ(d.rule.as_string(), expected[i].rule);
    EXPECT_EQ(d.severity, diag::Severity::Error);
    EXPECT_EQ(d.stage, diag::LintStage::Parse);
    EXPECT_EQ(d.target.entity, expected[i].entity);
    EXPECT_FALSE(d.target.field);
    EXPECT_TRUE(d.message.starts_with(expected[i].message_start));
  }
  // A read error locates at the whole document.
  EXPECT_EQ(f.diagnostics[2].location.anchor.kind, diag::LocationAnchor::Document);
  EXPECT_FALSE(f.diagnostics[2].location.range);
  EXPECT_EQ(f.diagnostics[2].location.path, "data/catalogs/products/shoe.toml");
  // The date-time error covers the literal.
  ASSERT_TRUE(f.diagnostics[3].location.span);
  EXPECT_EQ(f.diagnostics[3].location.span->start, 7u);
  EXPECT_EQ(f.diagnostics[3].location.span->end, 17u);
}

// Checks the mapping from document kind to rule directly, without parsing. The result is an
// optional: custom lints have no rule, as their source is not parsed here, so it has to be tested
// before use.
TEST(ParseStage, EveryKindHasItsRule) {
  struct Case {
    DocumentKind kind;
    const char* rule;
  } cases[] = {
      {DocumentKind::manifest(), "vesnar/package-manifest-parse-failed"},
      {DocumentKind::variable("v"), "vesnar/variable-parse-failed"},
      {DocumentKind::list("l"), "vesnar/list-parse-failed"},
      {DocumentKind::layer("y"), "vesnar/layer-parse-failed"},
      {DocumentKind::governance(), "vesnar/governance-parse-failed"},
      {DocumentKind::catalog_schema("c"), "vesnar/catalog-parse-failed"},
      {DocumentKind::catalog_entry("c", "e"), "vesnar/catalog-entry-parse-failed"},
      {DocumentKind::evaluation_context("x"), "vesnar/evaluation-context-parse-failed"},
      {DocumentKind::evaluation_context_sample("x", "s"), "vesnar/evaluation-context-sample-parse-failed"},
  };
  for (const Case& c : cases) {
    auto rule = syntax::diagnostics::parse_rule_for(c.kind);
    ASSERT_TRUE(rule);
    EXPECT_EQ(diag::DiagnosticRule(*rule).as_string(), c.rule);
  }
  EXPECT_FALSE(syntax::diagnostics::parse_rule_for(DocumentKind::custom_lint()));
}

// Where a TOML error points: clamped, cut after the first line feed, the
// whole document when empty.
TEST(ParseStage, TomlErrorLocations) {
  // Spans are half-open byte offsets. In the first text the stray b is byte 6, giving 6 to 7. In
  // the second, the first line takes bytes 0 to 5, the unclosed string opens at 10 and the line
  // feed is byte 16, so the cut span ends at 17 and still includes that line feed. In the third
  // the error sits at the end of the text, where an empty span falls back to the whole document.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<std::size_t, std::size_t>> span;  // nullopt: whole document
  } cases[] = {
      {"single line", "a = 1 b\n", std::pair<std::size_t, std::size_t>{6, 7}},
      {"several lines cut after the first line feed", "x = 1\na = \"\"\"abc\ndef\n",
       std::pair<std::size_t, std::size_t>{10, 17}},
      {"empty span at the end", "a =", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add(DocumentKind::variable("v"), "variables/v.toml", c.text);
    f.parse();
    ASSERT_EQ(f.diagnostics.size(), 1u);
    const diag::DiagnosticLocation& loc = f.diagnostics[0].location;
    if (!c.span) {
      EXPECT_EQ(loc.anchor.kind, diag::LocationAnchor::Document);
      EXPECT_FALSE(loc.range);
      EXPECT_FALSE(loc.span);
      continue;
    }
    ASSERT_TRUE(loc.span && loc.range);
    EXPECT_EQ(loc.anchor.kind, diag::LocationAnchor::Span);
    EXPECT_EQ(loc.span->start, c.span->first);
    EXPECT_EQ(loc.span->end, c.span->second);
    // The expected range is worked out from the span through the document's own line index, so
    // this checks that the two agree; the byte offsets in the table are the fixed values.
    const auto& index = f.store.document(0)->line_index;
    EXPECT_EQ(loc.range->start, index.position(c.span->first));
    EXPECT_EQ(loc.range->end, index.position(c.span->second));
  }
}

// Where a JSON error points: the one byte at the reader's line and column.
TEST(ParseStage, JsonErrorLocations) {
  syntax::SyntaxIndex index;
  std::vector<diag::LintDiagnostic> out;
  vesnar::lint::source::SourceDocument doc;
  doc.kind = DocumentKind::catalog_schema("c");
  doc.path = "model/catalogs/c.schema.json";
  doc.id = 3;
  doc.line_index = vesnar::lint::source::line_index::LineIndex("{\n\xC3\xA9x");
  struct Case {
    std::size_t line;
    std::size_t column;
    std::size_t start;
    std::size_t end;
  } cases[] = {
      {2, 1, 2, 3},  // first character of the second line
      {2, 2, 4, 5},  // after é (one UTF-16 unit)
      {1, 0, 0, 1},  // column 0 stays 0
      {9, 9, 5, 5},  // past the end: empty at the end, still a span
  };
  for (const Case& c : cases) {
    // The message repeats the reader's line and column as given, even where the span is clamped: 9
    // and 9 stay in the text while the span is 5 to 5.
    auto d = syntax::diagnostics::json_parse_diagnostic(doc, {c.line, c.column, "boom"});
    ASSERT_TRUE(d.location.span);
    EXPECT_EQ(d.location.span->start, c.start) << c.line << ":" << c.column;
    EXPECT_EQ(d.location.span->end, c.end) << c.line << ":" << c.column;
    EXPECT_EQ(d.location.anchor.kind, diag::LocationAnchor::Span);
    EXPECT_EQ(d.message, "failed to parse model/catalogs/c.schema.json: boom at line " + std::to_string(c.line) +
                             " column " + std::to_string(c.column));
  }
}

// An empty text gives an empty span at 0 that is still anchored as a span, whereas an empty TOML
// span turns into the whole document.
TEST(ParseStage, EmptyJsonDocument) {
  Fixture f;
  f.add(DocumentKind::evaluation_context_sample("web", "s"), "model/context/web-samples/s.json", "");
  auto index = f.parse();
  ASSERT_EQ(f.diagnostics.size(), 1u);
  const auto& loc = f.diagnostics[0].location;
  EXPECT_EQ(f.diagnostics[0].rule.as_string(), "vesnar/evaluation-context-sample-parse-failed");
  ASSERT_TRUE(loc.span && loc.range);
  EXPECT_EQ(loc.span->start, 0u);
  EXPECT_EQ(loc.span->end, 0u);
  EXPECT_EQ(loc.range->start, (diag::SourcePosition{0, 0}));
  EXPECT_EQ(loc.range->end, (diag::SourcePosition{0, 0}));
  EXPECT_EQ(loc.anchor.kind, diag::LocationAnchor::Span);
  EXPECT_TRUE(index.json_documents.empty());
}

// value_location widens strings over their quotes; other kinds keep their span.
TEST(ValueLocation, CoversTheValueText) {
  // TOML drops a line feed directly after the opening quotes, so the content no longer touches
  // them: xy is then located without its quotes, and with no content either there is nothing left
  // to cover, which gives the whole document.
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    std::optional<std::string> covers;  // nullopt: whole document
  } cases[] = {
      {"basic string", "a = \"x\"\n", "a", "\"x\""},
      {"literal string", "a = 'x'\n", "a", "'x'"},
      {"empty basic string", "a = \"\"\n", "a", "\"\""},
      {"multi-line string on the same line", "a = \"\"\"x\"\"\"\n", "a", "\"\"\"x\"\"\""},
      {"multi-line string after a newline", "a = '''\nxy'''\n", "a", "xy"},
      {"integer", "b = 5\n", "b", "5"},
      {"inline table", "t = { x = 1 }\n", "t", "{ x = 1 }"},
      {"empty header table", "[resolve]\n", "resolve", "[resolve]"},
      {"empty multi-line string after a newline", "a = \"\"\"\n\"\"\"\n", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add(DocumentKind::variable("v"), "variables/v.toml", c.text);
    auto index = f.parse();
    ASSERT_TRUE(f.diagnostics.empty());
    const auto& root = index.toml_documents.at(0).root;
    const auto* document = f.store.document(0);
    // The lookup is at the top level and its result is used directly, so a new case needs a key
    // that its text defines.
    auto loc = syntax::location::value_location(*document, root.find(c.key)->value);
    if (!c.covers) {
      EXPECT_EQ(loc.anchor.kind, diag::LocationAnchor::Document);
      EXPECT_FALSE(loc.range);
      continue;
    }
    ASSERT_TRUE(loc.span);
    EXPECT_EQ(c.text.substr(loc.span->start, loc.span->end - loc.span->start), *c.covers);
  }
}

TEST(PlainToml, OrdersKeysAndKeepsValues) {
  // The text has b first, but the plain table is ordered by key, so begin() is a. The owned copy
  // checked at the end keeps the spans of the parsed values.
  auto doc = vesnar::platform::toml::parse_spanned("b = [1, 'x']\na = { c = 2.5 }\n");
  ASSERT_TRUE(doc);
  auto plain = syntax::plain_toml_from_span_value(*doc);
  ASSERT_TRUE(plain.is_table());
  EXPECT_EQ(plain.as_table()->begin()->first, "a");
  EXPECT_EQ(*plain.find("a")->find("c")->as_float(), 2.5);
  EXPECT_EQ(syntax::own_spanned_value(*doc).find("b")->value.span(), doc->find("b")->value.span());
}

}  // namespace
