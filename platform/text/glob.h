// platform/text/glob: shell-style wildcard patterns matched against a whole
// text.
//
// Syntax (case-sensitive, over Unicode scalar values of UTF-8 texts):
//   ?         exactly one character
//   *         any run of characters, the empty run and "/" included
//   [abc]     one character of the class; ranges "a-z" by code point
//   [!abc]    one character not in the class
//   \c        the character c itself (so "\*" matches a star)
//   anything else matches itself.
// Inside a class "]" is literal when it comes first (after "!"), "-" is
// literal first or last, and "\" escapes the next character.
//
// Compile errors (GlobError, with the byte offset of the offending token):
// an unclosed class, a range whose end is below its start, a trailing "\",
// and a pattern that is not valid UTF-8.
//
// Complexity: compile is O(|pattern|). matches() is O(|text| x |pattern|) in
// the worst case and never backtracks more than that: the pattern is split at
// its stars into star-free segments; the first is anchored at the start, the
// last at the end, and each middle segment is matched at its leftmost
// position after the previous one (leftmost is always safe, because a star
// absorbs whatever lies between). So no input makes it exponential, and for a
// fixed pattern the time is linear in the text.
//
// A Glob is immutable after compile and safe to share across threads.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesnar::platform::text {

struct GlobError {
  std::size_t offset = 0;  // byte offset into the pattern
  std::string message;     // e.g. "unclosed character class"

  // "{message} at byte {offset} of glob pattern"
  std::string display() const;
};

class Glob {
 public:
  // Compiles a pattern (syntax above).
  static std::expected<Glob, GlobError> compile(std::string_view pattern);

  // True when the whole text matches. A text that is not valid UTF-8 is
  // matched with each ill-formed sequence taken as one U+FFFD character.
  bool matches(std::string_view text) const;

  const std::string& pattern() const noexcept { return pattern_; }

 private:
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  struct Atom {
    enum class Kind : unsigned char { Char, Any, Class } kind;
    char32_t ch = 0;          // Char
    std::size_t klass = 0;    // Class: index into classes_
  };
  struct Class {
    bool negated = false;
    std::vector<Range> ranges;
  };

  bool atom_matches(const Atom& atom, char32_t c) const noexcept;
  bool segment_at(const std::vector<Atom>& seg, const std::u32string& text, std::size_t pos) const noexcept;

  std::string pattern_;
  // The pattern split at its stars. With no star there is one segment and
  // it must cover the whole text.
  std::vector<std::vector<Atom>> segments_;
  bool has_star_ = false;
  std::vector<Class> classes_;
};

// Compiles and matches in one step.
std::expected<bool, GlobError> glob_match(std::string_view pattern, std::string_view text);

}  // namespace vesnar::platform::text
