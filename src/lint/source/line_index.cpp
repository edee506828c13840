// lint::source::line_index: the line table of one document and the two
// conversions over it.
#include "lint/source/line_index.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/text/utf8.h"

namespace vesnar::lint::source::line_index {

namespace text = platform::text;

// Collects line starts first, then checkpoints. "a\nb\n" gives starts 0, 2 and 4, so a trailing
// line feed opens an empty last line whose start equals the length.
LineIndex::LineIndex(std::string source) : text_(std::move(source)), line_starts_{0} {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  // After a line feed in the last byte the remaining count is 0, so memchr returns null and the
  // loop ends.
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', n - (p - data)))) != nullptr;) {
    ++p;
    line_starts_.push_back(static_cast<std::size_t>(p - data));
  }
  ascii_ = std::all_of(text_.begin(), text_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Counting is additive over character boundaries only in valid UTF-8.
  if (ascii_ || !text::is_valid_utf8(text_)) return;
  std::size_t previous = 0;
  std::size_t units = 0;
  // The bound includes n because units_before may be asked for the end of the text: with n = 512
  // it looks up checkpoint 2. Each round counts only the bytes since the previous boundary, which
  // keeps the pass linear.
  for (std::size_t at = 0; at <= n; at += kCheckpointStride) {
    const std::size_t boundary = text::floor_char_boundary(text_, at);
    units += text::utf16_length(std::string_view(data + previous, boundary - previous));
    checkpoint_offsets_.push_back(boundary);
    checkpoint_units_.push_back(units);
    previous = boundary;
  }
}

// Needs checkpoints and an offset on a character boundary within the text. Offset 600 starts from
// checkpoint 2, near byte 512, and counts only the rest.
std::size_t LineIndex::units_before(std::size_t offset) const {
  // Checkpoint k lies at most three bytes below k * stride, so never above
  // an offset at or past k * stride.
  const std::size_t k = offset / kCheckpointStride;
  const std::size_t from = checkpoint_offsets_[k];
  return checkpoint_units_[k] + text::utf16_length(std::string_view(text_.data() + from, offset - from));
}

diagnostics::SourcePosition LineIndex::position(std::size_t offset) const {
  offset = text::floor_char_boundary(text_, std::min(offset, text_.size()));
  auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  std::size_t line = static_cast<std::size_t>(after - line_starts_.begin()) - 1;
  std::size_t start = line_starts_[line];
  if (ascii_) return {line, offset - start};
  if (checkpoint_offsets_.empty()) return {line, text::utf16_length(std::string_view(text_.data() + start, offset - start))};
  return {line, units_before(offset) - units_before(start)};
}

std::size_t LineIndex::offset_for_line_character(std::size_t line, std::size_t character) const {
  const std::size_t len = text_.size();
  const std::size_t start = line < line_starts_.size() ? line_starts_[line] : len;
  // Without the first test, the largest line number plus one would wrap to 0 and pass as an
  // existing line.
  const bool has_next = line != std::numeric_limits<std::size_t>::max() && line + 1 < line_starts_.size();
  const std::size_t end = has_next ? line_starts_[line + 1] : len;
  if (start > end || !text::is_char_boundary(text_, start) || !text::is_char_boundary(text_, end)) return len;
  if (character == 0) return start;
  std::size_t count = 0;
  std::size_t p = start;
  while (p < end) {
    text::Decoded d = text::decode_utf8(text_, p);
    std::size_t units = text::utf16_units(d.scalar);
    // For a character of two units at the line's start, asking for character 1 gives 0 + 2 > 1, so
    // its own start is returned.
    if (count + units > character) return p;
    count += units;
    p += d.length;
    if (count == character) return p;
  }
  return end;
}

}  // namespace vesnar::lint::source::line_index
