// The added functions built on predicates and on the unit hash: bucket, cidr
// and the RFC 3339 time comparisons.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "expression/function_args.h"
#include "expression/functions.h"
#include "expression/json_form.h"
#include "platform/text/excerpt.h"
#include "predicate/predicate.h"
#include "resolve/unit_hash.h"

namespace vesnar::expression::eval {

namespace cel = platform::cel;
namespace json = platform::json;
using cel::Call;
using cel::Value;

// ---------------------------------------------------------------------------
// bucket

Value fn_bucket(const Call& call) {
  constexpr std::string_view kName = "bucket";
  json::Value unit;
  const std::string* salt = nullptr;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  if (auto e = args::count(call, 4)) return *e;
  if (auto e = args::json(call, 0, kName, unit)) return *e;
  if (auto e = args::text(call, 1, salt)) return *e;
  if (auto e = args::integer(call, 2, lo)) return *e;
  if (auto e = args::integer(call, 3, hi)) return *e;
  // The unit's conversion was charged a step per value and its texts'
  // bytes, which bounds the compact text hashed; the salt is hashed too.
  if (auto e = cel::charge_steps(cel::steps_for_bytes(salt->size()))) return *e;
  const auto bucket = static_cast<std::int64_t>(resolve::stable_unit_hash(*salt, unit) % 10000);
  return Value::boolean(lo <= bucket && bucket < hi);
}

// ---------------------------------------------------------------------------
// cidr

Value fn_cidr(const Call& call) {
  constexpr std::string_view kName = "cidr";
  constexpr std::string_view kNotStrings = "CIDR argument must be a string or list of strings";
  const std::string* address_text = nullptr;
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::text(call, 0, address_text)) return *e;
  if (auto e = cel::charge_steps(cel::scan_steps(address_text->size()))) return *e;
  auto address = predicate::parse_ip_address(*address_text);
  if (!address) {
    return cel::function_error(kName,
                               fmt::format("invalid IP address: {}", platform::text::value_excerpt(*address_text)));
  }
  if (auto e = args::json_form(call, 1, kName)) return *e;

  // The blocks are the texts of the operand's JSON form: one text, or a
  // list of texts; every item must be a text before any block is parsed.
  const Value& blocks = call.args[1];
  std::span<const Value> items(&blocks, 1);
  if (blocks.kind() == cel::Kind::List) {
    items = blocks.as_list();
  } else if (!json_form::is_text(blocks.kind())) {
    return cel::function_error(kName, std::string(kNotStrings));
  }
  for (const Value& item : items) {
    if (!json_form::is_text(item.kind())) return cel::function_error(kName, std::string(kNotStrings));
  }

  std::vector<predicate::CidrBlock> parsed;
  parsed.reserve(items.size());
  std::string storage;
  for (const Value& item : items) {
    auto text = json_form::text(item, kName, storage);
    if (!text) return std::move(text.error());
    if (auto e = cel::charge_steps(cel::scan_steps(text->size()))) return *e;
    auto block = predicate::CidrBlock::parse(*text);
    if (!block) {
      return cel::function_error(kName, fmt::format("CIDR block is invalid: {}", platform::text::value_excerpt(*text)));
    }
    parsed.push_back(std::move(*block));
  }
  for (const auto& block : parsed) {
    if (block.contains(*address)) return Value::boolean(true);
  }
  return Value::boolean(false);
}

// ---------------------------------------------------------------------------
// Times

namespace {

constexpr std::string_view kNotTimestamp = "argument must be an RFC3339 timestamp";

// Parses one text operand; on failure sets `error` to the function error.
std::optional<predicate::Rfc3339Timestamp> timestamp(const std::string& text, std::string_view name,
                                                     std::optional<Value>& error) {
  auto t = predicate::parse_rfc3339_timestamp(text);
  if (!t) error = cel::function_error(name, std::string(kNotTimestamp));
  return t;
}

// Two-operand comparison: parses a, then b, and applies `holds`.
template <typename Holds>
Value compare_times(const Call& call, std::string_view name, Holds holds) {
  const std::string* a_text = nullptr;
  const std::string* b_text = nullptr;
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::text(call, 0, a_text)) return *e;
  if (auto e = args::text(call, 1, b_text)) return *e;
  if (auto e = cel::charge_steps(cel::search_steps(a_text->size() + b_text->size()))) return *e;
  std::optional<Value> error;
  auto a = timestamp(*a_text, name, error);
  if (!a) return *error;
  auto b = timestamp(*b_text, name, error);
  if (!b) return *error;
  return Value::boolean(holds(*a, *b));
}

}  // namespace

Value fn_time_after(const Call& call) {
  return compare_times(call, "timeAfter", [](const auto& a, const auto& b) { return a > b; });
}

Value fn_time_at_or_after(const Call& call) {
  return compare_times(call, "timeAtOrAfter", [](const auto& a, const auto& b) { return a >= b; });
}

Value fn_time_before(const Call& call) {
  return compare_times(call, "timeBefore", [](const auto& a, const auto& b) { return a < b; });
}

Value fn_time_at_or_before(const Call& call) {
  return compare_times(call, "timeAtOrBefore", [](const auto& a, const auto& b) { return a <= b; });
}

// start <= t < end. When t is before start the end text is never parsed, so
// an invalid end does not fail the call.
Value fn_time_between(const Call& call) {
  constexpr std::string_view kName = "timeBetween";
  const std::string* t_text = nullptr;
  const std::string* start_text = nullptr;
  const std::string* end_text = nullptr;
  if (auto e = args::count(call, 3)) return *e;
  if (auto e = args::text(call, 0, t_text)) return *e;
  if (auto e = args::text(call, 1, start_text)) return *e;
  if (auto e = args::text(call, 2, end_text)) return *e;
  if (auto e = cel::charge_steps(cel::search_steps(t_text->size() + start_text->size() + end_text->size()))) {
    return *e;
  }
  std::optional<Value> error;
  auto t = timestamp(*t_text, kName, error);
  if (!t) return *error;
  auto start = timestamp(*start_text, kName, error);
  if (!start) return *error;
  if (*t < *start) return Value::boolean(false);
  auto end = timestamp(*end_text, kName, error);
  if (!end) return *error;
  return Value::boolean(*t < *end);
}

}  // namespace vesnar::expression::eval
