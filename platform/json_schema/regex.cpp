// Rewrites ECMA-262 regular expressions into RE2 syntax.
#include "platform/json_schema/regex.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/json_schema/json_schema.h"
#include "platform/text/digits.h"
#include "platform/text/hex.h"
#include "platform/text/regex_compile.h"
#include "platform/text/regex_size.h"

namespace vesnar::platform::json_schema::regex {
namespace {

// ECMA-262 WhiteSpace and LineTerminator, as the members of a class.
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\x0b\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

// Long general-category names ECMA-262 accepts and RE2 spells short.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kPropertyNames{{
    {"Letter", "L"},
    {"Lowercase_Letter", "Ll"},
    {"Uppercase_Letter", "Lu"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Punctuation", "P"},
    {"Symbol", "S"},
    {"Separator", "Z"},
    {"Other", "C"},
}};

bool read_hex4(std::string_view p, std::size_t at, std::uint32_t& out) {
  if (at + 4 > p.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = text::hex_digit_value(p[at + k]);
    if (h < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// The counted quantifier at p[at] ("{" digits ["," [digits]] "}"): its
// length, or 0 when the brace opens none (it is then a literal "{"). Sets
// `ordered` to false when both counts are given and the first is the
// larger. Counts may have any number of digits.
std::size_t counted_quantifier(std::string_view p, std::size_t at, bool& ordered) {
  auto digits = [&](std::size_t from) {
    std::size_t end = from;
    while (end < p.size() && p[end] >= '0' && p[end] <= '9') ++end;
    return end;
  };
  // Compares two digit runs by value.
  auto larger = [](std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    return a.size() != b.size() ? a.size() > b.size() : a > b;
  };
  ordered = true;
  const std::size_t min_end = digits(at + 1);
  if (min_end == at + 1 || min_end >= p.size()) return 0;
  if (p[min_end] == '}') return min_end + 1 - at;
  if (p[min_end] != ',') return 0;
  const std::size_t max_end = digits(min_end + 1);
  if (max_end >= p.size() || p[max_end] != '}') return 0;
  if (max_end > min_end + 1) {
    ordered = !larger(p.substr(at + 1, min_end - at - 1), p.substr(min_end + 1, max_end - min_end - 1));
  }
  return max_end + 1 - at;
}

// A counted quantifier ("{007,010}") with the leading zeros of its counts
// dropped ("{7,10}").
std::string without_leading_zeros(std::string_view quantifier) {
  std::string out;
  out.reserve(quantifier.size());
  for (std::size_t k = 0; k < quantifier.size(); ++k) {
    const char c = quantifier[k];
    const bool starts_count = k > 0 && (quantifier[k - 1] == '{' || quantifier[k - 1] == ',');
    if (starts_count) {
      while (k + 1 < quantifier.size() && quantifier[k] == '0' && quantifier[k + 1] >= '0' && quantifier[k + 1] <= '9') ++k;
      out.push_back(quantifier[k]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Whether RE2 parses `re2_text` (RE2 builds no program for the check).
bool re2_parses(const std::string& re2_text) {
  RE2::Options options;
  options.set_never_capture(true);
  return !text::RegexSearch::re2_syntax_error(re2_text, options);
}

// In a syntax check, a Unicode property class stands in as a class RE2
// reads in the same places and builds at once: RE2 spends a tenth of a
// millisecond building a class such as \p{Lu} (hundreds of ranges), so
// 16 KiB of them would take it a good part of a second.
constexpr std::string_view kPropertyStandIn = "\\d";
bool known_property(const std::string& escape) { return text::re2_property_size(escape) > 0; }

// ECMA-262 escapes of one letter; any other letter after "\\" is an error.
bool known_letter_escape(char e) {
  return std::string_view("dDwWsSbBfnrtvcxukpP").find(e) != std::string_view::npos;
}

// With `syntax_only`, constructs RE2 cannot run are replaced by harmless
// stand-ins, so the result only tells whether the text is well formed. So
// are the counts of counted quantifiers, once checked to be in order: RE2
// refuses counts over 1,000 (which ECMA-262 allows), and writes a{1000} out
// a thousand times before it can tell anything, so "a{1000}" repeated to
// 200 KiB would take it seconds; "{1}" has the same syntax and costs
// nothing.
std::expected<std::string, std::string> translate(std::string_view p, bool syntax_only) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::unexpected(std::string("trailing backslash"));
      char e = p[++i];
      switch (e) {
        case 's':
          if (in_class) {
            out.append(kSpaceMembers);
          } else {
            out.append("[").append(kSpaceMembers).append("]");
          }
          continue;
        case 'S':
          if (in_class) {
            out.append("\\S");
          } else {
            out.append("[^").append(kSpaceMembers).append("]");
          }
          continue;
        case 'd':
          out.append(in_class ? "0-9" : "[0-9]");
          continue;
        case 'D':
          out.append(in_class ? "\\D" : "[^0-9]");
          continue;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(p, i + 1, cp)) return std::unexpected(std::string("invalid \\u escape"));
          i += 4;
          // A surrogate pair written as two escapes is one code point.
          std::uint32_t low = 0;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < p.size() && p[i + 1] == '\\' && p[i + 2] == 'u' &&
              read_hex4(p, i + 3, low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
          out.append(fmt::format("\\x{{{:x}}}", cp));
          continue;
        }
        case 'c': {
          if (i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 1]))) {
            out.append(fmt::format("\\x{{{:x}}}", static_cast<unsigned>(p[i + 1]) % 32));
            ++i;
            continue;
          }
          return std::unexpected(std::string("invalid \\c escape"));
        }
        case '0':
          if (i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '9') {
            return std::unexpected(std::string("octal escapes are not supported"));
          }
          out.append("\\x00");
          continue;
        case 'p':
        case 'P': {
          if (i + 1 < p.size() && p[i + 1] == '{') {
            auto close = p.find('}', i + 2);
            if (close == std::string_view::npos) return std::unexpected(std::string("unterminated \\p{...}"));
            std::string_view name = p.substr(i + 2, close - i - 2);
            if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(eq + 1);
            for (const auto& [long_name, short_name] : kPropertyNames) {
              if (name == long_name) name = short_name;
            }
            const std::string escape = fmt::format("\\{}{{{}}}", e, name);
            i = close;
            if (syntax_only) {
              if (!known_property(escape)) return std::unexpected("invalid " + escape);
              out.append(kPropertyStandIn);
              continue;
            }
            out.append(escape);
            continue;
          }
          if (syntax_only && i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 1]))) {
            const std::string escape{'\\', e, p[i + 1]};
            if (!known_property(escape)) return std::unexpected("invalid " + escape);
            out.append(kPropertyStandIn);
            ++i;
            continue;
          }
          break;
        }
        case 'k':
          if (!syntax_only) return std::unexpected(std::string("back-references are not supported"));
          if (i + 1 >= p.size() || p[i + 1] != '<' || p.find('>', i) == std::string_view::npos) {
            return std::unexpected(std::string("invalid \\k escape"));
          }
          i = p.find('>', i);
          continue;
        default:
          if (e >= '1' && e <= '9' && !in_class) {
            if (!syntax_only) return std::unexpected(std::string("back-references are not supported"));
            while (i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '9') ++i;
            continue;
          }
          if (std::isalpha(static_cast<unsigned char>(e)) && !known_letter_escape(e)) {
            return std::unexpected(fmt::format("\\{} is not a valid escape", e));
          }
          break;
      }
      out.push_back('\\');
      out.push_back(e);
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      if (c == '[') {
        // A literal "[" inside a class: RE2 would read "[:" as a POSIX class.
        out.append("\\[");
        continue;
      }
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.push_back(c);
      // "[]" matches nothing and "[^]" anything in ECMA-262; RE2 reads "]" as a member.
      if (p.substr(i + 1).starts_with("]")) {
        out.append("^\\x00-\\x{10ffff}]");
        ++i;
        in_class = false;
      } else if (p.substr(i + 1).starts_with("^]")) {
        out.append("\\x00-\\x{10ffff}]");
        i += 2;
        in_class = false;
      } else if (p.substr(i + 1).starts_with("^")) {
        out.push_back('^');
        ++i;
      }
      continue;
    }
    if (c == '.') {
      // ECMA-262 "." stops at every line terminator, RE2's only at "\n".
      out.append("[^\\n\\r\\x{2028}\\x{2029}]");
      continue;
    }
    if (c == '(' && p.substr(i + 1).starts_with("?")) {
      std::string_view rest = p.substr(i + 2);
      if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") || rest.starts_with("<!")) {
        if (!syntax_only) return std::unexpected(std::string("look-around assertions are not supported"));
        out.append("(?:");
        i += rest.starts_with("<") ? 3 : 2;
        continue;
      }
      if (rest.starts_with("<")) {
        out.append("(?P<");
        i += 2;
        continue;
      }
      // Only "(?:" remains; inline flags and "(?P<" are other dialects.
      if (!rest.starts_with(":")) {
        return std::unexpected(std::string("\"(?\" must be followed by \":\", \"=\", \"!\" or \"<\""));
      }
    }
    if (c == '{') {
      bool ordered = true;
      if (const std::size_t length = counted_quantifier(p, i, ordered)) {
        if (syntax_only) {
          if (!ordered) return std::unexpected(std::string("numbers out of order in {} quantifier"));
          out.append("{1}");
        } else {
          // ECMA-262 reads "{01}" as a count of one, RE2 as literal text:
          // the counts go over without their leading zeros.
          out.append(without_leading_zeros(p.substr(i, length)));
        }
        i += length - 1;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> too_long(std::string_view pattern) {
  if (pattern.size() <= kMaxPatternBytes) return std::nullopt;
  return fmt::format("pattern is longer than the limit of {} bytes", text::group_digits(kMaxPatternBytes));
}

}  // namespace

namespace {

// `pattern` translated into RE2's syntax, compiled with `payer` paying
// (platform/text/regex_compile.h): on its automaton when the payer lets
// one be built and it takes one, else on RE2.
std::expected<text::RegexSearch, std::string> compile_translated(std::string_view pattern, text::RegexPayer& payer) {
  if (auto refused = too_long(pattern)) return std::unexpected(std::move(*refused));
  auto text = translate(pattern, false);
  if (!text) return std::unexpected(std::move(text.error()));
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  text::RegexCompiled compiled = text::compile_regex_search(*text, options, kMaxPatternProgram, payer);
  if (compiled.outcome != text::RegexCompiled::Outcome::kCompiled) {
    // A refusal names the pattern as the schema wrote it.
    if (compiled.outcome == text::RegexCompiled::Outcome::kRefused) return std::unexpected(payer.refusal(pattern));
    return std::unexpected(std::move(compiled.error));
  }
  return std::move(*compiled.form);
}

// Builds no automaton.
class Re2Only final : public text::RegexPayer {
 public:
  std::uint64_t automaton_work() override { return 0; }
};

}  // namespace

std::expected<std::unique_ptr<const Pattern>, std::string> Pattern::compile_re2(std::string_view pattern) {
  Re2Only payer;
  auto form = compile_translated(pattern, payer);
  if (!form) return std::unexpected(std::move(form.error()));
  return std::unique_ptr<const Pattern>(new Pattern(std::move(*form)));
}

std::expected<std::unique_ptr<const Pattern>, std::string> Pattern::compile(std::string_view pattern,
                                                                            text::RegexAllowance* allowance) {
  if (auto refused = too_long(pattern)) return std::unexpected(std::move(*refused));
  // A literal reads alike in ECMA-262 and RE2's syntax.
  if (auto form = text::RegexSearch::without_automaton(pattern, text::SimplePattern::Syntax::kEcma)) {
    return std::unique_ptr<const Pattern>(new Pattern(std::move(*form)));
  }
  text::RegexPayer free;
  auto form = compile_translated(pattern, allowance ? *allowance : free);
  if (!form) return std::unexpected(std::move(form.error()));
  return std::unique_ptr<const Pattern>(new Pattern(std::move(*form)));
}

std::uint64_t Pattern::validation_steps(std::uint64_t text_bytes) const {
  const std::uint64_t steps = form_.steps(text_bytes);
  return steps / kPatternStepsPerValidationStep + (steps % kPatternStepsPerValidationStep != 0);
}

bool is_ecma_syntax(std::string_view pattern) {
  if (pattern.size() > kMaxRegexCheckBytes) return false;
  auto text = translate(pattern, true);
  return text && re2_parses(*text);
}

}  // namespace vesnar::platform::json_schema::regex
