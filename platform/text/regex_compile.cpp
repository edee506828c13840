// The parts of a pattern's compile in order, each offered to the payer.
#include "platform/text/regex_compile.h"

#include <utility>

#include "platform/text/steps.h"

namespace vesnar::platform::text {

RegexCompiled compile_regex_search(std::string_view pattern, const RE2::Options& options, std::uint64_t max_program,
                                   RegexPayer& payer) {
  using Outcome = RegexCompiled::Outcome;
  // The outcome starts as kStopped, so a bare return below reports that the payer could not pay.
  RegexCompiled out;
  const ClassQuestions questions = payer.questions();
  const Captures captures = options.never_capture() ? Captures::kDropped : Captures::kKept;
  const RegexFigures figures = re2_program_figures(pattern, max_program, captures, questions);
  // Reported before the limit is tested, so the questions count even when the pattern is then
  // turned down.
  payer.asked(figures.classes_asked);
  if (figures.program > max_program) {
    out.outcome = Outcome::kError;
    out.error = program_limit_message(max_program);
    return out;
  }
  // The steps are paid before RE2 parses the pattern, from figures the estimate already has.
  if (!payer.pay_steps(regex_syntax_steps(figures.class_instructions, figures.count_copies))) return out;
  if (auto error = RegexSearch::re2_syntax_error(pattern, options)) {
    out.outcome = Outcome::kError;
    out.error = std::move(*error);
    return out;
  }
  if (const std::uint64_t work = payer.automaton_work(); work > 0) {
    RegexDfa::BuildCost cost;
    cost.work_limit = work;
    out.form = RegexSearch::on_automaton(pattern, cost);
    // The build is paid for after it ran, because its cost is known only then, and also when it
    // gave no automaton. If it cannot be paid, the form is dropped so that a stopped compile
    // carries none.
    if (!payer.pay_build(cost)) {
      out.form.reset();
      return out;
    }
    // Without an automaton the compile goes on to RE2's program, and the build stays paid for.
    if (out.form) {
      out.outcome = Outcome::kCompiled;
      return out;
    }
  }
  // A backward program is as large as the forward one.
  const std::uint64_t instructions = re2_searches_backward(pattern) ? 2 * figures.program : figures.program;
  // The program is charged before on_re2 is called, so a refused pattern costs no program build.
  // kRefused carries the payer's reason in error; kStopped leaves error empty.
  switch (payer.pay_program(pattern, instructions)) {
    case RegexPayer::Paid::kYes:
      break;
    case RegexPayer::Paid::kRefused:
      out.outcome = Outcome::kRefused;
      out.error = payer.refusal(pattern);
      return out;
    case RegexPayer::Paid::kStopped:
      return out;
  }
  auto form = RegexSearch::on_re2(pattern, options, questions);
  if (!form) {
    out.outcome = Outcome::kError;
    out.error = std::move(form.error());
    return out;
  }
  out.outcome = Outcome::kCompiled;
  out.form = std::move(*form);
  return out;
}

}  // namespace vesnar::platform::text
