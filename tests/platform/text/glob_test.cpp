/*
 * Checks glob matching from both sides: patterns that compile are run against whole texts, and
 * malformed ones must fail with a byte offset and a message. A pattern goes through Glob::compile,
 * and matches is called on the result, which holds a glob only if compiling succeeded. The last
 * two tests use glob_match, which does both in one call and hands back a compile error.
 */
#include "platform/text/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace vesnar::platform::text {
namespace {

struct MatchCase {
  const char* pattern;
  std::string text;
  bool expected;
};

// Whole-text matching: `?` one character, `*` any run (slashes included),
// classes, complements, escapes; case-sensitive.
TEST(Glob, MatchesWholeText) {
  // A complement still consumes one character, so "[!a-c]" fails on empty text. Ranges compare
  // characters, not bytes: \xC3\xA0 to \xC3\xBF spans U+00E0 to U+00FF, and \xC3\xA9 is U+00E9,
  // inside it.
  const MatchCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"abc", "ABC", false},
      {"AB*", "abc", false},
      {"a*", "a/b", true},
      {"*", "", true},
      {"*", "any/thing", true},
      {"**", "x", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "axxbc", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "acb", false},
      {"*ab", "aab", true},
      {"ab*ab", "ab", false},  // head and tail may not overlap
      {"ab*ab", "abab", true},
      {"a*a*a", "aa", false},
      {"a*a*a", "aaa", true},
      {"*x*", "abc", false},
      {"*x*", "abxc", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"?", "\xC3\xA9", true},          // one character, two bytes
      {"??", "\xC3\xA9", false},
      {"?", "\xF0\x9F\x98\x80", true},  // one character above U+FFFF
      {"a?c", "a/c", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[!a-c]", "", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[^a]", "^", true},  // only "!" complements
      {"[\\]]", "]", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"*.toml", "variables/a.toml", true},
      {"*.toml", "a.toml.bak", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // pattern that compiled.
    ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error().display();
    EXPECT_EQ(g->matches(c.text), c.expected) << "pattern " << c.pattern << " text " << c.text;
  }
}

TEST(Glob, RejectsBadPatterns) {
  struct Case {
    const char* pattern;
    std::size_t offset;
    const char* message;
  };
  // The offset is where the faulty construct starts: the "[" at 1 in "a[bc", the z at 1 in
  // "[z-a]". In "[a\" the trailing escape is reported at 2, ahead of the unclosed class. A "]"
  // right after "[" or "[!" is a member, so "[]" is still open.
  const Case cases[] = {
      {"[", 0, "unclosed character class"},
      {"a[bc", 1, "unclosed character class"},
      {"[!]", 0, "unclosed character class"},
      {"[]", 0, "unclosed character class"},
      {"ab\\", 2, "dangling escape"},
      {"[a\\", 2, "dangling escape"},
      {"[z-a]", 1, "character range is out of order"},
      {"a\xFF", 1, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_FALSE(g.has_value()) << c.pattern;
    EXPECT_EQ(g.error().offset, c.offset) << c.pattern;
    EXPECT_EQ(g.error().message, c.message) << c.pattern;
  }
  EXPECT_EQ(Glob::compile("[").error().display(), "unclosed character class at byte 0 of glob pattern");
}

TEST(Glob, InvalidTextBytesAreOneCharacterEach) {
  auto g = Glob::compile("a?b");
  ASSERT_TRUE(g.has_value());
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_TRUE(g->matches("a\xFF" "b"));
  EXPECT_FALSE(g->matches("a\xFF\xFF" "b"));
}

// Patterns that make a backtracking matcher exponential finish at once here;
// the time bound itself is measured in bench/.
TEST(Glob, PathologicalPatternStaysCorrect) {
  std::string text(4096, 'a');
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "a*";
  EXPECT_TRUE(glob_match(pattern, text).value());
  // The text holds no b, so every way of sharing its 4096 letters among the 30 stars has to fail.
  EXPECT_FALSE(glob_match(pattern + "b", text).value());
}

TEST(Glob, OneStepHelperReportsErrors) {
  EXPECT_TRUE(glob_match("a*", "abc").value());
  EXPECT_FALSE(glob_match("[", "abc").has_value());
}

}  // namespace
}  // namespace vesnar::platform::text
