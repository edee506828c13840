// Patterns compiled for evaluations: the form each runs in, the table of
// those a budget's evaluations compiled, and the charges.
#include "platform/cel/regex.h"

#include <re2/re2.h>

#include "platform/cel/env.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/regex_size.h"
#include "platform/text/search.h"
#include "platform/text/utf8.h"

namespace vesnar::platform::cel {

class RegexCache {
 public:
  hash::TextMap<std::shared_ptr<const Regex>> patterns;
};

namespace {

// The pattern as a literal text, maybe anchored: nothing RE2 reads as an
// operator, and valid UTF-8 (which RE2 requires of a pattern).
bool literal_form(const std::string& pattern, Regex& out) {
  std::string_view body = pattern;
  const bool prefix = body.starts_with('^');
  if (prefix) body.remove_prefix(1);
  const bool suffix = body.ends_with('$');
  if (suffix) body.remove_suffix(1);
  if (body.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos || !text::is_valid_utf8(body)) return false;
  out.kind = prefix && suffix ? Regex::Kind::kWhole
             : prefix         ? Regex::Kind::kPrefix
             : suffix         ? Regex::Kind::kSuffix
                              : Regex::Kind::kText;
  out.literal = body;
  return true;
}

// Whether RE2 runs a search for the pattern backwards from the end of the
// text, with a second program it builds at the first search: when the
// pattern ends with "$" or "\z" and is not anchored at the start. Made when
// the pattern is compiled, so that no search pays for it.
bool ends_anchored(std::string_view pattern) {
  if (pattern.ends_with("\\z")) return true;
  if (!pattern.ends_with('$')) return false;
  std::size_t backslashes = 0;
  for (std::size_t i = pattern.size() - 1; i > 0 && pattern[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

Regex compile_re2(const std::string& pattern, bool backward) {
  Regex out;
  out.pattern = pattern;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    out.error = re->error();
    return out;
  }
  if (backward) re->ReverseProgramSize();
  // The first search sets up RE2's automaton for the program (tens of
  // microseconds for a large one): done here, so that no search pays it.
  RE2::PartialMatch("", *re);
  out.width = text::re2_search_width(pattern);
  out.re = std::move(re);
  return out;
}

}  // namespace

std::expected<std::shared_ptr<const Regex>, Value> compile_regex(const std::string& pattern) {
  EvalBudget* budget = current_budget();
  if (budget && budget->regexes) {
    if (const auto found = budget->regexes->patterns.find(pattern); found != budget->regexes->patterns.end()) {
      return found->second;
    }
  }
  const std::uint64_t parse_steps = regex_compile_steps(pattern.size(), 0);
  if (auto spent = charge_steps(parse_steps)) return std::unexpected(std::move(*spent));

  auto out = std::make_shared<Regex>();
  out->pattern = pattern;
  if (!literal_form(pattern, *out)) {
    if (auto simple = text::SimplePattern::parse(pattern, text::SimplePattern::Syntax::kRe2)) {
      out->kind = Regex::Kind::kSimple;
      out->simple = std::move(simple);
    } else {
      // The program as RE2 builds it for matches: capturing groups kept.
      const std::uint64_t program =
          text::re2_program_estimate(pattern, kMaxRegexProgram, text::Captures::kKept);
      if (program > kMaxRegexProgram) {
        out->error = *text::program_over_limit(pattern, kMaxRegexProgram, text::Captures::kKept);
      } else {
        // A backward program is as large as the forward one.
        const bool backward = !text::re2_anchored_start(pattern) && ends_anchored(pattern);
        const std::uint64_t compiled = backward ? 2 * program : program;
        if (auto spent = charge_steps(regex_compile_steps(pattern.size(), compiled) - parse_steps)) {
          return std::unexpected(std::move(*spent));
        }
        *out = compile_re2(pattern, backward);
      }
    }
  }
  std::shared_ptr<const Regex> compiled = std::move(out);
  if (budget) {
    if (!budget->regexes) budget->regexes = std::make_shared<RegexCache>();
    budget->regexes->patterns.emplace(pattern, compiled);
  }
  return compiled;
}

std::uint64_t regex_search_charge(std::uint64_t text_bytes, const Regex& regex) {
  switch (regex.kind) {
    case Regex::Kind::kText:
      return search_steps(text_bytes + regex.literal.size());
    case Regex::Kind::kPrefix:
    case Regex::Kind::kSuffix:
    case Regex::Kind::kWhole:
      return steps_for_bytes(regex.literal.size());
    case Regex::Kind::kSimple:
      return scan_steps(text_bytes + regex.simple->atoms());
    case Regex::Kind::kRe2:
      break;
  }
  return regex_search_steps(text_bytes, regex.width);
}

Value regex_search(std::string_view text, const Regex& regex) {
  if (auto spent = charge_steps(regex_search_charge(text.size(), regex))) return *spent;
  switch (regex.kind) {
    case Regex::Kind::kText:
      return Value::boolean(text::find_bytes(text, regex.literal) != std::string_view::npos);
    case Regex::Kind::kPrefix:
      return Value::boolean(text.starts_with(regex.literal));
    case Regex::Kind::kSuffix:
      return Value::boolean(text.ends_with(regex.literal));
    case Regex::Kind::kWhole:
      return Value::boolean(text == regex.literal);
    case Regex::Kind::kSimple:
      return Value::boolean(regex.simple->search(text));
    case Regex::Kind::kRe2:
      break;
  }
  return Value::boolean(RE2::PartialMatch(text, *regex.re));
}

}  // namespace vesnar::platform::cel
