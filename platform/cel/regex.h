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
// nothing is charged or kept.
std::expected<std::shared_ptr<const Regex>, Value> compile_regex(const std::string& pattern);

// Whether `regex` (compiled, ok()) matches somewhere in `text`, charged
// the steps of its form (text::RegexSearch::steps) before it runs; the
// Limit error when the budget cannot pay.
Value regex_search(std::string_view text, const Regex& regex);

}  // namespace vesnar::platform::cel
