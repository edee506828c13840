// lint::source::line_index: byte offsets of a document to zero-based lines
// and UTF-16 characters, and back.
//
// Only the line feed ends a line (a carriage return before it is the last
// character of its line), so a text has one line more than it has line
// feeds. Offsets past the text or inside a multi-byte character never fail:
// they are clamped and snapped to a character boundary first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"

namespace vesnar::lint::source::line_index {

class LineIndex {
 public:
  LineIndex() : line_starts_{0} {}
  // Owns the text (the document reads it from here); one pass over its bytes.
  explicit LineIndex(std::string text);

  const std::string& text() const noexcept { return text_; }
  // 0, then the offset just after every line feed, ascending.
  const std::vector<std::size_t>& line_starts() const noexcept { return line_starts_; }
  std::size_t len() const noexcept { return text_.size(); }

  // The line and UTF-16 character of `offset`, after clamping it to the text
  // and moving it down to a character boundary. Lines are found by bisection.
  // Characters cost nothing in an ASCII text; otherwise they are counted from
  // the nearest checkpoint (at most kCheckpointStride bytes), so many
  // positions on one long line stay linear in the text.
  diagnostics::SourcePosition position(std::size_t offset) const;

  // The byte offset of a line and UTF-16 character. A character past the
  // end of its line gives the start of the next line (just after the line
  // feed), or len() on the last line; a line past the last gives len();
  // a character between the two units of a surrogate pair gives the start
  // of that character.
  std::size_t offset_for_line_character(std::size_t line, std::size_t character) const;

  // Bytes between two checkpoints of a non-ASCII text.
  static constexpr std::size_t kCheckpointStride = 256;

 private:
  // UTF-16 units of the text before the character boundary `offset`.
  std::size_t units_before(std::size_t offset) const;

  std::string text_;
  std::vector<std::size_t> line_starts_;
  bool ascii_ = true;
  // For a non-ASCII text that is valid UTF-8: the UTF-16 units before the
  // character boundary at or just below each multiple of the stride. A text
  // that is not valid UTF-8 has none, and its lines are counted whole.
  std::vector<std::size_t> checkpoint_offsets_;
  std::vector<std::size_t> checkpoint_units_;
};

}  // namespace vesnar::lint::source::line_index
