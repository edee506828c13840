#include "platform/text/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vesnar::platform::text {
namespace {

using namespace std::string_literals;

struct Case {
  std::string path;     // the path's bytes
  std::string text;     // path_text
  std::string message;  // path_for_message
};

TEST(PathText, DecodesLossilyAndEscapesForMessages) {
  const Case cases[] = {
      {"", "", ""},
      // A plain UTF-8 path, separators, dots and non-ASCII names included,
      // and the characters only quoted_debug escapes stay as they are.
      {"/srv/pkg/./model/caf\u00e9.toml", "/srv/pkg/./model/caf\u00e9.toml", "/srv/pkg/./model/caf\u00e9.toml"},
      {"a b/\"q\"\\x", "a b/\"q\"\\x", "a b/\"q\"\\x"},
      // Bytes that are not UTF-8 are U+FFFD, one per maximal subpart, in
      // both forms; a message never shows them as \xHH.
      {"a/\xFF\xFE/b", "a/\xEF\xBF\xBD\xEF\xBF\xBD/b", "a/\xEF\xBF\xBD\xEF\xBF\xBD/b"},
      {"x\xE2\x82/y", "x\xEF\xBF\xBD/y", "x\xEF\xBF\xBD/y"},
      // Controls and bidirectional formatting are kept in the text and
      // escaped in a message.
      {"a\nb\x1b[31m", "a\nb\x1b[31m", "a\\u{a}b\\u{1b}[31m"},
      {"lint/\u202Eaul.lua\t\0"s, "lint/\u202Eaul.lua\t\0"s, "lint/\\u{202e}aul.lua\\u{9}\\u{0}"},
      // Ill-formed bytes next to a control: each handled on its own.
      {"\xC0\x7F", "\xEF\xBF\xBD\x7F", "\xEF\xBF\xBD\\u{7f}"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path(c.path);
    EXPECT_EQ(path_text(path), c.text) << testing::PrintToString(c.path);
    EXPECT_EQ(path_for_message(path), c.message) << testing::PrintToString(c.path);
  }
}

}  // namespace
}  // namespace vesnar::platform::text
