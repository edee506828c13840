// Evaluation of compiled expressions: the shared environment, the plan of
// what each evaluation binds, root binding, and the failure messages.
#include "expression/eval.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "expression/function_args.h"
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

// ---------------------------------------------------------------------------
// What one evaluation binds

namespace detail {

// The members of a root (`context`, `entry`) an expression can reach, as a tree of path
// segments. `whole` means the value at this point is used as a value (not
// only looked into), so it is converted entirely.
struct PathReads {
  bool whole = false;
  std::vector<std::pair<std::string, PathReads>> children;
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
      children.emplace_back(name, PathReads{});
      keys.push_back(cel::Value::string(name));
      it = children.end() - 1;
    }
    it->second.add(segments, from + 1);
  }
};

// A root read only through paths need not be bound at all: each maximal path
// (`context.user.tier`, `variables.flag`) is planned as
// `@bound_or(@p<n>, <the path>)`, and an evaluation binds @p<n> to the value
// at that path. Only when every such path is present in the evaluation's
// data are the paths bound (and the roots left unbound); otherwise the roots
// are bound and the @p<n> are not, and the program runs exactly as the plain
// one would, so errors (missing keys, selection on a non-map) come from the
// interpreter as they would without the bindings. One program serves both.
//
// `entry` differs: whether its paths are bound is decided per evaluation by
// the caller, who may know the values at the paths without building the
// entry (EntryEvaluator::evaluate_entry_paths); the other evaluations bind
// the entry and run the paths.
enum class BoundRoot : std::uint8_t { Context, Variables, Lists, Entry };

struct PathBinding {
  BoundRoot root = BoundRoot::Context;
  std::vector<std::string> segments;  // below the root; for variables and lists the first is the id
  std::size_t id_index = 0;           // variables, lists: position of the id in the ordered id set
  std::string name;                   // "@p<n>": cannot be written in source, so never clashes
  // `has(entry.<segments>)` with one segment, bound to the test's bool: a
  // member's presence is asked of the entry itself, so it has no operand
  // path to bind.
  bool presence = false;
};

// Where the value of one root slot of a planned program comes from, worked
// out once from the slot's name so that an evaluation binds by position.
struct RootSource {
  enum class From : std::uint8_t { Unbound, Context, Entry, Env, Variables, Lists, Path, EntryPath };
  From from = From::Unbound;
  std::size_t binding = 0;  // Path, EntryPath: the position in FastPlan::bindings
};

struct FastPlan {
  std::vector<PathBinding> bindings;
  std::vector<RootSource> sources;  // one per root name of the program, when the paths are bound
  bool context = false;  // which roots are left unbound when the paths are
  bool variables = false;
  bool lists = false;
  bool entry = false;
};

struct EvalPlan {
  bool reads_context = false;
  bool reads_entry = false;
  bool reads_env = false;
  bool reads_variables = false;
  bool reads_lists = false;
  // Set when `context` is read only through paths: converting the members
  // on those paths gives the program exactly what it can observe.
  std::optional<PathReads> context_reads;
  std::optional<PathReads> entry_reads;  // likewise for `entry`
  // The expression's variable and list ids as CEL strings, in set order.
  std::vector<cel::Value> variable_keys;
  std::vector<cel::Value> list_keys;
  std::optional<FastPlan> fast;
  std::vector<RootSource> sources;  // one per root name of the program, when the roots are bound
  // Set when every result is a bool or an error (cel::Program::yields_bool):
  // no value bound for an evaluation can then outlive it, so strings are
  // bound by reference to the JSON they come from instead of copied.
  bool borrow_strings = false;
  // Set when the program with its paths bound reads context paths and nothing else,
  // and the expression names no variable or list: one evaluation then only
  // binds those paths and runs it (evaluate_context_paths), as an
  // EntryEvaluator would, without its other stages.
  bool context_paths_only = false;
  // Set when the program with its paths bound is the one path of `entry`
  // compared with a literal by `==` or `!=` (`entry.tier == 'gold'`), and
  // reads nothing else: given a scalar at the path, evaluate_entry_paths
  // compares it itself, as the program would, for the same charge (the
  // program's fixed cost, when the comparison costs nothing more). The
  // comparison may stand beside a presence test of the entry's own member
  // under `&&` (`has(entry.tier) && entry.tier == 'gold'`): a false test
  // decides the whole, whatever the other side gives.
  struct EntryComparison {
    bool negate = false;
    cel::Value literal;
    std::uint64_t steps = 0;  // the program's fixed cost
    std::size_t operand = 0;  // positions among the values of the entry's paths
    std::optional<std::size_t> guard;
  };
  std::optional<EntryComparison> entry_comparison;
  // Why a literal pattern of the program was not compiled (the patterns
  // planned before it had spent the platform::cel::PatternAllowance in
  // force); empty when none was refused.
  std::string pattern_refusal;
};

}  // namespace detail

namespace {

using detail::BoundRoot;
using detail::EvalPlan;
using detail::FastPlan;
using detail::PathBinding;
using detail::PathReads;
using detail::RootSource;

// Collects the paths below `root` as segment lists (a segment may itself
// hold a "."), with the same scoping as the reference walk. Sets `whole`
// when the bare root is used as a value. Recursion is bounded by the tree
// height.
void collect_root_reads(const cel::Expr& node, std::string_view root, std::vector<std::string>& scope,
                        PathReads& reads) {
  if (auto path = references::cel_path(node)) {
    if (path->hidden_by(scope)) return;
    if (path->root == root) reads.add(path->segments, 0);
    // A path's nodes are identifiers, selects and string-literal indexes:
    // nothing below it can read the root.
    return;
  }
  if (const auto* c = node.as_comprehension()) {
    if (c->iter_range) collect_root_reads(*c->iter_range, root, scope, reads);
    if (c->accu_init) collect_root_reads(*c->accu_init, root, scope, reads);
    const std::size_t mark = scope.size();
    scope.push_back(c->iter_var);
    if (!c->iter_var2.empty()) scope.push_back(c->iter_var2);
    scope.push_back(c->accu_var);
    if (c->loop_condition) collect_root_reads(*c->loop_condition, root, scope, reads);
    if (c->loop_step) collect_root_reads(*c->loop_step, root, scope, reads);
    if (c->result) collect_root_reads(*c->result, root, scope, reads);
    scope.resize(mark);
    return;
  }
  for (const cel::Expr* child : references::cel_children(node)) collect_root_reads(*child, root, scope, reads);
}

// Builds the path-bound copy of a tree (see FastPlan). `roots` says which
// roots to rewrite; a use of a rewritten root that is not a plain path (the
// bare root, or `has(root)`) clears that root's flag in `spoiled`, and the
// caller tries again without it. Recursion is bounded by the tree height,
// which the copy exceeds by at most one (the @bound_or over a path).
class Rewriter {
 public:
  struct Roots {
    bool context = false;
    bool variables = false;
    bool lists = false;
    bool entry = false;
  };

  Rewriter(Roots roots, const ExpressionReferences& refs) : roots_(roots), spoiled_(roots), refs_(refs) {}

  cel::ExprPtr clone(const cel::Expr& e) {
    if (verbatim_) return copy_node(e);
    if (auto path = references::cel_path(e)) {
      if (!path->hidden_by(scope_)) {
        if (auto root = rewritten(path->root)) {
          const cel::SelectExpr* select = e.as_select();
          if (select && select->test_only) {
            // has(x.f): keep the test, bind its operand x.
            auto operand = references::cel_path(*select->operand);
            if (operand && operand->segments.empty() && *root == BoundRoot::Entry) {
              return bound_ident(e, *root, path->segments, true);
            }
            if (!operand || operand->segments.empty()) {
              spoil(*root);
              return copy_node(e);
            }
            auto out = shell(e);
            out->node = cel::SelectExpr{bound_ident(*select->operand, *root, operand->segments), select->field, true,
                                        select->quoted};
            return out;
          }
          if (path->segments.empty()) {
            spoil(*root);
            return copy_node(e);
          }
          return bound_ident(e, *root, path->segments);
        }
      }
    }
    return copy_node(e);
  }

  std::vector<PathBinding> take_bindings() { return std::move(bindings_); }
  Roots spoiled() const { return spoiled_; }

 private:
  std::optional<BoundRoot> rewritten(const std::string& root) const {
    if (root == "context" && roots_.context) return BoundRoot::Context;
    if (root == "variables" && roots_.variables) return BoundRoot::Variables;
    if (root == "lists" && roots_.lists) return BoundRoot::Lists;
    if (root == "entry" && roots_.entry) return BoundRoot::Entry;
    return std::nullopt;
  }

  void spoil(BoundRoot root) {
    if (root == BoundRoot::Context) spoiled_.context = false;
    if (root == BoundRoot::Variables) spoiled_.variables = false;
    if (root == BoundRoot::Lists) spoiled_.lists = false;
    if (root == BoundRoot::Entry) spoiled_.entry = false;
  }

  static cel::ExprPtr shell(const cel::Expr& e) {
    auto out = std::make_unique<cel::Expr>();
    out->id = e.id;
    out->span = e.span;
    out->height = e.height;
    return out;
  }

  // `@bound_or(@p<n>, e)` for the path `e` (or, with `presence`, the test
  // `has(e)`), copied unchanged.
  cel::ExprPtr bound_ident(const cel::Expr& e, BoundRoot root, const std::vector<std::string>& segments,
                           bool presence = false) {
    auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const PathBinding& b) {
      return b.root == root && b.segments == segments && b.presence == presence;
    });
    if (it == bindings_.end()) {
      PathBinding b;
      b.root = root;
      b.segments = segments;
      b.presence = presence;
      if (root == BoundRoot::Variables || root == BoundRoot::Lists) {
        const auto& ids = root == BoundRoot::Variables ? refs_.variable_ids : refs_.list_ids;
        auto pos = ids.find(segments.front());
        // Every variables/lists path names an id of the references.
        if (pos == ids.end()) spoil(root);
        b.id_index = static_cast<std::size_t>(std::distance(ids.begin(), pos));
      }
      b.name = fmt::format("@p{}", bindings_.size());
      bindings_.push_back(std::move(b));
      it = bindings_.end() - 1;
    }
    auto name = shell(e);
    name->height = 1;
    name->node = cel::IdentExpr{it->name};
    verbatim_ = true;
    cel::ExprPtr path = copy_node(e);
    verbatim_ = false;
    auto out = shell(e);
    out->height = path->height + 1;
    cel::CallExpr call;
    call.function = cel::op::kBoundOr;
    call.args.push_back(std::move(name));
    call.args.push_back(std::move(path));
    out->node = std::move(call);
    return out;
  }

  cel::ExprPtr child(const cel::ExprPtr& e) { return e ? clone(*e) : nullptr; }

  cel::ExprPtr copy_node(const cel::Expr& e) {
    auto out = shell(e);
    switch (e.kind()) {
      case cel::ExprKind::Literal:
        out->node = *e.as_literal();
        break;
      case cel::ExprKind::Ident:
        out->node = *e.as_ident();
        break;
      case cel::ExprKind::Select: {
        const auto& s = *e.as_select();
        out->node = cel::SelectExpr{child(s.operand), s.field, s.test_only, s.quoted};
        break;
      }
      case cel::ExprKind::Call: {
        const auto& c = *e.as_call();
        cel::CallExpr call;
        call.function = c.function;
        call.target = child(c.target);
        for (const auto& a : c.args) call.args.push_back(child(a));
        out->node = std::move(call);
        break;
      }
      case cel::ExprKind::List: {
        cel::ListExpr list;
        for (const auto& el : e.as_list()->elements) list.elements.push_back(child(el));
        out->node = std::move(list);
        break;
      }
      case cel::ExprKind::Map: {
        cel::MapExpr map;
        for (const auto& entry : e.as_map()->entries) {
          map.entries.push_back(cel::MapEntry{entry.id, child(entry.key), child(entry.value)});
        }
        out->node = std::move(map);
        break;
      }
      case cel::ExprKind::Struct: {
        const auto& st = *e.as_struct();
        cel::StructExpr copy;
        copy.type_name = st.type_name;
        for (const auto& f : st.fields) copy.fields.push_back(cel::StructField{f.id, f.name, child(f.value)});
        out->node = std::move(copy);
        break;
      }
      case cel::ExprKind::Comprehension: {
        const auto& c = *e.as_comprehension();
        cel::ComprehensionExpr copy;
        copy.iter_var = c.iter_var;
        copy.iter_var2 = c.iter_var2;
        copy.accu_var = c.accu_var;
        copy.iter_range = child(c.iter_range);
        copy.accu_init = child(c.accu_init);
        const std::size_t mark = scope_.size();
        scope_.push_back(c.iter_var);
        if (!c.iter_var2.empty()) scope_.push_back(c.iter_var2);
        scope_.push_back(c.accu_var);
        copy.loop_condition = child(c.loop_condition);
        copy.loop_step = child(c.loop_step);
        copy.result = child(c.result);
        scope_.resize(mark);
        out->node = std::move(copy);
        break;
      }
    }
    return out;
  }

  Roots roots_;
  Roots spoiled_;
  const ExpressionReferences& refs_;
  std::vector<std::string> scope_;
  std::vector<PathBinding> bindings_;
  bool verbatim_ = false;  // copying a bound path: nothing below it is rewritten
};

// The source of each root slot of `program`. With the paths bound (`fast`),
// the roots they stand for stay unbound; without, the paths do.
std::vector<RootSource> root_sources(const cel::Program& program, const FastPlan* fast) {
  using From = RootSource::From;
  std::vector<RootSource> out;
  for (const std::string& name : program.root_names()) {
    RootSource source;
    if (name == "context") {
      if (!fast || !fast->context) source.from = From::Context;
    } else if (name == "entry") {
      source.from = From::Entry;
    } else if (name == "env") {
      source.from = From::Env;
    } else if (name == "variables") {
      if (!fast || !fast->variables) source.from = From::Variables;
    } else if (name == "lists") {
      if (!fast || !fast->lists) source.from = From::Lists;
    } else if (fast) {
      for (std::size_t i = 0; i < fast->bindings.size(); ++i) {
        if (fast->bindings[i].name == name) {
          source.from = fast->bindings[i].root == BoundRoot::Entry ? From::EntryPath : From::Path;
          source.binding = i;
          break;
        }
      }
    }
    out.push_back(source);
  }
  return out;
}

// The path bindings of a tree and, in `bound`, the tree with its paths
// wrapped in @bound_or; none when no root can be left unbound.
std::optional<FastPlan> plan_fast(const cel::Ast& ast, const EvalPlan& plan, const ExpressionReferences& refs,
                                  cel::Ast& bound) {
  if (!ast.root) return std::nullopt;
  Rewriter::Roots roots{plan.reads_context && plan.context_reads.has_value(),
                        plan.reads_variables && !refs.variable_ids.empty(),
                        plan.reads_lists && !refs.list_ids.empty(), plan.reads_entry && plan.entry_reads.has_value()};
  // Each pass may give up on roots; at most one pass per root, plus the last.
  for (int pass = 0; pass < 5; ++pass) {
    if (!roots.context && !roots.variables && !roots.lists && !roots.entry) return std::nullopt;
    Rewriter rewriter(roots, refs);
    cel::ExprPtr root = rewriter.clone(*ast.root);
    const Rewriter::Roots kept = rewriter.spoiled();
    if (kept.context == roots.context && kept.variables == roots.variables && kept.lists == roots.lists &&
        kept.entry == roots.entry) {
      bound.root = std::move(root);
      bound.max_id = ast.max_id;
      FastPlan fast;
      fast.bindings = rewriter.take_bindings();
      fast.context = roots.context;
      fast.variables = roots.variables;
      fast.lists = roots.lists;
      fast.entry = roots.entry;
      return fast;
    }
    roots = kept;
  }
  return std::nullopt;
}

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

namespace {

// The position among the values of the entry's paths (the order of
// EntryEvaluator::entry_paths) of the path `e` binds, when `e` is a bound
// path of the entry (`@bound_or(@p<n>, ...)`) of the presence kind asked.
std::optional<std::size_t> entry_path_position(const EvalPlan& plan, const cel::Program& program,
                                               const cel::Expr& e, bool presence) {
  const cel::CallExpr* call = e.as_call();
  if (call == nullptr || call->function != cel::op::kBoundOr || call->args.empty()) return std::nullopt;
  const cel::IdentExpr* name = call->args[0]->as_ident();
  if (name == nullptr) return std::nullopt;
  const auto& names = program.root_names();
  std::size_t position = 0;
  for (std::size_t slot = 0; slot < names.size() && slot < plan.fast->sources.size(); ++slot) {
    const RootSource& source = plan.fast->sources[slot];
    if (source.from != RootSource::From::EntryPath) continue;
    if (names[slot] == name->name) {
      if (plan.fast->bindings[source.binding].presence != presence) return std::nullopt;
      return position;
    }
    ++position;
  }
  return std::nullopt;
}

// The comparison EvalPlan::entry_comparison stands for, or nothing.
std::optional<EvalPlan::EntryComparison> entry_comparison(const EvalPlan& plan, const cel::Ast& bound,
                                                          const cel::Program& program) {
  if (!plan.fast || !plan.fast->entry || plan.fast->bindings.empty() || plan.fast->bindings.size() > 2 ||
      plan.reads_context || plan.reads_env || plan.reads_variables || plan.reads_lists || !bound.root) {
    return std::nullopt;
  }
  const cel::Expr* compared = bound.root.get();
  std::optional<std::size_t> guard;
  if (plan.fast->bindings.size() == 2) {
    const cel::CallExpr* both = compared->as_call();
    if (both == nullptr || both->target || both->function != cel::op::kLogicalAnd || both->args.size() != 2) {
      return std::nullopt;
    }
    for (std::size_t side = 0; side < 2 && !guard; ++side) {
      guard = entry_path_position(plan, program, *both->args[side], true);
      if (guard) compared = both->args[1 - side].get();
    }
    if (!guard) return std::nullopt;
  }
  const cel::CallExpr* call = compared->as_call();
  if (call == nullptr || call->target || call->args.size() != 2 ||
      (call->function != cel::op::kEquals && call->function != cel::op::kNotEquals)) {
    return std::nullopt;
  }
  std::optional<std::size_t> operand = entry_path_position(plan, program, *call->args[0], false);
  const cel::Expr* other = call->args[1].get();
  if (!operand) {
    operand = entry_path_position(plan, program, *call->args[1], false);
    other = call->args[0].get();
  }
  if (!operand) return std::nullopt;
  const cel::Constant* constant = other->as_literal();
  if (constant == nullptr) return std::nullopt;
  EvalPlan::EntryComparison out;
  out.negate = call->function == cel::op::kNotEquals;
  out.steps = program.fixed_cost();
  out.operand = *operand;
  out.guard = guard;
  switch (constant->kind) {
    case cel::ConstantKind::Null: break;
    case cel::ConstantKind::Bool: out.literal = cel::Value::boolean(constant->bool_value); break;
    case cel::ConstantKind::Int: out.literal = cel::Value::integer(constant->int_value); break;
    case cel::ConstantKind::Uint: out.literal = cel::Value::uinteger(constant->uint_value); break;
    case cel::ConstantKind::Double: out.literal = cel::Value::dbl(constant->double_value); break;
    case cel::ConstantKind::String: out.literal = cel::Value::string(constant->text); break;
    case cel::ConstantKind::Bytes: return std::nullopt;
  }
  return out;
}

}  // namespace

CompiledProgram compile(const cel::Ast& ast, const ExpressionReferences& references) {
  cel::PatternAllowance* const patterns = cel::PatternAllowance::current();
  if (patterns) patterns->take_refused();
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
  auto reads_of = [&](std::string_view root) -> std::optional<PathReads> {
    PathReads reads;
    std::vector<std::string> scope;
    collect_root_reads(*ast.root, root, scope, reads);
    if (reads.whole) return std::nullopt;
    return reads;
  };
  if (plan->reads_context && ast.root) plan->context_reads = reads_of("context");
  if (plan->reads_entry && ast.root) plan->entry_reads = reads_of("entry");
  for (const std::string& id : references.variable_ids) plan->variable_keys.push_back(cel::Value::string(id));
  for (const std::string& id : references.list_ids) plan->list_keys.push_back(cel::Value::string(id));
  cel::Ast bound;
  plan->fast = plan_fast(ast, *plan, references, bound);
  if (plan->fast) {
    out.plan = cel::plan(bound, environment());
    plan->fast->sources = root_sources(out.plan, &*plan->fast);
  }
  plan->sources = root_sources(out.plan, nullptr);
  plan->entry_comparison = entry_comparison(*plan, bound, out.plan);
  plan->borrow_strings = out.plan.yields_bool();
  plan->context_paths_only =
      plan->fast && plan->fast->context && !plan->fast->variables && !plan->fast->lists && !plan->reads_env &&
      !plan->reads_entry && references.variable_ids.empty() && references.list_ids.empty() &&
      std::all_of(plan->fast->sources.begin(), plan->fast->sources.end(), [](const RootSource& source) {
        return source.from == RootSource::From::Path || source.from == RootSource::From::Unbound;
      });
  if (patterns) plan->pattern_refusal = patterns->take_refused().value_or("");
  out.eval = std::move(plan);
  return out;
}

std::string_view pattern_refusal(const CompiledProgram& program) {
  return program.eval ? std::string_view(program.eval->pattern_refusal) : std::string_view();
}

bool reads_env(const CompiledProgram& program) { return !program.eval || program.eval->reads_env; }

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
