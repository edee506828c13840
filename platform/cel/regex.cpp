#include "platform/cel/regex.h"

#include <re2/re2.h>

#include "platform/cel/env.h"
#include "platform/text/regex_size.h"

namespace vesnar::platform::cel {

std::expected<Regex, Value> compile_regex(const std::string& pattern) {
  const std::uint64_t parse_steps = regex_compile_steps(pattern.size(), 0);
  if (auto spent = charge_steps(parse_steps)) return std::unexpected(std::move(*spent));
  if (auto too_large = text::program_over_limit(pattern, kMaxRegexProgram)) return Regex{nullptr, std::move(*too_large)};
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  const std::uint64_t program = re->ok() ? static_cast<std::uint64_t>(re->ProgramSize()) : 0;
  if (auto spent = charge_steps(regex_compile_steps(pattern.size(), program) - parse_steps)) {
    return std::unexpected(std::move(*spent));
  }
  if (!re->ok()) return Regex{nullptr, re->error()};
  return Regex{std::move(re), {}};
}

Value regex_search(std::string_view text, const RE2& re) {
  if (auto spent = charge_steps(regex_search_steps(text.size(), static_cast<std::uint64_t>(re.ProgramSize())))) {
    return *spent;
  }
  return Value::boolean(RE2::PartialMatch(text, re));
}

}  // namespace vesnar::platform::cel
