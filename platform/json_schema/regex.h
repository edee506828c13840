// ECMA-262 patterns ("pattern", "patternProperties", format "regex") on RE2.
// The pattern is rewritten where ECMA-262 and RE2 read the same text
// differently (\s, \uXXXX, \cX, named groups, long Unicode property names)
// and compiled once. Constructs RE2 cannot run in linear time (look-around,
// back-references) are refused with a message saying so.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include <re2/re2.h>

namespace vesnar::platform::json_schema::regex {

// A compiled "pattern": an unanchored search, linear in the text.
//
// Patterns of the common shape "^" then ASCII classes or literals with
// counts, optionally "$" (for example ^[a-z][a-z0-9_]{2,31}$), whose greedy
// reading is the only possible one, run on a small table-driven matcher;
// every other pattern runs on RE2. Both give the same answer on every text.
// Safe to use from several threads at once.
class Pattern {
 public:
  // The pattern, or the reason it cannot be used, e.g.
  //   look-around assertions are not supported
  //   pattern would compile to more than the limit of 100,000 instructions ...
  // (a pattern RE2 would compile past kMaxPatternProgram, by an estimate
  // made before RE2 sees it, platform/text/regex_size.h).
  static std::expected<std::unique_ptr<const Pattern>, std::string> compile(std::string_view pattern);
  // Forces RE2 (to hold the small matcher to it in tests).
  static std::expected<std::unique_ptr<const Pattern>, std::string> compile_re2(std::string_view pattern);

  bool search(std::string_view text) const;
  bool uses_re2() const { return re2_ != nullptr; }

 private:
  struct Atom {
    std::uint64_t set[2] = {0, 0};  // ASCII members
    std::uint32_t min = 1;
    std::uint32_t max = 1;
  };
  static bool parse_simple(std::string_view pattern, std::vector<Atom>& atoms, bool& anchored_end);

  std::vector<Atom> atoms_;
  bool anchored_end_ = false;
  std::unique_ptr<const RE2> re2_;
};

// Whether `pattern` is a well-formed ECMA-262 regular expression, including
// the look-around and back-references that Pattern refuses, and counts of
// any size in counted quantifiers. Linear in the text, which is never
// compiled: a text longer than kMaxPatternBytes is answered false unread,
// as one that could not be checked (and could not be compiled as a
// pattern either).
bool is_ecma_syntax(std::string_view pattern);

}  // namespace vesnar::platform::json_schema::regex
