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

// Compiles `pattern`, quietly: a pattern RE2 refuses comes back with ok()
// false and its error(). Inside an evaluation the compilation is charged
// regex_compile_steps, the pattern's bytes before compiling and its program
// after; when the budget cannot pay, the Limit error comes back instead.
// Outside one (planning a literal pattern) nothing is charged.
std::expected<std::shared_ptr<const re2::RE2>, Value> compile_regex(const std::string& pattern);

// Whether `re` (compiled) matches somewhere in `text`, charged
// regex_search_steps; the Limit error when the budget cannot pay.
Value regex_search(std::string_view text, const re2::RE2& re);

}  // namespace vesnar::platform::cel
