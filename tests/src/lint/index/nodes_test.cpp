// The pure parsers of the node model (type texts, bucket ranges) and the
// small node operations.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lint/index/index.h"

namespace {

using namespace vesnar::lint::index::nodes;
using vesnar::diagnostics::DiagnosticLocation;
using vesnar::diagnostics::SemanticField;

VariableTypeKind prim(std::string name) { return VariableTypeKind::primitive(std::move(name)); }
VariableTypeKind cat(std::string id) { return VariableTypeKind::catalog(std::move(id)); }
VariableTypeKind lst(std::string id) { return VariableTypeKind::list(std::move(id)); }
VariableTypeKind arr(VariableTypeKind element) { return VariableTypeKind::array(std::move(element)); }

std::string nested_array(std::size_t levels, std::string_view leaf) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "array<";
  text += leaf;
  text.append(levels, '>');
  return text;
}

// ---------------------------------------------------------------------------
// Type texts: trimmed, "array<" T ">" nests, "catalog=" / "list=" name ids,
// everything else is a primitive name as written.

struct TypeCase {
  const char* name;
  std::string text;
  std::optional<VariableTypeKind> expected;
};

TEST(ParseVariableType, Table) {
  const TypeCase cases[] = {
      {"blanks trimmed", "  string \t", prim("string")},
      {"unicode blanks trimmed", "\u3000int\u00a0", prim("int")},
      {"catalog", "catalog=products", cat("products")},
      {"list", "list=countries", lst("countries")},
      {"catalog without id", "catalog=", std::nullopt},
      {"list without id", "list=", std::nullopt},
      {"array of catalog", "array<catalog=products>", arr(cat("products"))},
      {"blanks inside brackets", "array< array<int> >", arr(arr(prim("int")))},
      {"array of empty list id", "array<list=>", std::nullopt},
      {"empty array", "array<>", arr(prim(""))},
      {"unclosed array", "array<x", prim("array<x")},
      {"other class before =", "variable=x", prim("variable=x")},
      {"blanks around =", "catalog = x", prim("catalog = x")},
      {"second = kept in id", "catalog==x", cat("=x")},
      {"blank after = kept", "list= a", lst(" a")},
      {"empty text", "", prim("")},
      {"blank text", "   ", prim("")},
      {"capitalised array is a name", "Array<int>", prim("Array<int>")},
      {"capitalised catalog is a name", "Catalog=x", prim("Catalog=x")},
      {"array prefix needs the closing byte", "array<", prim("array<")},
      {"closing bracket only at the end", "array<int>x", prim("array<int>x")},
      {"list inside arrays", "array<array<list=tags>>", arr(arr(lst("tags")))},
      // Former fault: unbounded nesting recursed once per level.
      {"32 levels accepted", nested_array(32, "int"), [] {
         VariableTypeKind kind = prim("int");
         for (int i = 0; i < 32; ++i) kind = arr(std::move(kind));
         return std::optional<VariableTypeKind>(std::move(kind));
       }()},
      {"33 levels refused", nested_array(33, "int"), std::nullopt},
      {"100000 levels refused", nested_array(100000, "int"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_variable_type(c.text), c.expected) << c.name;
  }
}

TEST(ParseVariableType, DeepKindStripsToItsElement) {
  const auto kind = parse_variable_type(nested_array(32, "list=tags"));
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(kind->array_depth(), 32u);
  EXPECT_EQ(kind->innermost(), lst("tags"));
  const VariableTypeKind copy = *kind;  // deep copy
  EXPECT_EQ(copy, *kind);
  EXPECT_EQ(prim("x").array_depth(), 0u);
  EXPECT_EQ(prim("x").innermost(), prim("x"));
}

// ---------------------------------------------------------------------------
// Bucket ranges: "<first>-<last>" cut at the first "-", or one bucket.

struct BucketCase {
  const char* name;
  std::string text;
  std::optional<BucketRange> expected;
};

TEST(ParseArmBuckets, Table) {
  const BucketCase cases[] = {
      {"single", "7", BucketRange{7, 7}},
      {"range with blanks", "  3 -  5 ", BucketRange{3, 5}},
      {"equal ends", "3-3", BucketRange{3, 3}},
      {"reversed", "5-3", std::nullopt},
      {"leading dash", "-3", std::nullopt},
      {"trailing dash", "3-", std::nullopt},
      {"two dashes", "1-2-3", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"empty", "", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"inner blank", "1 2", std::nullopt},
      {"overflow", "4294967296", std::nullopt},
      {"plus sign", "+4", BucketRange{4, 4}},
      {"max", "4294967295", BucketRange{4294967295u, 4294967295u}},
      {"max range", "0-4294967295", BucketRange{0, 4294967295u}},
      {"leading zeros", "007-0010", BucketRange{7, 10}},
      {"double plus", "++4", std::nullopt},
      {"plus after blank in range", "1 - +2", BucketRange{1, 2}},
      {"long overflow does not wrap", "18446744073709551617", std::nullopt},
      {"non-ascii digit", "\u0661", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_arm_buckets(c.text), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Node operations

DiagnosticLocation at(std::string path) { return DiagnosticLocation::for_document(std::move(path), 3); }

Spanned<std::string> text_at(std::string text, DiagnosticLocation location) {
  return Spanned<std::string>{std::move(text), std::move(location)};
}

TEST(ProjectFieldLocation, EachStateGivesItsOwnLocation) {
  const auto present = ProjectField<std::int64_t>::present(1, at("a"));
  const auto invalid = ProjectField<std::int64_t>::invalid(at("b"));
  const auto missing = ProjectField<std::int64_t>::missing(at("c"));
  EXPECT_EQ(present.location(), at("a"));
  EXPECT_EQ(invalid.location(), at("b"));
  EXPECT_EQ(missing.location(), at("c"));
  EXPECT_EQ(missing.location().anchor.kind, vesnar::diagnostics::LocationAnchor::Document);
  EXPECT_EQ(present.state.index(), 0u);
  EXPECT_EQ(invalid.state.index(), 1u);
  EXPECT_EQ(missing.state.index(), 2u);
  ASSERT_NE(present.value(), nullptr);
  EXPECT_EQ(*present.value(), 1);
  EXPECT_EQ(invalid.value(), nullptr);
}

TEST(VariableTypeKindOfSource, Table) {
  struct Case {
    const char* name;
    TypeSourceNode source;
    std::optional<VariableTypeKind> expected;
  };
  const Case cases[] = {
      {"type text parsed", TypeSourceNode{TypeSourceNode::Type{text_at("array<int>", at("t"))}}, arr(prim("int"))},
      {"type text that does not parse", TypeSourceNode{TypeSourceNode::Type{text_at("list=", at("t"))}},
       std::nullopt},
      {"catalog source taken as is", TypeSourceNode{TypeSourceNode::Catalog{text_at("products", at("t"))}},
       cat("products")},
      {"empty catalog source", TypeSourceNode{TypeSourceNode::Catalog{text_at("", at("t"))}}, cat("")},
      {"catalog source not parsed again", TypeSourceNode{TypeSourceNode::Catalog{text_at("array<x>", at("t"))}},
       cat("array<x>")},
      {"schema", TypeSourceNode{TypeSourceNode::Schema{text_at("int", at("t"))}}, std::nullopt},
      {"missing", TypeSourceNode{TypeSourceNode::Missing{at("t")}}, std::nullopt},
      {"conflict", TypeSourceNode{TypeSourceNode::Conflict{at("t")}}, std::nullopt},
      {"invalid", TypeSourceNode{TypeSourceNode::Invalid{at("t")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto kind = variable_type_kind(c.source);
    ASSERT_EQ(kind.has_value(), c.expected.has_value()) << c.name;
    if (kind) {
      EXPECT_EQ(kind->value, *c.expected) << c.name;
      EXPECT_EQ(kind->location, at("t")) << c.name;
    }
  }
}

TEST(FieldTarget, DiffersOnlyInField) {
  VariableNode variable{.location = at("v"),
                        .id = "checkout/theme",
                        .doc = 1,
                        .schema_version = ProjectField<std::int64_t>::missing(at("v")),
                        .description = std::nullopt,
                        .type_source = TypeSourceNode{TypeSourceNode::Missing{at("v")}},
                        .values = ValuesNode{at("v"), {}, false},
                        .resolve = ResolveNode{ResolveNode::Missing{at("v")}}};
  const auto a = variable.field_target(SemanticField::Kind::VariableType);
  const auto b = variable.field_target(SemanticField::Kind::VariableResolveDefault);
  EXPECT_EQ(a.entity, vesnar::diagnostics::SemanticEntity::variable("checkout/theme"));
  EXPECT_EQ(a.entity, b.entity);
  EXPECT_EQ(a.field, SemanticField(SemanticField::Kind::VariableType));
  EXPECT_EQ(b.field, SemanticField(SemanticField::Kind::VariableResolveDefault));

  EvaluationContextSampleNode sample{.evaluation_context = "web", .key = "guest", .path = "p", .location = at("s"),
                                     .value = std::nullopt};
  const auto s = sample.field_target(SemanticField::value_json_path({"user", "0"}));
  EXPECT_EQ(s.entity, vesnar::diagnostics::SemanticEntity::evaluation_context_sample("web", "guest"));
  EXPECT_EQ(s.field, SemanticField::value_json_path({"user", "0"}));
}

TEST(ResolveNodeLocation, EveryForm) {
  const ResolveNode missing{ResolveNode::Missing{at("m")}};
  const ResolveNode invalid{ResolveNode::Invalid{at("i")}};
  ResolveNode::Present table{.location = at("p"),
                             .method = std::nullopt,
                             .query = std::nullopt,
                             .assignments = std::nullopt,
                             .default_value = ProjectField<JsonValue>::missing(at("p")),
                             .rules = RuleCollection{RuleCollection::Rules{}}};
  const ResolveNode present{std::move(table)};
  EXPECT_EQ(missing.location(), at("m"));
  EXPECT_EQ(invalid.location(), at("i"));
  EXPECT_EQ(present.location(), at("p"));
  EXPECT_NE(present.table(), nullptr);
  EXPECT_EQ(missing.table(), nullptr);
}

}  // namespace
