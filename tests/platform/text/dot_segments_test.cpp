/*
 * Checks that append_dot_segments walks a slash-separated path onto a list of segments, changing
 * the list in place, and returns false when the path climbs above the list's beginning.
 */
#include "platform/text/dot_segments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace vesnar::platform::text {
namespace {

TEST(DotSegments, ResolvesDotsAgainstTheSegmentsGiven) {
  using Segments = std::vector<std::string_view>;
  struct Case {
    Segments start;
    std::string_view path;
    std::optional<Segments> out;  // nothing: the path climbs above the start
  };
  // From an empty start, "a/../../b" adds a, the first ".." removes it and the second finds
  // nothing to remove, so the b after it no longer matters.
  const std::vector<Case> cases = {
      {{}, "a/b", Segments{"a", "b"}},
      {{"x"}, "../c/./d", Segments{"c", "d"}},
      {{"x", "y"}, "a//b/", Segments{"x", "y", "a", "b"}},
      {{"x"}, "", Segments{"x"}},
      {{"x"}, "./..", Segments{}},
      {{"x"}, "../..", std::nullopt},
      {{}, "..", std::nullopt},
      {{}, "a/../../b", std::nullopt},
      {{}, "...", Segments{"..."}},
  };
  for (const Case& c : cases) {
    Segments segments = c.start;
    const bool ok = append_dot_segments(segments, c.path);
    EXPECT_EQ(ok, c.out.has_value()) << c.path;
    if (ok && c.out) {
      EXPECT_EQ(segments, *c.out) << c.path;
    }
  }
}

}  // namespace
}  // namespace vesnar::platform::text
