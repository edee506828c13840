// platform/toml lexer: strings, keys, numbers, booleans, date-times and the
// white space between them. Invariant: on return the cursor sits just after
// the token; on failure a detail::Failure carries the span of the bad text.
#include "platform/toml/lexer.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vesnar::platform::toml::detail {

// Throws and so never returns. Callers lean on that: after a failed check they go straight on to
// index the text or read variables that only the passing branch has set.
void fail(Span span, std::string message) { throw Failure{span, std::move(message)}; }

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Also used to measure how far a bad value or a number token stretches, so widening this set
// changes error spans and what scan_number takes in, not just keys.
bool is_bare_key_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}

// ASCII bytes that stand for themselves in a string opened with `Quote`
// ('"': basic, where a backslash starts an escape; '\'': literal). Line
// ends, other control characters and non-ASCII bytes need a closer look.
template <char Quote>
bool is_plain(unsigned char c) noexcept {
  // The parameter is unsigned so that bytes from 0x80 up compare as large values rather than
  // negative ones. The last clause excludes the backslash for basic strings only; in a literal
  // string it is ordinary text.
  return (c >= 0x20 || c == '\t') && c != Quote && c != 0x7f && c < 0x80 && (Quote != '"' || c != '\\');
}

// Expects a scalar value; scan_escape rejects surrogates and values above 0x10ffff first. Each
// branch puts the high bits in the lead byte and six bits in each byte after it: U+00E9 gives 0xc3
// (0xe9 >> 6 is 3) and then 0xa9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Does no checking of its own: callers must first have confirmed both positions with digits_at.
int two_digits(std::string_view s, std::size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Returns false when the text is too short, so a true result also proves that all `count`
// positions can be indexed.
bool digits_at(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(s[at + i])) return false;
  }
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be 1 to 12, since it indexes the table. The date check in scan_date_time
// tests the month before calling this and relies on short-circuit evaluation.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

void Lexer::fail_here(std::string message) {
  // Marks the one byte at the cursor, or an empty span when the text has run out, so the span
  // never reaches past the text.
  std::size_t end = pos_ < text_.size() ? pos_ + 1 : pos_;
  fail({pos_, end}, std::move(message));
}

void Lexer::skip_bom() noexcept {
  // Sets an absolute position, so this must run before anything else has moved the cursor.
  if (text_.size() >= 3 && text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

// Decodes the sequence as well as measuring it, because overlong forms and surrogates only show in
// the resulting value. The cursor moves only after every check has passed. For E2 82 AC, cp goes
// 2, 130, 8364, which is U+20AC.
std::size_t Lexer::utf8_sequence() {
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t n = text_.size();
  std::size_t i = pos_;
  unsigned char c = s[i];
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) {
    len = 1;
    // Lead bytes 0x80 to 0xc1 match no branch: they are either continuation bytes or could only
    // start an overlong two-byte form.
    cp = c;
  } else if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    fail({i, i + 1}, "invalid UTF-8");
  }
  // Must come before the loop, which reads up to len - 1 bytes past the lead byte.
  if (i + len > n) fail({i, n}, "invalid UTF-8");
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xc0) != 0x80) fail({i, i + k + 1}, "invalid UTF-8");
    cp = (cp << 6) | (s[i + k] & 0x3f);
  }
  // A three-byte form below 0x800 or a four-byte form below 0x10000 is overlong. The two-byte case
  // needs no test here because its lead byte starts at 0xc2.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    fail({i, i + len}, "invalid UTF-8");
  }
  pos_ += len;
  return len;
}

void Lexer::skip_comment() {
  // pos_ is at '#'.
  ++pos_;
  const std::size_t n = text_.size();
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    // The line end is left unread: expect_line_end still has to see it to accept the statement,
    // and skip_blank consumes it on its next round.
    if (c == '\n') return;
    if (c == '\r') {
      if (pos_ + 1 < n && text_[pos_ + 1] == '\n') return;
      fail_here("carriage return not followed by a line feed");
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) fail_here("control character in a comment");
    if (c < 0x80) {
      ++pos_;
    } else {
      utf8_sequence();
    }
  }
}

void Lexer::skip_blank() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++pos_;
    } else if (c == '\r') {
      if (pos_ + 1 < n && text_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else {
        fail_here("carriage return not followed by a line feed");
      }
    } else if (c == '#') {
      skip_comment();
    } else {
      return;
    }
  }
}

// This is what keeps two statements off one line: after `a = 1 b = 2` has been read up to the `b`,
// the call fails there.
void Lexer::expect_line_end() {
  skip_ws();
  if (at_end()) return;
  char c = text_[pos_];
  if (c == '#') {
    skip_comment();
    if (at_end()) return;
    c = text_[pos_];
  }
  if (c == '\n') {
    ++pos_;
    return;
  }
  if (c == '\r' && peek(1) == '\n') {
    pos_ += 2;
    return;
  }
  fail_here("expected a line end");
}

// Quoted keys use the single-line scanner even when three quotes follow each other, so `"""` reads
// as an empty key and leaves the third quote for the caller to reject. `span` covers the quotes
// too, unlike the span scan_string returns.
void Lexer::scan_key(std::string& name, Span& span) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  char c = peek();
  name.clear();
  if (c == '"') {
    scan_quoted<'"', false>(name);
  } else if (c == '\'') {
    scan_quoted<'\'', false>(name);
  } else {
    while (pos_ < n && is_bare_key_char(text_[pos_])) ++pos_;
    if (pos_ == start) fail_here(at_end() ? "expected a key, found the end of the text" : "expected a key");
    name.assign(text_.data() + start, pos_ - start);
  }
  span = {start, pos_};
}

// The caller must have seen a quote at the cursor. Two more quotes after it select the multi-line
// form; with only one more, as in `""`, the single-line scanner returns an empty string.
Span Lexer::scan_string(std::string& out) {
  if (text_[pos_] == '"') {
    if (peek(1) == '"' && peek(2) == '"') return scan_quoted<'"', true>(out);
    return scan_quoted<'"', false>(out);
  }
  if (peek(1) == '\'' && peek(2) == '\'') return scan_quoted<'\'', true>(out);
  return scan_quoted<'\'', false>(out);
}

void Lexer::scan_escape(std::string& out) {
  // pos_ is at the backslash.
  const std::size_t start = pos_;
  char c = peek(1);
  // May step past the end when the backslash is the last byte. peek then gave '\0', which lands in
  // the default case, where the span is clipped to the text.
  pos_ += 2;
  switch (c) {
    case 'b': out.push_back('\b'); return;
    case 't': out.push_back('\t'); return;
    case 'n': out.push_back('\n'); return;
    case 'f': out.push_back('\f'); return;
    case 'r': out.push_back('\r'); return;
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case 'u':
    case 'U': {
      std::size_t digits = c == 'u' ? 4 : 8;
      std::uint32_t cp = 0;
      // Exactly 4 or 8 digits are required. Running out of text fails as well, since peek gives
      // '\0', which is no hex digit. Eight digits just fill the 32 bits of cp, so the range test
      // below sees the true value.
      for (std::size_t i = 0; i < digits; ++i) {
        char h = peek();
        std::uint32_t v;
        if (h >= '0' && h <= '9') {
          v = h - '0';
        } else if (h >= 'a' && h <= 'f') {
          v = h - 'a' + 10;
        } else if (h >= 'A' && h <= 'F') {
          v = h - 'A' + 10;
        } else {
          fail({start, pos_}, "invalid unicode escape");
        }
        cp = cp * 16 + v;
        ++pos_;
      }
      if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        fail({start, pos_}, "unicode escape is not a scalar value");
      }
      append_utf8(out, cp);
      return;
    }
    default:
      fail({start, std::min(start + 2, text_.size())}, "invalid escape sequence");
  }
}

// Alternates between copying a run of plain bytes in one append and handling the single byte that
// stopped the run. The returned span covers the source text between the quotes, so its length can
// differ from that of the decoded text, for instance where there are escapes.
template <char Quote, bool MultiLine>
Span Lexer::scan_quoted(std::string& out) {
  constexpr bool kBasic = Quote == '"';
  const std::size_t n = text_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t open = pos_;
  if constexpr (MultiLine) {
    pos_ += 3;
    // A line break right after the opening quotes is not part of the text.
    if (peek() == '\n') {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    }
  } else {
    ++pos_;
  }
  const std::size_t start = pos_;
  for (;;) {
    std::size_t run = pos_;
    while (run < n && is_plain<Quote>(s[run])) ++run;
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) fail({open, n}, MultiLine ? "unterminated multi-line string" : "unterminated string");
    const unsigned char c = s[pos_];
    if (c == Quote) {
      if constexpr (!MultiLine) {
        Span span{start, pos_};
        ++pos_;
        return span;
      } else {
        // Up to two quotes next to the closing three belong to the text.
        std::size_t q = 0;
        while (pos_ + q < n && s[pos_ + q] == Quote) ++q;
        // One or two quotes cannot close the string, so they are text and scanning goes on.
        if (q < 3) {
          out.append(q, Quote);
          pos_ += q;
          continue;
        }
        if (q > 5) fail({pos_, pos_ + q}, "too many quotes at the end of a multi-line string");
        // The last three quotes of the run close the string and those before them are text: a run
        // of four adds one quote, a run of five adds two. The span end moves along by the same
        // amount.
        out.append(q - 3, Quote);
        Span span{start, pos_ + q - 3};
        pos_ += q;
        return span;
      }
    }
    if (kBasic && c == '\\') {
      // The line-ending form has to be tried first, because scan_escape would reject a backslash
      // followed by a space or a line end.
      if (MultiLine && skip_line_ending_backslash()) continue;
      scan_escape(out);
    } else if (c == '\n' || c == '\r') {
      if (!MultiLine) fail({open, pos_}, "unterminated string");
      if (c == '\n') {
        out.push_back('\n');
        ++pos_;
      } else {
        if (peek(1) != '\n') fail_here("carriage return not followed by a line feed");
        // Line ends are kept as written, so a CRLF in the source stays two bytes in the value.
        out.append("\r\n");
        pos_ += 2;
      }
    } else if (c < 0x80) {
      fail_here("control character in a string");
    } else {
      const std::size_t at = pos_;
      const std::size_t len = utf8_sequence();
      out.append(text_.data() + at, len);
    }
  }
}

bool Lexer::skip_line_ending_backslash() {
  // pos_ is at the backslash; it trims the line end and the white space
  // (line ends included) that follows.
  const std::size_t n = text_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t k = pos_ + 1;
  while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
  // Returns false with the cursor still on the backslash, so that scan_escape can treat it as an
  // ordinary escape.
  if (!(k < n && (s[k] == '\n' || (s[k] == '\r' && k + 1 < n && s[k + 1] == '\n')))) return false;
  pos_ = k;
  for (;;) {
    if (pos_ < n && (s[pos_] == ' ' || s[pos_] == '\t' || s[pos_] == '\n')) {
      ++pos_;
    } else if (pos_ + 1 < n && s[pos_] == '\r' && s[pos_ + 1] == '\n') {
      pos_ += 2;
    } else {
      return true;
    }
  }
}

void Lexer::scan_scalar(Scalar& out) {
  const std::size_t start = pos_;
  const char c = peek();
  auto word = [&](std::string_view w) { return text_.substr(pos_, w.size()) == w; };
  if (c == 't' || c == 'f') {
    std::string_view w = c == 't' ? "true" : "false";
    // Only a prefix is compared. For `truex` the cursor stops at the `x`, and the parser's check
    // of what follows a value rejects it.
    if (word(w)) {
      pos_ += w.size();
      out.kind = Scalar::Kind::Boolean;
      out.boolean = c == 't';
      out.span = {start, pos_};
      return;
    }
  } else if (is_digit(c)) {
    // Dates go first because scan_number would take `1979-05-27` as a single token and fail. When
    // this returns false, neither the cursor nor `out` has changed.
    if (scan_date_time(out)) return;
    scan_number(out);
    return;
  } else if (c == '+' || c == '-' || c == 'i' || c == 'n') {
    scan_number(out);
    return;
  }
  std::size_t end = pos_;
  while (end < text_.size() && is_bare_key_char(text_[end])) ++end;
  // Covers the whole bare word, or at least one byte when the text has any left.
  fail({start, std::max(end, std::min(start + 1, text_.size()))},
       at_end() ? "expected a value, found the end of the text" : "expected a value");
}

bool Lexer::scan_date_time(Scalar& out) {
  const std::string_view s = text_;
  const std::size_t start = pos_;
  std::size_t p = pos_;
  bool has_date = false;
  bool has_time = false;
  bool has_offset = false;
  // Stretches the span over the rest of the literal, so the error shows all of it and not just the
  // part up to the failed check.
  auto bad = [&](std::size_t end) {
    std::size_t e = std::max(end, p);
    while (e < s.size() && (is_bare_key_char(s[e]) || s[e] == ':' || s[e] == '.' || s[e] == '+')) ++e;
    fail({start, std::min(e, s.size())}, "invalid date-time");
  };
  // Four digits and a hyphen cannot begin a valid number, so from here on any mismatch is an error
  // rather than a reason to return false. The same goes for two digits and a colon below.
  if (digits_at(s, p, 4) && p + 4 < s.size() && s[p + 4] == '-') {
    has_date = true;
    if (!digits_at(s, p + 5, 2) || p + 7 >= s.size() || s[p + 7] != '-' || !digits_at(s, p + 8, 2)) {
      bad(p + 5);
    }
    int year = (s[p] - '0') * 1000 + (s[p + 1] - '0') * 100 + two_digits(s, p + 2);
    int month = two_digits(s, p + 5);
    int day = two_digits(s, p + 8);
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) bad(p + 10);
    p += 10;
    if (p < s.size() && (s[p] == 'T' || s[p] == 't')) {
      ++p;
      if (!digits_at(s, p, 2)) bad(p);
      has_time = true;
    } else if (p + 3 < s.size() && s[p] == ' ' && digits_at(s, p + 1, 2) && s[p + 3] == ':') {
      ++p;
      has_time = true;
    }
  } else if (digits_at(s, p, 2) && p + 2 < s.size() && s[p + 2] == ':') {
    has_time = true;
  } else {
    return false;
  }
  if (has_time) {
    if (!digits_at(s, p, 2) || p + 2 >= s.size() || s[p + 2] != ':' || !digits_at(s, p + 3, 2) ||
        p + 5 >= s.size() || s[p + 5] != ':' || !digits_at(s, p + 6, 2)) {
      bad(p);
    }
    int hour = two_digits(s, p);
    int minute = two_digits(s, p + 3);
    int second = two_digits(s, p + 6);
    // Second 60 is let through for leap seconds.
    if (hour > 23 || minute > 59 || second > 60) bad(p + 8);
    p += 8;
    if (p < s.size() && s[p] == '.') {
      ++p;
      if (p >= s.size() || !is_digit(s[p])) bad(p);
      while (p < s.size() && is_digit(s[p])) ++p;
    }
    // An offset needs a date. In `07:32:00Z` the cursor stays on the `Z`, which the parser then
    // rejects.
    if (has_date && p < s.size()) {
      if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
        has_offset = true;
      } else if (s[p] == '+' || s[p] == '-') {
        if (!digits_at(s, p + 1, 2) || p + 3 >= s.size() || s[p + 3] != ':' || !digits_at(s, p + 4, 2)) {
          bad(p + 1);
        }
        if (two_digits(s, p + 1) > 23 || two_digits(s, p + 4) > 59) bad(p + 6);
        p += 6;
        has_offset = true;
      }
    }
  }
  pos_ = p;
  out.kind = Scalar::Kind::DateTime;
  out.span = {start, p};
  out.date_time = !has_time     ? DateTimeKind::LocalDate
                  : !has_date   ? DateTimeKind::LocalTime
                  : has_offset  ? DateTimeKind::OffsetDateTime
                                : DateTimeKind::LocalDateTime;
  return true;
}

void Lexer::scan_number(Scalar& out) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  std::size_t end = pos_;
  // Takes the longest run that could belong to a number before checking any of it, so that an
  // error spans the whole token, as with `12abc`.
  while (end < n) {
    char c = text_[end];
    if (is_bare_key_char(c) || c == '.' || c == '+') {
      ++end;
    } else {
      break;
    }
  }
  std::string_view tok = text_.substr(start, end - start);
  auto bad = [&](const char* message) -> void { fail({start, end}, message); };
  pos_ = end;
  out.span = {start, end};

  std::size_t i = 0;
  bool negative = false;
  if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) {
    negative = tok[i] == '-';
    ++i;
  }
  std::string_view rest = tok.substr(i);
  if (rest == "inf" || rest == "nan") {
    out.kind = Scalar::Kind::Float;
    double v = rest == "inf" ? std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::quiet_NaN();
    out.floating = negative ? -v : v;
    return;
  }
  // Digits with single underscores between them, starting at tok[i].
  auto digit_run = [&](auto is_valid) {
    if (i >= tok.size() || !is_valid(tok[i])) bad("invalid number");
    ++i;
    while (i < tok.size()) {
      if (tok[i] == '_') {
        if (i + 1 >= tok.size() || !is_valid(tok[i + 1])) bad("invalid number");
        i += 2;
      } else if (is_valid(tok[i])) {
        ++i;
      } else {
        break;
      }
    }
  };
  // Looks at tok[0], not at the text after the sign, so `+0x1` takes the decimal path and fails
  // there at the `x`.
  if (tok.size() > 1 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'o' || tok[1] == 'b')) {
    int base = tok[1] == 'x' ? 16 : tok[1] == 'o' ? 8 : 2;
    i = 2;
    auto valid = [base](char c) {
      if (base == 16) return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      return c >= '0' && c < '0' + base;
    };
    digit_run(valid);
    if (i != tok.size()) bad("invalid number");
    std::uint64_t v = 0;
    for (std::size_t k = 2; k < tok.size(); ++k) {
      char c = tok[k];
      if (c == '_') continue;
      std::uint64_t d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      // Tests before multiplying, so v cannot wrap. The limit is INT64_MAX, which means
      // 0x8000000000000000 is rejected instead of turning negative.
      if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / base) bad("integer out of range");
      v = v * base + d;
    }
    out.kind = Scalar::Kind::Integer;
    out.integer = static_cast<std::int64_t>(v);
    return;
  }
  const std::size_t int_start = i;
  digit_run(is_digit);
  // Applies to the integer part only: `0` and `0.5` pass, `007` and `0_1` fail, and an exponent
  // such as `1e05` is not affected.
  if (tok[int_start] == '0' && i - int_start > 1) bad("leading zeros are not allowed");
  bool is_float = false;
  if (i < tok.size() && tok[i] == '.') {
    ++i;
    digit_run(is_digit);
    is_float = true;
  }
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
    digit_run(is_digit);
    is_float = true;
  }
  if (i != tok.size()) bad("invalid number");

  if (!is_float) {
    std::uint64_t v = 0;
    // The negative range reaches one further. With v at 922337203685477580 and a last digit of 8,
    // the test below gives a bound of 922337203685477579 for a positive number, which fails, and
    // 922337203685477580 for a negative one, which passes.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    for (std::size_t k = int_start; k < tok.size(); ++k) {
      char c = tok[k];
      if (c == '_') continue;
      std::uint64_t d = c - '0';
      if (v > (limit - d) / 10) bad("integer out of range");
      v = v * 10 + d;
    }
    out.kind = Scalar::Kind::Integer;
    // Negates while still unsigned, because the magnitude of INT64_MIN does not fit a signed
    // 64-bit integer.
    out.integer = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return;
  }
  char buffer[128];
  std::string big;
  char* dst = buffer;
  // The extra byte leaves room for the terminator that strtod needs. Tokens of 128 bytes or more
  // go to the heap.
  if (tok.size() + 1 > sizeof buffer) {
    big.resize(tok.size() + 1);
    dst = big.data();
  }
  std::size_t len = 0;
  // from_chars accepts neither a leading plus nor underscores, so the copy starts after the sign,
  // restores only a minus and drops the underscores.
  if (negative) dst[len++] = '-';
  for (std::size_t k = int_start; k < tok.size(); ++k) {
    if (tok[k] != '_') dst[len++] = tok[k];
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(dst, dst + len, v);
  // from_chars leaves v untouched here and does not tell overflow from underflow, so strtod has to
  // supply the result.
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero, as IEEE 754 rounding does.
    dst[len] = '\0';
    v = std::strtod(dst, nullptr);
  } else if (ec != std::errc() || ptr != dst + len) {
    bad("invalid number");
  }
  out.kind = Scalar::Kind::Float;
  out.floating = v;
}

}  // namespace vesnar::platform::toml::detail
