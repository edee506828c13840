// Reference texts, reference markers and schema "$ref" links: what
// hydration reads of a catalog schema and of the values it marks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resolve/hydrate.h"

namespace vesnar::resolve::hydrate {

constexpr std::string_view kSchemaSuffix = ".schema.json";
constexpr std::string_view kCatalogUriPrefix = "vesnar://catalogs/";
constexpr std::string_view kCatalogSpecPrefix = "catalog=";

struct ReferenceText {
  std::string_view key;
  std::optional<std::string_view> pointer;
};

// "<key>", "<key>#" or "<key>#/<pointer>"; nothing for an empty text, one
// beginning with "#", or a "#" followed by anything but "/".
std::optional<ReferenceText> parse_reference_text(std::string_view text);

// The member `name` of an object, or null (also for a value that is no
// object).
const JsonValue* member(const JsonValue& object, std::string_view name);
// The same when the member is a text.
const std::string* string_member(const JsonValue& object, std::string_view name);

// The target catalogs of a reference marker naming catalogs; empty for
// `true` and for markers that name none.
std::vector<std::string_view> target_catalogs(const JsonValue& marker);

}  // namespace vesnar::resolve::hydrate
