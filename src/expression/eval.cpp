// Evaluation of compiled expressions: the shared environment, the plan of
// what each evaluation binds, root binding, and the failure messages.
#include "expression/eval.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "expression/function_args.h"
#include "expression/functions.h"
#include "platform/cel/json.h"

namespace vesnar::expression {

platform::json::Value ResolvingTarget::to_env_value() const {
  platform::json::Value out = platform::json::Value::object();
  out["variable"] = variable;
  return out;
}

}  // namespace vesnar::expression

namespace vesnar::expression::eval {

namespace cel = platform::cel;
namespace json = platform::json;
using error::Result;

// ---------------------------------------------------------------------------
// What one evaluation binds

namespace detail {

// The members of `context` an expression can reach, as a tree of path
// segments. `whole` means the value at this point is used as a value (not
// only looked into), so it is converted entirely.
struct ContextReads {
  bool whole = false;
  std::vector<std::pair<std::string, ContextReads>> children;
  std::vector<cel::Value> keys;  // the children's names as CEL strings

  void add(const std::vector<std::string>& segments, std::size_t from) {
    if (whole) return;
    if (from == segments.size()) {
      whole = true;
      children.clear();
      keys.clear();
      return;
    }
    const std::string& name = segments[from];
    auto it = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.first == name; });
    if (it == children.end()) {
      children.emplace_back(name, ContextReads{});
      keys.push_back(cel::Value::string(name));
      it = children.end() - 1;
    }
    it->second.add(segments, from + 1);
  }
};

struct EvalPlan {
  bool reads_context = false;
  bool reads_entry = false;
  bool reads_env = false;
  bool reads_variables = false;
  bool reads_lists = false;
  // Set when `context` is read only through paths: converting the members
  // on those paths gives the program exactly what it can observe.
  std::optional<ContextReads> context_reads;
  // The expression's variable and list ids as CEL strings, in set order.
  std::vector<cel::Value> variable_keys;
  std::vector<cel::Value> list_keys;
};

}  // namespace detail

namespace {

using detail::ContextReads;
using detail::EvalPlan;

// Collects the context paths as segment lists (a segment may itself hold a
// "."), with the same scoping as the reference walk. Sets `whole` when the
// bare root is used as a value. Recursion is bounded by the tree height.
void collect_context_reads(const cel::Expr& node, std::vector<std::string>& scope, ContextReads& reads) {
  if (auto path = references::cel_path(node)) {
    if (std::find(scope.begin(), scope.end(), path->root) != scope.end()) return;
    if (path->root == "context") reads.add(path->segments, 0);
    // A path's nodes are identifiers, selects and string-literal indexes:
    // nothing below it can read `context`.
    return;
  }
  if (const auto* c = node.as_comprehension()) {
    if (c->iter_range) collect_context_reads(*c->iter_range, scope, reads);
    if (c->accu_init) collect_context_reads(*c->accu_init, scope, reads);
    const std::size_t mark = scope.size();
    scope.push_back(c->iter_var);
    if (!c->iter_var2.empty()) scope.push_back(c->iter_var2);
    scope.push_back(c->accu_var);
    if (c->loop_condition) collect_context_reads(*c->loop_condition, scope, reads);
    if (c->loop_step) collect_context_reads(*c->loop_step, scope, reads);
    if (c->result) collect_context_reads(*c->result, scope, reads);
    scope.resize(mark);
    return;
  }
  for (const cel::Expr* child : references::cel_children(node)) collect_context_reads(*child, scope, reads);
}

// JSON to CEL with the scalars done here: the per-evaluation hot path is
// mostly scalar leaves, and the same mapping as cel::from_json (which still
// converts arrays and objects) without its per-call setup.
std::expected<cel::Value, std::string> convert(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return cel::Value::null();
    case json::Value::value_t::boolean:
      return cel::Value::boolean(value.get<bool>());
    case json::Value::value_t::number_unsigned:
      return cel::Value::uinteger(value.get<std::uint64_t>());
    case json::Value::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      return n < 0 ? cel::Value::integer(n) : cel::Value::uinteger(static_cast<std::uint64_t>(n));
    }
    case json::Value::value_t::number_float:
      return cel::Value::dbl(value.get<double>());
    case json::Value::value_t::string:
      return cel::Value::string(value.get_ref<const std::string&>());
    default:
      return cel::from_json(value);
  }
}

std::expected<cel::Value, std::string> convert_context(const json::Value& value, const ContextReads& reads) {
  if (reads.whole || !value.is_object()) return convert(value);
  std::vector<std::pair<cel::Value, cel::Value>> entries;
  entries.reserve(reads.children.size());
  for (std::size_t i = 0; i < reads.children.size(); ++i) {
    auto it = value.find(reads.children[i].first);
    if (it == value.end()) continue;
    auto converted = convert_context(*it, reads.children[i].second);
    if (!converted) return converted;
    entries.emplace_back(reads.keys[i], std::move(*converted));
  }
  std::string bad_key;
  auto map = cel::Map::from_entries(std::move(entries), &bad_key);
  // Keys are distinct member names, so this cannot fail.
  if (!map) return std::unexpected(fmt::format("duplicate member name: {}", bad_key));
  return cel::Value::map(std::move(*map));
}

std::unexpected<error::VesnarError> not_representable(const std::string& message) {
  return error::failf("value is not representable in cel: {}", message);
}

// {id: value} over ids in ascending order. Every value is fetched before a
// conversion failure is reported (a later resolver error wins over an
// earlier value that does not convert, as when converting the collected
// object). `keys` holds the ids as CEL strings, in the same order.
template <typename Fetch>
Result<cel::Value> fetch_root(const std::set<std::string>& ids, const std::vector<cel::Value>& keys, Fetch fetch) {
  static const cel::Value kEmpty = cel::Value::map(cel::Map{});
  if (ids.empty()) return kEmpty;
  std::vector<std::pair<cel::Value, cel::Value>> entries;
  entries.reserve(ids.size());
  std::optional<std::string> conversion_error;
  std::size_t i = 0;
  for (const std::string& id : ids) {
    auto value = fetch(id);
    if (!value) return std::unexpected(std::move(value.error()));
    // The prebuilt key, unless the references were changed after compiling.
    const cel::Value key =
        i < keys.size() && keys[i].as_string() == id ? keys[i] : cel::Value::string(id);
    ++i;
    if (conversion_error) continue;
    auto converted = convert(*value);
    if (!converted) {
      conversion_error = std::move(converted.error());
      continue;
    }
    entries.emplace_back(key, std::move(*converted));
  }
  if (conversion_error) return not_representable(*conversion_error);
  std::string bad_key;
  auto map = cel::Map::from_entries(std::move(entries), &bad_key);
  if (!map) return not_representable(fmt::format("duplicate member name: {}", bad_key));
  return cel::Value::map(std::move(*map));
}

cel::Value make_map(std::vector<std::pair<cel::Value, cel::Value>> entries) {
  std::string bad_key;
  auto map = cel::Map::from_entries(std::move(entries), &bad_key);
  return map ? cel::Value::map(std::move(*map)) : cel::Value::null();
}

// Whether the context carries the dotted path: each segment names a member
// of the object reached so far.
bool context_carries(const json::Value& context, std::string_view path) {
  const json::Value* at = &context;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view segment = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    if (!at->is_object()) return false;
    auto it = at->find(segment);
    if (it == at->end()) return false;
    at = &*it;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

error::VesnarError evaluation_failure(const cel::Error& err, const ExpressionReferences& references,
                                      const json::Value& context) {
  if (err.code == cel::ErrorCode::MissingKey) {
    std::string absent;
    for (const std::string& path : references.context_paths) {
      if (context_carries(context, path)) continue;
      if (!absent.empty()) absent += " and ";
      absent += "context.";
      absent += path;
    }
    if (!absent.empty()) {
      return error::VesnarError(
          fmt::format("the expression reads {}, which the given context does not carry", absent));
    }
  }
  return error::VesnarError(fmt::format("expression evaluation failed: {}", err.text()));
}

}  // namespace

// ---------------------------------------------------------------------------
// The environment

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

const cel::Environment& environment() {
  static const cel::Environment env = [] {
    cel::Environment e = cel::Environment::standard();
    register_added_functions(e);
    return e;
  }();
  return env;
}

CompiledProgram compile(std::shared_ptr<const cel::Ast> ast, const ExpressionReferences& references) {
  CompiledProgram out;
  out.plan = cel::plan(ast, environment());
  auto plan = std::make_shared<EvalPlan>();
  for (const std::string& root : out.plan.root_names()) {
    if (root == "context") plan->reads_context = true;
    if (root == "entry") plan->reads_entry = true;
    if (root == "env") plan->reads_env = true;
    if (root == "variables") plan->reads_variables = true;
    if (root == "lists") plan->reads_lists = true;
  }
  if (plan->reads_context && ast->root) {
    ContextReads reads;
    std::vector<std::string> scope;
    collect_context_reads(*ast->root, scope, reads);
    if (!reads.whole) plan->context_reads = std::move(reads);
  }
  for (const std::string& id : references.variable_ids) plan->variable_keys.push_back(cel::Value::string(id));
  for (const std::string& id : references.list_ids) plan->list_keys.push_back(cel::Value::string(id));
  out.ast = std::move(ast);
  out.eval = std::move(plan);
  return out;
}

// ---------------------------------------------------------------------------
// Evaluation

Result<cel::Value> to_cel(const json::Value& value) {
  auto converted = convert(value);
  if (!converted) return not_representable(converted.error());
  return std::move(*converted);
}

Result<cel::Value> cel_evaluate_value(const CompiledProgram& program, const ExpressionReferences& references,
                                      const json::Value& context, const json::Value* entry, std::string_view now,
                                      const ResolvingTarget* target, RefResolver& resolver) {
  static const EvalPlan kReadsEverything{true, true, true, true, true, std::nullopt, {}, {}};
  const EvalPlan& plan = program.eval ? *program.eval : kReadsEverything;
  cel::Activation roots;

  cel::Value context_value;
  if (plan.reads_context) {
    auto converted = plan.context_reads ? convert_context(context, *plan.context_reads) : convert(context);
    if (!converted) return not_representable(converted.error());
    context_value = std::move(*converted);
    roots.bind("context", context_value);
  }

  cel::Value entry_value;
  if (plan.reads_entry) {
    if (entry) {
      auto converted = to_cel(*entry);
      if (!converted) return std::unexpected(std::move(converted.error()));
      entry_value = std::move(*converted);
    }
    roots.bind("entry", entry_value);
  }

  cel::Value env_value;
  if (plan.reads_env) {
    static const cel::Value kNow = cel::Value::string("now");
    static const cel::Value kResolving = cel::Value::string("resolving");
    static const cel::Value kVariable = cel::Value::string("variable");
    std::vector<std::pair<cel::Value, cel::Value>> members;
    members.emplace_back(kNow, cel::Value::string(std::string(now)));
    if (target) {
      std::vector<std::pair<cel::Value, cel::Value>> resolving;
      resolving.emplace_back(kVariable, cel::Value::string(target->variable));
      members.emplace_back(kResolving, make_map(std::move(resolving)));
    }
    env_value = make_map(std::move(members));
    roots.bind("env", env_value);
  }

  // Every named variable and list is fetched, read or not.
  auto variables = fetch_root(references.variable_ids, plan.variable_keys, [&](const std::string& id) { return resolver.variable_value(id); });
  if (!variables) return std::unexpected(std::move(variables.error()));
  if (plan.reads_variables) roots.bind("variables", *variables);
  auto lists = fetch_root(references.list_ids, plan.list_keys, [&](const std::string& id) { return resolver.list_members(id); });
  if (!lists) return std::unexpected(std::move(lists.error()));
  if (plan.reads_lists) roots.bind("lists", *lists);

  cel::Value result = program.plan.evaluate(roots);
  if (result.is_error()) return std::unexpected(evaluation_failure(result.as_error(), references, context));
  return result;
}

Result<json::Value> cel_evaluate(const CompiledProgram& program, const ExpressionReferences& references,
                                 const json::Value& context, const json::Value* entry, std::string_view now,
                                 const ResolvingTarget* target, RefResolver& resolver) {
  auto value = cel_evaluate_value(program, references, context, entry, now, target, resolver);
  if (!value) return std::unexpected(std::move(value.error()));
  auto converted = cel::to_json(*value);
  if (!converted) return error::failf("expression result is not JSON: {}", converted.error());
  return std::move(*converted);
}

}  // namespace vesnar::expression::eval
