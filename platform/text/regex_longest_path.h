// platform/text/regex_longest_path: the longest path from a node of an
// automaton's graph, for the bound on what a search anchored at the start
// reads (regex_dfa.h, regex_positions.h): a search reads no more code
// points than its live nodes can follow one another, and one more.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vesnar::platform::text {

// Finds the most edges on a path from a node, in a graph of `nodes` nodes
// whose edges `next(node, cursor)` gives one at a time: the next successor
// of `node` from `cursor` on, moving `cursor` past it, or nothing when
// there is no more (the cursor starts at 0). Iterative: no recursion,
// whatever the graph. Each node's answer is kept across calls.
template <typename Next>
class LongestPath {
 public:
  LongestPath(std::size_t nodes, Next next) : next_(std::move(next)), color_(nodes, 0), longest_(nodes, 0) {}

  // The most edges on a path from `start`, or nothing when a cycle can be
  // reached from it. `work` counts the edges looked at.
  std::optional<std::uint64_t> from(std::uint32_t start, std::uint64_t& work) {
    if (color_[start] == kOnPath) return std::nullopt;
    if (color_[start] == kDone) return longest_[start];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{start, 0}};  // node, cursor
    color_[start] = kOnPath;
    while (!stack.empty()) {
      auto& [node, cursor] = stack.back();
      const std::optional<std::uint32_t> to = next_(node, cursor);
      if (!to) {
        color_[node] = kDone;
        const std::uint32_t done = node;
        stack.pop_back();
        if (!stack.empty()) longest_[stack.back().first] = std::max(longest_[stack.back().first], longest_[done] + 1);
        continue;
      }
      ++work;
      if (color_[*to] == kOnPath) return std::nullopt;
      if (color_[*to] == kDone) {
        longest_[node] = std::max(longest_[node], longest_[*to] + 1);
      } else {
        color_[*to] = kOnPath;
        stack.push_back({*to, 0});
      }
    }
    return longest_[start];
  }

 private:
  static constexpr std::uint8_t kOnPath = 1;
  static constexpr std::uint8_t kDone = 2;
  Next next_;
  std::vector<std::uint8_t> color_;
  std::vector<std::uint64_t> longest_;
};

}  // namespace vesnar::platform::text
