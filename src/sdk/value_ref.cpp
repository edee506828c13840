// sdk::ValueRef: parsing both written forms, the address text and the
// pointer step of a resolution.
#include "sdk/value_ref.h"

#include "address/address.h"

namespace vesnar::sdk {

namespace {

// Both halves matter: `parse` copies `id.id` out as a plain key, so a step of the right class
// whose id is not concrete must be turned away.
bool is_concrete(const address::Step& step, address::EntityClass entity_class) {
  return step.entity_class == entity_class && step.id.kind == address::StepId::Kind::Concrete;
}

}  // namespace

error::Result<ValueRef> ValueRef::parse(std::string_view text) {
  auto parsed = address::Address::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& steps = parsed->steps;
  // The size test comes first, so the short-circuit keeps `steps[0]` and `steps[1]` in bounds.
  if (steps.size() != 2 || !is_concrete(steps[0], address::EntityClass::Catalog) ||
      !is_concrete(steps[1], address::EntityClass::Entry)) {
    return error::failf("a value reference address is catalog=<id>:entry=<key>[#<json-pointer>], got `{}`", text);
  }
  ValueRef out;
  out.catalogs.push_back(steps[0].id.id);
  out.entry = steps[1].id.id;
  out.pointer = std::move(parsed->pointer);
  return out;
}

error::Result<ValueRef> ValueRef::from_entry_ref(std::string_view text, std::vector<std::string> pins) {
  if (pins.empty()) return error::fail("an entry reference needs at least one pinned catalog");
  // Splits at the first '#'; later ones stay in the pointer, so "a#/b#c" gives entry "a" and
  // pointer "/b#c".
  const std::size_t hash = text.find('#');
  ValueRef out;
  if (hash == std::string_view::npos) {
    out.entry = std::string(text);
  } else {
    out.entry = std::string(text.substr(0, hash));
    const std::string_view pointer = text.substr(hash + 1);
    // "key#" leaves `pointer` unset, so `address()` prints it without the '#'.
    if (!pointer.empty()) {
      if (pointer.front() != '/') return error::failf("value is not an entry reference: {}", text);
      out.pointer = std::string(pointer);
    }
  }
  // Catches both an empty text and one that starts with '#', such as "#/x".
  if (out.entry.empty()) return error::failf("value is not an entry reference: {}", text);
  out.catalogs = std::move(pins);
  return out;
}

// Names only the first pin, even when `resolve_with` found the entry in a later one.
std::string ValueRef::address() const {
  std::string out = "catalog=";
  if (!catalogs.empty()) out += catalogs.front();
  out += ":entry=";
  out += entry;
  if (pointer) {
    out += '#';
    out += *pointer;
  }
  return out;
}

// `resolve_with` returns this result for the first catalog holding the entry, so a missing path
// fails without trying later pins.
error::Result<platform::json::Value> ValueRef::select(const platform::json::Value& entry_value) const {
  if (!pointer || pointer->empty()) return entry_value;
  const platform::json::Value* part = platform::json::find_pointer(entry_value, *pointer);
  if (!part) return error::failf("reference points at a missing path: {}", address());
  return *part;
}

}  // namespace vesnar::sdk
