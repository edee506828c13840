// platform/text/regex_allowance: what the patterns compiled together (a
// package's: the literal patterns of its expressions and the "pattern"s of
// its schemas) may cost in all. No caller waits on these compiles with a
// budget of its own, and each load of the package pays them again: RE2
// builds a program of up to 699,000 instructions (a good part of a second
// for the largest), estimating a pattern may ask RE2 what up to
// kClassQuestionsPerScan of its classes compile to (a few compiles each),
// and an automaton's build may ask RE2 what its classes hold (milliseconds
// for a wide one). As a RegexPayer (regex_compile.h), the allowance
//   - lets an estimate ask RE2 about its classes while its questions last
//     (each class asked counts, known to the process or not, so that what
//     is asked follows from the patterns alone), and sums their members
//     after that (a looser bound that asks RE2 nothing);
//   - lets automata be built while its automaton steps last, each build
//     spending its dfa_build_steps; once they are spent, patterns take
//     RE2's program;
//   - charges a pattern for RE2 its estimated program (twice when RE2 also
//     builds the backward program); a pattern whose program passes what is
//     left is refused, and is not given to RE2: "pattern \"<pattern>\"
//     would compile the package's patterns to more than the limit of
//     4,000,000 instructions in all (a count writes its atom out that many
//     times)" (an escaped excerpt of the pattern; the figure is the
//     allowance's).
// Patterns are charged in the order they are compiled. Not thread-safe: one
// body of patterns is compiled on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/regex_compile.h"

namespace vesnar::platform::text {

class RegexAllowance final : public RegexPayer {
 public:
  struct Limits {
    std::uint64_t instructions;     // estimated program instructions in all
    std::uint64_t class_questions;  // classes the estimates may ask RE2 about
    std::uint64_t automaton_steps;  // steps of automaton builds (dfa_build_steps)
  };

  explicit RegexAllowance(Limits limits) : left_(limits), limit_(limits.instructions) {}

  ClassQuestions questions() override;
  void asked(std::uint64_t classes) override;
  std::uint64_t automaton_work() override;
  bool pay_build(const RegexDfa::BuildCost& cost) override;
  Paid pay_program(std::string_view pattern, std::uint64_t instructions) override;
  std::string refusal(std::string_view pattern) override;

  // What is left.
  const Limits& left() const { return left_; }

 private:
  Limits left_;
  std::uint64_t limit_;
};

}  // namespace vesnar::platform::text
