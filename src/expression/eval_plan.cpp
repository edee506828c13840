// Planning an evaluation: the paths each root of an expression is read
// through, the path-bound copy of its tree, the source of every root slot,
// and the entry comparison an evaluation may answer itself.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expression/eval_plan.h"
#include "expression/references.h"
#include "platform/cel/regex.h"

namespace vesnar::expression::eval {

namespace detail {

// Works out, once per compiled expression, how an evaluation will feed the program its data.
// compile() plans the tree to learn which roots it names, gathers the paths read below `context`
// and `entry`, and lets plan_fast rewrite plain paths into `@bound_or` calls with the Rewriter. If
// that succeeds, the rewritten tree is planned again and replaces the first program. The slot
// sources and the entry comparison are derived from that final program, so they must come after
// it. Both tree walks keep a scope stack, so that a comprehension variable named like a root is
// not taken for the root.
std::vector<RootSource> root_sources(const cel::Program& program, const FastPlan* fast) {
  using From = RootSource::From;
  std::vector<RootSource> out;
  for (const std::string& name : program.root_names()) {
    RootSource source;
    if (name == "context") {
      // The slot still exists when the paths are bound, because the second argument of `@bound_or`
      // keeps naming the root; it then stays at the default, Unbound.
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
      // Only a plan with bindings can resolve a `@p<n>` name. Without one, such a slot falls
      // through every branch and stays Unbound.
      for (std::size_t i = 0; i < fast->bindings.size(); ++i) {
        if (fast->bindings[i].name == name) {
          source.from = fast->bindings[i].root == BoundRoot::Entry ? From::EntryPath : From::Path;
          source.binding = i;
          break;
        }
      }
    }
    // Pushed even when nothing matched, so that position i here is always slot i of the program.
    out.push_back(source);
  }
  return out;
}

}  // namespace detail

namespace {

using namespace detail;  // the plan's types, shared with eval.cpp

// Collects the paths below `root` as segment lists (a segment may itself
// hold a "."), with the same scoping as the reference walk. Sets `whole`
// when the bare root is used as a value. Recursion is bounded by the tree
// height.
void collect_root_reads(const cel::Expr& node, std::string_view root, std::vector<std::string>& scope,
                        PathReads& reads) {
  // Tried before anything else, so that `context.user.tier` is recorded once as [user, tier] and
  // not again for its inner selects. A bare root has no segments, which makes add() set `whole` at
  // the top.
  if (auto path = references::cel_path(node)) {
    if (path->hidden_by(scope)) return;
    if (path->root == root) reads.add(path->segments, 0);
    // A path's nodes are identifiers, selects and string-literal indexes:
    // nothing below it can read the root.
    return;
  }
  if (const auto* c = node.as_comprehension()) {
    // The range and the initial accumulator are walked before the variables are pushed, because
    // they belong to the enclosing scope: a variable named `context` must not hide a
    // `context.items` it ranges over.
    if (c->iter_range) collect_root_reads(*c->iter_range, root, scope, reads);
    if (c->accu_init) collect_root_reads(*c->accu_init, root, scope, reads);
    const std::size_t mark = scope.size();
    scope.push_back(c->iter_var);
    if (!c->iter_var2.empty()) scope.push_back(c->iter_var2);
    scope.push_back(c->accu_var);
    if (c->loop_condition) collect_root_reads(*c->loop_condition, root, scope, reads);
    if (c->loop_step) collect_root_reads(*c->loop_step, root, scope, reads);
    if (c->result) collect_root_reads(*c->result, root, scope, reads);
    // Two or three names were pushed, depending on iter_var2, so the stack is cut back to the mark
    // rather than popped a fixed number of times.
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

  // `spoiled_` starts equal to `roots_` and can only lose flags, which is what lets plan_fast
  // detect a failed pass by comparing the two. `refs` is held by reference and must outlive the
  // rewriter.
  Rewriter(Roots roots, const ExpressionReferences& refs) : roots_(roots), spoiled_(roots), refs_(refs) {}

  // Returns a copy of `e` in which the outermost path over a rewritten root is wrapped. Other
  // nodes go to copy_node, which comes back here for each child, so the two functions recurse
  // through each other.
  cel::ExprPtr clone(const cel::Expr& e) {
    if (verbatim_) return copy_node(e);
    if (auto path = references::cel_path(e)) {
      if (!path->hidden_by(scope_)) {
        if (auto root = rewritten(path->root)) {
          const cel::SelectExpr* select = e.as_select();
          // `has(context.user.tier)` becomes a test of `tier` on the bound path `context.user`.
          // `has(entry.tier)` has only the bare root as its operand, so the whole test is bound as
          // a presence. `has(context.user)` has neither way out and spoils `context`.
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
          // A bare root is used as a value, which no path binding can supply.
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

  // Moves the list out, so it is called once, after clone(), on the pass whose tree is kept.
  std::vector<PathBinding> take_bindings() { return std::move(bindings_); }
  // Despite the name, a true flag means the root is still usable; a cleared flag marks one that
  // was given up during the pass.
  Roots spoiled() const { return spoiled_; }

 private:
  std::optional<BoundRoot> rewritten(const std::string& root) const {
    if (root == "context" && roots_.context) return BoundRoot::Context;
    if (root == "variables" && roots_.variables) return BoundRoot::Variables;
    if (root == "lists" && roots_.lists) return BoundRoot::Lists;
    if (root == "entry" && roots_.entry) return BoundRoot::Entry;
    return std::nullopt;
  }

  // Only records the failure. The current pass carries on with `roots_` unchanged, and plan_fast
  // then discards its tree and bindings.
  void spoil(BoundRoot root) {
    if (root == BoundRoot::Context) spoiled_.context = false;
    if (root == BoundRoot::Variables) spoiled_.variables = false;
    if (root == BoundRoot::Lists) spoiled_.lists = false;
    if (root == BoundRoot::Entry) spoiled_.entry = false;
  }

  // Carries over everything but the node itself. The `@bound_or` call, its `@p<n>` name and the
  // copied path therefore all share the id and span of the original path.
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
    // Equal paths share one binding, so `entry.a > 1 && entry.a < 5` needs only `@p0`. `presence`
    // is part of the match, because `has(entry.a)` binds a bool and `entry.a` the value.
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
        // front() relies on the callers: clone() spoils a root used without segments before it
        // gets here.
        auto pos = ids.find(segments.front());
        // Every variables/lists path names an id of the references.
        if (pos == ids.end()) spoil(root);
        // For an unknown id this is one past the last position, but the root has just been
        // spoiled, so the binding is dropped with the pass.
        b.id_index = static_cast<std::size_t>(std::distance(ids.begin(), pos));
      }
      // The size before the push gives the number, so the names run `@p0`, `@p1` and so on, in the
      // order in which the paths are first met.
      b.name = fmt::format("@p{}", bindings_.size());
      bindings_.push_back(std::move(b));
      // Taken again because push_back may have moved the elements.
      it = bindings_.end() - 1;
    }
    auto name = shell(e);
    name->height = 1;
    name->node = cel::IdentExpr{it->name};
    // Without this flag, copying `context.user.tier` would wrap `context.user` again and finally
    // reach the bare `context`, spoiling the root. Calls to this function do not nest, since
    // clone() returns early while the flag is set, so a plain reset to false is enough.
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

  // Optional children, such as the target of a call that has none, stay null.
  cel::ExprPtr child(const cel::ExprPtr& e) { return e ? clone(*e) : nullptr; }

  // Copies one node and sends its children through clone(), so paths further down are still
  // rewritten unless `verbatim_` is set.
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
        // Copied before the variables enter the scope. With an iteration variable named `context`,
        // a range of `context.items` is still bound, while `context.x` in the loop step is the
        // variable's and is copied as it stands.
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
  // Comprehension variables visible at the node being cloned, innermost last.
  std::vector<std::string> scope_;
  std::vector<PathBinding> bindings_;
  bool verbatim_ = false;  // copying a bound path: nothing below it is rewritten
};

// The path bindings of a tree and, in `bound`, the tree with its paths
// wrapped in @bound_or; none when no root can be left unbound.
std::optional<FastPlan> plan_fast(const cel::Ast& ast, const EvalPlan& plan, const ExpressionReferences& refs,
                                  cel::Ast& bound) {
  if (!ast.root) return std::nullopt;
  // `context` and `entry` qualify only if no bare use was found, and `variables` and `lists` only
  // if the references name at least one id, as their bindings are positions among those ids.
  Rewriter::Roots roots{plan.reads_context && plan.context_reads.has_value(),
                        plan.reads_variables && !refs.variable_ids.empty(),
                        plan.reads_lists && !refs.list_ids.empty(), plan.reads_entry && plan.entry_reads.has_value()};
  // Each pass may give up on roots; at most one pass per root, plus the last.
  for (int pass = 0; pass < 5; ++pass) {
    if (!roots.context && !roots.variables && !roots.lists && !roots.entry) return std::nullopt;
    Rewriter rewriter(roots, refs);
    cel::ExprPtr root = rewriter.clone(*ast.root);
    const Rewriter::Roots kept = rewriter.spoiled();
    // Only a pass that spoiled nothing may be kept; otherwise its tree would hold wrapped paths of
    // a root that must be bound as a whole.
    if (kept.context == roots.context && kept.variables == roots.variables && kept.lists == roots.lists &&
        kept.entry == roots.entry) {
      bound.root = std::move(root);
      // Still correct for the copy, because the added nodes reuse existing ids.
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
  // Counts only the EntryPath slots: with sources EntryPath, Path, EntryPath, the name in the
  // third slot has position 1. The name must belong to such a slot, so bound paths of other roots
  // give nothing.
  for (std::size_t slot = 0; slot < names.size() && slot < plan.fast->sources.size(); ++slot) {
    const RootSource& source = plan.fast->sources[slot];
    if (source.from != RootSource::From::EntryPath) continue;
    if (names[slot] == name->name) {
      // A name stands for one binding, so the wrong kind ends the search.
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
  // One binding can be the compared path, and two a presence test plus the compared path. With no
  // other root read, these limits ensure that the matched shape accounts for everything the
  // expression reads.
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
    // The presence test may be on either side of `&&`, and the other side becomes the comparison.
    // In `entry.a == 1 && entry.b == 2` neither side is a test, so no shortcut is made. The two
    // members need not be the same.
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
  // Also accepts the literal first, as in `'gold' == entry.tier`. In `entry.a == entry.b` the
  // other side is no literal, and the result is nothing.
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
    // Leaves the literal default-constructed.
    case cel::ConstantKind::Null: break;
    case cel::ConstantKind::Bool: out.literal = cel::Value::boolean(constant->bool_value); break;
    case cel::ConstantKind::Int: out.literal = cel::Value::integer(constant->int_value); break;
    case cel::ConstantKind::Uint: out.literal = cel::Value::uinteger(constant->uint_value); break;
    case cel::ConstantKind::Double: out.literal = cel::Value::dbl(constant->double_value); break;
    case cel::ConstantKind::String: out.literal = cel::Value::string(constant->text); break;
    // Bytes literals get no shortcut, so the program itself makes the comparison.
    case cel::ConstantKind::Bytes: return std::nullopt;
  }
  return out;
}

}  // namespace

// Compiles `ast` and attaches the plan its evaluations share. `references` must be those of the
// same tree, because the ids in it are looked up there when paths are bound.
CompiledProgram compile(const cel::Ast& ast, const ExpressionReferences& references) {
  cel::PatternAllowance* const patterns = cel::PatternAllowance::current();
  // Drops a refusal recorded earlier, so that the one taken at the end comes from the planning
  // done here.
  if (patterns) patterns->take_refused();
  CompiledProgram out;
  out.plan = cel::plan(ast, environment());
  auto plan = std::make_shared<EvalPlan>();
  // Read from the program of the unchanged tree, before the rewritten one adds `@p<n>` names.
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
    // A bare use anywhere means the members cannot be narrowed, so no reads are kept and plan_fast
    // will not try this root.
    if (reads.whole) return std::nullopt;
    return reads;
  };
  if (plan->reads_context && ast.root) plan->context_reads = reads_of("context");
  if (plan->reads_entry && ast.root) plan->entry_reads = reads_of("entry");
  // Same iteration order as the set in which the rewriter measures `id_index`, so that index also
  // selects the key here.
  for (const std::string& id : references.variable_ids) plan->variable_keys.push_back(cel::Value::string(id));
  for (const std::string& id : references.list_ids) plan->list_keys.push_back(cel::Value::string(id));
  cel::Ast bound;
  plan->fast = plan_fast(ast, *plan, references, bound);
  if (plan->fast) {
    // From here on the program is the rewritten one. Both source lists are built from its root
    // names, so either can be used with it.
    out.plan = cel::plan(bound, environment());
    plan->fast->sources = root_sources(out.plan, &*plan->fast);
  }
  // With no fast plan passed, the roots get their sources and the `@p<n>` slots stay unbound.
  plan->sources = root_sources(out.plan, nullptr);
  // Needs the fast plan's sources filled in above, since positions are counted over them.
  plan->entry_comparison = entry_comparison(*plan, bound, out.plan);
  plan->borrow_strings = out.plan.yields_bool();
  plan->context_paths_only =
      plan->fast && plan->fast->context && !plan->fast->variables && !plan->fast->lists && !plan->reads_env &&
      !plan->reads_entry && references.variable_ids.empty() && references.list_ids.empty() &&
      std::all_of(plan->fast->sources.begin(), plan->fast->sources.end(), [](const RootSource& source) {
        // Unbound is accepted because the `context` slot itself is left that way when its paths
        // are bound.
        return source.from == RootSource::From::Path || source.from == RootSource::From::Unbound;
      });
  if (patterns) plan->pattern_refusal = patterns->take_refused().value_or("");
  out.eval = std::move(plan);
  return out;
}

// The view points into the program's plan, so it must not outlive it. It is empty when there is no
// plan or nothing was refused.
std::string_view pattern_refusal(const CompiledProgram& program) {
  return program.eval ? std::string_view(program.eval->pattern_refusal) : std::string_view();
}

// A program without a plan counts as reading `env`.
bool reads_env(const CompiledProgram& program) { return !program.eval || program.eval->reads_env; }

}  // namespace vesnar::expression::eval
