// platform/text/regex_compile: a pattern in RE2's syntax compiled into the
// form its searches run (regex_search.h), each part of the work offered to
// a payer before it is done, so that whoever waits for the compile (an
// evaluation's budget, a package's allowance) pays what it costs by counts
// alone, never by a clock:
//   1. the program estimate (regex_size.h), asking RE2 about the pattern's
//      classes as the payer allows; a pattern past `max_program` is refused
//      with program_limit_message before RE2 sees it;
//   2. RE2's check of its syntax, priced by regex_syntax_steps (steps.h) of
//      the estimate's figures;
//   3. its automaton built in full (regex_dfa.h), within the units of work
//      the payer allows, priced by dfa_build_steps of what the build did;
//   4. else RE2's program, priced by its estimated instructions (twice when
//      RE2 also builds the backward program).
// The caller's reading of the text (the estimate's scan is linear in it)
// and a pattern that needs no automaton (RegexSearch::without_automaton)
// come before this and are the caller's to price.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "platform/text/regex_dfa.h"
#include "platform/text/regex_search.h"
#include "platform/text/regex_size.h"

namespace vesnar::platform::text {

// Who pays for a compile. The defaults pay for everything and ask for
// nothing back: every class question asked, every automaton tried.
class RegexPayer {
 public:
  virtual ~RegexPayer() = default;

  // How the estimate may ask RE2 about the pattern's classes, and how many
  // classes it asked (each counts, known to the process or not).
  virtual ClassQuestions questions() { return ClassQuestions::kAsked; }
  virtual void asked(std::uint64_t /*classes*/) {}

  // Steps of work about to be done; false when they cannot be paid: the
  // compile stops there.
  virtual bool pay_steps(std::uint64_t /*steps*/) { return true; }

  // The most units of work the automaton builds may do now, in all (each
  // also within its own kMaxDfaBuildWork); 0: none is tried.
  virtual std::uint64_t automaton_work() { return kUnboundedWork; }
  static constexpr std::uint64_t kUnboundedWork = std::numeric_limits<std::uint64_t>::max();
  // What a build did, whether or not it gave an automaton; false when it
  // cannot be paid: the compile stops there.
  virtual bool pay_build(const RegexDfa::BuildCost& /*cost*/) { return true; }

  // The instructions of RE2's program for `pattern`, about to be built.
  enum class Paid { kYes, kRefused, kStopped };
  virtual Paid pay_program(std::string_view /*pattern*/, std::uint64_t /*instructions*/) { return Paid::kYes; }
  // Why `pattern` was refused (after kRefused).
  virtual std::string refusal(std::string_view /*pattern*/) { return {}; }
};

struct RegexCompiled {
  enum class Outcome {
    kCompiled,  // `form` holds the pattern
    kError,     // `error` says why the pattern cannot be used (RE2's message, the program's limit)
    kRefused,   // the payer refused it; `error` is its refusal
    kStopped,   // the payer could not pay; nothing more was done
  };
  Outcome outcome = Outcome::kStopped;
  std::optional<RegexSearch> form;
  std::string error;
};

// Compiles `pattern` (RE2 syntax) for `options` (whose never_capture says
// which of `captures` the estimate counts), refusing a program estimated
// past `max_program`, with `payer` paying as above.
RegexCompiled compile_regex_search(std::string_view pattern, const RE2::Options& options, std::uint64_t max_program,
                                   RegexPayer& payer);

}  // namespace vesnar::platform::text
