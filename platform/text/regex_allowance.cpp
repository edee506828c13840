// The allowance's counts, spent as a compile reports its parts.
#include "platform/text/regex_allowance.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/digits.h"
#include "platform/text/excerpt.h"
#include "platform/text/steps.h"

namespace vesnar::platform::text {

ClassQuestions RegexAllowance::questions() {
  return left_.class_questions >= static_cast<std::uint64_t>(kClassQuestionsPerScan) ? ClassQuestions::kAsked
                                                                                      : ClassQuestions::kSummed;
}

void RegexAllowance::asked(std::uint64_t classes) {
  left_.class_questions -= std::min(classes, left_.class_questions);
}

// A build is tried while any step is left, and may finish: what it spends
// past the rest is bounded by each attempt's kMaxDfaBuildWork.
std::uint64_t RegexAllowance::automaton_work() { return left_.automaton_steps > 0 ? kUnboundedWork : 0; }

bool RegexAllowance::pay_build(const RegexDfa::BuildCost& cost) {
  const std::uint64_t steps = dfa_build_steps(cost.work, cost.scanned_code_points, cost.scan_searches);
  left_.automaton_steps -= std::min(steps, left_.automaton_steps);
  return true;
}

RegexPayer::Paid RegexAllowance::pay_program(std::string_view, std::uint64_t instructions) {
  if (instructions > left_.instructions) return Paid::kRefused;
  left_.instructions -= instructions;
  return Paid::kYes;
}

std::string RegexAllowance::refusal(std::string_view pattern) {
  return fmt::format(
      "pattern \"{}\" would compile the package's patterns to more than the limit of {} instructions in all (a count "
      "writes its atom out that many times)",
      excerpt_for_message(pattern), group_digits(limit_));
}

}  // namespace vesnar::platform::text
