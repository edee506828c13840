// platform/cel: regular expressions as evaluations run them (RE2), with the
// work charged at the rates env.h names. Shared by the standard `matches`
// and by environments that register their own.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cel/value.h"

namespace re2 {
class RE2;
}

namespace vesnar::platform::cel {

// A pattern as compiled for evaluations: `re` when it can be used, else
// null and `error`, the compiler's message.
struct Regex {
  std::shared_ptr<const re2::RE2> re;
  std::string error;
};

// Compiles `pattern`, quietly: a pattern RE2 refuses comes back with RE2's
// message. RE2 writes counts out and builds every copy of a class before it
// can refuse a program too large, so a pattern whose program would pass
// kMaxRegexProgram instructions, by an estimate made before RE2 sees it
// (platform/text/regex_size.h), is not compiled: "pattern would compile to
// more than the limit of 100,000 instructions (a count writes its atom out
// that many times)". Inside an evaluation the compilation is charged
// regex_compile_steps, the pattern's bytes before compiling and its program
// after; when the budget cannot pay, the Limit error comes back instead.
// Outside one (planning a literal pattern) nothing is charged.
std::expected<Regex, Value> compile_regex(const std::string& pattern);

// Whether `re` (compiled) matches somewhere in `text`, charged
// regex_search_steps; the Limit error when the budget cannot pay.
Value regex_search(std::string_view text, const re2::RE2& re);

}  // namespace vesnar::platform::cel
