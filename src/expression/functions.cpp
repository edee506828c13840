// The added functions that need nothing beyond text and JSON: prefixes and
// suffixes, contains, regular expressions, globs, semantic versions, JSON
// pointers and size; and, at the end, the table that registers all of them.
// The ones built on predicates (bucket, cidr, times) are in
// predicate_functions.cpp.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "expression/function_args.h"
#include "expression/functions.h"
#include "expression/json_form.h"
#include "platform/cel/regex.h"
#include "platform/text/excerpt.h"
#include "platform/text/glob.h"
#include "platform/text/search.h"
#include "platform/text/semver.h"
#include "platform/text/utf8.h"

namespace vesnar::expression::eval {

namespace cel = platform::cel;
namespace json = platform::json;
using cel::Call;
using cel::Value;

// ---------------------------------------------------------------------------
// Texts

namespace {

// Charges comparing `bytes` bytes of text.
args::Error charge_bytes(std::size_t bytes) { return cel::charge_steps(cel::steps_for_bytes(bytes)); }

}  // namespace

Value fn_starts_with(const Call& call) {
  const std::string* text = nullptr;
  const std::string* prefix = nullptr;
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::text(call, 0, text)) return *e;
  if (auto e = args::text(call, 1, prefix)) return *e;
  if (auto e = charge_bytes(std::min(text->size(), prefix->size()))) return *e;
  return Value::boolean(text->starts_with(*prefix));
}

Value fn_ends_with(const Call& call) {
  const std::string* text = nullptr;
  const std::string* suffix = nullptr;
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::text(call, 0, text)) return *e;
  if (auto e = args::text(call, 1, suffix)) return *e;
  if (auto e = charge_bytes(std::min(text->size(), suffix->size()))) return *e;
  return Value::boolean(text->ends_with(*suffix));
}

// ---------------------------------------------------------------------------
// contains

bool json_values_equal(const json::Value& a, const json::Value& b) {
  if (!a.is_number() || !b.is_number()) return json::equal(a, b);
  const bool a_int = a.is_number_integer();
  const bool b_int = b.is_number_integer();
  if (a_int && b_int) {
    const bool a_unsigned = a.is_number_unsigned();
    const bool b_unsigned = b.is_number_unsigned();
    if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
    const std::int64_t s = a_unsigned ? b.get<std::int64_t>() : a.get<std::int64_t>();
    const std::uint64_t u = a_unsigned ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  if (!a_int && !b_int) return a.get<double>() == b.get<double>();
  const json::Value& integer = a_int ? a : b;
  const double d = a_int ? b.get<double>() : a.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // 2^63 and 2^64 are exact doubles; a value at or past them cannot convert.
  if (integer.is_number_unsigned()) {
    return d >= 0 && d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == integer.get<std::uint64_t>();
  }
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
         static_cast<std::int64_t>(d) == integer.get<std::int64_t>();
}

// On the operands' JSON forms, read in place: a list holding an equal
// member (json_values_equal), or a text holding the other.
Value fn_contains(const Call& call) {
  constexpr std::string_view kName = "contains";
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::json_form(call, 0, kName)) return *e;
  if (auto e = args::json_form(call, 1, kName)) return *e;
  const Value& haystack = call.args[0];
  const Value& needle = call.args[1];
  if (haystack.kind() == cel::Kind::List) {
    for (const Value& item : haystack.as_list()) {
      auto equal = json_form::values_equal(item, needle, kName);
      if (!equal) return std::move(equal.error());
      if (*equal) return Value::boolean(true);
    }
    return Value::boolean(false);
  }
  if (!json_form::is_text(haystack.kind()) || !json_form::is_text(needle.kind())) return Value::boolean(false);
  std::string haystack_storage;
  std::string needle_storage;
  auto text = json_form::text(haystack, kName, haystack_storage);
  if (!text) return std::move(text.error());
  auto part = json_form::text(needle, kName, needle_storage);
  if (!part) return std::move(part.error());
  if (auto e = cel::charge_steps(cel::search_steps(text->size() + part->size()))) return *e;
  return Value::boolean(platform::text::find_bytes(*text, *part) != std::string_view::npos);
}

// ---------------------------------------------------------------------------
// Patterns

namespace {

// `precompiled` is the call site's literal pattern compiled at planning time,
// or null; `planned` the constant patterns planning knows the site may be
// given, compiled then (or null).
Value matches_impl(const Call& call, const cel::Regex* precompiled, const cel::PlannedPatterns* planned = nullptr) {
  constexpr std::string_view kName = "matches";
  const std::string* text = nullptr;
  const std::string* pattern = nullptr;
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::text(call, 0, text)) return *e;
  if (auto e = args::text(call, 1, pattern)) return *e;
  std::shared_ptr<const cel::Regex> compiled;
  if (!precompiled) {
    auto charged = cel::compile_regex(*pattern, planned);
    if (!charged) return std::move(charged.error());
    compiled = std::move(*charged);
    precompiled = compiled.get();
  }
  // RE2's message quotes the pattern, or the part of it at fault.
  if (!precompiled->ok()) return cel::function_error(kName, platform::text::value_excerpt(precompiled->error));
  return cel::regex_search(*text, *precompiled);
}

Value glob_impl(const Call& call, const platform::text::Glob* precompiled) {
  constexpr std::string_view kName = "glob";
  const std::string* text = nullptr;
  const std::string* pattern = nullptr;
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::text(call, 0, text)) return *e;
  if (auto e = args::text(call, 1, pattern)) return *e;
  // Compiling reads the pattern once; matching may try each segment of it
  // at every position of the text: a step per byte of text and of pattern.
  if (!precompiled) {
    if (auto e = charge_bytes(pattern->size())) return *e;
  }
  if (auto e = cel::charge_steps((text->size() + 1) * (pattern->size() + 1))) return *e;
  if (precompiled) return Value::boolean(precompiled->matches(*text));
  auto glob = platform::text::Glob::compile(*pattern);
  if (!glob) return cel::function_error(kName, glob.error().display());
  return Value::boolean(glob->matches(*text));
}

}  // namespace

Value fn_matches(const Call& call) { return matches_impl(call, nullptr); }

Value fn_glob(const Call& call) { return glob_impl(call, nullptr); }

// Planning-time specialisations for a literal pattern, or for the constant
// patterns a site may be given (a literal list a comprehension walks).
// Compilation is deterministic, so compiling once here is
// indistinguishable from compiling on every call; an invalid pattern is
// kept and reported when the call runs.
cel::FunctionImpl prepare_matches(const cel::CallSite& site) {
  const auto literal_args = site.literal_args;
  if (literal_args.size() < 2) return {};
  if (!literal_args[1]) {
    auto planned = cel::PlannedPatterns::plan(site.constant_choices[1]);
    if (!planned) return {};
    return [planned](const Call& call) { return matches_impl(call, nullptr, planned.get()); };
  }
  if (literal_args[1]->kind() != cel::Kind::String) return {};
  // Planning runs outside any evaluation: nothing is charged.
  std::shared_ptr<const cel::Regex> compiled = *cel::compile_regex(literal_args[1]->as_string());
  return [compiled](const Call& call) { return matches_impl(call, compiled.get()); };
}

cel::FunctionImpl prepare_glob(const cel::CallSite& site) {
  const auto literal_args = site.literal_args;
  if (literal_args.size() < 2 || !literal_args[1] || literal_args[1]->kind() != cel::Kind::String) return {};
  auto glob = platform::text::Glob::compile(literal_args[1]->as_string());
  if (!glob) return {};
  auto shared = std::make_shared<const platform::text::Glob>(std::move(*glob));
  return [shared](const Call& call) { return glob_impl(call, shared.get()); };
}

// ---------------------------------------------------------------------------
// Versions

Value fn_semver(const Call& call) {
  constexpr std::string_view kName = "semver";
  const std::string* version_text = nullptr;
  const std::string* requirement_text = nullptr;
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::text(call, 0, version_text)) return *e;
  if (auto e = args::text(call, 1, requirement_text)) return *e;
  if (auto e = cel::charge_steps(cel::scan_steps(version_text->size() + requirement_text->size()))) return *e;
  auto version = platform::text::Version::parse(*version_text);
  if (!version) return cel::function_error(kName, version.error());
  auto requirement = platform::text::VersionReq::parse(*requirement_text);
  if (!requirement) return cel::function_error(kName, requirement.error());
  return Value::boolean(requirement->matches(*version));
}

// ---------------------------------------------------------------------------
// JSON shapes

namespace {

// present / missing: whether the pointer names a value of the JSON form,
// found by walking the value itself; what it names is not made.
Value pointer_test(const Call& call, std::string_view name, bool want_present) {
  const std::string* pointer = nullptr;
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::json_form(call, 0, name)) return *e;
  if (auto e = args::text(call, 1, pointer)) return *e;
  auto names = json_form::names_value(call.args[0], *pointer);
  if (!names) return std::move(names.error());
  return Value::boolean(*names == want_present);
}

}  // namespace

Value fn_present(const Call& call) { return pointer_test(call, "present", true); }

Value fn_missing(const Call& call) { return pointer_test(call, "missing", false); }

// The value the pointer names, as it reads back from JSON (cel::read_back:
// a value made from JSON, such as a hydrated catalog entry's, is that
// already).
Value fn_path(const Call& call) {
  constexpr std::string_view kName = "path";
  const std::string* pointer = nullptr;
  if (auto e = args::count(call, 2)) return *e;
  if (auto e = args::json_form(call, 0, kName)) return *e;
  if (auto e = args::text(call, 1, pointer)) return *e;
  auto found = json_form::find_pointer(call.args[0], *pointer);
  if (!found) return std::move(found.error());
  if (*found == nullptr) {
    return cel::function_error(kName, "did not find JSON Pointer: " + platform::text::value_excerpt(*pointer));
  }
  auto read = cel::read_back(**found);
  if (!read) return args::conversion_error(kName, std::move(read.error()));
  return std::move(*read);
}

Value fn_size(const Call& call) {
  constexpr std::string_view kName = "size";
  if (auto e = args::count(call, 1)) return *e;
  // A string's JSON form is the string itself; skip the conversion.
  if (call.args[0].kind() == cel::Kind::String) {
    const std::string& text = call.args[0].as_string();
    if (auto e = cel::charge_steps(cel::scan_steps(text.size()))) return *e;
    return Value::integer(static_cast<std::int64_t>(platform::text::count_scalars(text)));
  }
  // A list or map counts as its JSON form would, once it is known to have
  // one; building that form could copy a shared graph (a hydrated catalog
  // entry) exponentially.
  if (call.args[0].kind() == cel::Kind::List || call.args[0].kind() == cel::Kind::Map) {
    if (auto e = args::json_form(call, 0, kName)) return *e;
    const std::size_t count =
        call.args[0].kind() == cel::Kind::List ? call.args[0].as_list().size() : call.args[0].as_map().size();
    return Value::integer(static_cast<std::int64_t>(count));
  }
  json::Value value;
  if (auto e = args::json(call, 0, kName, value)) return *e;
  if (value.is_string()) {
    return Value::integer(
        static_cast<std::int64_t>(platform::text::count_scalars(value.get_ref<const std::string&>())));
  }
  if (value.is_array() || value.is_object()) return Value::integer(static_cast<std::int64_t>(value.size()));
  return cel::function_error(kName, "requires an array, object, or string");
}

// ---------------------------------------------------------------------------
// Registration

std::span<const AddedFunctionName> added_function_names() {
  static constexpr AddedFunctionName kNames[] = {
      {"startsWith", fn_starts_with},
      {"starts_with", fn_starts_with},
      {"prefix", fn_starts_with},
      {"endsWith", fn_ends_with},
      {"ends_with", fn_ends_with},
      {"suffix", fn_ends_with},
      {"contains", fn_contains},
      {"matches", fn_matches},
      {"regex", fn_matches},
      {"glob", fn_glob},
      {"semver", fn_semver},
      {"bucket", fn_bucket},
      {"cidr", fn_cidr},
      {"inCidr", fn_cidr},
      {"in_cidr", fn_cidr},
      {"present", fn_present},
      {"missing", fn_missing},
      {"path", fn_path},
      {"size", fn_size},
      {"timeAfter", fn_time_after},
      {"time_after", fn_time_after},
      {"timeAtOrAfter", fn_time_at_or_after},
      {"time_at_or_after", fn_time_at_or_after},
      {"timeBefore", fn_time_before},
      {"time_before", fn_time_before},
      {"timeAtOrBefore", fn_time_at_or_before},
      {"time_at_or_before", fn_time_at_or_before},
      {"timeBetween", fn_time_between},
      {"time_between", fn_time_between},
  };
  return kNames;
}

void register_added_functions(cel::Environment& env) {
  for (const AddedFunctionName& entry : added_function_names()) {
    cel::Function fn;
    fn.impl = entry.impl;
    if (entry.impl == fn_matches) fn.prepare = prepare_matches;
    if (entry.impl == fn_glob) fn.prepare = prepare_glob;
    env.define(std::string(entry.name), std::move(fn));
  }
}

}  // namespace vesnar::expression::eval
