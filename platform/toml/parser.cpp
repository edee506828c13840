// platform/toml parser: statements, headers, tables and nesting.
//
// One parser serves both value models through a small model type (spanned or
// plain); the grammar and every rule about which table may be extended how
// are written once. Each table remembers how it came to be (its origin),
// because TOML allows a table to be reached again only in certain ways:
//   implicit  made by a header passing through it ([a.b] makes a): a later
//             [a] may define it once
//   header    defined by [t] or as an [[t]] element: never defined again
//   dotted    made by a dotted key (a.b = 1 makes a): dotted keys of the same
//             section may add to it, headers may pass through it, no header
//             may define it
//   inline    an inline table: sealed, nothing may add to it
// Arrays remember whether they are arrays of tables (extended by [[t]]) or
// written inline (sealed).
#include "platform/toml/parser.h"

#include <fmt/format.h>

#include <vector>

#include "platform/toml/lexer.h"

namespace vesnar::platform::toml {

// The parser's way into the private fields of both value models.
struct ParserAccess {
  static std::uint8_t& origin(SpannedValue& v) { return v.origin_; }
  static std::uint8_t& origin(Value& v) { return v.origin_; }
  static SpannedValue::Data& data(SpannedValue& v) { return v.data_; }
  static Value::Data& data(Value& v) { return v.data_; }
  static void set_span(SpannedValue& v, Span span) { v.span_ = span; }
  static void set_span(Value&, Span) {}
};

namespace {

using detail::fail;
using detail::Failure;
using detail::Lexer;
using detail::Scalar;

enum Origin : std::uint8_t {
  kImplicit = 0,
  kHeader,
  kDotted,
  kInline,
  kArrayOfTables,
  kStaticArray,
};

constexpr const char* kDepthMessage = "tables and arrays nest deeper than the limit of 128 levels";
static_assert(kMaxNestingDepth == 128, "kDepthMessage names the limit");

struct SpannedModel {
  using V = SpannedValue;
  using T = SpannedTable;
  using A = SpannedArray;
  static constexpr bool kDateTimes = false;

  // The value stored under `name`, inserted as a default (empty table) when
  // absent; `inserted` tells which.
  static V& slot(T& table, std::string& name, Span key_span, bool& inserted) {
    auto it = table.lower_bound(name);
    if (it != table.end() && it->first == name) {
      inserted = false;
      return it->second.value;
    }
    it = table.emplace_hint(it, std::move(name), SpannedMember{});
    it->second.key_span = key_span;
    inserted = true;
    return it->second.value;
  }
  static void set_date_time(V&, const Scalar& s, std::string_view) {
    fail(s.span, "date-time values are not supported");
  }
};

struct PlainModel {
  using V = Value;
  using T = Table;
  using A = Array;
  static constexpr bool kDateTimes = true;

  static V& slot(T& table, std::string& name, Span, bool& inserted) {
    auto it = table.lower_bound(name);
    if (it != table.end() && it->first == name) {
      inserted = false;
      return it->second;
    }
    it = table.emplace_hint(it, std::move(name), Value{});
    inserted = true;
    return it->second;
  }
  static void set_date_time(V& v, const Scalar& s, std::string_view text) {
    ParserAccess::data(v) =
        DateTime{s.date_time, std::string(text.substr(s.span.start, s.span.end - s.span.start))};
  }
};

struct KeySegment {
  std::string name;
  Span span;
};

template <class M>
class Parser {
 public:
  using V = typename M::V;
  using T = typename M::T;
  using A = typename M::A;

  explicit Parser(std::string_view text) : lx_(text) {}

  V parse() {
    V root;
    ParserAccess::set_span(root, {0, lx_.text().size()});
    ParserAccess::origin(root) = kHeader;
    V* current = &root;
    std::size_t current_depth = 0;
    lx_.skip_bom();
    for (;;) {
      lx_.skip_blank();
      if (lx_.at_end()) break;
      if (lx_.peek() == '[') {
        current = &header(root, current_depth);
      } else {
        keyval(*current, current_depth);
      }
      lx_.expect_line_end();
    }
    return root;
  }

 private:
  static T& table_of(V& v) { return std::get<T>(ParserAccess::data(v)); }
  static A& array_of(V& v) { return std::get<A>(ParserAccess::data(v)); }
  static bool is_table(V& v) { return std::holds_alternative<T>(ParserAccess::data(v)); }
  static bool is_array(V& v) { return std::holds_alternative<A>(ParserAccess::data(v)); }

  static void enter(std::size_t& depth, Span where) {
    if (++depth > kMaxNestingDepth) fail(where, kDepthMessage);
  }

  // Reads a dotted key into segments_, leaving the cursor after it (and after
  // the white space that follows).
  void key_path() {
    segment_count_ = 0;
    for (;;) {
      if (segment_count_ == segments_.size()) segments_.emplace_back();
      KeySegment& seg = segments_[segment_count_++];
      lx_.scan_key(seg.name, seg.span);
      lx_.skip_ws();
      if (lx_.peek() != '.') return;
      lx_.advance();
      lx_.skip_ws();
    }
  }

  std::string path_text(std::size_t count) const {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out.push_back('.');
      out += segments_[i].name;
    }
    return out;
  }

  [[noreturn]] void already_defined(std::size_t count, V& existing) {
    const char* what = "a value";
    if (is_table(existing)) {
      what = "a table";
    } else if (is_array(existing)) {
      what = "an array";
    }
    fail(segments_[count - 1].span, fmt::format("key `{}` is already defined as {}", path_text(count), what));
  }

  // [t] or [[t]]: returns the table that the following statements fill.
  V& header(V& root, std::size_t& depth_out) {
    const std::size_t start = lx_.pos();
    const bool array_table = lx_.peek(1) == '[';
    lx_.advance(array_table ? 2 : 1);
    lx_.skip_ws();
    key_path();
    if (lx_.peek() != ']' || (array_table && lx_.peek(1) != ']')) {
      fail({lx_.pos(), std::min(lx_.pos() + 1, lx_.text().size())},
           array_table ? "expected `]]` to close an array-of-tables header" : "expected `]` to close a table header");
    }
    lx_.advance(array_table ? 2 : 1);
    const Span header_span{start, lx_.pos()};

    V* table = &root;
    std::size_t depth = 0;
    for (std::size_t i = 0; i + 1 < segment_count_; ++i) {
      KeySegment& seg = segments_[i];
      enter(depth, seg.span);
      bool inserted = false;
      V& v = M::slot(table_of(*table), seg.name, seg.span, inserted);
      if (inserted) {
        ParserAccess::set_span(v, seg.span);
        ParserAccess::origin(v) = kImplicit;
        table = &v;
        continue;
      }
      if (is_table(v)) {
        if (ParserAccess::origin(v) == kInline) {
          fail(seg.span, fmt::format("inline table `{}` cannot be extended", path_text(i + 1)));
        }
        table = &v;
      } else if (is_array(v) && ParserAccess::origin(v) == kArrayOfTables) {
        enter(depth, seg.span);
        table = &array_of(v).back();
      } else {
        already_defined(i + 1, v);
      }
    }
    KeySegment& last = segments_[segment_count_ - 1];
    enter(depth, last.span);
    bool inserted = false;
    V& v = M::slot(table_of(*table), last.name, last.span, inserted);
    if (array_table) {
      if (inserted) {
        ParserAccess::data(v) = A{};
        ParserAccess::set_span(v, header_span);
        ParserAccess::origin(v) = kArrayOfTables;
      } else if (!is_array(v) || ParserAccess::origin(v) != kArrayOfTables) {
        already_defined(segment_count_, v);
      }
      enter(depth, last.span);
      V& element = array_of(v).emplace_back();
      ParserAccess::set_span(element, header_span);
      ParserAccess::origin(element) = kHeader;
      depth_out = depth;
      return element;
    }
    if (!inserted) {
      if (!is_table(v) || ParserAccess::origin(v) != kImplicit) {
        if (is_table(v)) {
          fail(last.span, fmt::format("table `{}` is defined more than once", path_text(segment_count_)));
        }
        already_defined(segment_count_, v);
      }
    }
    ParserAccess::set_span(v, header_span);
    ParserAccess::origin(v) = kHeader;
    depth_out = depth;
    return v;
  }

  // key = value into `table`, which sits at nesting level `depth`.
  void keyval(V& table, std::size_t depth) {
    key_path();
    if (lx_.peek() != '=') {
      fail({lx_.pos(), std::min(lx_.pos() + 1, lx_.text().size())}, "expected `=` after a key");
    }
    lx_.advance();
    lx_.skip_ws();
    V* target = &table;
    for (std::size_t i = 0; i + 1 < segment_count_; ++i) {
      KeySegment& seg = segments_[i];
      enter(depth, seg.span);
      bool inserted = false;
      V& v = M::slot(table_of(*target), seg.name, seg.span, inserted);
      if (inserted) {
        ParserAccess::set_span(v, seg.span);
        ParserAccess::origin(v) = kDotted;
      } else if (!is_table(v)) {
        already_defined(i + 1, v);
      } else if (ParserAccess::origin(v) != kDotted) {
        fail(seg.span, fmt::format("table `{}` cannot be extended with dotted keys", path_text(i + 1)));
      }
      target = &v;
    }
    KeySegment& last = segments_[segment_count_ - 1];
    bool inserted = false;
    V& v = M::slot(table_of(*target), last.name, last.span, inserted);
    if (!inserted) fail(last.span, fmt::format("duplicate key `{}`", path_text(segment_count_)));
    value(v, depth + 1);
  }

  // A value at nesting level `depth` (the level a container made here has).
  void value(V& out, std::size_t depth) {
    const std::size_t start = lx_.pos();
    const char c = lx_.peek();
    if (c == '"' || c == '\'') {
      std::string& s = ParserAccess::data(out).template emplace<std::string>();
      ParserAccess::set_span(out, lx_.scan_string(s));
      return;
    }
    if (c == '[') {
      if (depth > kMaxNestingDepth) fail({start, start + 1}, kDepthMessage);
      A& items = ParserAccess::data(out).template emplace<A>();
      ParserAccess::origin(out) = kStaticArray;
      lx_.advance();
      for (;;) {
        lx_.skip_blank();
        if (lx_.peek() == ']') break;
        value(items.emplace_back(), depth + 1);
        lx_.skip_blank();
        if (lx_.peek() == ',') {
          lx_.advance();
          continue;
        }
        if (lx_.peek() != ']') {
          fail({lx_.pos(), std::min(lx_.pos() + 1, lx_.text().size())}, "expected `,` or `]` in an array");
        }
        break;
      }
      lx_.advance();
      ParserAccess::set_span(out, {start, lx_.pos()});
      return;
    }
    if (c == '{') {
      if (depth > kMaxNestingDepth) fail({start, start + 1}, kDepthMessage);
      ParserAccess::data(out).template emplace<T>();
      lx_.advance();
      lx_.skip_ws();
      if (lx_.peek() != '}') {
        for (;;) {
          keyval(out, depth);
          lx_.skip_ws();
          if (lx_.peek() == ',') {
            lx_.advance();
            lx_.skip_ws();
            continue;
          }
          if (lx_.peek() != '}') {
            fail({lx_.pos(), std::min(lx_.pos() + 1, lx_.text().size())}, "expected `,` or `}` in an inline table");
          }
          break;
        }
      }
      lx_.advance();
      // Sealed only now: its own dotted keys may add to it while it is read.
      ParserAccess::origin(out) = kInline;
      ParserAccess::set_span(out, {start, lx_.pos()});
      return;
    }
    Scalar s;
    lx_.scan_scalar(s);
    switch (s.kind) {
      case Scalar::Kind::Integer: ParserAccess::data(out) = s.integer; break;
      case Scalar::Kind::Float: ParserAccess::data(out) = s.floating; break;
      case Scalar::Kind::Boolean: ParserAccess::data(out) = s.boolean; break;
      case Scalar::Kind::DateTime: M::set_date_time(out, s, lx_.text()); break;
    }
    ParserAccess::set_span(out, s.span);
  }

  Lexer lx_;
  std::vector<KeySegment> segments_;
  std::size_t segment_count_ = 0;
};

ParseError to_error(std::string_view text, Failure&& f) {
  ParseError e;
  e.span = f.span;
  e.message = std::move(f.message);
  e.position = line_column(text, f.span.start);
  return e;
}

}  // namespace

std::string ParseError::display() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

std::expected<SpannedValue, ParseError> parse_spanned(std::string_view text) {
  try {
    return Parser<SpannedModel>(text).parse();
  } catch (Failure& f) {
    return std::unexpected(to_error(text, std::move(f)));
  }
}

std::expected<Value, ParseError> parse(std::string_view text) {
  try {
    return Parser<PlainModel>(text).parse();
  } catch (Failure& f) {
    return std::unexpected(to_error(text, std::move(f)));
  }
}

}  // namespace vesnar::platform::toml
