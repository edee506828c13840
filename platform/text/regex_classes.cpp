// The tables of a pattern's classes of code points.
#include "platform/text/regex_classes.h"

#include <algorithm>
#include <array>
#include <map>

namespace vesnar::platform::text {

// Expects one more bound than there are pieces, as bounds[k + 1] is read for the last piece too.
CodePointClasses::CodePointClasses(const std::vector<char32_t>& bounds, const std::vector<std::uint32_t>& piece_class,
                                   std::size_t count)
    : count_(count) {
  const std::size_t pieces = piece_class.size();
  // The piece holding c is the one before the first bound above c; bounds[0] is 0, so there is
  // one. With bounds 0, 97, 123, c = 97 finds index 2, hence piece 1.
  auto class_at = [&](char32_t c) {
    return piece_class[static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), c) - bounds.begin()) - 1];
  };
  for (char32_t c = 0; c < 128; ++c) ascii_[c] = static_cast<std::uint8_t>(class_at(c));
  // Equal blocks are stored once: each distinct block is numbered in order of appearance, and its
  // classes start at 64 times that number in block_classes_.
  std::map<std::array<std::uint8_t, 64>, std::uint16_t> blocks;
  block_.resize(0x10000 / 64);
  for (std::size_t b = 0; b < block_.size(); ++b) {
    std::array<std::uint8_t, 64> block{};
    const auto base = static_cast<char32_t>(b * 64);
    std::size_t k = static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), base) - bounds.begin()) - 1;
    for (char32_t c = 0; c < 64; ++c) {
      while (bounds[k + 1] <= base + c) ++k;
      block[c] = static_cast<std::uint8_t>(piece_class[k]);
    }
    auto [it, inserted] = blocks.emplace(block, static_cast<std::uint16_t>(blocks.size()));
    if (inserted) block_classes_.insert(block_classes_.end(), block.begin(), block.end());
    block_[b] = it->second;
  }
  for (std::size_t k = 0; k < pieces; ++k) {
    if (bounds[k + 1] <= 0x10000) continue;
    const std::uint8_t cls = static_cast<std::uint8_t>(piece_class[k]);
    if (!high_classes_.empty() && high_classes_.back() == cls) continue;
    // A piece that straddles U+10000 is clamped to start there, so the first entry is 0x10000 and
    // the search in of() has one to step back to.
    high_starts_.push_back(std::max<char32_t>(bounds[k], 0x10000));
    high_classes_.push_back(cls);
  }
}

std::uint32_t CodePointClasses::of(char32_t c) const {
  if (c < 0x10000) return below_10000(c);
  const auto at = std::upper_bound(high_starts_.begin(), high_starts_.end(), c);
  return high_classes_[static_cast<std::size_t>(at - high_starts_.begin()) - 1];
}

}  // namespace vesnar::platform::text
