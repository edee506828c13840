// platform/cel: lists and maps whose contents a source builds on first read
// (value.h, "Deferred contents"). The container is made empty and not
// const, so that the one reader that builds its contents may fill it in
// place; every reader sees it only once built (Pending's acquire and
// release order the filling before any read).
#include <memory>
#include <utility>
#include <vector>

#include "platform/cel/value.h"

namespace vesnar::platform::cel {

Value Value::deferred_list(std::unique_ptr<ListSource> source) {
  auto list = std::make_shared<List>();
  list->pending_.set(std::move(source));
  return Value::list(std::shared_ptr<const List>(std::move(list)));
}

Value Value::deferred_map(std::unique_ptr<MapSource> source) {
  auto map = std::make_shared<Map>();
  map->pending_.set(std::move(source));
  return Value::map(std::shared_ptr<const Map>(std::move(map)));
}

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
