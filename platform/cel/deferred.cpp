// platform/cel: lists and maps whose contents a source builds on first read
// (value.h, "Deferred contents"), made in recycled blocks (recycled.h), as
// a query makes and drops some for each entry it reads. The container is made empty and not
// const, so that the one reader that builds its contents may fill it in
// place; every reader sees it only once built (Pending's acquire and
// release order the filling before any read). Releasing one hands the
// values it holds to a loop (release_deferred).
#include <memory>
#include <utility>
#include <vector>

#include "platform/cel/recycled.h"
#include "platform/cel/value.h"

namespace vesnar::platform::cel {

Value Value::deferred_list(std::unique_ptr<ListSource> source) {
  auto list = std::allocate_shared<List>(RecyclingAllocator<List>());
  list->pending_.set(std::move(source));
  return Value::list(std::shared_ptr<const List>(std::move(list)));
}

Value Value::deferred_map(std::unique_ptr<MapSource> source) {
  auto map = std::allocate_shared<Map>(RecyclingAllocator<Map>());
  map->pending_.set(std::move(source));
  return Value::map(std::shared_ptr<const Map>(std::move(map)));
}

namespace detail {

namespace {

// The values waiting to be released by the outermost release on this
// thread, or null outside one.
thread_local std::vector<Value>* t_releasing = nullptr;

template <typename Take>
void release_all(std::size_t count, Take take) {
  if (t_releasing != nullptr) {
    for (std::size_t i = 0; i < count; ++i) t_releasing->push_back(take(i));
    return;
  }
  std::vector<Value> releasing;
  releasing.reserve(count);
  for (std::size_t i = 0; i < count; ++i) releasing.push_back(take(i));
  t_releasing = &releasing;
  while (!releasing.empty()) {
    // Destroyed here: a deferred container it was the last to hold adds
    // its own values to the list instead of releasing them.
    Value last = std::move(releasing.back());
    releasing.pop_back();
  }
  t_releasing = nullptr;
}

}  // namespace

void release_deferred(std::vector<Value>& values) {
  release_all(values.size(), [&](std::size_t i) { return std::move(values[i]); });
}

void release_deferred(std::vector<std::pair<Value, Value>>& entries) {
  release_all(entries.size(), [&](std::size_t i) { return std::move(entries[i].second); });
}

}  // namespace detail

void List::build_deferred() const {
  pending_.build_once([this](ListSource& source) {
    std::vector<Value> items = source.build_list();
    static_cast<std::vector<Value>&>(const_cast<List&>(*this)) = std::move(items);
  });
}

void Map::build_deferred() const {
  pending_.build_once([this](MapSource& source) {
    // Pending's assignment keeps the state it has: only the contents move.
    const_cast<Map&>(*this) = source.build_map();
  });
}

}  // namespace vesnar::platform::cel
