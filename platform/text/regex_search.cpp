// The forms a regular-expression search runs in, and their steps.
#include "platform/text/regex_search.h"

#include <algorithm>

#include "platform/text/regex_size.h"
#include "platform/text/search.h"
#include "platform/text/steps.h"
#include "platform/text/utf8.h"

namespace vesnar::platform::text {

// Turns a pattern into one search form, then runs that form and prices it. Each factory that
// succeeds sets kind_ together with the member that kind uses: literal_, simple_, dfa_,
// positions_, or re_ with width_. search and steps both switch on kind_ and read that member
// unchecked, so a new form needs its factory and a case in both. An empty result means the pattern
// does not take that form; on_re2 gives an error text instead.
std::optional<RegexSearch> RegexSearch::without_automaton(std::string_view pattern, SimplePattern::Syntax syntax) {
  RegexSearch out;
  std::string_view body = pattern;
  // The anchors come off first, so the operator check below sees the literal alone: "^abc$" leaves
  // "abc" with both flags set. An escaped end such as "a\$" leaves "a\", whose backslash fails
  // that check.
  const bool prefix = body.starts_with('^');
  if (prefix) body.remove_prefix(1);
  const bool suffix = body.ends_with('$');
  if (suffix) body.remove_suffix(1);
  if (body.find_first_of("\\.+*?()|[]{}^$") == std::string_view::npos && is_valid_utf8(body)) {
    out.kind_ = prefix && suffix ? Kind::kWhole : prefix ? Kind::kPrefix : suffix ? Kind::kSuffix : Kind::kText;
    out.literal_ = body;
    return out;
  }
  // The simple matcher gets the whole pattern, anchors included, not the stripped body.
  if (auto simple = SimplePattern::parse(pattern, syntax)) {
    out.kind_ = Kind::kSimple;
    out.simple_ = std::move(simple);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> RegexSearch::re2_syntax_error(std::string_view pattern, const RE2::Options& options) {
  // A memory budget too small for any program stops RE2 right after it
  // parsed the pattern: two thirds of the budget go to the forward
  // program, and RE2 compiles nothing when that share is no larger than its
  // program header (which holds a 256-byte map); zero would mean RE2's
  // default instead.
  RE2::Options parse_only = options;
  parse_only.set_log_errors(false);
  // Two thirds of 64 bytes is about 42, less than the 256-byte map alone.
  parse_only.set_max_mem(64);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), parse_only);
  // Too large is the expected outcome here and means that the parse succeeded; other error codes
  // are reported to the caller.
  if (re.ok() || re.error_code() == RE2::ErrorPatternTooLarge) return std::nullopt;
  return re.error();
}

std::optional<RegexSearch> RegexSearch::on_automaton(std::string_view pattern, RegexDfa::BuildCost& cost) {
  const auto prepared = regex_nfa::prepare(pattern, cost);
  if (!prepared) return std::nullopt;
  RegexSearch out;
  auto dfa = RegexDfa::build(*prepared, pattern, cost);
  std::optional<RegexPositions> positions;
  if (!dfa) {
    positions = RegexPositions::build(*prepared, pattern, cost);
    // Where its positions would cost several steps a byte, a larger
    // automaton is worth its build.
    if (!positions || positions->step_words() > kMaxCheapStepWords) {
      dfa = RegexDfa::build(*prepared, pattern, cost, kMaxLargeDfaStates);
    }
  }
  // The automaton is tested first, so a large one replaces costly positions; if that build fails
  // too, the costly positions still serve.
  if (dfa) {
    out.kind_ = Kind::kDfa;
    out.dfa_ = std::move(dfa);
  } else if (positions) {
    out.kind_ = Kind::kPositions;
    out.positions_ = std::move(positions);
  } else {
    return std::nullopt;
  }
  return out;
}

std::expected<RegexSearch, std::string> RegexSearch::on_re2(std::string_view pattern, const RE2::Options& options,
                                                            ClassQuestions questions) {
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::unexpected(re->error());
  // Called for its side effect: RE2 compiles the backward program on first need, and the size is
  // ignored.
  if (re2_searches_backward(pattern)) re->ReverseProgramSize();
  RE2::PartialMatch("", *re);
  RegexSearch out;
  out.kind_ = Kind::kRe2;
  out.re_ = std::move(re);
  out.width_ = re2_search_width(pattern, questions);
  return out;
}

bool RegexSearch::search(std::string_view text) const {
  switch (kind_) {
    case Kind::kText:
      return find_bytes(text, literal_) != std::string_view::npos;
    case Kind::kPrefix:
      return text.starts_with(literal_);
    case Kind::kSuffix:
      return text.ends_with(literal_);
    case Kind::kWhole:
      return text == literal_;
    case Kind::kSimple:
      return simple_->search(text);
    case Kind::kDfa:
      return dfa_->search(text);
    case Kind::kPositions:
      return positions_->search(text);
    case Kind::kRe2:
      break;
  }
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::uint64_t RegexSearch::steps(std::uint64_t text_bytes) const {
  switch (kind_) {
    case Kind::kText:
      // The literal's length is added, so a long literal is charged even against an empty text.
      return search_steps(text_bytes + literal_.size());
    case Kind::kPrefix:
    case Kind::kSuffix:
    case Kind::kWhole:
      // An anchored comparison looks at no more bytes than the literal has, so the text's length
      // does not count.
      return steps_for_bytes(literal_.size());
    case Kind::kSimple:
      return scan_steps(text_bytes + simple_->atoms());
    case Kind::kDfa:
      // Text beyond what the automaton can read adds no cost.
      return dfa_search_steps(std::min(text_bytes, dfa_->max_read_bytes()));
    case Kind::kPositions:
      return positions_search_steps(std::min(text_bytes, positions_->max_read_bytes()), positions_->step_words());
    case Kind::kRe2:
      break;
  }
  return regex_search_steps(text_bytes, width_);
}

bool re2_searches_backward(std::string_view pattern) {
  if (re2_anchored_start(pattern)) return false;
  if (pattern.ends_with("\\z")) return true;
  if (!pattern.ends_with('$')) return false;
  // An odd run of backslashes escapes the final "$": "a\$" has one, so the dollar is a literal,
  // while "a\\$" has two, a literal backslash before a real anchor.
  std::size_t backslashes = 0;
  for (std::size_t i = pattern.size() - 1; i > 0 && pattern[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

}  // namespace vesnar::platform::text
