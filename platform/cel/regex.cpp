// Patterns compiled for evaluations: the table of those a budget's
// evaluations compiled, the charges, and the allowance literal patterns
// planned together spend.
#include "platform/cel/regex.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/cel/env.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/digits.h"
#include "platform/text/excerpt.h"
#include "platform/text/regex_size.h"

namespace vesnar::platform::cel {

class RegexCache {
 public:
  hash::TextMap<std::shared_ptr<const Regex>> patterns;
  // Patterns a PatternAllowance refused.
  hash::TextMap<std::shared_ptr<const Regex>> refused;
};

namespace {

thread_local PatternAllowance* t_allowance = nullptr;

std::string allowance_message(std::string_view pattern, std::uint64_t limit) {
  return fmt::format(
      "pattern \"{}\" would compile the package's patterns to more than the limit of {} instructions in all (a count "
      "writes its atom out that many times)",
      text::excerpt_for_message(pattern), text::group_digits(limit));
}

}  // namespace

PatternAllowance::PatternAllowance(Limits limits)
    : left_(limits), limit_(limits.instructions), compiled_(std::make_unique<RegexCache>()) {}

PatternAllowance::~PatternAllowance() = default;

std::optional<std::string> PatternAllowance::take_refused() { return std::exchange(refused_, std::nullopt); }

PatternAllowance::Scope::Scope(PatternAllowance& allowance) : saved_(std::exchange(t_allowance, &allowance)) {}

PatternAllowance::Scope::~Scope() { t_allowance = saved_; }

PatternAllowance* PatternAllowance::current() { return t_allowance; }

std::expected<std::shared_ptr<const Regex>, Value> compile_regex(const std::string& pattern) {
  EvalBudget* budget = current_budget();
  if (budget && budget->regexes) {
    if (const auto found = budget->regexes->patterns.find(pattern); found != budget->regexes->patterns.end()) {
      return found->second;
    }
  }
  // Patterns planned outside an evaluation, for the allowance in force.
  PatternAllowance* const allowance = budget ? nullptr : t_allowance;
  if (allowance) {
    const RegexCache& known = *allowance->compiled_;
    if (const auto found = known.patterns.find(pattern); found != known.patterns.end()) return found->second;
    if (const auto found = known.refused.find(pattern); found != known.refused.end()) {
      if (!allowance->refused_) allowance->refused_ = found->second->error;
      return found->second;
    }
  }
  const std::uint64_t parse_steps = regex_compile_steps(pattern.size(), 0);
  if (auto spent = charge_steps(parse_steps)) return std::unexpected(std::move(*spent));

  auto out = std::make_shared<Regex>();
  out->pattern = pattern;
  out->form = text::RegexSearch::without_automaton(pattern, text::SimplePattern::Syntax::kRe2);
  bool refused = false;
  if (!out->form) {
    // The program as RE2 builds it for matches: capturing groups kept. A
    // pattern compiled during an evaluation is estimated without asking
    // RE2 anything, as its caller pays only for what the charges count;
    // one planned under an allowance while its questions last.
    auto questions = budget ? text::ClassQuestions::kSummed : text::ClassQuestions::kAsked;
    if (allowance && allowance->left_.class_questions < text::kClassQuestionsPerScan) {
      questions = text::ClassQuestions::kSummed;
    }
    std::uint64_t asked = 0;
    const std::uint64_t program =
        text::re2_program_estimate(pattern, kMaxRegexProgram, text::Captures::kKept, questions, &asked);
    if (allowance) allowance->left_.class_questions -= asked;
    RE2::Options options;
    options.set_log_errors(false);
    if (program > kMaxRegexProgram) {
      out->error = text::program_limit_message(kMaxRegexProgram);
    } else if (auto error = text::RegexSearch::re2_syntax_error(pattern, options)) {
      out->error = std::move(*error);
    } else {
      // Its automaton built in full when it takes one (the attempt's work
      // charged whether or not it does), else RE2's program. Under an
      // allowance, the builds stop being tried once theirs is spent.
      if (!allowance || allowance->left_.automaton_steps > 0) {
        text::RegexDfa::BuildCost cost;
        out->form = text::RegexSearch::on_automaton(pattern, cost);
        const std::uint64_t build = text::dfa_build_steps(cost.work, cost.scanned_code_points, cost.scan_searches);
        if (auto spent = charge_steps(build)) return std::unexpected(std::move(*spent));
        if (allowance) allowance->left_.automaton_steps -= std::min(build, allowance->left_.automaton_steps);
      }
      if (!out->form) {
        // A backward program is as large as the forward one.
        const std::uint64_t compiled = text::re2_searches_backward(pattern) ? 2 * program : program;
        if (auto spent = charge_steps(regex_compile_steps(pattern.size(), compiled) - parse_steps)) {
          return std::unexpected(std::move(*spent));
        }
        if (allowance && compiled > allowance->left_.instructions) {
          out->error = allowance_message(pattern, allowance->limit_);
          refused = true;
        } else if (allowance) {
          allowance->left_.instructions -= compiled;
        }
      }
      if (!out->form && !refused) {
        if (auto form = text::RegexSearch::on_re2(pattern, options, questions)) {
          out->form = std::move(*form);
        } else {
          out->error = std::move(form.error());
        }
      }
    }
  }
  std::shared_ptr<const Regex> compiled = std::move(out);
  if (budget) {
    if (!budget->regexes) budget->regexes = std::make_shared<RegexCache>();
    budget->regexes->patterns.emplace(pattern, compiled);
  } else if (allowance) {
    (refused ? allowance->compiled_->refused : allowance->compiled_->patterns).emplace(pattern, compiled);
    if (refused && !allowance->refused_) allowance->refused_ = compiled->error;
  }
  return compiled;
}

Value regex_search(std::string_view text, const Regex& regex) {
  if (auto spent = charge_steps(regex.form->steps(text.size()))) return *spent;
  return Value::boolean(regex.form->search(text));
}

}  // namespace vesnar::platform::cel
