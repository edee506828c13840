// platform/cel: memory blocks of one size kept for reuse, for objects made
// and dropped once per value read in a loop (the deferred containers of a
// query's entries, and the sources behind them): a block freed goes to a
// short list of its thread, and the next object of its size made on that
// thread takes it back, instead of a round trip through the allocator.
//
// Each thread keeps at most kKept blocks per size; the rest go back to the
// allocator, and what a thread keeps is freed when it ends. A block may be
// freed on another thread than the one that took it. Under the address
// sanitizer a kept block is poisoned until it is taken again, so that a use
// after free is still caught.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VESNAR_RECYCLED_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define VESNAR_RECYCLED_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define VESNAR_RECYCLED_POISON(block, size) ((void)(block), (void)(size))
#define VESNAR_RECYCLED_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

namespace vesnar::platform::cel {

template <std::size_t Size, std::size_t Align>
class RecycledBlocks {
 public:
  static constexpr std::size_t kKept = 64;

  static void* take() {
    Kept& kept = local();
    if (kept.head == nullptr) return ::operator new(Size, std::align_val_t(Align));
    Node* node = kept.head;
    VESNAR_RECYCLED_UNPOISON(node, Size);
    kept.head = node->next;
    --kept.count;
    return node;
  }

  static void give(void* block) noexcept {
    Kept& kept = local();
    if (kept.count == kKept) {
      ::operator delete(block, std::align_val_t(Align));
      return;
    }
    kept.head = ::new (block) Node{kept.head};
    ++kept.count;
    VESNAR_RECYCLED_POISON(block, Size);
  }

 private:
  static_assert(Size >= sizeof(void*) && Align >= alignof(void*));
  struct Node {
    Node* next;
  };
  struct Kept {
    Node* head = nullptr;
    std::size_t count = 0;
    ~Kept() {
      while (head != nullptr) {
        VESNAR_RECYCLED_UNPOISON(head, Size);
        Node* next = head->next;
        ::operator delete(static_cast<void*>(head), std::align_val_t(Align));
        head = next;
      }
    }
  };
  static Kept& local() {
    thread_local Kept kept;
    return kept;
  }
};

// An allocator of single objects from recycled blocks, for
// std::allocate_shared (arrays go to the plain allocator).
template <typename T>
struct RecyclingAllocator {
  using value_type = T;
  using Blocks = RecycledBlocks<sizeof(T), std::max(alignof(T), alignof(void*))>;
  RecyclingAllocator() noexcept = default;
  template <typename U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(Blocks::take());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    Blocks::give(p);
  }
  template <typename U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vesnar::platform::cel
