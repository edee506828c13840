// platform/cel: recursive-descent parser and macro expansion.
//
// Invariants: every node gets the next id when it is created; no node is
// ever taller than Limits::max_depth (checked as each node is made), and
// the parser's own recursion is counted against the same limit, so every
// later walk of the tree is bounded. Chains of && and || are built as
// balanced trees (the operators are commutative in CEL, errors included), so
// long conditions do not run into the limit.
#include "platform/cel/parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/cel/lexer.h"
#include "platform/text/digits.h"

namespace vesnar::platform::cel {

namespace {

using detail::Tok;
using detail::Token;

// Thrown only inside this file to unwind to parse() after the first syntax
// error; never crosses the module boundary.
struct Abort {};

class Parser {
 public:
  Parser(std::string_view src, std::vector<detail::LexError>& lex_errors, const ParseOptions& options)
      : src_(src), lexer_(src, lex_errors), opts_(options) {
    ring_[0] = lexer_.next();
    ring_[1] = ring_[0].kind == Tok::End ? ring_[0] : lexer_.next();
  }

  // Reads the rest of the text so that every lexical error gets reported.
  void drain() {
    while (cur().kind != Tok::End) advance();
  }

  std::vector<ParseIssue> issues;
  NodeId next_id = 0;

  ExprPtr parse_all() {
    ExprPtr e = expr();
    if (cur().kind != Tok::End) fail(cur().span, fmt::format("unexpected {}", token_text(cur())));
    return e;
  }

  void add_issue(Span span, std::string message) {
    if (issues.size() < opts_.limits.max_errors) issues.push_back(ParseIssue{span, 0, 0, std::move(message)});
  }

 private:
  std::string_view src_;
  // Tokens come from the lexer on demand into a window of three: the one
  // last consumed (closing brackets end spans), the current one and one of
  // lookahead. Advancing moves an index, not tokens.
  detail::Lexer lexer_;
  Token ring_[3];
  std::uint8_t head_ = 0;  // slot of the current token
  const ParseOptions& opts_;
  std::size_t depth_ = 0;
  bool fatal_ = false;

  const Token& cur() const { return ring_[head_]; }
  const Token& next_tok() const { return ring_[(head_ + 1) % 3]; }
  const Token& last() const { return ring_[(head_ + 2) % 3]; }
  bool at(Tok k) const { return cur().kind == k; }
  std::string_view text_of(const Token& t) const { return src_.substr(t.span.begin, t.span.end - t.span.begin); }
  // The name of a QuotedIdent: its text without the backticks.
  std::string_view quoted_text(const Token& t) const { return src_.substr(t.span.begin + 1, t.span.end - t.span.begin - 2); }
  // Consumes the current token; the reference stays valid until the next
  // call. At the end, End repeats.
  const Token& advance() {
    std::uint8_t consumed = head_;
    head_ = static_cast<std::uint8_t>((head_ + 1) % 3);
    Token& refill = ring_[(head_ + 1) % 3];  // held the token before `consumed`
    const Token& ahead = ring_[head_];
    if (ahead.kind == Tok::End) {
      refill = ahead;
    } else {
      // Built in place (Token is trivial): copying a just-returned token
      // stalls on store forwarding, and this runs once per token.
      static_assert(std::is_trivially_destructible_v<Token>);
      ::new (static_cast<void*>(&refill)) Token(lexer_.next());
    }
    return ring_[consumed];
  }
  std::string token_text(const Token& t) const { return detail::token_text(t, src_); }

  [[noreturn]] void fail(Span span, std::string message) {
    add_issue(span, std::move(message));
    throw Abort{};
  }
  // Limits end the parse outright: recovering would only repeat the error.
  [[noreturn]] void fail_limit(Span span) {
    fatal_ = true;
    fail(span, fmt::format("expression nests deeper than the limit of {} levels",
                           text::group_digits(opts_.limits.max_depth)));
  }

  // After a syntax error inside brackets, skips to the next ',' or to the
  // closing bracket of the same level, so that later errors are reported
  // too. Tokens are only ever consumed, so recovery stays linear. False when
  // the parse must end instead.
  bool recover(Tok close) {
    if (fatal_ || issues.empty() || issues.size() >= opts_.limits.max_errors) return false;
    std::size_t depth = 0;
    while (!at(Tok::End)) {
      Tok k = cur().kind;
      if (depth == 0 && (k == Tok::Comma || k == close)) return true;
      if (k == Tok::LParen || k == Tok::LBracket || k == Tok::LBrace) {
        ++depth;
      } else if (k == Tok::RParen || k == Tok::RBracket || k == Tok::RBrace) {
        if (depth == 0) return false;
        --depth;
      }
      advance();
    }
    return false;
  }
  // Parses one element of a bracketed list, recovering from its errors.
  ExprPtr element(Tok close) {
    std::size_t mark = depth_;
    try {
      return expr();
    } catch (const Abort&) {
      depth_ = mark;
      if (!recover(close)) throw;
      return literal(cur().span, Constant{});
    }
  }
  void expect(Tok kind, std::string_view what) {
    if (!at(kind)) fail(cur().span, fmt::format("expected {} but found {}", what, token_text(cur())));
    advance();
  }

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser, Span span) : p(parser) {
      if (p.depth_ + 1 > p.opts_.limits.max_depth) p.fail_limit(span);
      ++p.depth_;
    }
    ~DepthGuard() { --p.depth_; }
  };

  // Creating nodes -------------------------------------------------------

  template <class T>
  ExprPtr node(Span span, T payload) {
    std::uint32_t height = children_height(payload) + 1;
    if (height > opts_.limits.max_depth) fail_limit(span);
    return ExprPtr(new Expr{++next_id, span, height, std::move(payload)});
  }

  static std::uint32_t h(const ExprPtr& e) { return e ? e->height : 0; }
  static std::uint32_t children_height(const Constant&) { return 0; }
  static std::uint32_t children_height(const IdentExpr&) { return 0; }
  static std::uint32_t children_height(const SelectExpr& n) { return h(n.operand); }
  static std::uint32_t children_height(const CallExpr& n) {
    std::uint32_t m = h(n.target);
    for (const auto& a : n.args) m = std::max(m, h(a));
    return m;
  }
  static std::uint32_t children_height(const ListExpr& n) {
    std::uint32_t m = 0;
    for (const auto& a : n.elements) m = std::max(m, h(a));
    return m;
  }
  static std::uint32_t children_height(const MapExpr& n) {
    std::uint32_t m = 0;
    for (const auto& en : n.entries) m = std::max({m, h(en.key), h(en.value)});
    return m;
  }
  static std::uint32_t children_height(const StructExpr& n) {
    std::uint32_t m = 0;
    for (const auto& f : n.fields) m = std::max(m, h(f.value));
    return m;
  }
  static std::uint32_t children_height(const ComprehensionExpr& n) {
    return std::max({h(n.iter_range), h(n.accu_init), h(n.loop_condition), h(n.loop_step), h(n.result)});
  }

  static Span join(Span a, Span b) { return Span{std::min(a.begin, b.begin), std::max(a.end, b.end)}; }

  ExprPtr call(Span span, std::string_view fn, std::vector<ExprPtr> args, ExprPtr target = nullptr) {
    CallExpr c;
    c.function = std::string(fn);
    c.target = std::move(target);
    c.args = std::move(args);
    return node(span, std::move(c));
  }
  ExprPtr call2(std::string_view fn, ExprPtr a, ExprPtr b) {
    Span s = join(a->span, b->span);
    std::vector<ExprPtr> args;
    args.reserve(2);
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return call(s, fn, std::move(args));
  }
  ExprPtr ident(Span span, std::string name) { return node(span, IdentExpr{std::move(name)}); }
  ExprPtr literal(Span span, Constant c) { return node(span, std::move(c)); }
  static Constant const_bool(bool v) {
    Constant c;
    c.kind = ConstantKind::Bool;
    c.bool_value = v;
    return c;
  }
  static Constant const_int(std::int64_t v) {
    Constant c;
    c.kind = ConstantKind::Int;
    c.int_value = v;
    return c;
  }

  // Grammar ----------------------------------------------------------------

  // Every nested construct (parentheses, lists, maps, arguments, indexes,
  // branches of ?:) comes back through here, so this one guard bounds the
  // parser's recursion.
  ExprPtr expr() {
    DepthGuard g(*this, cur().span);
    ExprPtr cond = logical(Tok::Or);
    if (!at(Tok::Question)) return cond;
    advance();
    ExprPtr yes = logical(Tok::Or);
    expect(Tok::Colon, "':'");
    ExprPtr no = expr();
    Span s = join(cond->span, no->span);
    std::vector<ExprPtr> args;
    args.push_back(std::move(cond));
    args.push_back(std::move(yes));
    args.push_back(std::move(no));
    return call(s, op::kConditional, std::move(args));
  }

  // `a || b || c` and `a && b && c`, balanced.
  ExprPtr logical(Tok which) {
    ExprPtr first = which == Tok::Or ? logical(Tok::And) : relation();
    if (!at(which)) return first;  // the common case: no chain, no vector
    std::vector<ExprPtr> terms;
    terms.push_back(std::move(first));
    while (at(which)) {
      advance();
      terms.push_back(which == Tok::Or ? logical(Tok::And) : relation());
    }
    if (terms.size() == 1) return std::move(terms[0]);
    return balance(terms, 0, terms.size(), which == Tok::Or ? op::kLogicalOr : op::kLogicalAnd);
  }
  ExprPtr balance(std::vector<ExprPtr>& terms, std::size_t lo, std::size_t hi, std::string_view fn) {
    if (hi - lo == 1) return std::move(terms[lo]);
    std::size_t mid = lo + (hi - lo) / 2;
    ExprPtr l = balance(terms, lo, mid, fn);
    ExprPtr r = balance(terms, mid, hi, fn);
    return call2(fn, std::move(l), std::move(r));
  }

  // Relations, additive and multiplicative operators by precedence
  // climbing: all three levels are left-associative, and a chain of one
  // level is a loop, not recursion.
  static int binary_precedence(Tok kind, std::string_view& fn) {
    switch (kind) {
      case Tok::Eq: fn = op::kEquals; return 1;
      case Tok::Ne: fn = op::kNotEquals; return 1;
      case Tok::Lt: fn = op::kLess; return 1;
      case Tok::Le: fn = op::kLessEquals; return 1;
      case Tok::Gt: fn = op::kGreater; return 1;
      case Tok::Ge: fn = op::kGreaterEquals; return 1;
      case Tok::In: fn = op::kIn; return 1;
      case Tok::Plus: fn = op::kAdd; return 2;
      case Tok::Minus: fn = op::kSubtract; return 2;
      case Tok::Star: fn = op::kMultiply; return 3;
      case Tok::Slash: fn = op::kDivide; return 3;
      case Tok::Percent: fn = op::kModulo; return 3;
      default: return 0;
    }
  }

  ExprPtr relation() { return binary(1); }

  ExprPtr binary(int min_precedence) {
    ExprPtr left = unary();
    for (;;) {
      std::string_view fn;
      int precedence = binary_precedence(cur().kind, fn);
      if (precedence == 0 || precedence < min_precedence) return left;
      advance();
      ExprPtr right = precedence == 3 ? unary() : binary(precedence + 1);
      left = call2(fn, std::move(left), std::move(right));
    }
  }

  ExprPtr unary() {
    if (at(Tok::Bang)) {
      std::vector<Span> bangs;
      while (at(Tok::Bang)) bangs.push_back(advance().span);
      ExprPtr e = member();
      for (auto it = bangs.rbegin(); it != bangs.rend(); ++it) {
        Span s = join(*it, e->span);
        std::vector<ExprPtr> args;
        args.push_back(std::move(e));
        e = call(s, op::kLogicalNot, std::move(args));
      }
      return e;
    }
    if (at(Tok::Minus)) {
      std::vector<Span> minuses;
      while (at(Tok::Minus)) minuses.push_back(advance().span);
      // A number right after the innermost minus is a negative literal, so
      // that the minimum int can be written.
      std::optional<ExprPtr> folded;
      if ((at(Tok::Int) || at(Tok::Double)) && !postfix_follows()) {
        const Token& t = advance();
        Span s = join(minuses.back(), t.span);
        if (t.kind == Tok::Int) {
          if (t.uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
            fail(t.span, "integer literal out of range");
          Constant c;
          c.kind = ConstantKind::Int;
          c.int_value = static_cast<std::int64_t>(0 - t.uint_value);
          folded = literal(s, std::move(c));
        } else {
          Constant c;
          c.kind = ConstantKind::Double;
          c.double_value = -t.double_value;
          folded = literal(s, std::move(c));
        }
        minuses.pop_back();
      }
      ExprPtr e = folded ? std::move(*folded) : member();
      for (auto it = minuses.rbegin(); it != minuses.rend(); ++it) {
        Span s = join(*it, e->span);
        std::vector<ExprPtr> args;
        args.push_back(std::move(e));
        e = call(s, op::kNegate, std::move(args));
      }
      return e;
    }
    return member();
  }

  // Whether the number at the cursor is followed by `.`, `[` (so that `-1.x`
  // or `-2[0]` negate the whole member expression, not just the number).
  bool postfix_follows() const {
    Tok k = next_tok().kind;
    return k == Tok::Dot || k == Tok::LBracket;
  }

  ExprPtr member() {
    ExprPtr e = primary();
    for (;;) {
      if (at(Tok::Dot)) {
        advance();
        if (at(Tok::QuotedIdent)) {
          const Token& name = advance();
          if (at(Tok::LParen)) fail(name.span, "a quoted field name cannot name a function");
          Span s = join(e->span, name.span);
          e = node(s, SelectExpr{std::move(e), std::string(quoted_text(name)), false, true});
          continue;
        }
        if (!at(Tok::Ident)) fail(cur().span, fmt::format("expected a field name but found {}", token_text(cur())));
        const Token& name = advance();
        std::string field(text_of(name));
        if (at(Tok::LParen)) {
          advance();
          std::vector<ExprPtr> args = arguments(Tok::RParen);
          Span s = join(e->span, last().span);
          e = receiver_call(s, std::move(e), field, std::move(args));
        } else {
          Span s = join(e->span, name.span);
          e = node(s, SelectExpr{std::move(e), std::move(field), false});
        }
      } else if (at(Tok::LBracket)) {
        advance();
        ExprPtr index = expr();
        expect(Tok::RBracket, "']'");
        Span s = join(e->span, last().span);
        e = call2(op::kIndex, std::move(e), std::move(index));
        e->span = s;
      } else if (at(Tok::LBrace) && qualified_name(*e)) {
        std::string type_name = *qualified_name(*e);
        e = construction(e->span, std::move(type_name));
      } else {
        return e;
      }
    }
  }

  // `a.b.c` as a dotted name, when the expression is only identifiers and
  // selects (the type name of a message construction).
  std::optional<std::string> qualified_name(const Expr& e) {
    if (auto* id = e.as_ident()) return id->name;
    if (auto* sel = e.as_select(); sel && !sel->test_only && !sel->quoted) {
      auto base = qualified_name(*sel->operand);
      if (base) return *base + "." + sel->field;
    }
    return std::nullopt;
  }

  ExprPtr construction(Span start, std::string type_name) {
    advance();
    StructExpr st;
    st.type_name = std::move(type_name);
    while (!at(Tok::RBrace)) {
      std::string name;
      if (at(Tok::QuotedIdent)) {
        name = quoted_text(advance());
      } else if (at(Tok::Ident)) {
        name = text_of(advance());
      } else {
        fail(cur().span, fmt::format("expected a field name but found {}", token_text(cur())));
      }
      expect(Tok::Colon, "':'");
      StructField f;
      f.id = ++next_id;
      f.name = std::move(name);
      f.value = expr();
      st.fields.push_back(std::move(f));
      if (!at(Tok::Comma)) break;
      advance();
    }
    expect(Tok::RBrace, "'}'");
    return node(join(start, last().span), std::move(st));
  }

  std::vector<ExprPtr> arguments(Tok close) {
    std::vector<ExprPtr> args;
    if (!at(close)) args.reserve(4);
    while (!at(close)) {
      args.push_back(element(close));
      if (!at(Tok::Comma)) break;
      advance();
    }
    expect(close, close == Tok::RParen ? "')'" : "']'");
    return args;
  }

  ExprPtr primary() {
    switch (cur().kind) {
      case Tok::Int: {
        const Token& t = advance();
        if (t.uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          fail(t.span, "integer literal out of range");
        return literal(t.span, const_int(static_cast<std::int64_t>(t.uint_value)));
      }
      case Tok::Uint: {
        const Token& t = advance();
        Constant c;
        c.kind = ConstantKind::Uint;
        c.uint_value = t.uint_value;
        return literal(t.span, std::move(c));
      }
      case Tok::Double: {
        const Token& t = advance();
        Constant c;
        c.kind = ConstantKind::Double;
        c.double_value = t.double_value;
        return literal(t.span, std::move(c));
      }
      case Tok::String:
      case Tok::Bytes: {
        const Token& t = advance();
        Constant c;
        c.kind = t.kind == Tok::String ? ConstantKind::String : ConstantKind::Bytes;
        c.text = std::string(lexer_.literal(t));
        return literal(t.span, std::move(c));
      }
      case Tok::True:
      case Tok::False: {
        const Token& t = advance();
        return literal(t.span, const_bool(t.kind == Tok::True));
      }
      case Tok::Null:
        return literal(advance().span, Constant{});
      case Tok::Dot: {
        // A leading dot names the root scope: `.a.b`.
        Span dot = advance().span;
        if (!at(Tok::Ident)) fail(cur().span, fmt::format("expected a name but found {}", token_text(cur())));
        return identifier_or_call(dot, "." );
      }
      case Tok::Ident:
        return identifier_or_call(cur().span, "");
      case Tok::LParen: {
        advance();
        ExprPtr e = element(Tok::RParen);
        expect(Tok::RParen, "')'");
        return e;
      }
      case Tok::LBracket: {
        Span open = advance().span;
        std::vector<ExprPtr> elements = arguments(Tok::RBracket);
        return node(join(open, last().span), ListExpr{std::move(elements)});
      }
      case Tok::LBrace: {
        Span open = advance().span;
        MapExpr m;
        while (!at(Tok::RBrace)) {
          MapEntry entry;
          entry.id = ++next_id;
          entry.key = element(Tok::RBrace);
          if (at(Tok::Colon)) {
            advance();
            entry.value = element(Tok::RBrace);
          } else {
            if (!fatal_) add_issue(cur().span, fmt::format("expected ':' but found {}", token_text(cur())));
            if (!recover(Tok::RBrace)) throw Abort{};
            entry.value = literal(cur().span, Constant{});
          }
          m.entries.push_back(std::move(entry));
          if (!at(Tok::Comma)) break;
          advance();
        }
        expect(Tok::RBrace, "'}'");
        return node(join(open, last().span), std::move(m));
      }
      case Tok::Error:
        // Already reported by the lexer.
        throw Abort{};
      default:
        fail(cur().span, fmt::format("unexpected {}", token_text(cur())));
    }
  }

  ExprPtr identifier_or_call(Span start, std::string_view prefix) {
    const Token& name = advance();
    std::string_view word = text_of(name);
    if (name.reserved) fail(name.span, fmt::format("reserved identifier '{}'", word));
    std::string text;
    text.reserve(prefix.size() + word.size());
    text.append(prefix).append(word);
    Span s = join(start, name.span);
    if (at(Tok::LParen)) {
      advance();
      std::vector<ExprPtr> args = arguments(Tok::RParen);
      Span cs = join(s, last().span);
      return global_call(cs, std::move(text), std::move(args));
    }
    return ident(s, std::move(text));
  }

  // Macros -------------------------------------------------------------------

  ExprPtr global_call(Span span, std::string name, std::vector<ExprPtr> args) {
    if (opts_.macros && name == "has" && args.size() == 1) {
      Expr& arg = *args[0];
      auto* sel = std::get_if<SelectExpr>(&arg.node);
      if (!sel || sel->test_only) {
        add_issue(arg.span, "invalid argument to has() macro");
        return call(span, name, std::move(args));
      }
      SelectExpr test{std::move(sel->operand), std::move(sel->field), true, sel->quoted};
      return node(span, std::move(test));
    }
    return call(span, name, std::move(args));
  }

  ExprPtr receiver_call(Span span, ExprPtr target, std::string name, std::vector<ExprPtr> args) {
    if (opts_.macros) {
      std::size_t n = args.size();
      bool two = n == 2;
      if ((name == "all" || name == "exists" || name == "exists_one" || name == "filter") && two)
        return comprehension_macro(span, std::move(target), name, std::move(args));
      if (name == "map" && (n == 2 || n == 3))
        return comprehension_macro(span, std::move(target), name, std::move(args));
    }
    return call(span, name, std::move(args), std::move(target));
  }

  ExprPtr accu(Span s) { return ident(s, std::string(kAccumulatorName)); }

  ExprPtr comprehension_macro(Span span, ExprPtr range, const std::string& name, std::vector<ExprPtr> args) {
    auto* var = args[0]->as_ident();
    if (!var || var->name.starts_with(".")) {
      add_issue(args[0]->span, fmt::format("argument of {}() must be a simple name", name));
      return call(span, name, std::move(args), std::move(range));
    }
    ComprehensionExpr c;
    c.iter_var = var->name;
    c.accu_var = std::string(kAccumulatorName);
    c.iter_range = std::move(range);
    Span s = span;
    auto one = [](ExprPtr e) {
      std::vector<ExprPtr> v;
      v.push_back(std::move(e));
      return v;
    };
    auto list_of = [&](ExprPtr e) {
      std::vector<ExprPtr> v;
      v.push_back(std::move(e));
      return node(s, ListExpr{std::move(v)});
    };
    auto conditional = [&](ExprPtr p, ExprPtr yes, ExprPtr no) {
      std::vector<ExprPtr> v;
      v.push_back(std::move(p));
      v.push_back(std::move(yes));
      v.push_back(std::move(no));
      return call(s, op::kConditional, std::move(v));
    };
    if (name == "all") {
      c.accu_init = literal(s, const_bool(true));
      c.loop_condition = call(s, op::kNotStrictlyFalse, one(accu(s)));
      c.loop_step = call2(op::kLogicalAnd, accu(s), std::move(args[1]));
      c.result = accu(s);
    } else if (name == "exists") {
      c.accu_init = literal(s, const_bool(false));
      c.loop_condition = call(s, op::kNotStrictlyFalse, one(call(s, op::kLogicalNot, one(accu(s)))));
      c.loop_step = call2(op::kLogicalOr, accu(s), std::move(args[1]));
      c.result = accu(s);
    } else if (name == "exists_one") {
      c.accu_init = literal(s, const_int(0));
      c.loop_condition = literal(s, const_bool(true));
      c.loop_step =
          conditional(std::move(args[1]), call2(op::kAdd, accu(s), literal(s, const_int(1))), accu(s));
      c.result = call2(op::kEquals, accu(s), literal(s, const_int(1)));
    } else if (name == "map") {
      c.accu_init = node(s, ListExpr{});
      c.loop_condition = literal(s, const_bool(true));
      if (args.size() == 2) {
        c.loop_step = call2(op::kAdd, accu(s), list_of(std::move(args[1])));
      } else {
        c.loop_step = conditional(std::move(args[1]), call2(op::kAdd, accu(s), list_of(std::move(args[2]))),
                                  accu(s));
      }
      c.result = accu(s);
    } else {  // filter
      c.accu_init = node(s, ListExpr{});
      c.loop_condition = literal(s, const_bool(true));
      c.loop_step =
          conditional(std::move(args[1]), call2(op::kAdd, accu(s), list_of(ident(args[0]->span, c.iter_var))),
                      accu(s));
      c.result = accu(s);
    }
    for (auto& a : args) a.reset();
    return node(span, std::move(c));
  }
};

// One-based line and code-point column of a byte offset.
void locate(std::string_view src, ParseIssue& issue) {
  std::uint32_t line = 1, col = 1;
  std::size_t end = std::min<std::size_t>(issue.span.begin, src.size());
  for (std::size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      ++line;
      col = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++col;
    }
  }
  issue.line = line;
  issue.column = col;
}

ParseError make_error(std::string_view src, std::vector<ParseIssue> issues) {
  std::stable_sort(issues.begin(), issues.end(),
                   [](const ParseIssue& a, const ParseIssue& b) { return a.span.begin < b.span.begin; });
  ParseError err;
  for (auto& i : issues) {
    locate(src, i);
    if (!err.text.empty()) err.text += "\n";
    err.text += fmt::format("{}:{}: {}", i.line, i.column, i.message);
  }
  err.issues = std::move(issues);
  return err;
}

}  // namespace

std::expected<std::shared_ptr<const Ast>, ParseError> parse(std::string_view source, const ParseOptions& options) {
  std::size_t code_points = 0;
  for (char c : source)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
  if (code_points > options.limits.max_code_points) {
    ParseIssue issue{Span{0, 0}, 0, 0,
                     fmt::format("expression too long: {} code points, over the limit of {}",
                                 text::group_digits(code_points),
                                 text::group_digits(options.limits.max_code_points))};
    return std::unexpected(make_error(source, {issue}));
  }
  std::vector<detail::LexError> lex_errors;
  Parser parser(source, lex_errors, options);
  ExprPtr root;
  try {
    root = parser.parse_all();
  } catch (const Abort&) {
    parser.drain();
  }
  // Lexical errors make any syntax error after them noise: report only them.
  if (!lex_errors.empty()) {
    std::vector<ParseIssue> issues;
    for (auto& e : lex_errors) {
      if (issues.size() >= options.limits.max_errors) break;
      issues.push_back(ParseIssue{e.span, 0, 0, e.message});
    }
    return std::unexpected(make_error(source, std::move(issues)));
  }
  if (!parser.issues.empty() || !root) {
    if (parser.issues.empty()) parser.add_issue(Span{0, 0}, "syntax error");
    return std::unexpected(make_error(source, std::move(parser.issues)));
  }
  auto ast = std::make_shared<Ast>();
  ast->source = std::string(source);
  ast->root = std::move(root);
  ast->max_id = parser.next_id;
  return ast;
}

}  // namespace vesnar::platform::cel
