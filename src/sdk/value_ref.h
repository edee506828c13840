// sdk::ValueRef: a reference to one catalog entry's value, or a part of it
// named by a JSON pointer, resolved without any variable, context or trace.
//
// Written either as an address "catalog=<id>:entry=<key>[#<json-pointer>]"
// (parse) or as an entry-reference text "<key>[#<json-pointer>]" with the
// catalogs the caller pins, in order of preference (from_entry_ref).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "platform/json/json.h"

namespace vesnar::sdk {

struct ValueRef {
  std::vector<std::string> catalogs;   // pinned catalogs, first preferred
  std::string entry;                   // the entry key
  std::optional<std::string> pointer;  // absent or empty: the whole value

  // From an address of exactly a concrete catalog step and a concrete entry
  // step. Address::parse's failure is returned unchanged; another valid
  // shape fails with "a value reference address is
  // catalog=<id>:entry=<key>[#<json-pointer>], got `{}`" (the text).
  static error::Result<ValueRef> parse(std::string_view address);

  // From "<key>", "<key>#" or "<key>#/<pointer>" and at least one pin.
  // Failures: no pin "an entry reference needs at least one pinned catalog";
  // any other shape (empty key, a pointer not beginning "/") "value is not an
  // entry reference: {}" (the whole text). Keys and pins are not held to the
  // id grammar.
  static error::Result<ValueRef> from_entry_ref(std::string_view text, std::vector<std::string> pins);

  // "catalog={first pin}:entry={entry}", then "#" and the pointer when one
  // is present (an empty one leaves a trailing "#").
  std::string address() const;

  // The first pinned catalog that holds the entry supplies a copy of its
  // value, narrowed by the pointer. `lookup(catalog, entry)` returns the
  // stored value or nullptr. Failures:
  //   no pinned catalog has the entry
  //       "reference does not resolve: {} (no pinned catalog has the entry)"
  //   the pointer selects nothing  "reference points at a missing path: {}"
  // (both with address()).
  template <typename Lookup>
  error::Result<platform::json::Value> resolve_with(Lookup&& lookup) const {
    for (const std::string& catalog : catalogs) {
      if (const platform::json::Value* value = lookup(catalog, entry)) return select(*value);
    }
    return error::failf("reference does not resolve: {} (no pinned catalog has the entry)", address());
  }

 private:
  error::Result<platform::json::Value> select(const platform::json::Value& entry_value) const;
};

}  // namespace vesnar::sdk
