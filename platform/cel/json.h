// platform/cel: conversion between CEL values and JSON values
// (platform/json's Value, nlohmann::json).
//
// JSON to CEL:
//   null -> null; true/false -> bool; string -> string;
//   an integer that fits an unsigned 64-bit integer -> uint;
//   a negative integer that fits a signed 64-bit integer -> int;
//   any other number -> double;
//   array -> list; object -> map with string keys.
// CEL to JSON:
//   null, bool, int, uint, double, string, list, map -> their JSON
//   counterparts (map keys become member names: strings as they are, ints,
//   uints and bools as their decimal/true/false text);
//   bytes -> base64 text (standard alphabet, padded);
//   timestamp -> RFC 3339 text in UTC ("2024-01-01T00:00:00Z", with up to
//   nine fraction digits when not whole seconds);
//   duration -> seconds text ("1.5s", "-3s");
//   type -> its name text.
// Failures (the message is returned): an error value; a NaN or infinite
// double ("double value {} has no JSON form"); two map keys with the same
// member name ("duplicate member name: {}"); nesting deeper than
// kMaxConversionDepth ("value nested deeper than the limit of 512 levels");
// a JSON form larger than kMaxConversionSize, counting 16 per value plus the
// bytes of every text ("value too large for JSON: its form exceeds the limit
// of 64 MiB": a CEL value shares what it repeats, its JSON form copies it,
// so a small list of one list repeated n times has n^2 values in JSON); a
// JSON value of a kind CEL lacks (binary, discarded).
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "platform/cel/env.h"
#include "platform/cel/value.h"
#include "platform/json/json.h"

namespace vesnar::platform::cel {

inline constexpr std::size_t kMaxConversionDepth = 512;
inline constexpr std::size_t kMaxConversionSize = std::size_t{64} << 20;

// Converting a value to or from JSON builds its counterpart: about 60 ns a
// value, and as much again a map member (its node found and linked in),
// made and freed, measured either way (bench/cel.cpp, BM_CelConversion), and
// about 100 bytes a value. A budget that pays for a conversion is charged
// that: kConversionSteps steps (env.h) a value and a map member, a step per
// kBytesPerStep bytes of texts and member names, and the bytes built (a
// container, a text or a map member 50 to 100 bytes besides its text). A
// conversion the budget cannot pay fails with the budget's Limit error text
// (of the limit reached first) and leaves the budget exhausted.
inline constexpr std::uint64_t kConversionSteps = 6;

// from_json marks the lists and maps it makes as having a JSON form
// (value.h). Nothing is charged.
std::expected<Value, std::string> from_json(const json::Value& value);
// The same, charged to `budget`.
std::expected<Value, std::string> from_json(const json::Value& value, EvalBudget& budget);
// Inside an evaluation (called by a registered function) the conversion is
// charged to the evaluation's budget.
std::expected<json::Value, std::string> to_json(const Value& value);
// The same, charged to `budget` wherever it runs.
std::expected<json::Value, std::string> to_json(const Value& value, EvalBudget& budget);

// What converting `value` to JSON and reading that back (from_json) gives,
// or the message the conversion fails with; inside an evaluation charged to
// the evaluation's budget. A list or map marked as made from JSON (value.h)
// is its own reading back: it is returned as it is once a walk has met the
// values to_json would meet and found that none fails the conversion (a NaN
// or infinite double, the limits on nesting and size), a step a value,
// instead of being converted both ways. (Its contents are built, as a
// reader of the result would build them.)
std::expected<Value, std::string> read_back(const Value& value);

// Whether `value` has a JSON form, found without building it: fails with
// the message to_json gives for the first error value, NaN or infinite
// double, or duplicate member name it meets. Nothing is built, so neither
// kMaxConversionDepth nor kMaxConversionSize applies. Marked lists and maps
// are not looked into, and a list or map met again through sharing is
// looked at once: the cost is linear in the distinct unmarked values, and
// the walk keeps its own stack. Inside an evaluation the walk is charged to
// the evaluation's budget, a step per value looked at and steps_for_bytes
// of each map's member names (env.h); a walk the budget cannot pay fails
// with the budget's Limit error text and leaves the budget exhausted.
std::expected<void, std::string> check_json_form(const Value& value);

}  // namespace vesnar::platform::cel
