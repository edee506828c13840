// platform/toml lexer: the token-level scanning of TOML text, shared by both
// readers (internal header; nothing outside platform/toml includes it).
//
// The lexer walks one text with a byte cursor. It decodes strings and keys,
// recognises numbers, booleans and date-time literals, and validates UTF-8
// wherever non-ASCII text may appear. It knows nothing about tables: the
// parser decides what a token means. Every failure throws detail::Failure
// with the span of the offending text; the parser's entry points catch it and
// turn it into the one ParseError of the parse, so no exception leaves the
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/toml/spans.h"
#include "platform/toml/value.h"

namespace vesnar::platform::toml::detail {

struct Failure {
  Span span;
  std::string message;
};

[[noreturn]] void fail(Span span, std::string message);

// A scanned scalar other than a string.
struct Scalar {
  enum class Kind : std::uint8_t { Integer, Float, Boolean, DateTime };
  Kind kind = Kind::Integer;
  Span span;
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  DateTimeKind date_time = DateTimeKind::LocalDate;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::string_view text() const noexcept { return text_; }
  std::size_t pos() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  // The byte `ahead` places on, or '\0' past the end.
  char peek(std::size_t ahead = 0) const noexcept {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  void advance(std::size_t n = 1) noexcept { pos_ += n; }

  // Skips a byte-order mark at the very start.
  void skip_bom() noexcept;
  // Spaces and tabs.
  void skip_ws() noexcept {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  // A comment from "#" up to (not including) the line end, validated.
  void skip_comment();
  // White space, comments and line ends, as between statements and inside
  // arrays.
  void skip_blank();
  // After a statement: white space, an optional comment, then a line end or
  // the end of the text.
  void expect_line_end();

  // One key segment at the cursor: bare, basic or literal (single-line).
  // `name` receives the decoded name; `span` is set as spans.h describes.
  void scan_key(std::string& name, Span& span);

  // A string value at the cursor (any of the four forms); appends the decoded
  // text to `out` and returns the span of its characters.
  Span scan_string(std::string& out);

  // A number, boolean or date-time at the cursor.
  void scan_scalar(Scalar& out);

 private:
  // One string from its opening quote: basic ('"') or literal ('\''),
  // single- or multi-line; appends the decoded text to `out`.
  template <char Quote, bool MultiLine>
  Span scan_quoted(std::string& out);
  // In a multi-line basic string, at a backslash: when only white space
  // follows it on its line, skips it, the line end and the white space after.
  bool skip_line_ending_backslash();
  void scan_escape(std::string& out);
  // Validates the UTF-8 sequence at the cursor and advances over it.
  std::size_t utf8_sequence();
  bool scan_date_time(Scalar& out);
  void scan_number(Scalar& out);
  [[noreturn]] void fail_here(std::string message);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace vesnar::platform::toml::detail
