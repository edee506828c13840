// platform/text/regex_classes: the classes of code points a pattern tells
// apart (code points in the same leaves of the pattern are one class), and
// the tables that give a code point's class in a few instructions, for the
// automata that run a pattern without RE2 (regex_dfa.h, regex_positions.h).
//
// Immutable once built; safe to share across threads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/text/utf8.h"

namespace vesnar::platform::text {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

class CodePointClasses {
 public:
  CodePointClasses() = default;

  // The classes of the pieces between `bounds` (sorted, from 0, the last
  // past U+10FFFF): piece k, code points bounds[k] to bounds[k + 1] - 1, is
  // of class piece_class[k] (below 256).
  CodePointClasses(const std::vector<char32_t>& bounds, const std::vector<std::uint32_t>& piece_class,
                   std::size_t count);

  std::size_t count() const { return count_; }
  std::uint32_t ascii(unsigned char c) const { return ascii_[c]; }
  std::uint32_t below_10000(char32_t c) const { return block_classes_[std::size_t{block_[c >> 6]} * 64 + (c & 63)]; }
  std::uint32_t of(char32_t c) const;

 private:
  std::size_t count_ = 0;
  std::uint8_t ascii_[128] = {};
  // Code points below U+10000: block_[c >> 6] is a block of 64 classes in
  // block_classes_. Above: the class of the last range starting at or
  // below, by binary search.
  std::vector<std::uint16_t> block_;
  std::vector<std::uint8_t> block_classes_;
  std::vector<char32_t> high_starts_;
  std::vector<std::uint8_t> high_classes_;
};

// Calls `step` with the class of each code point of `text` in turn, while it
// returns true: kStopped when it returned false, kNotUtf8 (at once) where
// the text is not valid UTF-8, kDone at the end. The common code points,
// ASCII and two bytes long, are decoded here.
enum class ClassWalk { kDone, kStopped, kNotUtf8 };
template <typename Step>
inline ClassWalk walk_classes(std::string_view text, const CodePointClasses& classes, Step&& step) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char b = bytes[i];
    std::uint32_t cls;
    if (b < 0x80) {
      cls = classes.ascii(b);
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF && i + 1 < size && (bytes[i + 1] & 0xC0) == 0x80) {
      cls = classes.below_10000((char32_t{b} & 0x1F) << 6 | (bytes[i + 1] & 0x3F));
      i += 2;
    } else {
      const Decoded d = decode_utf8(text, i);
      if (!d.valid) return ClassWalk::kNotUtf8;
      cls = classes.of(d.scalar);
      i += d.length;
    }
    if (!step(cls)) return ClassWalk::kStopped;
  }
  return ClassWalk::kDone;
}

}  // namespace vesnar::platform::text
