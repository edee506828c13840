// platform/cel: values as messages quote them. A value in an error (a sort
// key that does not compare, a key that is missing, a text that does not
// convert) may be as large as its caller made it, or far larger: a hydrated
// view or a shared list has a JSON form many times its own size. A message
// quotes a bounded excerpt of it, escaped (platform/text/excerpt), and
// writing the excerpt reads no more of the value than it shows.
#pragma once

#include <cstddef>
#include <string>

#include "platform/cel/env.h"
#include "platform/cel/value.h"
#include "platform/text/excerpt.h"

namespace vesnar::platform::cel {

// The compact JSON form of `value` (json.h: maps' members in name order,
// written as platform/json's write_compact writes them) as a message quotes
// it: text::value_excerpt of that text, so a value whose form has at most
// `max_bytes` bytes is quoted exactly as write_compact(to_json(value))
// writes it (escaped), and a longer one is cut after `max_bytes` bytes and
// marked with text::kExcerptCut. A part without a JSON form (an error, a
// NaN or infinite double) is written as debug_string writes it; map keys
// that write as the same member name are both written.
//
// Cost: only what is shown is written. A list's elements and a map's
// members are read as far as the excerpt reaches; a map's member names are
// all looked at once, to find the first in order (a partial sort: about
// log2 of the members shown compares each). Each value written and each
// member looked at is charged to `budget` when given (kConversionSteps
// steps, and steps_for_bytes of the member names), as converting it would
// be; once the budget is spent the writing stops where it is, and the
// caller, which owns the budget, fails on its Limit error. The walk keeps
// its own stack: every container opened writes a byte, so it holds at most
// `max_bytes` + 1 levels, however deep the value nests.
std::string json_excerpt(const Value& value, EvalBudget* budget = nullptr,
                         std::size_t max_bytes = text::kExcerptBytes);

// A map key as a message quotes it (a missing or repeated key): key_text,
// with a text key cut and escaped by text::value_excerpt; a value of a kind
// that is no key kind by json_excerpt.
std::string key_excerpt(const Value& key);

}  // namespace vesnar::platform::cel
