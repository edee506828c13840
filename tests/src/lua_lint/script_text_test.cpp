// The one escaping of script text leaving the sandbox: which characters it
// escapes (and their neighbours it keeps), and that escaped text escapes to
// itself.
#include "lua_lint/script_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesnar::lua_lint {
namespace {

TEST(ScriptText, EscapesWhatMovesReordersOrBreaksALine) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"plain text, caf\u00e9 \U0001F600", "plain text, caf\u00e9 \U0001F600"},
      {"tab\tkept", "tab\tkept"},
      {"back\\slash \\x1b", "back\\slash \\x1b"},
      {"\x1b[2J", "\\x1b[2J"},
      {"cr\rlf\nnul", "cr\\x0dlf\\x0anul"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f c1\u0085\u009b", "del\\x7f c1\\xc2\\x85\\xc2\\x9b"},
      {"\u061c", "\\xd8\\x9c"},
      {"\u200e\u200f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
      {"\u2028\u2029", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
      {"\u202a\u202b\u202c\u202d\u202e", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae"},
      {"\u2066\u2067\u2068\u2069", "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      {"\ufeff", "\\xef\\xbb\\xbf"},
      // Their neighbours are ordinary characters.
      {"\u061b\u061d\u200d\u2027\u202f\u2065\u206a\ufefe\u00a0", "\u061b\u061d\u200d\u2027\u202f\u2065\u206a\ufefe\u00a0"},
      // Bytes that are not UTF-8, one escape each (a maximal subpart at a time).
      {"bad\xff\xc3(", "bad\\xff\\xc3("},
      {"\xe2\x80", "\\xe2\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped_script_text(c.text), c.escaped) << c.escaped;
    EXPECT_EQ(escaped_script_text(c.escaped), c.escaped) << "escaping twice: " << c.escaped;
  }
}

TEST(ScriptText, UnitsStopWhereTheWriterStops) {
  // A writer with room for three units gets a character and two whole
  // escapes, never part of one.
  std::vector<std::string> units;
  const bool whole = put_script_text("a\x1b\u202eb", [&units](std::string_view unit) {
    if (units.size() == 3) return false;
    units.emplace_back(unit);
    return true;
  });
  EXPECT_FALSE(whole);
  EXPECT_EQ(units, (std::vector<std::string>{"a", "\\x1b", "\\xe2"}));
}

}  // namespace
}  // namespace vesnar::lua_lint
