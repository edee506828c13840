// The stable unit hash that places a unit into a bucket.
//
// It must give the same number for the same salt and unit on every machine
// and in every release: running allocations and the CEL `bucket` function
// depend on it. It therefore rests only on FNV-1a and on the frozen compact
// JSON writer of platform/json.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/json/json.h"

namespace vesnar::resolve {

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3) over
// the bytes of `salt`, then ":", then the unit text: a string unit's content
// (no quotes, no escapes), any other unit's compact JSON (sorted keys, no
// white space, floats as platform::json::write_double writes them).
// Example: salt "s", unit "abc" hashes the bytes s:abc; unit ["abc"] hashes
// s:["abc"]; unit 42 hashes s:42.
std::uint64_t stable_unit_hash(std::string_view salt, const platform::json::Value& unit);

}  // namespace vesnar::resolve
