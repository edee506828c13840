// Parser: tree shapes the expression layer walks, literals, errors, limits.
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/cel/cel.h"

namespace cel = vesnar::platform::cel;

namespace {

// Feeds source text to cel::parse and checks what comes back: the tree's shape, its node ids and
// spans, the exact error text, or a refusal at a limit. Tests that expect success mostly go
// through must_parse, which records a failed parse and returns null, so a caller has to test the
// pointer before using it. show then flattens the whole tree into one string, so a table row can
// pin operator names, grouping and argument order at once. Tests that expect errors call
// cel::parse directly and compare messages that begin with line and column, one issue to a line.
std::shared_ptr<const cel::Ast> must_parse(std::string_view text, cel::ParseOptions options = {}) {
  auto ast = cel::parse(text, options);
  EXPECT_TRUE(ast.has_value()) << text << ": " << (ast ? "" : ast.error().text);
  return ast ? *ast : nullptr;
}

// The node must be a call. That holds for a root whose outermost part is an operator, since
// operators are calls too.
const cel::CallExpr& call_of(const cel::Expr& e) {
  EXPECT_NE(e.as_call(), nullptr);
  return *e.as_call();
}

// Compact text of a tree, to compare shapes in one string.
std::string show(const cel::Expr& e) {
  if (auto* c = e.as_literal()) {
    switch (c->kind) {
      case cel::ConstantKind::Null: return "null";
      case cel::ConstantKind::Bool: return c->bool_value ? "true" : "false";
      case cel::ConstantKind::Int: return std::to_string(c->int_value);
      // The suffix keeps an unsigned 16 apart from a signed 16 in the compared string.
      case cel::ConstantKind::Uint: return std::to_string(c->uint_value) + "u";
      // std::to_string prints six decimals, so a tiny value and zero look alike. Doubles are
      // therefore compared by double_value, not through this text.
      case cel::ConstantKind::Double: return std::to_string(c->double_value);
      // The text is put out as decoded, not escaped again, so expected strings must hold the real
      // tab, newline or UTF-8 bytes.
      case cel::ConstantKind::String: return "'" + c->text + "'";
      case cel::ConstantKind::Bytes: return "b'" + c->text + "'";
    }
  }
  // Nothing here adds a leading dot, so for ".a.b" to show as ".a.b" the dot has to be part of the
  // identifier's name.
  if (auto* i = e.as_ident()) return i->name;
  if (auto* s = e.as_select()) {
    // The "has " mark tells a presence test from a plain read of the same field. Backticks are put
    // back for quoted fields, so a.`b.c` (one field) cannot pass for a.b.c (two selections).
    return (s->test_only ? "has " : "") + show(*s->operand) + "." + (s->quoted ? "`" + s->field + "`" : s->field);
  }
  if (auto* c = e.as_call()) {
    // The receiver is kept apart from the arguments: a.f(1, 2) has target a and two arguments, and
    // differs from f(a, 1, 2). A null target means a plain function or an operator.
    std::string out = c->target ? show(*c->target) + "." : "";
    out += c->function + "(";
    for (std::size_t i = 0; i < c->args.size(); ++i) out += (i ? ", " : "") + show(*c->args[i]);
    return out + ")";
  }
  if (auto* l = e.as_list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->elements.size(); ++i) out += (i ? ", " : "") + show(*l->elements[i]);
    return out + "]";
  }
  // Entries come out in the order they are stored, so the expected strings also pin that source
  // order is kept.
  if (auto* m = e.as_map()) {
    std::string out = "{";
    for (std::size_t i = 0; i < m->entries.size(); ++i)
      out += (i ? ", " : "") + show(*m->entries[i].key) + ": " + show(*m->entries[i].value);
    return out + "}";
  }
  // Field names are shown without backticks even if the source quoted them: Msg{`f-g`: 1} gives
  // Msg{f-g: 1}, unlike a selection.
  if (auto* s = e.as_struct()) {
    std::string out = s->type_name + "{";
    for (std::size_t i = 0; i < s->fields.size(); ++i)
      out += (i ? ", " : "") + s->fields[i].name + ": " + show(*s->fields[i].value);
    return out + "}";
  }
  // The parts are shown in this order: variable and range, accumulator and its start value, the
  // condition for going on, the step, the result. A second variable appears only when its name is
  // not empty.
  if (auto* c = e.as_comprehension()) {
    return "comp(" + c->iter_var + (c->iter_var2.empty() ? "" : "," + c->iter_var2) + " in " +
           show(*c->iter_range) + "; " + c->accu_var + "=" + show(*c->accu_init) + "; while " +
           show(*c->loop_condition) + "; " + show(*c->loop_step) + "; " + show(*c->result) + ")";
  }
  // Reached when no node kind matched. No expected tree is a bare "?", so the comparison fails
  // visibly.
  return "?";
}

// Operators and precedence ------------------------------------------------------

TEST(CelParser, OperatorsAreCallsWithDistinctNames) {
  // Grouping shows in the nesting. In a + b * c - d / e % f, the product b * c is made first and
  // added to a, then (d / e) % f is subtracted from that sum. The conditional groups to the right
  // instead. A minus joins only a number directly after it: "--1" negates the literal -1, while
  // "-(1)" negates the literal 1.
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a[b]", "_[_](a, b)"},
      {"a in b", "@in(a, b)"},
      {"!a", "!_(a)"},
      {"-a", "-_(a)"},
      {"a && b", "_&&_(a, b)"},
      {"a || b", "_||_(a, b)"},
      {"a == b", "_==_(a, b)"},
      {"a != b", "_!=_(a, b)"},
      {"a < b", "_<_(a, b)"},
      {"a <= b", "_<=_(a, b)"},
      {"a > b", "_>_(a, b)"},
      {"a >= b", "_>=_(a, b)"},
      {"a ? b : c", "_?_:_(a, b, c)"},
      {"a + b * c - d / e % f", "_-_(_+_(a, _*_(b, c)), _%_(_/_(d, e), f))"},
      {"a || b && c == d + 1", "_||_(a, _&&_(b, _==_(c, _+_(d, 1))))"},
      {"a ? b : c ? d : e", "_?_:_(a, b, _?_:_(c, d, e))"},
      {"a < b == c", "_==_(_<_(a, b), c)"},
      {"!!a", "!_(!_(a))"},
      {"a.b.c", "a.b.c"},
      {".a.b", ".a.b"},
      {"a.f(1, 2)", "a.f(1, 2)"},
      {"f()", "f()"},
      {"a[0].b", "_[_](a, 0).b"},
      {"[1, 2,]", "[1, 2]"},
      {"{'k': 1, 2: 'v'}", "{'k': 1, 2: 'v'}"},
      {"a.b.Msg{f: 1, g: 'x'}", "a.b.Msg{f: 1, g: 'x'}"},
      {"{'as': 1}.as", "{'as': 1}.as"},
      {"a.while()", "a.while()"},
      // Negative numbers are literals, so the minimum int can be written.
      {"-9223372036854775808", "-9223372036854775808"},
      {"--1", "-_(-1)"},
      {"-(1)", "-_(1)"},
      {"-x.y", "-_(x.y)"},
      {"// comment\n1 // more", "1"},
  };
  for (const auto& c : cases) {
    auto ast = must_parse(c.text);
    // must_parse has already recorded the failure, so the remaining rows still run.
    if (ast) {
      EXPECT_EQ(show(*ast->root), c.tree) << c.text;
    }
  }
}

TEST(CelParser, LogicalChainsAreBalanced) {
  std::string text = "a0";
  // Starts at 1 because a0 is already in the text: 1000 operands joined by 999 operators.
  for (int i = 1; i < 1000; ++i) text += " && a" + std::to_string(i);
  auto ast = must_parse(text);
  ASSERT_TRUE(ast);
  // Halving 1000 operands takes 10 levels of && (2 to the 10th is 1024), plus one if the leaf
  // counts. Folding strictly to the left would give about 1000 levels.
  EXPECT_LE(ast->root->height, 12u);
}

// Literals --------------------------------------------------------------------------

TEST(CelParser, Literals) {
  struct Case {
    const char* text;
    cel::ConstantKind kind;
    const char* shown;
  } cases[] = {
      {"0x1F", cel::ConstantKind::Int, "31"},
      {"9223372036854775807", cel::ConstantKind::Int, "9223372036854775807"},
      {"18446744073709551615u", cel::ConstantKind::Uint, "18446744073709551615u"},
      {"0x10U", cel::ConstantKind::Uint, "16u"},
      {"true", cel::ConstantKind::Bool, "true"},
      {"null", cel::ConstantKind::Null, "null"},
      {"'a\\tb'", cel::ConstantKind::String, "'a\tb'"},
      {"\"\\u00e9\\x41\\101\"", cel::ConstantKind::String, "'\xc3\xa9" "AA'"},
      {"'''multi\nline'''", cel::ConstantKind::String, "'multi\nline'"},
      {"r'\\n'", cel::ConstantKind::String, "'\\n'"},
      {"b'\\xff\\377'", cel::ConstantKind::Bytes, "b'\xff\xff'"},
      {"rb'\\x'", cel::ConstantKind::Bytes, "b'\\x'"},
  };
  for (const auto& c : cases) {
    auto ast = must_parse(c.text);
    if (!ast) continue;
    // ASSERT rather than EXPECT, because the next line dereferences this pointer.
    ASSERT_NE(ast->root->as_literal(), nullptr) << c.text;
    EXPECT_EQ(ast->root->as_literal()->kind, c.kind) << c.text;
    EXPECT_EQ(show(*ast->root), c.shown) << c.text;
  }
  auto d = must_parse("1.5e3");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root->as_literal()->double_value, 1500.0);
  // 1e-400 lies below the smallest positive double, about 4.9e-324. It rounds to zero and is
  // accepted, not reported as out of range.
  auto tiny = must_parse("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->root->as_literal()->double_value, 0.0);
}

// Macros ----------------------------------------------------------------------------

TEST(CelParser, MacrosExpandToComprehensions) {
  // all and exists can stop early through their loop condition: exists starts at false and goes on
  // while its negated result is not strictly false, so one true element ends it. exists_one has
  // the constant condition true, since it must see every element to count: two matches leave 2,
  // and 2 == 1 is false. map and filter append one-element lists, and where the predicate fails
  // they hand the accumulator on unchanged.
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"has(a.b)", "has a.b"},
      {"l.all(x, p)", "comp(x in l; @result=true; while @not_strictly_false(@result); _&&_(@result, p); @result)"},
      {"l.exists(x, p)",
       "comp(x in l; @result=false; while @not_strictly_false(!_(@result)); _||_(@result, p); @result)"},
      {"l.exists_one(x, p)",
       "comp(x in l; @result=0; while true; _?_:_(p, _+_(@result, 1), @result); _==_(@result, 1))"},
      {"l.map(x, t)", "comp(x in l; @result=[]; while true; _+_(@result, [t]); @result)"},
      {"l.map(x, p, t)", "comp(x in l; @result=[]; while true; _?_:_(p, _+_(@result, [t]), @result); @result)"},
      {"l.filter(x, p)", "comp(x in l; @result=[]; while true; _?_:_(p, _+_(@result, [x]), @result); @result)"},
      // Other arities are ordinary calls.
      {"l.all(x)", "l.all(x)"},
      {"has(a)", "has(a)"},
  };
  for (const auto& c : cases) {
    // Called directly, not through must_parse, because one row is meant to fail.
    auto ast = cel::parse(c.text);
    // This row has the right number of arguments, but a is not a field selection, so it is an
    // error instead of an ordinary call. Its tree text is not compared. Column 5 is the argument,
    // after the four characters "has(".
    if (std::string(c.text) == "has(a)") {
      ASSERT_FALSE(ast.has_value());
      EXPECT_EQ(ast.error().text, "1:5: invalid argument to has() macro");
      continue;
    }
    ASSERT_TRUE(ast.has_value()) << c.text;
    EXPECT_EQ(show(*(*ast)->root), c.tree) << c.text;
  }
  cel::ParseOptions plain;
  // With macros off, has(a.b) stays a call and shows with parentheses, not as "has a.b".
  plain.macros = false;
  auto ast = must_parse("l.all(x, p) && has(a.b)", plain);
  ASSERT_TRUE(ast);
  EXPECT_EQ(show(*ast->root), "_&&_(l.all(x, p), has(a.b))");
  auto bad = cel::parse("l.all(x.y, p)");
  ASSERT_FALSE(bad.has_value());
  // Column 7 is where x.y starts: the error points at the argument, not at the start of the call.
  EXPECT_EQ(bad.error().text, "1:7: argument of all() must be a simple name");
}

TEST(CelParser, NodeIdsAreUniqueAndSpansCoverTheirText) {
  // Mixes nodes written in the source with nodes the exists() expansion makes up, which need ids
  // and spans as well.
  std::string text = "context.items.exists(i, i.enabled && context.on) || has(x.y)";
  auto ast = must_parse(text);
  ASSERT_TRUE(ast);
  std::set<cel::NodeId> ids;
  // std::function because the lambda calls itself by name, which a lambda held in an auto variable
  // cannot do in its own initializer.
  std::function<void(const cel::Expr&)> walk = [&](const cel::Expr& e) {
    // insert reports false for an id already seen, so this also fails if one node hangs in two
    // places, such as a single @result node used by both condition and step.
    EXPECT_TRUE(ids.insert(e.id).second) << "duplicate id " << e.id;
    EXPECT_GE(e.id, 1);
    EXPECT_LE(e.id, ast->max_id);
    EXPECT_LE(e.span.begin, e.span.end);
    // The end is exclusive, so it may equal the text's size.
    EXPECT_LE(e.span.end, text.size());
    // Only selections, calls and comprehensions are descended into, which covers this text. A text
    // with lists, maps or messages, or with map() or filter(), whose expansions build lists, needs
    // more branches here.
    if (auto* s = e.as_select()) walk(*s->operand);
    if (auto* c = e.as_call()) {
      if (c->target) walk(*c->target);
      for (auto& a : c->args) walk(*a);
    }
    if (auto* c = e.as_comprehension()) {
      // The loop holds addresses of the owning pointers, hence two dereferences to reach each
      // node.
      for (auto* p : {&c->iter_range, &c->accu_init, &c->loop_condition, &c->loop_step, &c->result}) walk(**p);
    }
  };
  walk(*ast->root);
  const auto& call = call_of(*ast->root);
  // The root is ||, so argument 1 is its right side. The span takes in the whole macro call, not
  // just the selection x.y that it became.
  EXPECT_EQ(text.substr(call.args[1]->span.begin, call.args[1]->span.end - call.args[1]->span.begin), "has(x.y)");
  auto sel = must_parse("context.user.tier");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->root->span.begin, 0u);
  // The outer selection starts where its operand starts, not at its own dot: 7 + 1 + 4 + 1 + 4 =
  // 17 characters.
  EXPECT_EQ(sel->root->span.end, 17u);
}

// Errors ------------------------------------------------------------------------------

TEST(CelParser, ErrorsCarryLineAndColumn) {
  // Columns count from 1 and by code point: in "é # ü" the marks stand at 1, 3 and 5 although é
  // takes two bytes. An error at the end of input points one past the last character, so "1 +"
  // gives column 4. For a number that is too low the column is that of the digits, not of the
  // minus.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"1 +", "1:4: unexpected end of input"},
      {"a.b(", "1:5: unexpected end of input"},
      {"(1", "1:3: expected ')' but found end of input"},
      {"a\n  && ]", "2:6: unexpected ']'"},
      {"'unterminated", "1:1: unterminated string literal"},
      {"a # b $ c", "1:3: unexpected character '#'\n1:7: unexpected character '$'"},
      {"'\\q'", "1:2: invalid escape sequence"},
      {"'\\uD800'", "1:2: invalid unicode escape"},
      {"9223372036854775808", "1:1: integer literal out of range"},
      {"-9223372036854775809", "1:2: integer literal out of range"},
      {"18446744073709551616u", "1:1: invalid integer literal '18446744073709551616u'"},
      {"1x", "1:1: invalid number '1x'"},
      {"a.1", "1:2: unexpected '.1'"},
      {"a.'b'", "1:3: expected a field name but found ''b''"},
      {"if", "1:1: reserved identifier 'if'"},
      {"a = 1", "1:3: unexpected character '='"},
      {"é # ü", "1:1: unexpected character 'é'\n1:3: unexpected character '#'\n1:5: unexpected character 'ü'"},
      {"", "1:1: unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto ast = cel::parse(c.text);
    ASSERT_FALSE(ast.has_value()) << c.text;
    // The full text is compared, so the number of issues and their order are pinned along with
    // each position.
    EXPECT_EQ(ast.error().text, c.error) << c.text;
  }
}

// A field name in backticks: letters, digits and _ . - / and space, for
// names that are not identifiers. It is only ever a field, after a dot or in
// a message construction: never a root name or a function.
TEST(CelParser, QuotedFieldNames) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a.`content-type`", "a.`content-type`"},
      {"a.`b.c`.d", "a.`b.c`.d"},
      {"a.`x/y z`", "a.`x/y z`"},
      {"a . `b`", "a.`b`"},
      {"a.`in`.`true`", "a.`in`.`true`"},
      {"a.`_9`[0]", "_[_](a.`_9`, 0)"},
      {"has(a.`b.c`)", "has a.`b.c`"},
      {"a.`b`.size()", "a.`b`.size()"},
      {"Msg{`f-g`: 1, h: 2}", "Msg{f-g: 1, h: 2}"},
  };
  for (const auto& c : cases) {
    auto ast = must_parse(c.text);
    if (ast) {
      EXPECT_EQ(show(*ast->root), c.tree) << c.text;
    }
  }
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"a.``", "1:3: empty quoted field name"},
      {"a.`b", "1:3: unterminated quoted field name"},
      {"a.`b\nc` == 1", "1:3: unterminated quoted field name\n2:2: unterminated quoted field name"},
      {"a.`b:c`", "1:5: invalid character ':' in quoted field name"},
      {"a.`b\\c`", "1:5: invalid character '\\' in quoted field name"},
      {"a.`\t`", "1:4: invalid character '\t' in quoted field name"},
      {"a.`é`", "1:4: invalid character 'é' in quoted field name"},
      {"a.`b\xff`", "1:5: invalid UTF-8 in source"},
      {"`a`", "1:1: unexpected '`a`'"},
      {".`a`", "1:2: expected a name but found '`a`'"},
      {"a.`b`(1)", "1:3: a quoted field name cannot name a function"},
      {"a.`b`{c: 1}", "1:6: unexpected '{'"},
  };
  for (const auto& c : bad) {
    auto ast = cel::parse(c.text);
    ASSERT_FALSE(ast.has_value()) << c.text;
    EXPECT_EQ(ast.error().text, c.error) << c.text;
  }
}

TEST(CelParser, SyntaxErrorsInsideBracketsAreAllReported) {
  // Each error names the token found where an operand was due, and parsing picks up again within
  // the enclosing brackets. In the first row that gives one error per broken part, four in all. In
  // "{1 2, 3: 4}" the entry after the comma is sound, so only the missing colon is reported.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"f(1 +, [2 +], {3: }) && (4 -)",
       "1:6: unexpected ','\n1:12: unexpected ']'\n1:19: unexpected '}'\n1:29: unexpected ')'"},
      {"f(g(1 +), 2 *)", "1:8: unexpected ')'\n1:14: unexpected ')'"},
      {"{1 2, 3: 4}", "1:4: expected ':' but found '2'"},
      // Recovery stops at the end of the text and at an unbalanced bracket.
      {"f(1 +", "1:6: unexpected end of input"},
      {"[1 +)] + 1", "1:5: unexpected ')'"},
  };
  for (const auto& c : cases) {
    auto ast = cel::parse(c.text);
    ASSERT_FALSE(ast.has_value()) << c.text;
    EXPECT_EQ(ast.error().text, c.error) << c.text;
  }
}

// Limits ------------------------------------------------------------------------------

TEST(CelParser, NestingAtTheCapParsesAndOnePastFails) {
  cel::ParseOptions options;
  options.limits.max_depth = 40;
  // open and close are repeated equally often around middle: three rounds of the last shape give
  // {1: {1: {1: 1}}}.
  struct Shape {
    const char* open;
    const char* middle;
    const char* close;
  } shapes[] = {{"(", "1", ")"}, {"[", "1", "]"}, {"f(", "1", ")"}, {"{1: ", "1", "}"}};
  for (const auto& s : shapes) {
    // The cap is on nesting, so find the largest count that still parses and
    // check that one more fails with the limit message.
    int ok = 0;
    for (int n = 1; n <= 60; ++n) {
      std::string text;
      for (int i = 0; i < n; ++i) text += s.open;
      text += s.middle;
      for (int i = 0; i < n; ++i) text += s.close;
      auto ast = cel::parse(text, options);
      if (!ast) {
        // Only part of the message is matched, because the position in front of it changes with
        // the shape.
        EXPECT_NE(ast.error().text.find("expression nests deeper than the limit of 40 levels"), std::string::npos)
            << ast.error().text;
        break;
      }
      ok = n;
    }
    // The bounds are loose because shapes may use up levels at different rates. Fewer than 10
    // would mean the cap strikes far too early; 60 would mean that no count failed and the message
    // was never checked.
    EXPECT_GE(ok, 10) << s.open;
    EXPECT_LT(ok, 60) << s.open;
  }
  // Member chains and operator chains build deep trees without recursion.
  for (std::string piece : {".a", "[0]", " + 1", ".f()"}) {
    std::string text = "x";
    // Each piece adds one node above x, so this tree is 40 nodes deep, right at the cap.
    for (int i = 0; i < 39; ++i) text += piece;
    EXPECT_TRUE(cel::parse(text, options).has_value()) << piece;
    // Two more pieces make 42 nodes, which is past 40 whether or not the leaf counts as a level.
    text += piece;
    text += piece;
    auto deep = cel::parse(text, options);
    ASSERT_FALSE(deep.has_value()) << piece;
    EXPECT_NE(deep.error().text.find("nests deeper than the limit of 40 levels"), std::string::npos);
  }
}

TEST(CelParser, DeepInputFailsWithoutOverflowingTheStack) {
  for (std::string piece : {"(", "[", "!", "-", "a.f(", "{1:"}) {
    std::string text;
    // The brackets are never closed, so the text is an error in any case. What matters is that
    // parse returns one instead of recursing 20000 calls deep.
    for (int i = 0; i < 20000; ++i) text += piece;
    auto ast = cel::parse(text);
    ASSERT_FALSE(ast.has_value());
  }
  std::string chain = "x";
  for (int i = 0; i < 20000; ++i) chain += ".a";
  // This chain is well formed, so it can only be refused by a limit, not for its syntax.
  EXPECT_FALSE(cel::parse(chain).has_value());
}

TEST(CelParser, SourceSizeIsCappedInCodePoints) {
  cel::ParseOptions options;
  options.limits.max_code_points = 10;
  EXPECT_TRUE(cel::parse("'ééééé'", options).has_value());  // 7 code points, 12 bytes
  // Nine letters and two quotes are 11 code points, one over the limit, in 20 bytes.
  auto ast = cel::parse("'ééééééééé'", options);
  ASSERT_FALSE(ast.has_value());
  EXPECT_EQ(ast.error().text, "1:1: expression too long: 11 code points, over the limit of 10");
}

TEST(CelParser, ErrorCountIsCapped) {
  cel::ParseOptions options;
  options.limits.max_errors = 3;
  auto ast = cel::parse("# # # # # #", options);
  ASSERT_FALSE(ast.has_value());
  // Six stray characters would give six errors; exactly three entries remain, with no further one
  // to say that the rest were dropped.
  EXPECT_EQ(ast.error().issues.size(), 3u);
}

}  // namespace
