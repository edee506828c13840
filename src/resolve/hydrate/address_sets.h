// Persistent sets of addresses, for the chains of entries and the schema
// nodes applied to one value during hydration.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/hash/keyed_hash.h"

namespace vesnar::resolve::hydrate {

// Sets of addresses that share their nodes: a set is the index of its root
// in the pool (kEmpty for the empty set), and adding to a set copies the
// nodes on one path of a treap. Priorities are hashes of the addresses, so
// a set of n addresses is about log n deep whatever order they come in;
// how deep exactly, and so how many nodes an addition copies, follows the
// process's hash key and the addresses.
class AddressSets {
 public:
  using Set = std::uint32_t;
  static constexpr Set kEmpty = 0;
  static constexpr std::size_t kNodeBytes = 24;

  AddressSets() { make(nullptr, 0, kEmpty, kEmpty); }

  // The number of addresses in `set`.
  std::uint32_t size(Set set) const { return at(set).size; }

  // What adding to a set of `n` addresses copies, as a charge that depends
  // on n alone: 1 + 1.25 log2 n nodes, what an addition copies on average
  // when the addresses come in no order (measured up to 20,000: about 1.2
  // log2 n; about 0.75 log2 n when they ascend).
  static constexpr std::uint64_t addition_bytes(std::uint32_t n) {
    return kNodeBytes * (1 + 5 * static_cast<std::uint64_t>(std::bit_width(n)) / 4);
  }

  bool contains(Set set, const void* key) const {
    while (set != kEmpty) {
      const Node& node = at(set);
      if (node.key == key) return true;
      set = std::less<const void*>{}(key, node.key) ? node.left : node.right;
    }
    return false;
  }

  // `set` with `key` added; `set` itself when it holds it already.
  Set insert(Set set, const void* key) {
    if (contains(set, key)) return set;
    return add(set, key, static_cast<std::uint32_t>(platform::hash::word(reinterpret_cast<std::uintptr_t>(key))));
  }

  // Back to the empty set alone, keeping the storage.
  void clear() { size_ = 1; }

 private:
  struct Node {
    const void* key = nullptr;
    std::uint32_t priority = 0;
    Set left = kEmpty;
    Set right = kEmpty;
    std::uint32_t size = 0;  // of the subtree
  };
  static_assert(sizeof(Node) == kNodeBytes);

  // Nodes live in chunks that never move, so the pool grows without copying.
  static constexpr std::size_t kChunk = 256;

  const Node& at(Set set) const { return chunks_[set / kChunk][set % kChunk]; }

  Set make(const void* key, std::uint32_t priority, Set left, Set right) {
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<Node[]>(kChunk));
    const std::uint32_t count = size_ == 0 ? 0 : 1 + at(left).size + at(right).size;
    chunks_[size_ / kChunk][size_ % kChunk] = {key, priority, left, right, count};
    return static_cast<Set>(size_++);
  }

  // Recursion as deep as the treap: about 2 log n.
  Set add(Set set, const void* key, std::uint32_t priority) {
    if (set == kEmpty) return make(key, priority, kEmpty, kEmpty);
    const Node node = at(set);
    if (priority > node.priority) {
      const auto [left, right] = split(set, key);
      return make(key, priority, left, right);
    }
    if (std::less<const void*>{}(key, node.key)) {
      const Set left = add(node.left, key, priority);
      return make(node.key, node.priority, left, node.right);
    }
    const Set right = add(node.right, key, priority);
    return make(node.key, node.priority, node.left, right);
  }

  // The addresses of `set` below and above `key`, as new sets.
  std::pair<Set, Set> split(Set set, const void* key) {
    if (set == kEmpty) return {kEmpty, kEmpty};
    const Node node = at(set);
    if (std::less<const void*>{}(key, node.key)) {
      const auto [left, right] = split(node.left, key);
      return {left, make(node.key, node.priority, right, node.right)};
    }
    const auto [left, right] = split(node.right, key);
    return {make(node.key, node.priority, node.left, left), right};
  }

  std::vector<std::unique_ptr<Node[]>> chunks_;
  std::size_t size_ = 0;
};

using Set = AddressSets::Set;

}  // namespace vesnar::resolve::hydrate
