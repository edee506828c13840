// platform/cel: regular expressions as evaluations run them, with the work
// charged at the rates env.h names before it is done. Shared by the
// standard `matches` and by environments that register their own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cel/value.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/regex_allowance.h"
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
// call, however many evaluations and elements share it), each part of the
// work charged by its counts (platform/text/regex_compile.h): the
// pattern's bytes before anything is read (regex_compile_steps of no
// program: the estimate's scan, RE2's reading of the text), RE2's syntax
// check before it runs (text::regex_syntax_steps), an automaton's build as
// it goes (text::dfa_build_steps; the build stops at what the budget can
// still pay, and at 250,000 units of work, past which the pattern takes
// RE2's program), and RE2's program before RE2 builds it
// (regex_compile_steps of its estimate). The estimate asks RE2 nothing: a caller pays only for
// what the charges count. Later the pattern comes from the budget's table
// at no charge. When the budget cannot pay, the Limit error comes back
// instead. Outside one (planning a literal pattern) nothing is charged, and
// nothing kept but by the PatternAllowance in force, if any.
std::expected<std::shared_ptr<const Regex>, Value> compile_regex(const std::string& pattern);

// The patterns a call site may be given that planning knows
// (CallSite::constant_choices of its pattern argument: a literal list of
// pattern texts a comprehension walks, either branch of a conditional),
// compiled once as the site is planned, each text once, as compile_regex
// compiles outside an evaluation (under the PatternAllowance in force, if
// any). Immutable once made.
class PlannedPatterns {
 public:
  // The string values among `choices`; nothing when there are none.
  static std::shared_ptr<const PlannedPatterns> plan(std::span<const Value* const> choices);

  // The compiled pattern of `text` when it is one of them, else nullptr.
  std::shared_ptr<const Regex> find(const std::string& text) const;

 private:
  hash::TextMap<std::shared_ptr<const Regex>> patterns_;
};

// compile_regex(pattern), but a pattern `planned` holds (may be null) is
// taken from it at no charge.
std::expected<std::shared_ptr<const Regex>, Value> compile_regex(const std::string& pattern,
                                                                 const PlannedPatterns* planned);

// What the literal patterns of a body of expressions planned together (a
// package's) may cost in all: a text::RegexAllowance (see there), which the
// package's schemas may share. While an allowance is in force on the
// thread (PatternAllowance::Scope), compile_regex outside an evaluation
// compiles each pattern text once, however many call sites name it (they
// share the compiled pattern), under the allowance's counts; a pattern it
// refuses comes back with its refusal as the error, which take_refused()
// then gives too.
class PatternAllowance {
 public:
  using Limits = text::RegexAllowance::Limits;

  explicit PatternAllowance(Limits limits);
  ~PatternAllowance();
  PatternAllowance(const PatternAllowance&) = delete;
  PatternAllowance& operator=(const PatternAllowance&) = delete;

  // The error of the first pattern compile_regex refused, or gave back as
  // refused before, since the last call; then nothing until the next one.
  std::optional<std::string> take_refused();

  // The counts themselves, for other patterns of the same body to spend
  // (a schema's, platform/json_schema).
  const std::shared_ptr<text::RegexAllowance>& counts() const { return counts_; }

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

  std::shared_ptr<text::RegexAllowance> counts_;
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
