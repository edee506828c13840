// platform/cel: allocation of syntax-tree nodes. A per-thread free list of
// node-sized blocks, capped so that an idle thread keeps little; a node freed
// on another thread simply joins that thread's list. Sanitizer builds use
// the general allocator so that misuse of freed nodes is still caught.
#include <new>

#include "platform/cel/ast.h"

namespace vesnar::platform::cel {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

constexpr std::size_t kMaxCached = 4096;

struct FreeList {
  void* head = nullptr;
  std::size_t count = 0;
  bool dead = false;
  ~FreeList() {
    dead = true;
    while (head) {
      void* next = *static_cast<void**>(head);
      ::operator delete(head);
      head = next;
    }
    count = 0;
  }
};

thread_local FreeList t_free;

}  // namespace

void* Expr::operator new(std::size_t size) {
  if (kPooled && size == sizeof(Expr) && t_free.head) {
    void* p = t_free.head;
    t_free.head = *static_cast<void**>(p);
    --t_free.count;
    return p;
  }
  return ::operator new(size);
}

void Expr::operator delete(void* p, std::size_t size) noexcept {
  if (kPooled && size == sizeof(Expr) && !t_free.dead && t_free.count < kMaxCached) {
    *static_cast<void**>(p) = t_free.head;
    t_free.head = p;
    ++t_free.count;
    return;
  }
  ::operator delete(p);
}

}  // namespace vesnar::platform::cel
