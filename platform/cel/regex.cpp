#include "platform/cel/regex.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/cel/env.h"
#include "platform/text/digits.h"
#include "platform/text/regex_size.h"

namespace vesnar::platform::cel {

namespace {

// The instructions RE2 makes of a Unicode property escape alone, or 0 when
// it does not know it; asked once per process.
std::uint64_t property_program_size(std::string_view escape) {
  return text::remembered_property_size(escape, [](std::string_view alone) -> std::uint64_t {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(std::string(alone), options);
    return re.ok() ? static_cast<std::uint64_t>(re.ProgramSize()) : 0;
  });
}

}  // namespace

std::expected<Regex, Value> compile_regex(const std::string& pattern) {
  const std::uint64_t parse_steps = regex_compile_steps(pattern.size(), 0);
  if (auto spent = charge_steps(parse_steps)) return std::unexpected(std::move(*spent));
  if (text::re2_program_estimate(pattern, kMaxRegexProgram, property_program_size) > kMaxRegexProgram) {
    return Regex{nullptr, fmt::format("pattern would compile to more than the limit of {} instructions (a count "
                                      "writes its atom out that many times)",
                                      text::group_digits(kMaxRegexProgram))};
  }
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
