// The shared field readers and the TOML-to-JSON conversion.
#include <gtest/gtest.h>

#include "expect_field.h"
#include "fixture.h"
#include "lint/project/fields.h"
#include "platform/toml/toml.h"

namespace {

using namespace vesnar::testing;
namespace fields = vesnar::lint::project::fields;
using vesnar::lint::source::DocumentKind;

constexpr const char* kPath = "variables/v.toml";

struct ReaderFixture : ProjectFixture {
  vesnar::platform::toml::SpannedValue root;

  explicit ReaderFixture(const std::string& text) {
    add(DocumentKind::variable("v"), kPath, text);
    std::vector<vesnar::diagnostics::LintDiagnostic> diagnostics;
    auto syntax = vesnar::lint::syntax::parse_sources(store, diagnostics);
    EXPECT_TRUE(diagnostics.empty());
    root = std::move(syntax.toml_documents.at(0).root);
  }
  const vesnar::platform::toml::SpannedTable& table() const { return *root.as_table(); }
  const vesnar::lint::source::SourceDocument& doc() const { return document(kPath); }
};

TEST(FieldReaders, IntegerField) {
  ReaderFixture f("one = 1\nfloat = 1.0\nbig = -9223372036854775808\ntext = \"1\"\n");
  const auto fallback = f.whole(kPath);
  EXPECT_TRUE(is_present<std::int64_t>(fields::integer_field(f.doc(), f.table(), "one", fallback), 1, f.at(kPath, "1")));
  EXPECT_TRUE(is_invalid(fields::integer_field(f.doc(), f.table(), "float", fallback), f.at(kPath, "1.0")));
  EXPECT_TRUE(is_present<std::int64_t>(fields::integer_field(f.doc(), f.table(), "big", fallback), INT64_MIN,
                                       f.at(kPath, "-9223372036854775808")));
  EXPECT_TRUE(is_invalid(fields::integer_field(f.doc(), f.table(), "text", fallback), f.at(kPath, "\"1\"")));
  EXPECT_TRUE(is_missing(fields::integer_field(f.doc(), f.table(), "ONE", f.at(kPath, "one")), f.at(kPath, "one")));
}

TEST(FieldReaders, StringAndExpressionFields) {
  ReaderFixture f("s = \" as written \"\nn = 2\ne = \"1 +\"\nok = 'true'\nempty = []\n");
  EXPECT_TRUE(is_present<std::string>(fields::optional_string_field(f.doc(), f.table(), "s"), " as written ",
                                      f.at(kPath, "\" as written \"")));
  EXPECT_TRUE(is_invalid(fields::optional_string_field(f.doc(), f.table(), "n"), f.at(kPath, "2")));
  EXPECT_FALSE(fields::optional_string_field(f.doc(), f.table(), "absent").has_value());
  EXPECT_TRUE(is_invalid(fields::optional_expression_field(f.doc(), f.table(), "e"), f.at(kPath, "\"1 +\"")));
  const auto ok = fields::expression_field(f.doc(), f.table(), "ok", f.whole(kPath));
  ASSERT_TRUE(ok.is_present());
  EXPECT_EQ(ok.value()->source, "true");
  EXPECT_EQ(ok.location(), f.at(kPath, "'true'"));
  // An empty array is a present value of the wrong kind, not a missing key.
  EXPECT_TRUE(is_invalid(fields::string_field(f.doc(), f.table(), "empty", f.whole(kPath)), f.at(kPath, "[]")));
}

TEST(FieldReaders, JsonField) {
  ReaderFixture f("n = nan\ninf = -inf\nt = { b = [1, 2.5, true], a = \"x\" }\n");
  const auto fallback = f.whole(kPath);
  EXPECT_TRUE(is_present(fields::json_field(f.doc(), f.table(), "n", fallback), vesnar::platform::json::Value(nullptr),
                         f.at(kPath, "nan")));
  EXPECT_TRUE(is_present(fields::json_field(f.doc(), f.table(), "inf", fallback),
                         vesnar::platform::json::Value(nullptr), f.at(kPath, "-inf")));
  EXPECT_TRUE(is_present(fields::json_field(f.doc(), f.table(), "t", fallback), json(R"({"a":"x","b":[1,2.5,true]})"),
                         f.at(kPath, "{ b = [1, 2.5, true], a = \"x\" }")));
  // An integer stays an integer and a float a float: 1 and 1.0 differ.
  ReaderFixture g("i = 1\nf = 1.0\n");
  const auto i = fields::json_field(g.doc(), g.table(), "i", g.whole(kPath));
  const auto d = fields::json_field(g.doc(), g.table(), "f", g.whole(kPath));
  EXPECT_TRUE(i.value()->is_number_integer());
  EXPECT_TRUE(d.value()->is_number_float());
  EXPECT_FALSE(vesnar::platform::json::equal(*i.value(), *d.value()));
  EXPECT_TRUE(is_missing(fields::json_field(g.doc(), g.table(), "x", g.whole(kPath)), g.whole(kPath)));
}

// The conversion recurses once per level; every tree the parser accepts
// converts whole, so nothing deep turns into null.
TEST(FieldReaders, JsonOfTheDeepestParsedArray) {
  std::size_t depth = vesnar::platform::toml::kMaxNestingDepth;
  std::string text;
  std::optional<ReaderFixture> f;
  // The parser counts the root table as a level; find the deepest array it takes.
  for (; depth > 0; --depth) {
    text = "a = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    if (vesnar::platform::toml::parse_spanned(text).has_value()) break;
  }
  ASSERT_GT(depth, 100u);
  f.emplace(text);
  const auto field = fields::json_field(f->doc(), f->table(), "a", f->whole(kPath));
  ASSERT_TRUE(field.is_present());
  const vesnar::platform::json::Value* level = field.value();
  std::size_t seen = 0;
  while (level->is_array() && !level->empty()) {
    level = &(*level)[0];
    ++seen;
  }
  EXPECT_TRUE(level->is_array());
  EXPECT_EQ(seen + 1, depth);
}

}  // namespace
