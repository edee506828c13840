// Evaluation of compiled expressions: the shared environment, the binding
// of roots and paths planned at compile, and the failure messages.
#include "expression/eval.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "expression/function_args.h"
#include "expression/eval_plan.h"
#include "expression/functions.h"
#include "platform/cel/json.h"
#include "platform/cel/regex.h"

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

namespace {

using namespace detail;  // the plan's types, shared with eval_plan.cpp

// How a conversion makes a string leaf: a copy, or a value borrowing the
// JSON's own text (only when the JSON outlives every use, see
// EvalPlan::borrow_strings).
enum class Strings : bool { Copy, Borrow };

// JSON to CEL with the scalars done here: the per-evaluation hot path is
// mostly scalar leaves, and the same mapping as cel::from_json (which still
// converts arrays and objects, copying) without its per-call setup.
std::expected<cel::Value, std::string> convert(const json::Value& value, Strings strings) {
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
      return strings == Strings::Borrow ? cel::Value::borrowed_string(value.get_ref<const std::string&>())
                                        : cel::Value::string(value.get_ref<const std::string&>());
    default:
      return cel::from_json(value);
  }
}

std::expected<cel::Value, std::string> convert_on_paths(const json::Value& value, const PathReads& reads,
                                                       Strings strings) {
  if (reads.whole || !value.is_object()) return convert(value, strings);
  std::vector<std::pair<cel::Value, cel::Value>> entries;
  entries.reserve(reads.children.size());
  for (std::size_t i = 0; i < reads.children.size(); ++i) {
    auto it = value.find(reads.children[i].first);
    if (it == value.end()) continue;
    auto converted = convert_on_paths(*it, reads.children[i].second, strings);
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

// {id: value} over ids in ascending order from the fetched values. `keys`
// holds the ids as CEL strings, in the same order.
Result<cel::Value> collect_root(const std::set<std::string>& ids, const std::vector<cel::Value>& keys,
                                const std::vector<json::Value>& values, Strings strings) {
  static const cel::Value& kEmpty = *new cel::Value(cel::Value::map(cel::Map{}));
  if (ids.empty()) return kEmpty;
  std::vector<std::pair<cel::Value, cel::Value>> entries;
  entries.reserve(ids.size());
  std::size_t i = 0;
  for (const std::string& id : ids) {
    auto converted = convert(values[i], strings);
    if (!converted) return not_representable(converted.error());
    // The prebuilt key, unless the references were changed after compiling.
    if (i < keys.size() && keys[i].as_string() == id) {
      entries.emplace_back(keys[i], std::move(*converted));
    } else {
      entries.emplace_back(cel::Value::string(id), std::move(*converted));
    }
    ++i;
  }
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

// The statics of this file are never destroyed: an evaluation may still run
// on a runtime thread while the process exits.
const cel::Environment& environment() {
  static const cel::Environment& env = *new cel::Environment([] {
    cel::Environment e = cel::Environment::standard();
    register_added_functions(e);
    return e;
  }());
  return env;
}

// ---------------------------------------------------------------------------
// Evaluation

Result<cel::Value> to_cel(const json::Value& value) {
  auto converted = convert(value, Strings::Copy);
  if (!converted) return not_representable(converted.error());
  return std::move(*converted);
}

namespace {

// The member `name` of an object, or null. A small object (most contexts
// and entries) is scanned in order, comparing lengths before bytes, which
// costs less than the tree's string comparisons.
const json::Value* member(const json::Value& object, const std::string& name) {
  constexpr std::size_t kScanned = 8;
  const auto& members = object.get_ref<const json::Value::object_t&>();
  if (members.size() <= kScanned) {
    for (const auto& [key, value] : members) {
      if (key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0) return &value;
    }
    return nullptr;
  }
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

// The value at `segments[from..]` below `at`, or null when a step meets a
// non-object or a missing member.
const json::Value* walk(const json::Value* at, const std::vector<std::string>& segments, std::size_t from) {
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (!at->is_object()) return nullptr;
    at = member(*at, segments[i]);
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace

// ---------------------------------------------------------------------------
// EntryEvaluator: one evaluation is bind_context, the entry's conversion,
// bind_rest and run, in this order (so failures are reported in the same
// order whether or not earlier stages were reused).

namespace {

const EvalPlan& reads_everything() {
  static const EvalPlan& plan =
      *new EvalPlan{true, true, true, true, true, std::nullopt, std::nullopt, {}, {}, {}, {}, false, false, std::nullopt, {}};
  return plan;
}

Strings strings_of(const EvalPlan& plan) { return plan.borrow_strings ? Strings::Borrow : Strings::Copy; }

// An evaluation's result in JSON, or "expression result is not JSON: {}".
Result<json::Value> result_json(Result<cel::Value> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  auto as_json = cel::to_json(*value);
  if (!as_json) return error::failf("expression result is not JSON: {}", as_json.error());
  return std::move(*as_json);
}

// Runs a program with its roots by position, spending from the resolver's
// budget when it lends one.
cel::Value run_program(const cel::Program& program, std::span<const cel::Value* const> roots,
                       cel::EvalBudget* budget) {
  return budget ? program.evaluate_slots(roots, *budget) : program.evaluate_slots(roots);
}

// Converts the values at the paths of one root's bindings into `bound`;
// false when some path is absent, which sends the evaluation to the ordinary
// program.
template <typename Source, typename Bound>
Result<bool> bind_paths(const FastPlan& fast, BoundRoot root, Strings strings, Source&& source, Bound&& bound) {
  for (std::size_t i = 0; i < fast.bindings.size(); ++i) {
    const PathBinding& b = fast.bindings[i];
    if (b.root != root) continue;
    const json::Value* at = source(b);
    if (!at) return false;
    auto converted = convert(*at, strings);
    if (!converted) return not_representable(converted.error());
    bound(i) = std::move(*converted);
  }
  return true;
}

}  // namespace

namespace detail {

ValueSlots::ValueSlots(std::size_t count) {
  if (count > kInline) {
    heap_.resize(count);
    return;
  }
  for (; constructed_ < count; ++constructed_) new (storage_ + constructed_ * sizeof(cel::Value)) cel::Value();
}

ValueSlots::~ValueSlots() {
  for (std::size_t i = 0; i < constructed_; ++i) inline_values()[i].~Value();
}

}  // namespace detail

EntryEvaluator::EntryEvaluator(const CompiledProgram& program, const ExpressionReferences& references,
                               const json::Value& context, std::string_view now, const ResolvingTarget* target,
                               RefResolver& resolver)
    : program_(program),
      references_(references),
      context_(context),
      now_(now),
      target_(target),
      resolver_(resolver),
      budget_(resolver.evaluation_budget()),
      plan_(program.eval ? program.eval.get() : &reads_everything()),
      fast_(plan_->fast ? &*plan_->fast : nullptr),
      bound_(fast_ ? fast_->bindings.size() : 0) {}

Result<void> EntryEvaluator::bind_context() {
  const EvalPlan& plan = *plan_;
  auto slot = [this](std::size_t i) -> cel::Value& { return bound(i); };
  auto in_context = [this](const PathBinding& b) { return walk(&context_, b.segments, 0); };
  if (fast_ && fast_->context) {
    auto ok = bind_paths(*fast_, BoundRoot::Context, strings_of(plan), in_context, slot);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) fast_ = nullptr;
  }
  if ((!fast_ || !fast_->context) && plan.reads_context && !context_value_) {
    auto converted = plan.context_reads ? convert_on_paths(context_, *plan.context_reads, strings_of(plan))
                                        : convert(context_, strings_of(plan));
    if (!converted) return not_representable(converted.error());
    context_value_ = std::move(*converted);
  }
  return {};
}

Result<void> EntryEvaluator::bind_rest() {
  const EvalPlan& plan = *plan_;
  if (plan.reads_env) {
    static const cel::Value& kNow = *new cel::Value(cel::Value::string("now"));
    static const cel::Value& kResolving = *new cel::Value(cel::Value::string("resolving"));
    static const cel::Value& kVariable = *new cel::Value(cel::Value::string("variable"));
    std::vector<std::pair<cel::Value, cel::Value>> members;
    members.emplace_back(kNow, cel::Value::string(std::string(now_)));
    if (target_) {
      std::vector<std::pair<cel::Value, cel::Value>> resolving;
      resolving.emplace_back(kVariable, cel::Value::string(target_->variable));
      members.emplace_back(kResolving, make_map(std::move(resolving)));
    }
    env_value_ = make_map(std::move(members));
  }

  // Every named variable and list is fetched, in ascending order, before
  // anything of them is converted, and whether the program reads it or not.
  variable_json_.clear();
  list_json_.clear();
  if (!references_.variable_ids.empty()) variable_json_.reserve(references_.variable_ids.size());
  for (const std::string& id : references_.variable_ids) {
    auto value = resolver_.variable_value(id);
    if (!value) return std::unexpected(std::move(value.error()));
    variable_json_.push_back(std::move(*value));
  }
  if (!references_.list_ids.empty()) list_json_.reserve(references_.list_ids.size());
  for (const std::string& id : references_.list_ids) {
    auto value = resolver_.list_members(id);
    if (!value) return std::unexpected(std::move(value.error()));
    list_json_.push_back(std::move(*value));
  }

  auto slot = [this](std::size_t i) -> cel::Value& { return bound(i); };
  auto within = [](const std::vector<json::Value>& values) {
    return [&values](const PathBinding& b) { return walk(&values[b.id_index], b.segments, 1); };
  };
  if (fast_ && fast_->variables) {
    auto ok = bind_paths(*fast_, BoundRoot::Variables, strings_of(plan), within(variable_json_), slot);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) fast_ = nullptr;
  }
  if (fast_ && fast_->lists) {
    auto ok = bind_paths(*fast_, BoundRoot::Lists, strings_of(plan), within(list_json_), slot);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) fast_ = nullptr;
  }

  if (plan.reads_variables && !(fast_ && fast_->variables)) {
    auto built = collect_root(references_.variable_ids, plan.variable_keys, variable_json_, strings_of(plan));
    if (!built) return std::unexpected(std::move(built.error()));
    variables_value_ = std::move(*built);
  }
  if (plan.reads_lists && !(fast_ && fast_->lists)) {
    auto built = collect_root(references_.list_ids, plan.list_keys, list_json_, strings_of(plan));
    if (!built) return std::unexpected(std::move(built.error()));
    lists_value_ = std::move(*built);
  }
  if (!fast_ && plan.reads_context && !context_value_) {
    auto converted = plan.context_reads ? convert_on_paths(context_, *plan.context_reads, strings_of(plan))
                                        : convert(context_, strings_of(plan));
    if (!converted) return not_representable(converted.error());
    context_value_ = std::move(*converted);
  }
  return {};
}

void EntryEvaluator::place_roots() {
  using From = RootSource::From;
  static const cel::Value& kNull = *new cel::Value();
  auto value_of = [](const std::optional<cel::Value>& value) -> const cel::Value* { return value ? &*value : &kNull; };
  program_to_run_ = &program_.plan;
  // A program compile() did not make has no plan: its sources are worked out
  // here.
  std::vector<RootSource> computed;
  const std::vector<RootSource>* sources = fast_ ? &fast_->sources : &plan_->sources;
  if (plan_ == &reads_everything()) {
    computed = root_sources(*program_to_run_, nullptr);
    sources = &computed;
  }
  root_count_ = sources->size();
  if (root_count_ > kInlineRoots) {
    more_roots_.resize(root_count_);
    roots_ = more_roots_.data();
  }
  for (std::size_t i = 0; i < root_count_; ++i) {
    const RootSource& source = (*sources)[i];
    switch (source.from) {
      case From::Unbound: roots_[i] = nullptr; break;
      case From::Context: roots_[i] = value_of(context_value_); break;
      case From::Entry:
        roots_[i] = nullptr;
        entry_slot_ = i;
        break;
      case From::Env: roots_[i] = value_of(env_value_); break;
      case From::Variables: roots_[i] = value_of(variables_value_); break;
      case From::Lists: roots_[i] = value_of(lists_value_); break;
      case From::Path: roots_[i] = &bound(source.binding); break;
      case From::EntryPath:
        roots_[i] = nullptr;
        entry_path_slots_.push_back(i);
        entry_paths_.push_back(
            EntryPath{fast_->bindings[source.binding].segments, fast_->bindings[source.binding].presence});
        break;
    }
  }
}

Result<cel::Value> EntryEvaluator::run(const cel::Value& entry_value) {
  if (entry_slot_ != SIZE_MAX) roots_[entry_slot_] = &entry_value;
  cel::Value result =
      run_program(*program_to_run_, std::span<const cel::Value* const>(roots_, root_count_), budget_);
  if (result.is_error()) return std::unexpected(evaluation_failure(result.as_error(), references_, context_));
  return result;
}

Result<cel::Value> EntryEvaluator::evaluate(const json::Value* entry) {
  if (stage_ == Stage::Fresh) {
    if (auto ok = bind_context(); !ok) return std::unexpected(std::move(ok.error()));
    stage_ = Stage::ContextBound;
  }
  cel::Value entry_value;
  if (plan_->reads_entry && entry) {
    auto converted = plan_->entry_reads ? convert_on_paths(*entry, *plan_->entry_reads, strings_of(*plan_))
                                        : convert(*entry, strings_of(*plan_));
    if (!converted) return not_representable(converted.error());
    entry_value = std::move(*converted);
  }
  return evaluate_converted(entry_value);
}

Result<cel::Value> EntryEvaluator::evaluate_converted(const cel::Value& entry) {
  if (stage_ == Stage::Fresh) {
    if (auto ok = bind_context(); !ok) return std::unexpected(std::move(ok.error()));
    stage_ = Stage::ContextBound;
  }
  if (stage_ == Stage::ContextBound) {
    if (auto ok = bind_rest(); !ok) return std::unexpected(std::move(ok.error()));
    place_roots();
    stage_ = Stage::Ready;
  }
  return run(entry);
}

namespace {

// The program's fixed charge paid from `budget`, or false when it cannot
// pay (the run fails on it).
bool paid(const EvalPlan::EntryComparison& comparison, cel::EvalBudget& budget) {
  return budget.exhausted.empty() && comparison.steps <= budget.steps_left &&
         !cel::charge_steps(budget, comparison.steps);
}

// Whether the scalar `value` equals the comparison's literal, as the
// program's `==` says, with the program's charge paid from `budget`; nothing
// when the program must run (a list or map, texts whose comparison costs
// steps of its own, a budget that cannot pay: the run fails on it).
std::optional<bool> compared(const EvalPlan::EntryComparison& comparison, const cel::Value& value,
                             cel::EvalBudget& budget) {
  switch (value.kind()) {
    case cel::Kind::Null:
    case cel::Kind::Bool:
    case cel::Kind::Int:
    case cel::Kind::Uint:
    case cel::Kind::Double: break;
    case cel::Kind::String:
      if (comparison.literal.kind() == cel::Kind::String &&
          value.as_string().size() == comparison.literal.as_string().size() &&
          value.as_string().size() >= cel::kBytesPerStep) {
        return std::nullopt;
      }
      break;
    default: return std::nullopt;
  }
  if (!paid(comparison, budget)) return std::nullopt;
  return cel::equals(value, comparison.literal);
}

// compared for a text: two texts are equal when their bytes are.
std::optional<bool> compared_text(const EvalPlan::EntryComparison& comparison, const std::string& text,
                                  cel::EvalBudget& budget) {
  if (comparison.literal.kind() != cel::Kind::String) {
    return compared(comparison, cel::Value::borrowed_string(text), budget);
  }
  const std::string& literal = comparison.literal.as_string();
  if ((text.size() == literal.size() && text.size() >= cel::kBytesPerStep) || !paid(comparison, budget)) {
    return std::nullopt;
  }
  return text == literal;
}

}  // namespace

std::optional<bool> EntryEvaluator::compare_entry_path(std::span<const cel::Value> values) {
  const auto& comparison = plan_->entry_comparison;
  if (!comparison || budget_ == nullptr || values.size() <= comparison->operand) return std::nullopt;
  if (comparison->guard) {
    if (values.size() <= *comparison->guard || values[*comparison->guard].kind() != cel::Kind::Bool) {
      return std::nullopt;
    }
    if (!values[*comparison->guard].as_bool()) {
      if (!paid(*comparison, *budget_)) return std::nullopt;
      return false;
    }
  }
  const auto same = compared(*comparison, values[comparison->operand], *budget_);
  if (!same) return std::nullopt;
  return *same != comparison->negate;
}

std::optional<bool> EntryEvaluator::compare_entry_text(const std::string& text) {
  const auto& comparison = plan_->entry_comparison;
  if (!comparison || budget_ == nullptr) return std::nullopt;
  const auto same = compared_text(*comparison, text, *budget_);
  if (!same) return std::nullopt;
  return *same != comparison->negate;
}

Result<cel::Value> EntryEvaluator::evaluate_entry_paths(std::span<const cel::Value> values) {
  if (const auto outcome = compare_entry_path(values)) return cel::Value::boolean(*outcome);
  // Only a ready evaluator has entry paths.
  for (std::size_t i = 0; i < entry_path_slots_.size(); ++i) roots_[entry_path_slots_[i]] = &values[i];
  Result<cel::Value> result = run(cel::Value());
  for (const std::size_t slot : entry_path_slots_) roots_[slot] = nullptr;
  return result;
}

Result<json::Value> EntryEvaluator::evaluate_json(const json::Value* entry, const cel::Value* converted) {
  return result_json(converted ? evaluate_converted(*converted) : evaluate(entry));
}

namespace {

// One evaluation of a program whose plan reads context paths only
// (EvalPlan::context_paths_only): what an EntryEvaluator does for it, the
// same steps in the same order; nothing when some path is absent, which
// leaves the evaluation to the program with its roots bound.
std::optional<Result<cel::Value>> evaluate_context_paths(const CompiledProgram& program,
                                                         const ExpressionReferences& references,
                                                         const json::Value& context, cel::EvalBudget* budget) {
  const EvalPlan& plan = *program.eval;
  const FastPlan& fast = *plan.fast;
  detail::ValueSlots bound(fast.bindings.size());
  auto ok = bind_paths(
      fast, BoundRoot::Context, strings_of(plan), [&](const PathBinding& b) { return walk(&context, b.segments, 0); },
      [&](std::size_t i) -> cel::Value& { return bound[i]; });
  if (!ok) return Result<cel::Value>(std::unexpected(std::move(ok.error())));
  if (!*ok) return std::nullopt;
  constexpr std::size_t kInlineRoots = 8;
  std::array<const cel::Value*, kInlineRoots> inline_roots;
  std::vector<const cel::Value*> more_roots;
  const std::size_t count = fast.sources.size();
  const cel::Value** roots = inline_roots.data();
  if (count > kInlineRoots) {
    more_roots.resize(count);
    roots = more_roots.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const RootSource& source = fast.sources[i];
    roots[i] = source.from == RootSource::From::Path ? &bound[source.binding] : nullptr;
  }
  cel::Value result = run_program(program.plan, std::span<const cel::Value* const>(roots, count), budget);
  if (result.is_error()) {
    return Result<cel::Value>(std::unexpected(evaluation_failure(result.as_error(), references, context)));
  }
  return Result<cel::Value>(std::move(result));
}

}  // namespace

Result<cel::Value> cel_evaluate_value(const CompiledProgram& program, const ExpressionReferences& references,
                                      const json::Value& context, const json::Value* entry, std::string_view now,
                                      const ResolvingTarget* target, RefResolver& resolver) {
  if (program.eval && program.eval->context_paths_only) {
    if (auto result = evaluate_context_paths(program, references, context, resolver.evaluation_budget())) {
      return std::move(*result);
    }
  }
  return EntryEvaluator(program, references, context, now, target, resolver).evaluate(entry);
}

Result<json::Value> cel_evaluate(const CompiledProgram& program, const ExpressionReferences& references,
                                 const json::Value& context, const json::Value* entry, std::string_view now,
                                 const ResolvingTarget* target, RefResolver& resolver) {
  if (program.eval && program.eval->context_paths_only) {
    if (auto result = evaluate_context_paths(program, references, context, resolver.evaluation_budget())) {
      return result_json(std::move(*result));
    }
  }
  return EntryEvaluator(program, references, context, now, target, resolver).evaluate_json(entry);
}

}  // namespace vesnar::expression::eval
