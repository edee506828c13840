// Patterns compiled for evaluations: the table of those a budget's
// evaluations compiled, the charges, and the allowance literal patterns
// planned together spend.
#include "platform/cel/regex.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/cel/env.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/regex_compile.h"
#include "platform/text/regex_size.h"
#include "platform/text/steps.h"

namespace vesnar::platform::cel {

class RegexCache {
 public:
  hash::TextMap<std::shared_ptr<const Regex>> patterns;
  // Patterns a PatternAllowance refused.
  hash::TextMap<std::shared_ptr<const Regex>> refused;
};

namespace {

thread_local PatternAllowance* t_allowance = nullptr;

// The most units of work an automaton built at evaluation may do (2,000,000
// steps, a quarter of a call's budget): past it the pattern takes RE2's
// program, which a failed build must leave the call room to pay for (300
// counts of a{1,9} make 5,104 instructions, and an automaton that would
// take millions of units).
constexpr std::uint64_t kCallAutomatonWork = 250'000;

// An evaluation's budget as the payer of a compile: the estimate asks RE2
// nothing, a build goes no further than kCallAutomatonWork and the steps
// left pay for, and the first charge the budget cannot pay stops the
// compile with its Limit error.
class BudgetPayer final : public text::RegexPayer {
 public:
  BudgetPayer(const EvalBudget& budget, std::uint64_t pattern_bytes) : budget_(budget), bytes_(pattern_bytes) {}

  text::ClassQuestions questions() override { return text::ClassQuestions::kSummed; }
  bool pay_steps(std::uint64_t steps) override { return charge(steps); }
  std::uint64_t automaton_work() override {
    return std::min(kCallAutomatonWork, text::dfa_work_for_steps(budget_.steps_left));
  }
  bool pay_build(const text::RegexDfa::BuildCost& cost) override {
    return charge(text::dfa_build_steps(cost.work, cost.scanned_code_points, cost.scan_searches));
  }
  Paid pay_program(std::string_view, std::uint64_t instructions) override {
    return charge(regex_compile_steps(bytes_, instructions) - regex_compile_steps(bytes_, 0)) ? Paid::kYes
                                                                                            : Paid::kStopped;
  }

  // The Limit error of the charge that could not be paid.
  std::optional<Value> spent;

 private:
  bool charge(std::uint64_t steps) {
    spent = charge_steps(steps);
    return !spent;
  }

  const EvalBudget& budget_;
  std::uint64_t bytes_;
};

}  // namespace

PatternAllowance::PatternAllowance(Limits limits)
    : counts_(std::make_shared<text::RegexAllowance>(limits)), compiled_(std::make_unique<RegexCache>()) {}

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
  if (auto spent = charge_steps(regex_compile_steps(pattern.size(), 0))) return std::unexpected(std::move(*spent));

  auto out = std::make_shared<Regex>();
  out->pattern = pattern;
  out->form = text::RegexSearch::without_automaton(pattern, text::SimplePattern::Syntax::kRe2);
  bool refused = false;
  if (!out->form) {
    // The program as RE2 builds it for matches: capturing groups kept.
    RE2::Options options;
    options.set_log_errors(false);
    text::RegexPayer free;
    std::optional<BudgetPayer> charged;
    if (budget) charged.emplace(*budget, pattern.size());
    text::RegexPayer& payer = charged ? *charged : allowance ? *allowance->counts_ : free;
    text::RegexCompiled compiled = text::compile_regex_search(pattern, options, kMaxRegexProgram, payer);
    switch (compiled.outcome) {
      case text::RegexCompiled::Outcome::kCompiled:
        out->form = std::move(compiled.form);
        break;
      case text::RegexCompiled::Outcome::kRefused:
        refused = true;
        [[fallthrough]];
      case text::RegexCompiled::Outcome::kError:
        out->error = std::move(compiled.error);
        break;
      case text::RegexCompiled::Outcome::kStopped:
        return std::unexpected(std::move(*charged->spent));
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

std::shared_ptr<const PlannedPatterns> PlannedPatterns::plan(std::span<const Value* const> choices) {
  auto out = std::make_shared<PlannedPatterns>();
  for (const Value* choice : choices) {
    if (choice->kind() != Kind::String || out->patterns_.contains(choice->as_string())) continue;
    // Planning runs outside any evaluation: nothing is charged.
    out->patterns_.emplace(choice->as_string(), *compile_regex(choice->as_string()));
  }
  if (out->patterns_.empty()) return nullptr;
  return out;
}

std::shared_ptr<const Regex> PlannedPatterns::find(const std::string& text) const {
  const auto found = patterns_.find(text);
  return found == patterns_.end() ? nullptr : found->second;
}

std::expected<std::shared_ptr<const Regex>, Value> compile_regex(const std::string& pattern,
                                                                 const PlannedPatterns* planned) {
  if (planned != nullptr) {
    if (auto found = planned->find(pattern)) return found;
  }
  return compile_regex(pattern);
}

Value regex_search(std::string_view text, const Regex& regex) {
  if (auto spent = charge_steps(regex.form->steps(text.size()))) return *spent;
  return Value::boolean(regex.form->search(text));
}

}  // namespace vesnar::platform::cel
