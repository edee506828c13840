// platform/toml spans: byte offsets to line and column, and spanned-tree
// accessors. The only place that turns an offset into a line and column.
#include "platform/toml/spans.h"

#include <algorithm>

namespace vesnar::platform::toml {

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  LineColumn lc;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lc.line;
      line_start = i + 1;
    }
  }
  // Count code points: every byte that is not a UTF-8 continuation byte.
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++lc.column;
  }
  return lc;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
  }
  return "value";
}

const SpannedMember* SpannedValue::find(std::string_view key) const {
  const SpannedTable* table = as_table();
  if (table == nullptr) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : &it->second;
}

}  // namespace vesnar::platform::toml
