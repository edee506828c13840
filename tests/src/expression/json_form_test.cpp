// The added functions that read their operands' JSON forms walk the values
// instead of converting them: the same answers and messages as the plain
// conversion (kept here as the reference), without building a form that
// may be exponentially larger than the value, and charged to the budget.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "expression/eval.h"
#include "expression/functions.h"
#include "platform/cel/cel.h"
#include "platform/cel/json.h"
#include "platform/text/utf8.h"

namespace vesnar::expression {
namespace {

namespace cel = platform::cel;
namespace json = platform::json;
using cel::Value;

// A CEL value written as an expression, evaluated on its own.
Value value_of(const std::string& source) {
  auto ast = cel::parse(source);
  EXPECT_TRUE(ast.has_value()) << source;
  return cel::plan(**ast, eval::environment()).evaluate(cel::Activation());
}

// A result for comparison: the error text, or the value's debug text with
// its kind (1 and 1u differ).
std::string shown(const Value& v) {
  if (v.is_error()) return "error: " + v.as_error().text();
  return std::string(cel::kind_name(v.kind())) + " " + cel::debug_string(v);
}

std::string call(Value (*fn)(const cel::Call&), std::string_view name, std::vector<Value> args) {
  return shown(fn(cel::Call{name, nullptr, args}));
}

// The reference: each function as it was computed on the converted operands.
std::string converted(const Value& v, std::string_view name, json::Value& out) {
  auto c = cel::to_json(v);
  if (!c) return "error: " + std::string(name) + ": " + c.error();
  out = std::move(*c);
  return "";
}

std::string plain_pointer(const Value& v, const std::string& pointer, std::string_view name) {
  json::Value value;
  if (auto e = converted(v, name, value); !e.empty()) return e;
  const json::Value* found = json::find_pointer(value, pointer);
  if (name == "present") return shown(Value::boolean(found != nullptr));
  if (name == "missing") return shown(Value::boolean(found == nullptr));
  if (!found) return "error: path: did not find JSON Pointer: " + pointer;
  return shown(cel::from_json(*found).value());
}

std::string plain_contains(const Value& a, const Value& b) {
  json::Value haystack;
  json::Value needle;
  if (auto e = converted(a, "contains", haystack); !e.empty()) return e;
  if (auto e = converted(b, "contains", needle); !e.empty()) return e;
  bool found = false;
  if (haystack.is_array()) {
    for (const auto& item : haystack) found = found || eval::json_values_equal(item, needle);
  } else if (haystack.is_string() && needle.is_string()) {
    found = haystack.get<std::string>().find(needle.get<std::string>()) != std::string::npos;
  }
  return shown(Value::boolean(found));
}

std::string plain_size(const Value& v) {
  json::Value value;
  if (auto e = converted(v, "size", value); !e.empty()) return e;
  if (value.is_string()) {
    return shown(Value::integer(static_cast<std::int64_t>(platform::text::count_scalars(value.get<std::string>()))));
  }
  if (value.is_array() || value.is_object()) return shown(Value::integer(static_cast<std::int64_t>(value.size())));
  return "error: size: requires an array, object, or string";
}

// Values of every kind, nested, with keys of every kind and names that need
// escapes, and some without a JSON form.
const char* const kValues[] = {
    "{'a': {'b': [1, 2, {'c~/': 3, '': [null]}]}, 'x/y': null, '': 5, '~': {'0': 'zero'}}",
    "{1: 'one', -2: 'minus', true: 't', 'n': {3u: [0, [1.5]]}, 18446744073709551615u: 'max'}",
    "[[1, 2u], [3.0, {'k': b'abc'}], timestamp('2024-01-01T00:00:00Z'), duration('90s'), type(1), -0.0]",
    "[{'a': 1}, {'a': 1u}, {'a': 1.0}, {1: 2}, [1], [1.0], 'YQ==', b'a', 'a', null, true]",
    "'h\\u00e9llo'",
    "b'hello'",
    "7",
    "null",
    "timestamp('2024-01-01T00:00:00Z')",
    "{'a': [1.0 / 0.0]}",
    "{1: 'a', '1': 'b'}",
    "[{'ok': 1}, 0.0 / 0.0]",
    "{'a': {'b': -1.0 / 0.0}, 'c': {true: 1, 'true': 2}}",
};

struct PointerFunction {
  Value (*fn)(const cel::Call&);
  const char* name;
};
constexpr PointerFunction kPointerFunctions[] = {
    {eval::fn_present, "present"}, {eval::fn_missing, "missing"}, {eval::fn_path, "path"}};

TEST(JsonFormWalks, PointersAsTheConversionFindsThem) {
  const char* const pointers[] = {
      "",        "/",        "/a",      "/a/b",          "/a/b/0",   "/a/b/00",      "/a/b/01",   "/a/b/-",
      "/a/b/2",  "/a/b/2/c~0~1", "/a/b/2/c~2", "/a/b/2/", "/a/b/2//0", "/x~1y",     "/~0/0",     "/~1",
      "//",      "/1",       "/-2",     "/-0",           "/01",      "/+1",          "/true",     "/True",
      "/n/3/1/0", "/n/03",   "a",       "/a/b/3",        "/a/b/18446744073709551616", "/18446744073709551615",
      "/0/1/k",  "/1/0",     "/1/1/k",  "/2",            "/3/0/a",   "/0/1",         "/c/true",   "/a/b",
      "~",       "/a~",      "/5",      "/10",
  };
  for (const char* source : kValues) {
    // The value, and what reading its JSON form gives (which path returns
    // without converting it again).
    std::vector<Value> values{value_of(source)};
    if (const auto form = cel::to_json(values.front())) values.push_back(cel::from_json(*form).value());
    for (const Value& value : values) {
      for (const char* pointer : pointers) {
        const Value p = Value::string(pointer);
        for (const auto& [fn, name] : kPointerFunctions) {
          EXPECT_EQ(call(fn, name, {value, p}), plain_pointer(value, pointer, name))
              << name << "(" << source << ", '" << pointer << "')" << (value.from_json_marked() ? " read back" : "");
        }
      }
    }
  }
}

TEST(JsonFormWalks, ContainsAsTheConversionFindsIt) {
  std::vector<std::string> sources(std::begin(kValues), std::end(kValues));
  for (const char* more : {"1", "1.0", "2", "2.0", "1u", "-1", "-1.0", "3", "'a'", "'YQ=='", "b'a'", "'YWJj'",
                           "'WJ'", "'ll'", "'2024'", "'90s'", "'int'", "[1]", "[1.0]", "[1, 2u]", "[1, 2.0]",
                           "{'a': 1}", "{'a': 1u}", "{'1': 2}", "{'1': 2.0}", "null", "true", "''", "[]", "{}",
                           "[b'abc']", "{'k': 'YWJj'}", "[3.0, {'k': 'YWJj'}]", "[[1, 2u], 'x']",
                           "18446744073709551615u", "-0.0", "0", "'0'", "[1.0 / 0.0]"}) {
    sources.emplace_back(more);
  }
  std::vector<Value> values;
  for (const auto& source : sources) values.push_back(value_of(source));
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      EXPECT_EQ(call(eval::fn_contains, "contains", {values[i], values[j]}), plain_contains(values[i], values[j]))
          << "contains(" << sources[i] << ", " << sources[j] << ")";
    }
  }
}

TEST(JsonFormWalks, SizeAsTheConversionCountsIt) {
  for (const char* source : kValues) {
    const Value value = value_of(source);
    EXPECT_EQ(call(eval::fn_size, "size", {value}), plain_size(value)) << source;
  }
}

// c0 = {"a": c1, "b": c1}, c1 = {"a": c2, "b": c2}, ..., c30 = {"v": 1}:
// what a hydrated entry referring twice to the next entry of a chain looks
// like, marked as having a JSON form; that form holds 2^30 copies of c30.
Value shared_chain() {
  std::vector<std::pair<Value, Value>> last;
  last.emplace_back(Value::string("v"), Value::uinteger(1));
  Value next = Value::map(*cel::Map::from_entries(std::move(last), nullptr)).mark_json_form();
  for (int i = 0; i < 30; ++i) {
    std::vector<std::pair<Value, Value>> entries;
    entries.emplace_back(Value::string("a"), next);
    entries.emplace_back(Value::string("b"), next);
    next = Value::map(*cel::Map::from_entries(std::move(entries), nullptr)).mark_json_form();
  }
  return next;
}

// The result of `source` with `v` and `w` bound to two chains built apart,
// within `steps`.
std::string over_chain(const std::string& source, std::uint64_t steps) {
  static const Value v = shared_chain();
  static const Value w = shared_chain();
  cel::Activation roots;
  roots.bind("v", v);
  roots.bind("w", w);
  auto ast = cel::parse(source);
  EXPECT_TRUE(ast.has_value()) << source;
  cel::EvalBudget budget(cel::EvalLimits{.max_steps = steps});
  return shown(cel::plan(**ast, eval::environment()).evaluate(roots, budget));
}

// Each answers after looking at a few values; converting the chain once
// took a second and ended with "value too large for JSON". What needs the
// whole form fails on the budget instead.
TEST(JsonFormWalks, SharedViewsAreNotExpanded) {
  const std::string deep = "/a/b/a/b/a/b/a/b/a/b/a/b/a/b/a/b/a/b/a/b/a/b/a/b/a/b/a/b/a/b";
  struct Row {
    std::string source;
    const char* expected;
  };
  const Row rows[] = {
      {"present(v, '" + deep + "/v')", "bool true"},
      {"missing(v, '/a/b/c')", "bool true"},
      {"path(v, '" + deep + "')", "map {\"v\": 1u}"},
      {"path(v, '/a/b/z')", "error: path: did not find JSON Pointer: /a/b/z"},
      {"contains(v, 'x')", "bool false"},
      {"contains([1, v], v)", "bool true"},
      {"contains([v], v.a)", "bool false"},
      {"contains([v.a, v], {'a': v.a, 'b': v.b})", "bool true"},
      {"size(v)", "int 2"},
      {"size([v, v])", "int 2"},
      {"path(v, '/a')", "error: evaluation step limit of 20,000 steps per evaluation reached"},
      {"contains([v], w)", "error: evaluation step limit of 20,000 steps per evaluation reached"},
      {"bucket(v, 's', 0, 10000)", "error: evaluation step limit of 20,000 steps per evaluation reached"},
  };
  for (const Row& row : rows) EXPECT_EQ(over_chain(row.source, 20'000), row.expected) << row.source;
}

}  // namespace
}  // namespace vesnar::expression
