// Equality of JSON values as JSON Schema defines it (see equality.h).
#include "platform/json_schema/equality.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/hash/keyed_hash.h"

namespace vesnar::platform::json_schema {
namespace {

bool numbers_equal(const Value& a, const Value& b) {
  if (a.is_number_float() || b.is_number_float()) {
    auto ld = [](const Value& v) {
      return v.is_number_unsigned() ? static_cast<long double>(v.get<std::uint64_t>())
             : v.is_number_integer() ? static_cast<long double>(v.get<std::int64_t>())
                                     : static_cast<long double>(v.get<double>());
    };
    return ld(a) == ld(b);
  }
  auto wide = [](const Value& v) {
    return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                  : static_cast<__int128>(v.get<std::int64_t>());
  };
  return wide(a) == wide(b);
}

}  // namespace

bool schema_equal(const Value& a, const Value& b, std::size_t depth, bool& too_deep) {
  if (depth > kMaxEvaluationDepth) {
    too_deep = true;
    return false;
  }
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::null:
      return true;
    case Value::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Value::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!schema_equal(a[i], b[i], depth + 1, too_deep)) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !schema_equal(*ia, *ib, depth + 1, too_deep)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

namespace {

// What hashing an item met on its way, which follows schema_equal's order:
// a NaN (the item then equals nothing, itself included) or the nesting cap,
// whichever came first. Either ends the walk, so that items alike up to the
// cap, which schema_equal cannot tell apart, hash alike.
struct HashWalk {
  bool ended = false;
  bool never_equal = false;
};

// Hash consistent with schema_equal: numbers hash by value in every kind
// (an integer and a double of one value alike). Every part goes through the
// process's keyed hash: a caller's items must not be able to share one.
std::size_t schema_hash(const Value& v, std::size_t depth, HashWalk& walk) {
  if (depth > kMaxEvaluationDepth) {
    walk.ended = true;
    return 0;
  }
  hash::WordHasher h;
  h.add(static_cast<std::uint64_t>(v.is_number() ? Value::value_t::number_float : v.type()));
  if (v.is_number_float() && std::isnan(v.get<double>())) {
    walk.ended = walk.never_equal = true;
  } else if (v.is_number()) {
    h.add(v.is_number_unsigned() ? hash::integer(v.get<std::uint64_t>())
          : v.is_number_integer() ? hash::integer(v.get<std::int64_t>())
                                  : hash::number(v.get<double>()));
  } else if (v.is_string()) {
    h.add(hash::bytes(v.get_ref<const std::string&>()));
  } else if (v.is_boolean()) {
    h.add(v.get<bool>() ? 1 : 2);
  } else if (v.is_array()) {
    for (const auto& e : v) {
      h.add(schema_hash(e, depth + 1, walk));
      if (walk.ended) break;
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end() && !walk.ended; ++it) {
      h.add(hash::bytes(it.key()));
      h.add(schema_hash(*it, depth + 1, walk));
    }
  }
  return static_cast<std::size_t>(h.finish());
}

}  // namespace

// The first pair by position that equals or nests too deep to compare:
// smallest first index, then smallest second. Pairwise, for the short
// arrays schemas usually see.
std::optional<ItemPair> first_pair_pairwise(const Value::array_t& arr) {
  for (std::size_t i = 0; i < arr.size(); ++i) {
    for (std::size_t j = i + 1; j < arr.size(); ++j) {
      bool too_deep = false;
      if (schema_equal(arr[i], arr[j], 0, too_deep) || too_deep) return ItemPair{i, j, too_deep};
    }
  }
  return std::nullopt;
}

// The same pair as first_pair_pairwise, in n log n: items sorted by hash,
// then by position, fall into classes of one run of equal hashes; each
// item is compared with the first item of the classes met so far in its
// run (more than one only when unequal items share a hash by chance). The
// first item of a class and the next to join it are the class's first
// pair; the answer is the smallest of those. An item holding a NaN equals
// nothing and never joins a run.
std::optional<ItemPair> first_pair_hashed(const Value::array_t& arr) {
  std::vector<std::pair<std::size_t, std::size_t>> hashed;
  hashed.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    HashWalk walk;
    const std::size_t h = schema_hash(arr[i], 0, walk);
    if (!walk.never_equal) hashed.emplace_back(h, i);
  }
  std::sort(hashed.begin(), hashed.end());
  std::optional<ItemPair> best;
  std::vector<std::size_t> classes;  // the first item of each class in the run
  for (std::size_t start = 0, end = 0; start < hashed.size(); start = end) {
    end = start + 1;
    while (end < hashed.size() && hashed[end].first == hashed[start].first) ++end;
    if (end - start < 2) continue;
    classes.clear();
    for (std::size_t k = start; k < end; ++k) {
      const std::size_t item = hashed[k].second;
      bool joined = false;
      for (const std::size_t first : classes) {
        bool too_deep = false;
        if (!schema_equal(arr[first], arr[item], 0, too_deep) && !too_deep) continue;
        if (!best || std::pair(first, item) < std::pair(best->first, best->second)) {
          best = ItemPair{first, item, too_deep};
        }
        joined = true;
        break;
      }
      if (!joined) classes.push_back(item);
    }
  }
  return best;
}

}  // namespace vesnar::platform::json_schema
