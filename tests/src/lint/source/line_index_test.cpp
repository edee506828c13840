// Byte offsets to lines and UTF-16 characters and back.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "lint/source/line_index.h"
#include "lint/source/source.h"
#include "platform/text/utf8.h"

namespace {

using vesnar::lint::source::line_index::LineIndex;

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

TEST(LineIndex, LineStartsFollowLineFeedsOnly) {
  EXPECT_EQ(LineIndex("").line_starts(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(LineIndex("a\nb").line_starts(), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(LineIndex("x\r\ny\n").line_starts(), (std::vector<std::size_t>{0, 3, 5}));
  EXPECT_EQ(LineIndex("a\rb").line_starts(), (std::vector<std::size_t>{0}));
}

TEST(LineIndex, Position) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::size_t line;
    std::size_t character;
  } cases[] = {
      {"", 0, 0, 0},
      {"", 100, 0, 0},
      {"a\nb", 1, 0, 1},
      {"a\nb", 2, 1, 0},
      {"a\nb", 3, 1, 1},
      {"x\r\ny", 2, 0, 2},  // the carriage return is a character of line 0
      {"x\r\ny", 3, 1, 0},
      {kEmoji + "b", 4, 0, 2},
      {kEmoji + "b", 2, 0, 0},  // inside the emoji: snapped down
      {kEmoji + "b", 5, 0, 3},
      {"\xC3\xA9" "a\n", 3, 0, 2},
      {"ab", 99, 0, 2},
  };
  for (const Case& c : cases) {
    auto p = LineIndex(c.text).position(c.offset);
    EXPECT_EQ(p.line, c.line) << c.text << " @" << c.offset;
    EXPECT_EQ(p.character, c.character) << c.text << " @" << c.offset;
  }
}

// Positions on long lines come from checkpoints; they must equal a plain
// count from the start of the line at every offset, across checkpoints that
// fall inside multi-byte characters, and in a text that is not valid UTF-8.
TEST(LineIndex, PositionsOnLongLinesMatchAPlainCount) {
  std::string mixed;
  for (int i = 0; i < 300; ++i) mixed += (i % 7 == 0 ? "\n" : "") + kEmoji + "ab\xC3\xA9" + "\xE2\x82\xAC";
  const std::vector<std::string> texts = {mixed, std::string(1000, 'x') + kEmoji + std::string(600, 'y'),
                                          mixed + "\xFF" + mixed};
  for (const auto& text : texts) {
    const LineIndex index(text);
    for (std::size_t offset = 0; offset <= text.size() + 1; ++offset) {
      const std::size_t at = vesnar::platform::text::floor_char_boundary(text, std::min(offset, text.size()));
      const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
      const std::size_t line_start = start == std::string::npos || at == 0 ? 0 : start + 1;
      const auto p = index.position(offset);
      ASSERT_EQ(p.character,
                vesnar::platform::text::utf16_length(std::string_view(text).substr(line_start, at - line_start)))
          << "offset " << offset << " of a text of " << text.size();
    }
  }
}

TEST(LineIndex, OffsetForLineCharacter) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::string text;
    std::size_t line;
    std::size_t character;
    std::size_t offset;
  } cases[] = {
      {"", 0, 0, 0},
      {"", 5, 3, 0},
      {"a\nb", 0, 5, 2},  // past the end of a line: start of the next
      {"a\nb", 1, 5, 3},  // past the end of the last line: the end
      {"a\nb", 1, 0, 2},
      {"a\nb", 0, 1, 1},
      {"a\nb", kMax, 0, 3},
      {kEmoji + "b", 0, 1, 0},  // between the units of a pair: its start
      {kEmoji + "b", 0, 2, 4},
      {kEmoji + "b", 0, 3, 5},
      {"x\r\ny", 0, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineIndex(c.text).offset_for_line_character(c.line, c.character), c.offset)
        << c.text << " " << c.line << ":" << c.character;
  }
}

TEST(SourceDocument, SpanLocation) {
  vesnar::lint::source::SourceDocument doc;
  doc.path = "variables/a.toml";
  doc.id = 7;
  doc.line_index = LineIndex(kEmoji + "b");

  auto inside = doc.span_location(1, 3);
  ASSERT_TRUE(inside.range && inside.span);
  EXPECT_EQ(inside.range->start.character, 0u);
  EXPECT_EQ(inside.range->end.character, 2u);
  EXPECT_EQ(inside.span->start, 1u);
  EXPECT_EQ(inside.span->end, 3u);
  EXPECT_EQ(inside.span->document, 7u);
  EXPECT_EQ(inside.path, "variables/a.toml");
  EXPECT_EQ(inside.anchor.kind, vesnar::diagnostics::LocationAnchor::Span);
  EXPECT_EQ(inside.anchor.document, std::optional<vesnar::diagnostics::DocId>(7));

  auto beyond = doc.span_location(50, 60);
  ASSERT_TRUE(beyond.range && beyond.span);
  EXPECT_EQ(beyond.range->start, (vesnar::diagnostics::SourcePosition{0, 3}));
  EXPECT_EQ(beyond.range->end, (vesnar::diagnostics::SourcePosition{0, 3}));
  EXPECT_EQ(beyond.span->start, 50u);
  EXPECT_EQ(beyond.span->end, 60u);

  auto reversed = doc.span_location(4, 1);
  EXPECT_EQ(reversed.range->start, reversed.range->end);
}

}  // namespace
