// Patterns compiled for evaluations: the table of those a budget's
// evaluations compiled, and the charges.
#include "platform/cel/regex.h"

#include "platform/cel/env.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/regex_size.h"

namespace vesnar::platform::cel {

class RegexCache {
 public:
  hash::TextMap<std::shared_ptr<const Regex>> patterns;
};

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
  out->form = text::RegexSearch::without_automaton(pattern, text::SimplePattern::Syntax::kRe2);
  if (!out->form) {
    // The program as RE2 builds it for matches: capturing groups kept. A
    // pattern compiled during an evaluation is estimated without asking
    // RE2 anything, as its caller pays only for what the charges count.
    const auto questions = budget ? text::ClassQuestions::kSummed : text::ClassQuestions::kAsked;
    const std::uint64_t program =
        text::re2_program_estimate(pattern, kMaxRegexProgram, text::Captures::kKept, questions);
    RE2::Options options;
    options.set_log_errors(false);
    if (program > kMaxRegexProgram) {
      out->error = text::program_limit_message(kMaxRegexProgram);
    } else if (auto error = text::RegexSearch::re2_syntax_error(pattern, options)) {
      out->error = std::move(*error);
    } else {
      // Its automaton built in full when it takes one (the attempt's work
      // charged whether or not it does), else RE2's program.
      text::RegexDfa::BuildCost cost;
      out->form = text::RegexSearch::on_automaton(pattern, cost);
      if (auto spent = charge_steps(text::dfa_build_steps(cost.work, cost.scanned_code_points, cost.scan_searches))) {
        return std::unexpected(std::move(*spent));
      }
      if (!out->form) {
        // A backward program is as large as the forward one.
        const std::uint64_t compiled = text::re2_searches_backward(pattern) ? 2 * program : program;
        if (auto spent = charge_steps(regex_compile_steps(pattern.size(), compiled) - parse_steps)) {
          return std::unexpected(std::move(*spent));
        }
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
  }
  return compiled;
}

Value regex_search(std::string_view text, const Regex& regex) {
  if (auto spent = charge_steps(regex.form->steps(text.size()))) return *spent;
  return Value::boolean(regex.form->search(text));
}

}  // namespace vesnar::platform::cel
