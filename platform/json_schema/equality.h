// platform/json_schema: equality of JSON values as JSON Schema defines it,
// for "const", "enum" and "uniqueItems".
//
// Numbers are equal by value whatever their kind (1 equals 1.0); strings,
// booleans and null by content; arrays item by item; objects member by
// member. Comparing values nested past kMaxEvaluationDepth decides nothing:
// the comparison answers false and sets its `too_deep` flag, which the
// caller turns into a halt.
//
// Cost: schema_equal is linear in the smaller value. first_pair_pairwise is
// quadratic in the array's length (for the short arrays schemas usually
// see); first_pair_hashed gives the same answer in n log n, through the
// process's keyed hash, so a caller's items cannot be made to share one.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/json_schema/json_schema.h"

namespace vesnar::platform::json_schema {

bool schema_equal(const Value& a, const Value& b, std::size_t depth, bool& too_deep);

// Two items of an array that uniqueItems stops at: equal ones, or ones
// that cannot be compared because they nest past the cap.
struct ItemPair {
  std::size_t first = 0;
  std::size_t second = 0;
  bool too_deep = false;
};

// The first pair by position that equals or nests too deep to compare:
// smallest first index, then smallest second. Pairwise.
std::optional<ItemPair> first_pair_pairwise(const Value::array_t& arr);

// The same pair as first_pair_pairwise, in n log n.
std::optional<ItemPair> first_pair_hashed(const Value::array_t& arr);

}  // namespace vesnar::platform::json_schema
