// platform/cel: regular expressions as evaluations run them, with the work
// charged at the rates env.h names before it is done. Shared by the
// standard `matches` and by environments that register their own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cel/value.h"
#include "platform/text/regex_search.h"

namespace vesnar::platform::cel {

class RegexCache;

// A pattern as compiled for evaluations (RE2's syntax, an unanchored
// search), in the form its searches run (platform/text/regex_search.h).
struct Regex {
  std::string pattern;                   // as given
  std::optional<text::RegexSearch> form;  // when ok()
  std::string error;                     // when not empty, the pattern cannot be used and this says why

  bool ok() const { return error.empty(); }
};

// Compiles `pattern`, quietly: a pattern RE2 refuses comes back with RE2's
// message. RE2 writes counts out and builds every copy of a class before it
// can refuse a program too large, so a pattern whose program would pass
// kMaxRegexProgram instructions, by an estimate made before RE2 sees it
// (platform/text/regex_size.h), is not compiled: "pattern would compile to
// more than the limit of 699,000 instructions (a count writes its atom out
// that many times)".
//
// Inside an evaluation a pattern is compiled once per budget (once per
// call, however many evaluations and elements share it): the first time,
// regex_compile_steps is charged, the pattern's bytes before anything is
// read and its estimated program before RE2 builds it; later it comes from
// the budget's table at no charge. When the budget cannot pay, the Limit
// error comes back instead. Outside one (planning a literal pattern)
// nothing is charged, and nothing kept but by the PatternAllowance in
// force, if any.
std::expected<std::shared_ptr<const Regex>, Value> compile_regex(const std::string& pattern);

// What the literal patterns of a body of expressions planned together (a
// package's) may cost in all. Planning compiles each literal pattern, and
// no evaluation pays for that: RE2 builds a program of up to
// kMaxRegexProgram instructions (a good part of a second for the largest)
// and keeps it, and estimating a pattern may ask RE2 what up to
// text::kClassQuestionsPerScan of its classes compile to (a few compiles
// each). Each load of the package pays that again. While an allowance is
// in force on the thread (PatternAllowance::Scope), compile_regex outside
// an evaluation:
//   - compiles each pattern text once, however many call sites name it,
//     which share the compiled pattern;
//   - charges a pattern for RE2 its estimated program, twice when RE2 also
//     builds the backward program; a pattern whose charge passes what is
//     left is not given to RE2, and comes back with the error "pattern
//     \"<pattern>\" would compile the package's patterns to more than the
//     limit of 4,000,000 instructions in all (a count writes its atom out
//     that many times)" (an escaped excerpt of the pattern; the figure is
//     the allowance's), which take_refused() then gives too;
//   - estimates a pattern asking RE2 about its classes while the
//     allowance's questions last (each class asked counts, known or not,
//     so what is asked follows from the package alone), and by summing
//     their members after that (a looser bound that asks RE2 nothing).
//   - builds a pattern's automaton (text::RegexSearch::on_automaton) while
//     the allowance's automaton steps last, each build spending its
//     text::dfa_build_steps (a good part of them asking RE2 what the
//     pattern's classes hold); once they are spent, patterns take RE2's
//     program and are charged as above.
// Patterns are charged in the order they are planned.
class PatternAllowance {
 public:
  struct Limits {
    std::uint64_t instructions;     // estimated program instructions in all
    std::uint64_t class_questions;  // classes the estimates may ask RE2 about
    std::uint64_t automaton_steps;  // steps of automaton builds (text::dfa_build_steps)
  };

  explicit PatternAllowance(Limits limits);
  ~PatternAllowance();
  PatternAllowance(const PatternAllowance&) = delete;
  PatternAllowance& operator=(const PatternAllowance&) = delete;

  // The error of the first pattern compile_regex refused, or gave back as
  // refused before, since the last call; then nothing until the next one.
  std::optional<std::string> take_refused();

  // Puts `allowance` in force for patterns planned on this thread while it
  // lives (the one in force before comes back after).
  class Scope {
   public:
    explicit Scope(PatternAllowance& allowance);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PatternAllowance* saved_;
  };

  // The allowance in force on this thread, or nullptr.
  static PatternAllowance* current();

 private:
  friend std::expected<std::shared_ptr<const Regex>, Value> compile_regex(const std::string& pattern);

  Limits left_;
  std::uint64_t limit_;
  std::unique_ptr<RegexCache> compiled_;
  std::optional<std::string> refused_;
};

// What a package's own patterns may cost: RE2 compiles an estimated
// instruction in about 0.6 us of one core, so 4,000,000 take it 2-3 s and
// under 100 MB, and 64 questions well under a second. Twenty Unicode name,
// e-mail and slug patterns take 1,830,000 instructions (658,000 the
// largest, a Unicode e-mail address) and 21 questions. 100,000,000 steps
// of automaton builds stand for about a second.
inline constexpr PatternAllowance::Limits kPackagePatternLimits{4'000'000, 64, 100'000'000};

// Whether `regex` (compiled, ok()) matches somewhere in `text`, charged
// the steps of its form (text::RegexSearch::steps) before it runs; the
// Limit error when the budget cannot pay.
Value regex_search(std::string_view text, const Regex& regex);

}  // namespace vesnar::platform::cel
