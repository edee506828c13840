// Running a compiled plan over an instance. One walk serves the three
// questions (yes/no, first error, all errors); messages are only built when
// someone will read them. Evaluated-property and -item annotations are only
// collected below a node that has "unevaluated*", so the common path never
// pays for them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/json_schema/equality.h"
#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/plan.h"
#include "platform/json_schema/regex.h"
#include "platform/text/digits.h"
#include "platform/text/utf8.h"

namespace vesnar::platform::json_schema {
namespace {

// kYesNo and kFirst stop at the first failure, and only kFirst and kAll build messages. The mode
// can change during a walk: QuietGuard lowers it to kYesNo for a branch, and halt raises it to
// kAll for one report.
enum class Mode { kYesNo, kFirst, kAll };

// What a successful evaluation marked as evaluated in the current instance.
struct Annotations {
  bool all_properties = false;
  // These are addresses of the instance's own keys, not copies, so the instance must stay
  // unchanged and alive during the walk.
  std::vector<const std::string*> properties;
  bool all_items = false;
  // Items below this index count as evaluated. The vector after it holds single indices marked by
  // "contains".
  std::size_t item_prefix = 0;
  std::vector<std::size_t> items;

  // Forms the union of two results on the same instance. Prefixes of 2 and 3 items together cover
  // the first 3, hence the maximum. Duplicates in the lists do no harm, as eval_unevaluated turns
  // them into a set and a bit vector.
  void merge(const Annotations& o) {
    all_properties = all_properties || o.all_properties;
    properties.insert(properties.end(), o.properties.begin(), o.properties.end());
    all_items = all_items || o.all_items;
    item_prefix = std::max(item_prefix, o.item_prefix);
    items.insert(items.end(), o.items.begin(), o.items.end());
  }
};

struct PathStep {
  // Null marks an array step, for which index is used instead. The key is borrowed from the
  // instance.
  const std::string* key = nullptr;
  std::size_t index = 0;
};

struct Context {
  const Plan& plan;
  Mode mode;
  // Null when is_valid starts the walk. The mode is kYesNo then, so report returns before touching
  // it, and halt tests the pointer itself.
  std::vector<ValidationError>* errors = nullptr;
  std::vector<PathStep> path;
  // Indices into plan.resources with the outermost resource first; dynamic_target relies on that
  // order.
  std::vector<std::uint32_t> scope;
  std::size_t depth = 0;
  // Work charged so far over the whole walk. Unlike depth it never goes down, and spend keeps it
  // at or below kMaxEvaluationSteps.
  std::size_t steps = 0;
  bool too_deep = false;  // a comparison met the nesting cap
  bool halted = false;    // a limit stopped the walk: the answer is "invalid"

  bool fail_fast() const { return mode != Mode::kAll; }
  bool reporting() const { return mode != Mode::kYesNo; }
};

// A short JSON preview of a value for messages. Written by hand, so a huge
// or deeply nested instance costs only the characters shown (dumping it
// whole would copy all of it and recurse as deep as it nests).
constexpr std::size_t kPreviewChars = 64;

void preview(const Value& v, std::string& out) {
  // This check also bounds the recursion: each nested array or object writes at least its opening
  // bracket first, so a value nested thousands deep stops after some 65 levels. An early return
  // leaves brackets open, and quote then sees more than 64 bytes and adds the dots.
  if (out.size() > kPreviewChars) return;
  switch (v.type()) {
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (out.size() > kPreviewChars) return;
        if (!first) out.push_back(',');
        first = false;
        preview(e, out);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (out.size() > kPreviewChars) return;
        if (!first) out.push_back(',');
        first = false;
        preview(Value(it.key()), out);
        out.push_back(':');
        preview(*it, out);
      }
      out.push_back('}');
      return;
    }
    case Value::value_t::string: {
      // Long strings are cut before escaping, so no more than needed is copied.
      const std::string& s = v.get_ref<const std::string&>();
      if (s.size() > kPreviewChars) {
        // The cut may fall inside a UTF-8 character. The default error handler of dump throws on
        // such bytes; this one puts a replacement character there.
        out += Value(s.substr(0, kPreviewChars)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } else {
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      return;
    }
    default:
      out += v.dump();
  }
}

std::string quote(const Value& v) {
  std::string text;
  preview(v, text);
  if (text.size() > kPreviewChars) {
    // The dots take three bytes, so at most 61 bytes of text remain. If the byte at the cut is a
    // continuation byte, the cut moves back to the start of its character, which is dropped whole.
    std::size_t cut = kPreviewChars - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    text.resize(cut);
    text += "...";
  }
  // JSON escapes only C0; the message also escapes DEL, C1 and what
  // reorders or breaks a line.
  return platform::text::escaped_for_message(text);
}

std::string quote(const std::string& s) { return quote(Value(s)); }

// Builds a JSON Pointer, which is empty for the root. The key "a/b" followed by index 2 gives
// "/a~1b/2"; without the escapes a slash in a key would read as another step.
std::string pointer_of(const std::vector<PathStep>& path) {
  std::string out;
  for (const auto& step : path) {
    out.push_back('/');
    if (step.key) {
      for (char c : *step.key) {
        if (c == '~') {
          out += "~0";
        } else if (c == '/') {
          out += "~1";
        } else {
          out.push_back(c);
        }
      }
    } else {
      out += std::to_string(step.index);
    }
  }
  return out;
}

// Tracks the instance location only while errors are being reported: a
// quiet stretch of the walk pushes and pops nothing, so it stays balanced.
class PathGuard {
 public:
  // The decision is stored in pushed_, so the destructor removes a step exactly when the
  // constructor added one. The key must outlive the guard, since only its address is kept.
  PathGuard(Context& ctx, const std::string* key) : ctx_(ctx), pushed_(ctx.reporting()) {
    if (pushed_) ctx_.path.push_back(PathStep{key, 0});
  }
  PathGuard(Context& ctx, std::size_t index) : ctx_(ctx), pushed_(ctx.reporting()) {
    if (pushed_) ctx_.path.push_back(PathStep{nullptr, index});
  }
  ~PathGuard() {
    if (pushed_) ctx_.path.pop_back();
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  Context& ctx_;
  bool pushed_;
};

// Runs a sub-evaluation whose failures are data, not errors to report.
class QuietGuard {
 public:
  // Each guard restores the mode it found, so guards can nest: leaving an inner one keeps the walk
  // quiet until the outermost ends.
  explicit QuietGuard(Context& ctx) : ctx_(ctx), saved_(ctx.mode) { ctx_.mode = Mode::kYesNo; }
  ~QuietGuard() { ctx_.mode = saved_; }
  QuietGuard(const QuietGuard&) = delete;
  QuietGuard& operator=(const QuietGuard&) = delete;

 private:
  Context& ctx_;
  Mode saved_;
};

// make is called only after both checks, so callers can put costly formatting in the lambda and
// pay nothing in a quiet walk. The schema location is the node's location plus the keyword.
template <typename MakeMessage>
void report(Context& ctx, const Node& node, std::string_view keyword, MakeMessage&& make) {
  if (!ctx.reporting()) return;
  if (ctx.mode == Mode::kFirst && !ctx.errors->empty()) return;
  ctx.errors->push_back(ValidationError{pointer_of(ctx.path), node.location + "/" + std::string(keyword),
                                        std::string(keyword), make()});
}

// Must be called while a PathGuard for the member is active, as it takes the last step off the
// path. The step is put back so that the guard later pops its own entry.
template <typename MakeMessage>
void report_on_parent(Context& ctx, const Node& node, std::string_view keyword, MakeMessage&& make) {
  if (!ctx.reporting()) return;
  PathStep last = ctx.path.back();
  ctx.path.pop_back();
  report(ctx, node, keyword, make);
  ctx.path.push_back(last);
}

// ---- numbers ----------------------------------------------------------------

// Exact three-way comparison of a JSON number with a bound.
int compare(const Value& v, const Number& b) {
  auto sign = [](auto x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); };
  if (v.is_number_float() || b.kind == Number::Kind::kDouble) {
    // long double holds every 64-bit integer exactly.
    long double x = v.is_number_unsigned() ? static_cast<long double>(v.get<std::uint64_t>())
                    : v.is_number_integer() ? static_cast<long double>(v.get<std::int64_t>())
                                            : static_cast<long double>(v.get<double>());
    long double y = b.kind == Number::Kind::kUint  ? static_cast<long double>(b.u)
                    : b.kind == Number::Kind::kInt ? static_cast<long double>(b.i)
                                                   : static_cast<long double>(b.d);
    return sign(x - y);
  }
  // __int128 holds both 64-bit ranges, so -1 compares as less than 18446744073709551615. In a
  // common unsigned 64-bit type, -1 would turn into that very number.
  __int128 x = v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                      : static_cast<__int128>(v.get<std::int64_t>());
  __int128 y = b.kind == Number::Kind::kUint ? static_cast<__int128>(b.u) : static_cast<__int128>(b.i);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::string number_text(const Number& b) {
  switch (b.kind) {
    case Number::Kind::kInt:
      return std::to_string(b.i);
    case Number::Kind::kUint:
      return std::to_string(b.u);
    case Number::Kind::kDouble:
      return Value(b.d).dump();
  }
  return {};
}

// Decided on the numbers as written, exactly: a tolerance would pass every
// number once the quotient outgrows a double's precision. A non-finite
// double (never read from JSON text) is a multiple of nothing.
bool is_multiple(const Value& v, const Node& n) {
  const std::optional<Decimal> value = decimal_of(v);
  return value && is_multiple_of(*value, n.multiple_of_decimal);
}

// 2.0 counts as integral and 2.5 does not. The isfinite test is needed because the floor of
// infinity equals infinity.
bool is_integral(const Value& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Integers and floats share kNumber here. Whether a number also satisfies "integer" is settled in
// eval_local with is_integral.
std::uint8_t type_bit(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return kNull;
    case Value::value_t::boolean:
      return kBoolean;
    case Value::value_t::object:
      return kObject;
    case Value::value_t::array:
      return kArray;
    case Value::value_t::string:
      return kString;
    default:
      return kNumber;
  }
}

// Serves messages only and goes by how the number is stored: 2.0 is called "number" even where it
// would pass as an integer.
std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::number_float:
      return "number";
    default:
      return "integer";
  }
}

// A mask of kNull and kString gives "null or string"; the order follows the table, not the schema.
std::string type_list(std::uint8_t types) {
  std::string out;
  constexpr std::pair<std::uint8_t, std::string_view> kNames[] = {
      {kNull, "null"},     {kBoolean, "boolean"}, {kObject, "object"}, {kArray, "array"},
      {kNumber, "number"}, {kString, "string"},   {kInteger, "integer"}};
  for (const auto& [bit, name] : kNames) {
    if (types & bit) {
      if (!out.empty()) out += " or ";
      out += name;
    }
  }
  return out.empty() ? "nothing" : out;
}

// Byte order of two short texts; an inline loop beats a memcmp call for the
// property names schemas use.
int compare_bytes(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  // Compares eight bytes per round. memcpy is used because the text may not be aligned for a
  // 64-bit read. On a little-endian machine the first byte lands in the lowest position, so the
  // swap below is what makes it decide first.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // Big-endian order of the eight bytes is their byte order.
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    // Plain char may be signed, which would sort bytes from 0x80 up before ASCII. The merge pass
    // in eval_objects needs both of its sides in the same unsigned byte order.
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  // With an equal common part the shorter text comes first: "name" sorts before "names".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  // Every byte except a UTF-8 continuation byte (10xxxxxx) starts a character, so "é" has two
  // bytes and counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Stops the whole walk for a limit. The answer is then "invalid", whatever
// "not" or a failed branch would make of it, and the reason is always
// reported, even from inside a branch whose other errors are dropped.
template <typename MakeMessage>
void halt(Context& ctx, const Node& n, std::string_view keyword, MakeMessage&& make) {
  // Only the first limit met is reported; later calls change nothing.
  if (ctx.halted) return;
  ctx.halted = true;
  if (!ctx.errors) return;
  Mode saved = ctx.mode;
  // kAll gets the report past both the quiet mode and the single error of kFirst. Steps below a
  // quiet branch were never pushed, so the location given is the one where the quiet stretch
  // began.
  ctx.mode = Mode::kAll;
  report(ctx, n, keyword, make);
  ctx.mode = saved;
}

// Charges `steps` of work to the walk, before the work is done: false, with
// the walk halted, when they would take it past kMaxEvaluationSteps (and
// whenever it has halted already), so that the work is not done.
bool spend(Context& ctx, const Node& n, std::string_view keyword, std::uint64_t steps) {
  if (ctx.halted) return false;
  // The subtraction cannot wrap, because ctx.steps never exceeds the limit. Adding first could
  // overflow when the charge itself is huge.
  if (steps <= kMaxEvaluationSteps - ctx.steps) {
    ctx.steps += steps;
    return true;
  }
  halt(ctx, n, keyword, [] {
    return fmt::format("validation takes more than the limit of {} steps (schema branches that multiply)",
                       text::group_digits(kMaxEvaluationSteps));
  });
  return false;
}

// Comparing values nested past the cap decides nothing: it halts with its
// own message rather than answering "different".
bool comparison_too_deep(Context& ctx, const Node& n, std::string_view keyword) {
  // Callers test this before they report a comparison's outcome, and must return false at once
  // when it holds.
  if (!ctx.too_deep) return false;
  halt(ctx, n, keyword, [] {
    return fmt::format("value nests deeper than the limit of {} levels and cannot be compared", kMaxEvaluationDepth);
  });
  return true;
}

// ---- the walk -------------------------------------------------------------------

bool eval(NodeId id, const Value& inst, Context& ctx, Annotations* ann);

class DepthGuard {
 public:
  explicit DepthGuard(Context& ctx) : ctx_(ctx) { ++ctx_.depth; }
  ~DepthGuard() { --ctx_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  Context& ctx_;
};

bool eval_numbers(const Node& n, const Value& inst, Context& ctx) {
  bool ok = true;
  // Returns whether the caller may go on: true on a pass, and in kAll also after a failure, which
  // ok still remembers. With minimum 10 the value 5 is reported as "5 is less than the minimum
  // 10".
  auto check = [&](bool pass, std::string_view keyword, const Number& bound, std::string_view relation) {
    if (pass) return true;
    report(ctx, n, keyword, [&] { return fmt::format("{} is {} {}", quote(inst), relation, number_text(bound)); });
    ok = false;
    return !ctx.fail_fast();
  };
  if (n.minimum && !check(compare(inst, *n.minimum) >= 0, "minimum", *n.minimum, "less than the minimum")) return false;
  if (n.maximum && !check(compare(inst, *n.maximum) <= 0, "maximum", *n.maximum, "greater than the maximum")) {
    return false;
  }
  if (n.exclusive_minimum && !check(compare(inst, *n.exclusive_minimum) > 0, "exclusiveMinimum", *n.exclusive_minimum,
                                    "not greater than")) {
    return false;
  }
  if (n.exclusive_maximum && !check(compare(inst, *n.exclusive_maximum) < 0, "exclusiveMaximum", *n.exclusive_maximum,
                                    "not less than")) {
    return false;
  }
  // The last check here, so a failure can return false in every mode without hiding further
  // errors.
  if (n.multiple_of && !is_multiple(inst, n)) {
    report(ctx, n, "multipleOf",
           [&] { return fmt::format("{} is not a multiple of {}", quote(inst), Value(*n.multiple_of).dump()); });
    return false;
  }
  return ok;
}

bool eval_strings(const Node& n, const Value& inst, Context& ctx) {
  const std::string& s = inst.get_ref<const std::string&>();
  bool ok = true;
  // Lengths are counted in characters, not bytes, so "äöü" fits a maxLength of 3 although it has 6
  // bytes. The count reads the whole string, so it is made only when a bound exists.
  if (n.min_length || n.max_length) {
    std::size_t len = code_points(s);
    if (n.min_length && len < *n.min_length) {
      report(ctx, n, "minLength",
             [&] { return fmt::format("{} is shorter than {} characters", quote(s), *n.min_length); });
      if (ctx.fail_fast()) return false;
      ok = false;
    }
    if (n.max_length && len > *n.max_length) {
      report(ctx, n, "maxLength", [&] { return fmt::format("{} is longer than {} characters", quote(s), *n.max_length); });
      if (ctx.fail_fast()) return false;
      ok = false;
    }
  }
  if (n.pattern) {
    // The cost is charged before the search starts, so a search that would exceed the step limit
    // never runs.
    if (!spend(ctx, n, "pattern", n.pattern->validation_steps(s.size()))) return false;
    if (!n.pattern->search(s)) {
      report(ctx, n, "pattern",
             [&] { return fmt::format("{} does not match the pattern {}", quote(s), quote(n.pattern_source)); });
      if (ctx.fail_fast()) return false;
      ok = false;
    }
  }
  if (n.format && !n.format(s)) {
    report(ctx, n, "format", [&] {
      // Asked only inside the message lambda, so a quiet walk skips it. A reason found here
      // replaces the plain "not a valid" text.
      if (auto why = formats::refused_by_limit(n.format_name, s)) return fmt::format("{} {}", quote(s), *why);
      return fmt::format("{} is not a valid \"{}\"", quote(s), n.format_name);
    });
    ok = false;
  }
  return ok;
}

bool eval_arrays(const Node& n, const Value& inst, Context& ctx, Annotations* ann) {
  const auto& arr = inst.get_ref<const Value::array_t&>();
  bool ok = true;
  // Records a failure and says whether to stop. In "!eval(...) && failed()" it runs only after a
  // failure; in kAll it returns false, so the loop goes on and ok carries the result to the end.
  auto failed = [&] {
    ok = false;
    return ctx.fail_fast();
  };
  if (n.min_items && arr.size() < *n.min_items) {
    report(ctx, n, "minItems", [&] { return fmt::format("array has {} items, fewer than {}", arr.size(), *n.min_items); });
    if (failed()) return false;
  }
  if (n.max_items && arr.size() > *n.max_items) {
    report(ctx, n, "maxItems", [&] { return fmt::format("array has {} items, more than {}", arr.size(), *n.max_items); });
    if (failed()) return false;
  }
  // The minimum keeps the index valid for both lists. With 2 prefix schemas and 5 items, "items"
  // applies to indices 2 to 4; an array of 1 item uses only the first prefix schema.
  std::size_t prefix = std::min(n.prefix_items.size(), arr.size());
  for (std::size_t i = 0; i < prefix; ++i) {
    PathGuard g(ctx, i);
    // Children get no annotations object: what they evaluate belongs to the item, while ann
    // describes this array. The property loops below do the same.
    if (!eval(n.prefix_items[i], arr[i], ctx, nullptr) && failed()) return false;
  }
  if (n.items != kNone) {
    for (std::size_t i = prefix; i < arr.size(); ++i) {
      PathGuard g(ctx, i);
      if (!eval(n.items, arr[i], ctx, nullptr) && failed()) return false;
    }
  }
  if (ann) {
    // The maximum is kept because a reference or a sibling branch may already have marked a longer
    // prefix in the same object.
    ann->item_prefix = std::max(ann->item_prefix, prefix);
    if (n.items != kNone) ann->all_items = true;
  }
  if (n.contains != kNone) {
    std::size_t matches = 0;
    // Indices are gathered only if some enclosing evaluation asked for annotations and the plan
    // lets "contains" mark items.
    bool collect = ann && n.contains_annotates;
    {
      QuietGuard q(ctx);
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (eval(n.contains, arr[i], ctx, nullptr)) {
          ++matches;
          if (collect) ann->items.push_back(i);
          // Stopping early is right only when nothing needs the remaining matches: annotations
          // want each index and maxContains wants the total. Without either, a min_contains of 2
          // met by items 0 and 1 ends the loop there.
          if (!collect && !n.max_contains && matches >= n.min_contains) break;
        }
      }
    }
    // With a min_contains of 0 this can never fail, since the count is unsigned; a max_contains is
    // still enforced.
    if (matches < n.min_contains) {
      report(ctx, n, "contains", [&] {
        return n.min_contains == 1 ? std::string("no item matches the \"contains\" schema")
                                   : fmt::format("{} items match the \"contains\" schema, fewer than {}", matches,
                                                 n.min_contains);
      });
      if (failed()) return false;
    }
    if (n.max_contains && matches > *n.max_contains) {
      report(ctx, n, "maxContains", [&] {
        return fmt::format("{} items match the \"contains\" schema, more than {}", matches, *n.max_contains);
      });
      if (failed()) return false;
    }
  }
  if (n.unique_items && arr.size() > 1) {
    // Up to 16 items there are at most 120 pairs to compare; longer arrays take the hashed search.
    const std::optional<ItemPair> pair = arr.size() <= 16 ? first_pair_pairwise(arr) : first_pair_hashed(arr);
    if (pair && pair->too_deep) ctx.too_deep = true;
    // Must come before the test below, since a returned pair can mean that the nesting cap was met
    // rather than that two items are equal.
    if (comparison_too_deep(ctx, n, "uniqueItems")) return false;
    if (pair) {
      report(ctx, n, "uniqueItems",
             [&] { return fmt::format("items {} and {} are equal", pair->first, pair->second); });
      return false;
    }
  }
  return ok;
}

bool eval_objects(const Node& n, const Value& inst, Context& ctx, Annotations* ann) {
  const auto& obj = inst.get_ref<const Value::object_t&>();
  bool ok = true;
  auto failed = [&] {
    ok = false;
    return ctx.fail_fast();
  };
  if (n.min_properties && obj.size() < *n.min_properties) {
    report(ctx, n, "minProperties",
           [&] { return fmt::format("object has {} properties, fewer than {}", obj.size(), *n.min_properties); });
    if (failed()) return false;
  }
  if (n.max_properties && obj.size() > *n.max_properties) {
    report(ctx, n, "maxProperties",
           [&] { return fmt::format("object has {} properties, more than {}", obj.size(), *n.max_properties); });
    if (failed()) return false;
  }
  // A rule applies only when its trigger property is present. Each absent partner gives its own
  // error in kAll.
  for (const auto& dep : n.dependent_required) {
    if (obj.find(dep.name) == obj.end()) continue;
    for (const auto& name : dep.required) {
      if (obj.find(name) == obj.end()) {
        report(ctx, n, n.draft <= Draft::k7 ? "dependencies" : "dependentRequired", [&] {
          return fmt::format("property {} requires property {}", quote(dep.name), quote(name));
        });
        if (failed()) return false;
      }
    }
  }
  bool walk = !n.properties.empty() || !n.pattern_properties.empty() || n.additional_properties != kNone ||
              n.property_names != kNone;
  std::size_t required_seen = 0;
  if (walk) {
    // Fetched once before the loop so that its boolean can be tested per key; a false schema is
    // then handled without calling eval.
    const Node* extra = n.additional_properties != kNone ? &ctx.plan.nodes[n.additional_properties] : nullptr;
    const Property* props = n.properties.data();
    const std::size_t count = n.properties.size();
    std::size_t j = 0;
    // j never moves back, so all keys together cost one pass over the schema's properties. With
    // properties "a" and "c" and the key "b", j passes "a" and stops at "c" unmatched; the key "c"
    // then matches there.
    for (const auto& [key, value] : obj) {
      PathGuard g(ctx, &key);
      bool matched = false;
      // Both sides are sorted by bytes: one merge pass pairs them up.
      int order = 1;
      while (j < count && (order = compare_bytes(props[j].name, key)) < 0) ++j;
      if (j < count && order == 0) {
        matched = true;
        // Adds one for each required property seen, which lets the check after the loop skip its
        // lookups.
        required_seen += props[j].required;
        if (!eval(props[j].node, value, ctx, nullptr) && failed()) return false;
      }
      // There is no break: every pattern that matches the key applies, also to a key already
      // matched by name. matched only decides whether additionalProperties applies.
      for (const auto& rule : n.pattern_properties) {
        if (!spend(ctx, n, "patternProperties", rule.re->validation_steps(key.size()))) return false;
        if (rule.re->search(key)) {
          matched = true;
          if (!eval(rule.node, value, ctx, nullptr) && failed()) return false;
        }
      }
      if (!matched && extra) {
        if (extra->boolean == 0) {
          // Reported on the object, which is what the keyword constrains.
          report_on_parent(ctx, n, "additionalProperties",
                           [&] { return fmt::format("property {} is not allowed", quote(key)); });
          if (failed()) return false;
        } else if (!eval(n.additional_properties, value, ctx, nullptr) && failed()) {
          return false;
        }
      }
      // Marks the key as evaluated when a name, a pattern or additionalProperties covered it. The
      // address stays valid because the key lives in the instance.
      if (ann && (matched || extra)) ann->properties.push_back(&key);
      if (n.property_names != kNone) {
        // propertyNames sees the key as a string value. It runs quietly, so its inner failures
        // give way to one message that names the property.
        Value name(key);
        bool pass;
        {
          QuietGuard q(ctx);
          pass = eval(n.property_names, name, ctx, nullptr);
        }
        if (!pass) {
          report(ctx, n, "propertyNames", [&] { return fmt::format("property name {} is not allowed", quote(key)); });
          if (failed()) return false;
        }
      }
    }
  }
  // If all required names are also listed in properties, equal counts prove that none is missing.
  // For "a" and "b" with both present, 2 equals 2 and no lookup is made; with only "a" the counts
  // differ and the loop finds "b". Without the walk nothing was counted, so the lookups must run.
  if (!n.required.empty() &&
      (!walk || n.required_outside_properties || required_seen != n.required_in_properties)) {
    for (const auto& name : n.required) {
      if (obj.find(name) == obj.end()) {
        report(ctx, n, "required", [&] { return fmt::format("missing required property {}", quote(name)); });
        if (failed()) return false;
      }
    }
  }
  for (const auto& dep : n.dependent_schemas) {
    if (obj.find(dep.name) == obj.end()) continue;
    // The schema applies to the whole object, not to the member, so ann is passed on and what it
    // evaluates counts for this object.
    if (!eval(dep.node, inst, ctx, ann) && failed()) return false;
  }
  return ok;
}

// Evaluates a subschema whose failure is data (anyOf branches, "not", "if").
bool quiet_eval(NodeId id, const Value& inst, Context& ctx, Annotations* ann) {
  QuietGuard q(ctx);
  return eval(id, inst, ctx, ann);
}

bool eval_applicators(const Node& n, const Value& inst, Context& ctx, Annotations* ann) {
  bool ok = true;
  auto failed = [&] {
    ok = false;
    return ctx.fail_fast();
  };
  for (NodeId sub : n.all_of) {
    // Branches write straight into ann, with no local copy: if one of them fails, this node fails
    // too.
    if (!eval(sub, inst, ctx, ann) && failed()) return false;
  }
  if (!n.any_of.empty()) {
    bool any = false;
    for (NodeId sub : n.any_of) {
      // A fresh object for each branch keeps marks from a failing branch out of ann.
      Annotations local;
      if (quiet_eval(sub, inst, ctx, ann ? &local : nullptr)) {
        any = true;
        // Annotations need every passing branch; a plain answer needs one.
        if (!ann) break;
        ann->merge(local);
      }
    }
    if (!any) {
      report(ctx, n, "anyOf", [] { return std::string("value matches none of the \"anyOf\" schemas"); });
      if (failed()) return false;
    }
  }
  if (!n.one_of.empty()) {
    std::size_t passing = 0;
    std::size_t first = 0, second = 0;
    Annotations chosen;
    for (std::size_t i = 0; i < n.one_of.size(); ++i) {
      Annotations local;
      if (quiet_eval(n.one_of[i], inst, ctx, ann ? &local : nullptr)) {
        if (passing == 0) {
          first = i;
          if (ann) chosen = std::move(local);
        } else {
          second = i;
        }
        // Two passing branches already decide the failure, so the rest are skipped. The message
        // can name both, as first and second are set by then.
        if (++passing > 1) break;
      }
    }
    if (passing == 1) {
      if (ann) ann->merge(chosen);
    } else {
      report(ctx, n, "oneOf", [&] {
        return passing == 0 ? std::string("value matches none of the \"oneOf\" schemas")
                            : fmt::format("value matches more than one \"oneOf\" schema (indices {} and {})", first,
                                          second);
      });
      if (failed()) return false;
    }
  }
  // Passes no annotations object, since what a negated schema evaluated must not count.
  if (n.not_ != kNone && quiet_eval(n.not_, inst, ctx, nullptr)) {
    report(ctx, n, "not", [] { return std::string("value matches the \"not\" schema"); });
    if (failed()) return false;
  }
  if (n.if_ != kNone) {
    Annotations local;
    // A failing "if" is no error; it only selects "else". Its marks are merged only when it
    // passes. "then" and "else" run in the caller's mode, so their own errors are reported.
    if (quiet_eval(n.if_, inst, ctx, ann ? &local : nullptr)) {
      if (ann) ann->merge(local);
      if (n.then_ != kNone && !eval(n.then_, inst, ctx, ann) && failed()) return false;
    } else if (n.else_ != kNone && !eval(n.else_, inst, ctx, ann) && failed()) {
      return false;
    }
  }
  return ok;
}

bool eval_unevaluated(const Node& n, const Value& inst, Context& ctx, Annotations& seen) {
  bool ok = true;
  // seen must already hold what the node's other keywords evaluated, which is why eval calls this
  // last. When all properties are marked there is nothing left to check.
  if (n.unevaluated_properties != kNone && inst.is_object() && !seen.all_properties) {
    const Node& sub = ctx.plan.nodes[n.unevaluated_properties];
    // A set, so objects with many members stay linear.
    const std::unordered_set<const std::string*> evaluated(seen.properties.begin(), seen.properties.end());
    for (const auto& [key, value] : inst.get_ref<const Value::object_t&>()) {
      // Compares addresses, not text. That works because the marks were taken from the keys of
      // this same object.
      if (evaluated.contains(&key)) continue;
      PathGuard g(ctx, &key);
      bool pass;
      // A false schema is reported on the object with the property's name. Any other schema runs
      // on the value, and its errors carry the value's location.
      if (sub.boolean == 0) {
        report_on_parent(ctx, n, "unevaluatedProperties",
                         [&] { return fmt::format("property {} is not allowed", quote(key)); });
        pass = false;
      } else {
        pass = eval(n.unevaluated_properties, value, ctx, nullptr);
      }
      if (!pass) {
        ok = false;
        if (ctx.fail_fast()) return false;
      }
    }
    // All members have now been handled, so an enclosing "unevaluatedProperties" finds none left
    // once eval merges these marks.
    seen.all_properties = true;
  }
  if (n.unevaluated_items != kNone && inst.is_array() && !seen.all_items) {
    const Node& sub = ctx.plan.nodes[n.unevaluated_items];
    const auto& arr = inst.get_ref<const Value::array_t&>();
    // Combines both kinds of marks: the loop below starts after the evaluated prefix and skips
    // single indices. With a prefix of 1 and item 2 marked in an array of 4, only items 1 and 3
    // are checked.
    std::vector<bool> evaluated(arr.size(), false);
    for (std::size_t i : seen.items) {
      if (i < arr.size()) evaluated[i] = true;
    }
    for (std::size_t i = std::min(seen.item_prefix, arr.size()); i < arr.size(); ++i) {
      if (evaluated[i]) continue;
      bool pass;
      if (sub.boolean == 0) {
        report(ctx, n, "unevaluatedItems", [&] { return fmt::format("item {} is not allowed", i); });
        pass = false;
      } else {
        PathGuard g(ctx, i);
        pass = eval(n.unevaluated_items, arr[i], ctx, nullptr);
      }
      if (!pass) {
        ok = false;
        if (ctx.fail_fast()) return false;
      }
    }
    seen.all_items = true;
  }
  return ok;
}

NodeId dynamic_target(const Node& n, const Context& ctx) {
  // eval calls this only when dynamic_ref is set, so the final return always has a target: the one
  // used when no resource in the scope overrides it.
  if (!n.dynamic_anchor.empty()) {
    // The outermost resource in the dynamic scope that declares the anchor wins.
    for (std::uint32_t r : ctx.scope) {
      for (const auto& [name, node] : ctx.plan.resources[r].dynamic_anchors) {
        if (name == n.dynamic_anchor) return node;
      }
    }
  } else if (n.recursive_ref) {
    // Looks for the outermost resource flagged with recursive_anchor and uses its root; anchor
    // names play no part in this form.
    for (std::uint32_t r : ctx.scope) {
      const ResourceInfo& res = ctx.plan.resources[r];
      if (res.recursive_anchor && res.root != kNone) return res.root;
    }
  }
  return n.dynamic_ref;
}

class ScopeGuard {
 public:
  // The flag is kept because the condition passed by eval looks at the top of the scope, which the
  // push itself changes.
  ScopeGuard(Context& ctx, bool enter, std::uint32_t resource) : ctx_(ctx), entered_(enter) {
    if (entered_) ctx_.scope.push_back(resource);
  }
  ~ScopeGuard() {
    if (entered_) ctx_.scope.pop_back();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  Context& ctx_;
  bool entered_;
};

// The keywords that look only at the value itself ("type", "const",
// "enum", number and string bounds): all a leaf schema has.
bool eval_local(const Node& n, const Value& inst, Context& ctx) {
  bool ok = true;
  // Returns whether to continue, like the lambda in eval: a failure always clears ok, but only the
  // fail-fast modes stop.
  auto step = [&](bool pass) {
    if (!pass) ok = false;
    return pass || !ctx.fail_fast();
  };
  if (n.types) {
    std::uint8_t bit = type_bit(inst);
    // A number matches kNumber directly. With only kInteger set it must be integral: 2.0 passes,
    // except under draft 4, which also wants it stored as an integer.
    bool pass = (n.types & bit) || (bit == kNumber && (n.types & kInteger) && is_integral(inst) &&
                                    (n.draft != Draft::k4 || inst.is_number_integer()));
    if (!pass) {
      report(ctx, n, "type", [&] {
        return fmt::format("value of type {} is not of type {}", type_name(inst), type_list(n.types));
      });
      if (!step(false)) return false;
    }
  }
  // One test of the group bits spares nodes without "const" or "enum" both checks.
  if (n.groups & kGroupConstEnum) {
    if (n.const_value && !schema_equal(inst, *n.const_value, 0, ctx.too_deep)) {
      // An unequal result may only mean that the nesting cap was met, so this is checked before
      // the mismatch is reported.
      if (comparison_too_deep(ctx, n, "const")) return false;
      report(ctx, n, "const", [&] { return fmt::format("value is not the constant {}", quote(*n.const_value)); });
      if (!step(false)) return false;
    }
    if (n.enum_values) {
      bool found = false;
      if (inst.is_string()) {
        // A text equals only an equal text: no need for the general comparison.
        const std::string& text = inst.get_ref<const std::string&>();
        for (const auto& e : n.enum_values->get_ref<const Value::array_t&>()) {
          if (e.is_string() && e.get_ref<const std::string&>() == text) {
            found = true;
            break;
          }
        }
      } else {
        for (const auto& e : *n.enum_values) {
          if (schema_equal(inst, e, 0, ctx.too_deep)) {
            found = true;
            break;
          }
        }
      }
      if (!found) {
        // Checked only once no entry matched, because a match is a valid answer whatever the other
        // comparisons met.
        if (comparison_too_deep(ctx, n, "enum")) return false;
        report(ctx, n, "enum",
               [&] { return fmt::format("{} is not one of {}", quote(inst), quote(*n.enum_values)); });
        if (!step(false)) return false;
      }
    }
  }
  // Bounds for numbers and strings are skipped for values of another type, so a string passes a
  // schema that has only "minimum".
  switch (inst.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      if ((n.groups & kGroupNumber) && !step(eval_numbers(n, inst, ctx))) return false;
      break;
    case Value::value_t::string:
      if ((n.groups & kGroupString) && !step(eval_strings(n, inst, ctx))) return false;
      break;
    default:
      break;
  }
  return ok;
}

bool eval(NodeId id, const Value& inst, Context& ctx, Annotations* ann) {
  // Order matters below: constant and leaf schemas return first, then the limits are checked, then
  // the keywords run, with "unevaluated*" at the end. ann, when given, collects marks for inst;
  // null means that nobody needs them.
  const Node& n = ctx.plan.nodes[id];
  if (n.boolean == 1) return true;
  if (n.boolean == 0) {
    report(ctx, n, "false", [] { return std::string("no value is allowed here"); });
    return false;
  }
  // A leaf cannot recurse, so it needs none of the guards below; one with a
  // type alone is decided here when the type holds.
  if (n.leaf) return (n.groups == 0 && (n.types & type_bit(inst)) != 0) || eval_local(n, inst, ctx);
  // Each non-leaf node costs one step, which stops branches that multiply even where the nesting
  // stays shallow.
  if (!spend(ctx, n, "$ref", 1)) return false;
  DepthGuard depth(ctx);
  // The guard has already counted this call, so kMaxEvaluationDepth nested calls are allowed and
  // the next one halts. This also keeps a reference cycle from exhausting the stack.
  if (ctx.depth > kMaxEvaluationDepth) {
    halt(ctx, n, "$ref", [] {
      return fmt::format("validation nests deeper than the limit of {} levels (a reference cycle or a very deep "
                         "instance)",
                         kMaxEvaluationDepth);
    });
    return false;
  }
  // Entering any schema of another resource (not only its root) puts that
  // resource on the dynamic scope.
  ScopeGuard scope(ctx, ctx.plan.uses_dynamic_scope && (ctx.scope.empty() || ctx.scope.back() != n.resource),
                   n.resource);
  bool ok = true;
  // A node with "unevaluated*" needs what its siblings evaluated.
  std::optional<Annotations> local;
  const bool own = (n.groups & kGroupUnevaluated) != 0;
  if (own) local.emplace();
  // Everything below writes to a. With "unevaluated*" present that is the local object, even if
  // the caller passed none, so "anyOf" then runs all its branches.
  Annotations* a = own ? &*local : ann;
  auto step = [&](bool pass) {
    if (!pass) ok = false;
    return pass || !ctx.fail_fast();
  };

  // References share a with the sibling keywords, so properties evaluated behind a reference count
  // for "unevaluated*" here.
  if (n.groups & kGroupRefs) {
    if (n.ref != kNone && !step(eval(n.ref, inst, ctx, a))) return false;
    if (n.dynamic_ref != kNone && !step(eval(dynamic_target(n, ctx), inst, ctx, a))) return false;
  }
  if (!step(eval_local(n, inst, ctx))) return false;
  if (inst.is_array()) {
    if ((n.groups & kGroupArray) && !step(eval_arrays(n, inst, ctx, a))) return false;
  } else if (inst.is_object()) {
    if ((n.groups & kGroupObject) && !step(eval_objects(n, inst, ctx, a))) return false;
  }
  if ((n.groups & kGroupApplicators) && !step(eval_applicators(n, inst, ctx, a))) return false;
  if (own) {
    // Must stay after all other keywords, or properties they evaluate would still look
    // unevaluated.
    if (!step(eval_unevaluated(n, inst, ctx, *local))) return false;
    // Marks reach the caller only if the node passed, since a failed schema evaluates nothing for
    // its parents.
    if (ann && ok) ann->merge(*local);
  }
  return ok;
}

std::vector<ValidationError> run(const Plan& plan, const Value& instance, Mode mode, bool* valid) {
  std::vector<ValidationError> errors;
  Context ctx{plan, mode, &errors};
  // The halted test is needed because a "not" turns the false of a stopped branch into true.
  bool ok = eval(plan.root, instance, ctx, nullptr) && !ctx.halted;
  if (valid) *valid = ok;
  return errors;
}

}  // namespace

std::string ValidationError::display() const {
  // The location follows a '#' as in a URI fragment, giving for example "#/a/0: minimum: ..."; at
  // the root it is just "#".
  return fmt::format("#{}: {}: {}", instance_location, keyword, message);
}

bool Validator::is_valid(const Value& instance) const {
  // With no error list and kYesNo, the walk formats nothing and stops at the first failure.
  Context ctx{*plan_, Mode::kYesNo, nullptr};
  return eval(plan_->root, instance, ctx, nullptr) && !ctx.halted;
}

std::optional<ValidationError> Validator::first_error(const Value& instance) const {
  bool valid = false;
  // kFirst stops the walk at the first failure outside a quiet branch, so the front of the list is
  // the answer.
  auto errors = run(*plan_, instance, Mode::kFirst, &valid);
  if (valid) return std::nullopt;
  if (errors.empty()) {
    // Every failure reports, so this is only reached if a keyword forgot to.
    return ValidationError{"", "", "", "value is not valid"};
  }
  return std::move(errors.front());
}

std::vector<ValidationError> Validator::errors(const Value& instance) const {
  bool valid = false;
  auto errors = run(*plan_, instance, Mode::kAll, &valid);
  // Keeps the promise that an invalid instance gives a non-empty list, so callers may take an
  // empty one as valid.
  if (!valid && errors.empty()) errors.push_back(ValidationError{"", "", "", "value is not valid"});
  return errors;
}

}  // namespace vesnar::platform::json_schema
