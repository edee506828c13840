// FNV-1a over salt, ":" and the unit text.
#include "resolve/unit_hash.h"

#include <string>

namespace vesnar::resolve {
namespace {

constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kPrime;
  }
  return hash;
}

}  // namespace

std::uint64_t stable_unit_hash(std::string_view salt, const platform::json::Value& unit) {
  std::uint64_t hash = fnv1a(kOffsetBasis, salt);
  hash = fnv1a(hash, ":");
  if (unit.is_string()) {
    // The common case: hash the text in place, no copy.
    return fnv1a(hash, unit.get_ref<const platform::json::Value::string_t&>());
  }
  std::string text;
  platform::json::write_compact(unit, text);
  return fnv1a(hash, text);
}

}  // namespace vesnar::resolve
