// platform/cel: the planner and the evaluator.
//
// plan() turns a syntax tree into a tree of steps, each with one eval().
// Everything decidable before evaluation is decided here: identifiers become
// root slots (bound by name once per evaluation) or comprehension slots,
// calls are bound to the environment's function objects, literal lists and
// maps are built once, `in` over a literal list becomes a probe, and the
// operators get their own steps while the environment holds the standard
// ones. Steps may also lend a pointer to a value that outlives the step
// (roots, constants and fields inside them), which spares reference counting
// on the common path `root.field == literal`.
//
// Error rule: an error value propagates through strict steps (calls,
// operators, selects); && and || absorb it when the other side decides,
// `?:` only evaluates the branch taken, and comprehension conditions of
// all/exists keep going past errors so that a later element can decide.
// Limit errors are the exception: an evaluation that reaches a limit yields
// its Limit error whatever absorbed it (env.h, EvalBudget).
#include <algorithm>
#include <array>
#include <cassert>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/cel/env.h"
#include "platform/cel/stdlib.h"
#include "platform/text/digits.h"

namespace vesnar::platform::cel {

// Activation ----------------------------------------------------------------

void Activation::bind(std::string_view name, const Value& value) {
  for (std::size_t i = 0; i < size_; ++i)
    if (inline_[i].name == name) {
      inline_[i].value = &value;
      return;
    }
  for (auto& b : overflow_)
    if (b.name == name) {
      b.value = &value;
      return;
    }
  if (size_ < kInline) inline_[size_++] = Binding{name, &value};
  else overflow_.push_back(Binding{name, &value});
}

const Value* Activation::find(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i)
    if (inline_[i].name == name) return inline_[i].value;
  for (const auto& b : overflow_)
    if (b.name == name) return b.value;
  return nullptr;
}

// Environment ---------------------------------------------------------------

void Environment::define(std::string name, Function fn) {
  functions_[std::move(name)] = std::make_shared<const Function>(std::move(fn));
}

const Function* Environment::find(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second.get();
}

void Environment::declare(std::string name) {
  if (auto dot = name.find('.'); dot != std::string::npos) qualified_firsts_.insert(name.substr(0, dot));
  declared_.insert(std::move(name));
}

Environment Environment::standard() {
  Environment env;
  for (const auto& [name, fn] : detail::standard_functions()) env.functions_[std::string(name)] = fn;
  return env;
}

Value argument_count_error(std::string_view function, std::size_t expected, std::size_t got) {
  return Value::error(ErrorCode::ArgumentCount,
                      fmt::format("{} expects {} argument(s), got {}", function, expected, got));
}

Value no_such_overload(std::string_view function, std::span<const Value> args) {
  std::string kinds;
  for (const auto& a : args) {
    if (!kinds.empty()) kinds += ", ";
    kinds += kind_name(a.kind());
  }
  return Value::error(ErrorCode::NoSuchOverload, fmt::format("no such overload: {}({})", function, kinds));
}

Value function_error(std::string_view function, std::string message) {
  Error e;
  e.code = ErrorCode::Function;
  e.function = std::string(function);
  e.message = std::move(message);
  return Value::error(std::move(e));
}

namespace detail {

Value make_error(ErrorCode code, std::string message, NodeId node) {
  Error e;
  e.code = code;
  e.message = std::move(message);
  e.node = node;
  return Value::error(std::move(e));
}

struct Frame {
  const Value* const* roots;
  Value* locals;
  EvalBudget* budget;
};

namespace {

// The frame of the evaluation running on this thread, for charge_built:
// library functions see only their arguments.
thread_local Frame* t_frame = nullptr;

enum class LimitKind { Steps, Memory };

// "64 MiB", "1 KiB", "100 bytes": the largest unit that divides `bytes`.
std::string bytes_text(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", text::group_digits(bytes >> 20));
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", text::group_digits(bytes >> 10));
  return fmt::format("{} bytes", text::group_digits(bytes));
}

// The Limit error's text: the limit, its figure and what the budget is for.
std::string limit_text(const EvalBudget& budget, LimitKind kind) {
  if (kind == LimitKind::Steps) {
    return fmt::format("evaluation step limit of {} steps per {} reached", text::group_digits(budget.limits.max_steps),
                       budget.per);
  }
  return fmt::format("evaluation memory limit of {} of built values per {} reached",
                     bytes_text(budget.limits.max_built_bytes), budget.per);
}

// Marks the budget exhausted by the first limit reached, spending all of
// it so that every later charge fails at once, and returns the Limit error
// of that first limit: work that goes on meanwhile (a conversion, a search)
// stops at its next charge and names the limit really reached.
Value exhaust(EvalBudget& budget, LimitKind kind, NodeId node = 0) {
  const std::string reached = budget.exhausted.empty() ? limit_text(budget, kind) : std::string();
  return make_error(ErrorCode::Limit, cel::exhaust(budget, reached), node);
}

// Takes `steps` from the budget; the Limit error when it holds fewer.
std::optional<Value> charge_steps(EvalBudget& budget, std::uint64_t steps, NodeId node = 0) {
  if (steps > budget.steps_left) return exhaust(budget, LimitKind::Steps, node);
  budget.steps_left -= steps;
  return std::nullopt;
}

}  // namespace

std::optional<Value> charge_built(std::uint64_t bytes) {
  Frame* frame = t_frame;
  if (frame == nullptr) return std::nullopt;
  return cel::charge_built(*frame->budget, bytes);
}

}  // namespace detail

std::optional<Value> charge_built(EvalBudget& budget, std::uint64_t bytes) {
  if (bytes > budget.built_bytes_left) return detail::exhaust(budget, detail::LimitKind::Memory);
  budget.built_bytes_left -= bytes;
  return std::nullopt;
}

std::optional<Value> charge_building(EvalBudget& budget, std::uint64_t bytes) {
  if (auto spent = charge_built(budget, bytes)) return spent;
  const std::uint64_t held = budget.limits.max_built_bytes - budget.built_bytes_left;
  if (held <= budget.built_peak) return std::nullopt;
  const std::uint64_t steps = held / kBuiltBytesPerStep - budget.built_peak / kBuiltBytesPerStep;
  budget.built_peak = held;
  return detail::charge_steps(budget, steps);
}

std::string exhaust(EvalBudget& budget, std::string_view limit) {
  if (budget.exhausted.empty()) budget.exhausted = std::string(limit);
  budget.steps_left = 0;
  budget.built_bytes_left = 0;
  return budget.exhausted;
}

std::optional<Value> charge_steps(std::uint64_t steps) {
  detail::Frame* frame = detail::t_frame;
  if (frame == nullptr) return std::nullopt;
  return detail::charge_steps(*frame->budget, steps);
}

std::optional<Value> charge_steps(EvalBudget& budget, std::uint64_t steps) {
  return detail::charge_steps(budget, steps);
}

EvalBudget* current_budget() { return detail::t_frame ? detail::t_frame->budget : nullptr; }

namespace detail {

class Step {
 public:
  explicit Step(NodeId id) : id_(id) {}
  virtual ~Step() = default;
  virtual Value eval(Frame& f) const = 0;
  // A value that outlives the current evaluation step, or nullptr.
  virtual const Value* ref(Frame&) const { return nullptr; }
  // Whether every value the step yields is a bool or an error.
  virtual bool yields_bool() const { return false; }
  NodeId id() const { return id_; }

 protected:
  NodeId id_;
};
using StepPtr = std::unique_ptr<Step>;

struct ProgramData {
  std::vector<std::string> root_names;
  std::size_t local_count = 0;
  // Steps charged to every evaluation: the nodes outside comprehension loop
  // bodies (EvalLimits::max_steps).
  std::uint64_t fixed_cost = 0;
  StepPtr root;
};

namespace {

// An operand: borrowed when the step can lend it, otherwise owned.
struct Operand {
  Value owned;
  const Value* p = nullptr;
  const Value& operator*() const { return *p; }
  const Value* operator->() const { return p; }
};
inline void load(const Step& s, Frame& f, Operand& o) {
  o.p = s.ref(f);
  if (!o.p) {
    o.owned = s.eval(f);
    o.p = &o.owned;
  }
}

Value tag(Value v, NodeId id) {
  if (v.is_error() && v.as_error().node == 0) {
    Error e = v.as_error();
    e.node = id;
    return Value::error(std::move(e));
  }
  return v;
}

// Leaves ----------------------------------------------------------------------

class ConstStep final : public Step {
 public:
  ConstStep(NodeId id, Value v) : Step(id), v_(std::move(v)) {}
  Value eval(Frame&) const override { return v_; }
  const Value* ref(Frame&) const override { return &v_; }
  bool yields_bool() const override { return v_.kind() == Kind::Bool; }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::optional<Kind> type_denotation(std::string_view name) {
  static constexpr std::pair<std::string_view, Kind> kTypes[] = {
      {"bool", Kind::Bool},     {"int", Kind::Int},     {"uint", Kind::Uint},         {"double", Kind::Double},
      {"string", Kind::String}, {"bytes", Kind::Bytes}, {"list", Kind::List},         {"map", Kind::Map},
      {"null_type", Kind::Null}, {"type", Kind::Type},
      {"google.protobuf.Timestamp", Kind::Timestamp}, {"google.protobuf.Duration", Kind::Duration}};
  for (auto& [n, k] : kTypes)
    if (n == name) return k;
  return std::nullopt;
}

// An unbound name evaluates to the type it denotes, else to an error; both
// are made when needed, as most programs run with every root bound.
class RootStep final : public Step {
 public:
  RootStep(NodeId id, std::size_t slot, std::string name)
      : Step(id), slot_(slot), name_(std::move(name)), type_(type_denotation(name_)) {}
  Value eval(Frame& f) const override {
    if (const Value* v = f.roots[slot_]) return *v;
    if (type_) return Value::type(*type_);
    return make_error(ErrorCode::UnboundIdentifier, fmt::format("undeclared reference to '{}'", name_), id_);
  }
  const Value* ref(Frame& f) const override { return f.roots[slot_]; }

 private:
  std::size_t slot_;
  std::string name_;
  std::optional<Kind> type_;
};

// @bound_or: the root's value when bound, else the fallback's.
class BoundOrStep final : public Step {
 public:
  BoundOrStep(NodeId id, std::size_t slot, StepPtr fallback) : Step(id), slot_(slot), fallback_(std::move(fallback)) {}
  Value eval(Frame& f) const override {
    if (const Value* v = f.roots[slot_]) return *v;
    return fallback_->eval(f);
  }
  const Value* ref(Frame& f) const override {
    if (const Value* v = f.roots[slot_]) return v;
    return fallback_->ref(f);
  }

 private:
  std::size_t slot_;
  StepPtr fallback_;
};

class LocalStep final : public Step {
 public:
  LocalStep(NodeId id, std::size_t slot) : Step(id), slot_(slot) {}
  Value eval(Frame& f) const override { return f.locals[slot_]; }
  const Value* ref(Frame& f) const override { return &f.locals[slot_]; }
  std::size_t slot() const { return slot_; }

 private:
  std::size_t slot_;
};

// Select and index ------------------------------------------------------------

class SelectStep final : public Step {
 public:
  SelectStep(NodeId id, StepPtr operand, std::string field, bool test)
      : Step(id), operand_(std::move(operand)), field_(std::move(field)), test_(test) {}

  Value eval(Frame& f) const override {
    // The common case first: a lendable map holding the field.
    if (!test_) {
      if (const Value* found = ref(f)) return *found;
    }
    Operand o;
    load(*operand_, f, o);
    const Value* found = nullptr;
    Value failure = lookup(*o, found);
    if (test_) return failure.is_error() ? failure : Value::boolean(found != nullptr);
    if (found) return *found;
    return failure;
  }
  const Value* ref(Frame& f) const override {
    if (test_) return nullptr;
    const Value* base = operand_->ref(f);
    if (!base || base->kind() != Kind::Map) return nullptr;
    return base->find_member(std::string_view(field_));
  }
  bool yields_bool() const override { return test_; }

 private:
  // Sets `found` or returns the error.
  Value lookup(const Value& base, const Value*& found) const {
    if (base.is_error()) return base;
    if (base.kind() == Kind::Map) {
      found = base.find_member(std::string_view(field_));
      if (found || test_) return Value();
      Error e;
      e.code = ErrorCode::MissingKey;
      e.key = field_;
      e.node = id_;
      return Value::error(std::move(e));
    }
    return make_error(ErrorCode::NoSuchOverload,
                      fmt::format("type '{}' does not support field selection", kind_name(base.kind())), id_);
  }

  StepPtr operand_;
  std::string field_;
  bool test_;
};

class IndexStep final : public Step {
 public:
  IndexStep(NodeId id, StepPtr a, StepPtr b) : Step(id), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Frame& f) const override {
    Operand a, b;
    load(*a_, f, a);
    if (a->is_error()) return *a;
    load(*b_, f, b);
    if (b->is_error()) return *b;
    if (const Value* v = find(*a, *b)) return *v;
    return tag(op_index(*a, *b), id_);
  }
  const Value* ref(Frame& f) const override {
    const Value* a = a_->ref(f);
    if (!a) return nullptr;
    const Value* b = b_->ref(f);
    if (!b) return nullptr;
    return find(*a, *b);
  }

 private:
  static const Value* find(const Value& a, const Value& b) {
    if (a.kind() == Kind::Map) return a.find_member(b);
    if (a.kind() == Kind::List) {
      const List& l = a.as_list();
      if (b.kind() == Kind::Int && b.as_int() >= 0 && static_cast<std::uint64_t>(b.as_int()) < l.size())
        return &l[static_cast<std::size_t>(b.as_int())];
      if (b.kind() == Kind::Uint && b.as_uint() < l.size()) return &l[static_cast<std::size_t>(b.as_uint())];
    }
    return nullptr;  // op_index explains (or handles double indexes)
  }
  StepPtr a_, b_;
};

// Logic -------------------------------------------------------------------------

class AndOrStep final : public Step {
 public:
  AndOrStep(NodeId id, bool is_and, StepPtr a, StepPtr b) : Step(id), and_(is_and), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Frame& f) const override {
    // The deciding value: false for &&, true for ||.
    const bool decide = !and_;
    Operand a, b;
    load(*a_, f, a);
    if (a->kind() == Kind::Bool && a->as_bool() == decide) return Value::boolean(decide);
    load(*b_, f, b);
    if (b->kind() == Kind::Bool) {
      if (b->as_bool() == decide) return Value::boolean(decide);
      if (a->kind() == Kind::Bool) return Value::boolean(!decide);  // both undecided
    }
    if (a->is_error()) return *a;
    if (b->is_error()) return *b;
    const Value args[] = {*a, *b};
    return tag(no_such_overload(and_ ? "_&&_" : "_||_", args), id_);
  }
  bool yields_bool() const override { return true; }

 private:
  bool and_;
  StepPtr a_, b_;
};

class NotStrictlyFalseStep final : public Step {
 public:
  NotStrictlyFalseStep(NodeId id, StepPtr a) : Step(id), a_(std::move(a)) {}
  Value eval(Frame& f) const override {
    Value v = a_->eval(f);
    if (v.kind() == Kind::Bool) return v;
    return Value::boolean(true);
  }
  bool yields_bool() const override { return true; }

 private:
  StepPtr a_;
};

class ConditionalStep final : public Step {
 public:
  ConditionalStep(NodeId id, StepPtr c, StepPtr a, StepPtr b)
      : Step(id), c_(std::move(c)), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Frame& f) const override {
    Operand c;
    load(*c_, f, c);
    if (c->kind() == Kind::Bool) return c->as_bool() ? a_->eval(f) : b_->eval(f);
    if (c->is_error()) return *c;
    const Value args[] = {*c};
    return tag(no_such_overload("_?_:_", args), id_);
  }
  bool yields_bool() const override { return a_->yields_bool() && b_->yields_bool(); }
  const Step& if_true() const { return *a_; }
  const Step& if_false() const { return *b_; }

 private:
  StepPtr c_, a_, b_;
};

// Operators ---------------------------------------------------------------------

class EqualsStep final : public Step {
 public:
  EqualsStep(NodeId id, bool negate, StepPtr a, StepPtr b) : Step(id), neg_(negate), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Frame& f) const override {
    Operand a, b;
    load(*a_, f, a);
    if (a->is_error()) return *a;
    load(*b_, f, b);
    if (b->is_error()) return *b;
    return Value::boolean(equals(*a, *b) != neg_);
  }
  bool yields_bool() const override { return true; }

 private:
  bool neg_;
  StepPtr a_, b_;
};

class CompareStep final : public Step {
 public:
  CompareStep(NodeId id, std::string_view fn, StepPtr a, StepPtr b)
      : Step(id), fn_(fn), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Frame& f) const override {
    Operand a, b;
    load(*a_, f, a);
    if (a->is_error()) return *a;
    load(*b_, f, b);
    if (b->is_error()) return *b;
    return tag(op_compare(fn_, *a, *b), id_);
  }
  bool yields_bool() const override { return true; }

 private:
  std::string_view fn_;
  StepPtr a_, b_;
};

class InStep final : public Step {
 public:
  InStep(NodeId id, StepPtr a, StepPtr b) : Step(id), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Frame& f) const override {
    Operand a, b;
    load(*a_, f, a);
    if (a->is_error()) return *a;
    load(*b_, f, b);
    if (b->is_error()) return *b;
    return tag(op_in(*a, *b), id_);
  }
  bool yields_bool() const override { return true; }

 private:
  StepPtr a_, b_;
};

// `x in [literal, ...]`: the list's index (value.h, List) is built when
// planning, so that no evaluation pays for it.
class InConstListStep final : public Step {
 public:
  InConstListStep(NodeId id, StepPtr a, Value list) : Step(id), a_(std::move(a)), list_(std::move(list)) {
    (void)list_contains(list_.as_list(), Value());
  }
  Value eval(Frame& f) const override {
    Operand a;
    load(*a_, f, a);
    if (a->is_error()) return *a;
    return tag(list_contains(list_.as_list(), *a), id_);
  }
  bool yields_bool() const override { return true; }

 private:
  StepPtr a_;
  Value list_;
};

class NotStep final : public Step {
 public:
  NotStep(NodeId id, StepPtr a) : Step(id), a_(std::move(a)) {}
  Value eval(Frame& f) const override {
    Operand a;
    load(*a_, f, a);
    if (a->is_error()) return *a;
    return tag(op_not(*a), id_);
  }
  bool yields_bool() const override { return true; }

 private:
  StepPtr a_;
};

// Calls -------------------------------------------------------------------------

class CallStep final : public Step {
 public:
  CallStep(NodeId id, std::string name, FunctionImpl impl, StepPtr target, std::vector<StepPtr> args)
      : Step(id), name_(std::move(name)), impl_(std::move(impl)), target_(std::move(target)), args_(std::move(args)) {}

  Value eval(Frame& f) const override {
    Value target;
    if (target_) {
      target = target_->eval(f);
      if (target.is_error()) return target;
    }
    std::size_t n = args_.size();
    if (n <= 4) {
      std::array<Value, 4> vals;
      for (std::size_t i = 0; i < n; ++i) {
        vals[i] = args_[i]->eval(f);
        if (vals[i].is_error()) return vals[i];
      }
      return invoke(target_ ? &target : nullptr, std::span<const Value>(vals.data(), n));
    }
    std::vector<Value> vals(n);
    for (std::size_t i = 0; i < n; ++i) {
      vals[i] = args_[i]->eval(f);
      if (vals[i].is_error()) return vals[i];
    }
    return invoke(target_ ? &target : nullptr, vals);
  }

 private:
  Value invoke(const Value* target, std::span<const Value> args) const {
    Call call{name_, target, args, id_};
    return tag(impl_(call), id_);
  }
  std::string name_;
  FunctionImpl impl_;
  StepPtr target_;
  std::vector<StepPtr> args_;
};

class UnknownFunctionStep final : public Step {
 public:
  UnknownFunctionStep(NodeId id, std::string name)
      : Step(id), error_(make_error(ErrorCode::UnknownFunction, fmt::format("no such function: {}", name), id)) {}
  Value eval(Frame&) const override { return error_; }

 private:
  Value error_;
};

// Aggregates --------------------------------------------------------------------

class ListStep final : public Step {
 public:
  ListStep(NodeId id, std::vector<StepPtr> items) : Step(id), items_(std::move(items)) {}
  Value eval(Frame& f) const override {
    List out;
    out.reserve(items_.size());
    for (const auto& s : items_) {
      Value v = s->eval(f);
      if (v.is_error()) return v;
      out.push_back(std::move(v));
    }
    return Value::list(std::move(out));
  }
  const std::vector<StepPtr>& items() const { return items_; }

 private:
  std::vector<StepPtr> items_;
};

Value build_map(std::vector<std::pair<Value, Value>> entries, NodeId id) {
  std::string bad;
  for (const auto& [k, v] : entries) {
    Kind kk = k.kind();
    if (kk != Kind::Bool && kk != Kind::Int && kk != Kind::Uint && kk != Kind::String)
      return make_error(ErrorCode::InvalidArgument, fmt::format("unsupported map key type: {}", kind_name(kk)), id);
  }
  auto m = Map::from_entries(std::move(entries), &bad);
  if (!m) return make_error(ErrorCode::DuplicateKey, fmt::format("repeated map key: {}", bad), id);
  return Value::map(std::move(*m));
}

class MapStep final : public Step {
 public:
  MapStep(NodeId id, std::vector<std::pair<StepPtr, StepPtr>> entries) : Step(id), entries_(std::move(entries)) {}
  Value eval(Frame& f) const override {
    std::vector<std::pair<Value, Value>> out;
    out.reserve(entries_.size());
    for (const auto& [ks, vs] : entries_) {
      Value k = ks->eval(f);
      if (k.is_error()) return k;
      Value v = vs->eval(f);
      if (v.is_error()) return v;
      out.emplace_back(std::move(k), std::move(v));
    }
    return build_map(std::move(out), id_);
  }

 private:
  std::vector<std::pair<StepPtr, StepPtr>> entries_;
};

class StructStep final : public Step {
 public:
  StructStep(NodeId id, std::string type) : Step(id), type_(std::move(type)) {}
  Value eval(Frame&) const override {
    return make_error(ErrorCode::InvalidArgument, fmt::format("unknown message type: {}", type_), id_);
  }

 private:
  std::string type_;
};

// `@result + [e, ...]` inside a comprehension (map and filter): appends in
// place when the loop holds the only reference to the accumulated list, so
// building a list of n items costs O(n), not O(n^2). The accumulator cannot
// be named in source, so nothing else can observe the list while it grows.
class AccumulateStep final : public Step {
 public:
  AccumulateStep(NodeId id, std::size_t slot, std::vector<StepPtr> items)
      : Step(id), slot_(slot), items_(std::move(items)) {}
  Value eval(Frame& f) const override {
    // An earlier step failed: its error stands, as `error + [..]` would keep it.
    if (f.locals[slot_].is_error()) return f.locals[slot_];
    std::array<Value, 2> inline_vals;
    std::vector<Value> many;
    Value* vals = inline_vals.data();
    if (items_.size() > inline_vals.size()) {
      many.resize(items_.size());
      vals = many.data();
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
      vals[i] = items_[i]->eval(f);
      if (vals[i].is_error()) return vals[i];
    }
    Value acc = std::move(f.locals[slot_]);
    f.locals[slot_] = Value();
    if (acc.kind() != Kind::List) {
      const Value ops[] = {acc, Value::list(List(vals, vals + items_.size()))};
      return tag(no_such_overload(op::kAdd, ops), id_);
    }
    const bool sole = acc.list_ptr().use_count() == 1;
    const std::size_t built = (sole ? 0 : acc.as_list().size()) + items_.size();
    if (auto spent = charge_built(built * sizeof(Value))) return tag(std::move(*spent), id_);
    if (sole) {
      // Sole owner: safe to grow in place.
      auto& list = const_cast<List&>(acc.as_list());
      list.drop_index();
      for (std::size_t i = 0; i < items_.size(); ++i) list.push_back(std::move(vals[i]));
      return acc;
    }
    List copy;
    copy.reserve(acc.as_list().size() + items_.size());
    copy.insert(copy.end(), acc.as_list().begin(), acc.as_list().end());
    for (std::size_t i = 0; i < items_.size(); ++i) copy.push_back(std::move(vals[i]));
    return Value::list(std::move(copy));
  }

 private:
  std::size_t slot_;
  std::vector<StepPtr> items_;
};

// Comprehensions ----------------------------------------------------------------

class ComprehensionStep final : public Step {
 public:
  ComprehensionStep(NodeId id, StepPtr range, std::size_t iter, std::optional<std::size_t> iter2, std::size_t accu,
                    StepPtr init, StepPtr cond, StepPtr step, StepPtr result, std::uint64_t pass_cost)
      : Step(id),
        pass_cost_(pass_cost),
        range_(std::move(range)),
        iter_(iter),
        iter2_(iter2),
        accu_(accu),
        init_(std::move(init)),
        cond_(std::move(cond)),
        step_(std::move(step)),
        result_(std::move(result)) {}

  Value eval(Frame& f) const override {
    Value range = range_->eval(f);
    if (range.is_error()) return range;
    Kind k = range.kind();
    if (k != Kind::List && k != Kind::Map)
      return make_error(ErrorCode::NoSuchOverload,
                        fmt::format("expression of type '{}' cannot be iterated", kind_name(k)), id_);
    f.locals[accu_] = init_->eval(f);
    std::size_t n = k == Kind::List ? range.as_list().size() : range.as_map().size();
    for (std::size_t i = 0; i < n; ++i) {
      if (auto spent = charge_steps(*f.budget, pass_cost_, id_)) return std::move(*spent);
      if (k == Kind::List) {
        if (iter2_) {
          f.locals[iter_] = Value::integer(static_cast<std::int64_t>(i));
          f.locals[*iter2_] = range.as_list()[i];
        } else {
          f.locals[iter_] = range.as_list()[i];
        }
      } else {
        const auto& e = range.as_map().entries()[i];
        f.locals[iter_] = e.first;
        if (iter2_) f.locals[*iter2_] = e.second;
      }
      Value c = cond_->eval(f);
      if (c.kind() == Kind::Bool && !c.as_bool()) break;
      if (c.is_error()) return c;
      f.locals[accu_] = step_->eval(f);
    }
    Value out = result_->eval(f);
    // Drop what the loop held so that large lists are released early.
    f.locals[iter_] = Value();
    if (iter2_) f.locals[*iter2_] = Value();
    f.locals[accu_] = Value();
    return out;
  }

 private:
  std::uint64_t pass_cost_;  // the nodes of the loop condition and step, at least 1
  StepPtr range_;
  std::size_t iter_;
  std::optional<std::size_t> iter2_;
  std::size_t accu_;
  StepPtr init_, cond_, step_, result_;
};

}  // namespace

// Planner ------------------------------------------------------------------------

class Planner {
 public:
  Planner(const Environment& env, ProgramData& data) : env_(env), data_(data) {}

  // The nodes planned so far outside every comprehension loop body (the
  // program's fixed cost), or, while a loop body is planned, in that body.
  std::uint64_t cost() const { return cost_; }

  StepPtr plan(const Expr& e) {
    ++cost_;
    switch (e.kind()) {
      case ExprKind::Literal: return std::make_unique<ConstStep>(e.id, constant(*e.as_literal()));
      case ExprKind::Ident: return ident(e.id, e.as_ident()->name);
      case ExprKind::Select: return select_chain(e);
      case ExprKind::Call: return call(e);
      case ExprKind::List: {
        // A list or map folded into a constant costs one step, whatever it holds.
        const std::uint64_t folded_cost = cost_;
        std::vector<StepPtr> items;
        for (const auto& x : e.as_list()->elements) items.push_back(plan(*x));
        if (auto folded = fold_list(e.id, items)) {
          cost_ = folded_cost;
          return folded;
        }
        return std::make_unique<ListStep>(e.id, std::move(items));
      }
      case ExprKind::Map: {
        const std::uint64_t folded_cost = cost_;
        std::vector<std::pair<StepPtr, StepPtr>> entries;
        for (const auto& en : e.as_map()->entries) entries.emplace_back(plan(*en.key), plan(*en.value));
        if (auto folded = fold_map(e.id, entries)) {
          cost_ = folded_cost;
          return folded;
        }
        return std::make_unique<MapStep>(e.id, std::move(entries));
      }
      case ExprKind::Struct: return std::make_unique<StructStep>(e.id, e.as_struct()->type_name);
      case ExprKind::Comprehension: return comprehension(e);
    }
    return nullptr;
  }

 private:
  const Environment& env_;
  ProgramData& data_;
  // Comprehension variables in scope: name -> slot, innermost last.
  std::vector<std::pair<std::string, std::size_t>> scope_;
  // Per comprehension whose loop step is being planned: the `@result + [..]`
  // node of a map/filter-shaped step (or nullptr) and the accumulator slot.
  std::vector<std::pair<const Expr*, std::size_t>> appends_;
  std::uint64_t cost_ = 0;
  static constexpr std::uint64_t kNamedCallSteps = 16;
  // Per comprehension variable's slot: the constants it may hold
  // (CallSite::constant_choices).
  std::unordered_map<std::size_t, std::vector<const Value*>> slot_choices_;

  // The constants `s` may yield, as far as its shape tells, each once.
  std::vector<const Value*> choices(const Step& s) const {
    std::vector<const Value*> out;
    std::unordered_set<const Value*> seen;
    add_choices(s, out, seen);
    return out;
  }
  void add_choices(const Step& s, std::vector<const Value*>& out, std::unordered_set<const Value*>& seen) const {
    auto add = [&](const Value* v) {
      if (seen.insert(v).second) out.push_back(v);
    };
    if (const auto* k = dynamic_cast<const ConstStep*>(&s)) {
      add(&k->value());
    } else if (const auto* l = dynamic_cast<const LocalStep*>(&s)) {
      if (auto found = slot_choices_.find(l->slot()); found != slot_choices_.end()) {
        for (const Value* v : found->second) add(v);
      }
    } else if (const auto* c = dynamic_cast<const ConditionalStep*>(&s)) {
      add_choices(c->if_true(), out, seen);
      add_choices(c->if_false(), out, seen);
    }
  }

  // What the variables of a comprehension over `range` may hold: `first`
  // the elements of a list or the keys of a map, `second` the values of a
  // map (a list's second variable holds its elements, its first the index).
  void walk_choices(const Step& range, std::size_t first, std::optional<std::size_t> second) {
    std::vector<const Value*> elements, keys, values;
    std::unordered_set<const Value*> seen;
    auto add = [&](std::vector<const Value*>& to, const Value* v) {
      if (seen.insert(v).second) to.push_back(v);
    };
    if (const auto* items = dynamic_cast<const ListStep*>(&range)) {
      for (const StepPtr& item : items->items()) {
        for (const Value* v : choices(*item)) add(elements, v);
      }
    }
    for (const Value* v : choices(range)) {
      if (v->kind() == Kind::List) {
        for (const Value& e : v->as_list()) add(elements, &e);
      } else if (v->kind() == Kind::Map) {
        for (const auto& [key, value] : v->as_map().entries()) {
          add(keys, &key);
          add(values, &value);
        }
      }
    }
    auto keep = [&](std::size_t slot, std::vector<const Value*> found) {
      if (!found.empty()) slot_choices_[slot] = std::move(found);
    };
    if (!elements.empty()) keep(second ? *second : first, std::move(elements));
    keep(first, std::move(keys));
    if (second) keep(*second, std::move(values));
  }

  // The `accu + [..]` node of a loop step shaped `accu + [..]` or
  // `p ? accu + [..] : accu`, the shapes map and filter expand to.
  static const Expr* append_node(const Expr& step, const std::string& accu) {
    auto is_accu = [&](const Expr& x) { return x.as_ident() && x.as_ident()->name == accu; };
    auto is_append = [&](const Expr& x) {
      const CallExpr* c = x.as_call();
      return c && !c->target && c->function == op::kAdd && c->args.size() == 2 && is_accu(*c->args[0]) &&
             c->args[1]->as_list();
    };
    if (is_append(step)) return &step;
    const CallExpr* c = step.as_call();
    if (c && !c->target && c->function == op::kConditional && c->args.size() == 3 && is_append(*c->args[1]) &&
        is_accu(*c->args[2]))
      return c->args[1].get();
    return nullptr;
  }

  static Value constant(const Constant& c) {
    switch (c.kind) {
      case ConstantKind::Null: return Value();
      case ConstantKind::Bool: return Value::boolean(c.bool_value);
      case ConstantKind::Int: return Value::integer(c.int_value);
      case ConstantKind::Uint: return Value::uinteger(c.uint_value);
      case ConstantKind::Double: return Value::dbl(c.double_value);
      case ConstantKind::String: return Value::string(c.text);
      case ConstantKind::Bytes: return Value::bytes(c.text);
    }
    return Value();
  }

  // The slot of the comprehension variable `name` innermost in scope.
  std::optional<std::size_t> local(std::string_view name) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  }

  // The position of a root name, added in first-use order.
  std::size_t root_slot(const std::string& name) {
    std::size_t slot = 0;
    for (; slot < data_.root_names.size(); ++slot)
      if (data_.root_names[slot] == name) break;
    if (slot == data_.root_names.size()) data_.root_names.push_back(name);
    return slot;
  }

  StepPtr root(NodeId id, std::string name) {
    const std::size_t slot = root_slot(name);
    return std::make_unique<RootStep>(id, slot, std::move(name));
  }

  StepPtr ident(NodeId id, const std::string& written) {
    // `.name` names the root scope: comprehension variables do not hide it.
    bool rooted = written.starts_with(".");
    std::string name = rooted ? written.substr(1) : written;
    if (!rooted)
      if (auto slot = local(name)) return std::make_unique<LocalStep>(id, *slot);
    return root(id, std::move(name));
  }

  // Whether a dotted name beginning with `first` can name something: a
  // declared variable, or a qualified type.
  bool may_qualify(std::string_view first) const { return env_.qualifies(first) || first == "google"; }
  bool names_something(std::string_view qualified) const {
    return env_.declares(qualified) || type_denotation(qualified).has_value();
  }

  // `a.b.c`: a chain of selections over an identifier. The longest prefix
  // of the dotted name that names something becomes the root (see env.h);
  // the selections above it stay field selections. Planned in one pass
  // over the chain, not once per selection.
  //
  // Every node of the chain costs a step however the name resolves (plan()
  // charged the outermost): a qualified name costs what the same selections
  // over its first segment would.
  StepPtr select_chain(const Expr& top) {
    std::vector<const Expr*> selects;  // the outermost first
    const Expr* base = &top;
    while (const SelectExpr* s = base->as_select()) {
      selects.push_back(base);
      base = s->operand.get();
    }
    cost_ += selects.size() - 1;
    StepPtr step;
    std::size_t folded = 0;  // selections, from the innermost, taken into the root's name
    if (const IdentExpr* id = base->as_ident()) {
      std::string_view name = id->name;
      const bool rooted = name.starts_with('.');
      if (rooted) name.remove_prefix(1);
      if ((rooted || !local(name)) && may_qualify(name)) {
        std::string qualified(name);
        std::string found;
        for (std::size_t i = selects.size(); i-- > 0;) {
          const SelectExpr& s = *selects[i]->as_select();
          if (s.quoted || s.test_only) break;
          qualified += '.';
          qualified += s.field;
          if (names_something(qualified)) {
            found = qualified;
            folded = selects.size() - i;
          }
        }
        if (folded > 0) {
          step = root(selects[selects.size() - folded]->id, std::move(found));
          ++cost_;  // the identifier, which is not planned
        }
      }
    }
    if (!step) step = plan(*base);
    for (std::size_t i = selects.size() - folded; i-- > 0;) {
      const SelectExpr& s = *selects[i]->as_select();
      step = std::make_unique<SelectStep>(selects[i]->id, std::move(step), s.field, s.test_only);
    }
    return step;
  }

  static const ConstStep* as_const(const StepPtr& s) { return dynamic_cast<const ConstStep*>(s.get()); }

  // A list of literals is built once.
  StepPtr fold_list(NodeId id, const std::vector<StepPtr>& items) {
    List values;
    for (const auto& s : items)
      if (!as_const(s)) return nullptr;
    for (const auto& s : items) {
      const Value& v = as_const(s)->value();
      if (v.is_error()) return std::make_unique<ConstStep>(id, v);  // as ListStep would
      values.push_back(v);
    }
    return std::make_unique<ConstStep>(id, Value::list(std::move(values)));
  }

  // A map of literals is built once; a bad one (a repeated key) becomes its
  // error value, still raised only when evaluated.
  StepPtr fold_map(NodeId id, const std::vector<std::pair<StepPtr, StepPtr>>& entries) {
    std::vector<std::pair<Value, Value>> values;
    for (const auto& [k, v] : entries)
      if (!as_const(k) || !as_const(v)) return nullptr;
    for (const auto& [k, v] : entries) {
      const Value& key = as_const(k)->value();
      const Value& value = as_const(v)->value();
      if (key.is_error()) return std::make_unique<ConstStep>(id, key);  // as MapStep would
      if (value.is_error()) return std::make_unique<ConstStep>(id, value);
      values.emplace_back(key, value);
    }
    return std::make_unique<ConstStep>(id, build_map(std::move(values), id));
  }

  bool is_standard(std::string_view name) const {
    const Function* mine = env_.find(name);
    const auto* std_fn = standard_function(name);
    return mine && std_fn && mine == std_fn->get();
  }

  StepPtr call(const Expr& e) {
    const CallExpr& c = *e.as_call();
    const std::string& fn = c.function;
    std::size_t n = c.args.size();
    if (!c.target) {
      if (n == 2 && fn == op::kBoundOr && c.args[0]->as_ident()) {
        // The wrapper is no node the expression was written with: the
        // wrapped path costs what it does alone, bound or not.
        --cost_;
        const std::size_t slot = root_slot(c.args[0]->as_ident()->name);
        return std::make_unique<BoundOrStep>(e.id, slot, plan(*c.args[1]));
      }
      if (n == 2 && (fn == op::kLogicalAnd || fn == op::kLogicalOr))
        return std::make_unique<AndOrStep>(e.id, fn == op::kLogicalAnd, plan(*c.args[0]), plan(*c.args[1]));
      if (n == 3 && fn == op::kConditional)
        return std::make_unique<ConditionalStep>(e.id, plan(*c.args[0]), plan(*c.args[1]), plan(*c.args[2]));
      if (n == 1 && fn == op::kNotStrictlyFalse) return std::make_unique<NotStrictlyFalseStep>(e.id, plan(*c.args[0]));
      if (n == 2 && fn == op::kIndex) return std::make_unique<IndexStep>(e.id, plan(*c.args[0]), plan(*c.args[1]));
      if (n == 2 && (fn == op::kEquals || fn == op::kNotEquals) && is_standard(fn))
        return std::make_unique<EqualsStep>(e.id, fn == op::kNotEquals, plan(*c.args[0]), plan(*c.args[1]));
      if (n == 2 && is_standard(fn)) {
        for (std::string_view cmp : {op::kLess, op::kLessEquals, op::kGreater, op::kGreaterEquals})
          if (fn == cmp) return std::make_unique<CompareStep>(e.id, cmp, plan(*c.args[0]), plan(*c.args[1]));
        if (fn == op::kIn) {
          StepPtr a = plan(*c.args[0]);
          StepPtr b = plan(*c.args[1]);
          if (const ConstStep* k = as_const(b); k && k->value().kind() == Kind::List)
            return std::make_unique<InConstListStep>(e.id, std::move(a), k->value());
          return std::make_unique<InStep>(e.id, std::move(a), std::move(b));
        }
      }
      if (n == 1 && fn == op::kLogicalNot && is_standard(fn)) return std::make_unique<NotStep>(e.id, plan(*c.args[0]));
    }
    if (!appends_.empty() && appends_.back().first == &e && is_standard(fn)) {
      std::vector<StepPtr> steps;
      for (const auto& x : c.args[1]->as_list()->elements) steps.push_back(plan(*x));
      return std::make_unique<AccumulateStep>(e.id, appends_.back().second, std::move(steps));
    }
    StepPtr target = c.target ? plan(*c.target) : nullptr;
    std::vector<StepPtr> args;
    for (const auto& a : c.args) args.push_back(plan(*a));
    const Function* f = env_.find(fn);
    if (!f) return std::make_unique<UnknownFunctionStep>(e.id, fn);
    // A named function may do far more than an operator does (parse a time,
    // run a regular expression).
    if (fn.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") == std::string::npos)
      cost_ += kNamedCallSteps - 1;
    FunctionImpl impl = f->impl;
    if (f->prepare) {
      std::vector<const Value*> literal_args;
      std::vector<std::vector<const Value*>> constant_choices;
      for (const auto& a : args) {
        const ConstStep* k = as_const(a);
        literal_args.push_back(k ? &k->value() : nullptr);
        constant_choices.push_back(choices(*a));
      }
      const ConstStep* kt = target ? as_const(target) : nullptr;
      CallSite site{fn, target != nullptr, kt ? &kt->value() : nullptr, literal_args, constant_choices};
      if (FunctionImpl special = f->prepare(site)) impl = std::move(special);
    }
    return std::make_unique<CallStep>(e.id, fn, std::move(impl), std::move(target), std::move(args));
  }

  std::size_t new_local() { return data_.local_count++; }

  StepPtr comprehension(const Expr& e) {
    const ComprehensionExpr& c = *e.as_comprehension();
    StepPtr range = plan(*c.iter_range);
    StepPtr init = plan(*c.accu_init);
    std::size_t mark = scope_.size();
    std::size_t iter = new_local();
    std::optional<std::size_t> iter2;
    scope_.emplace_back(c.iter_var, iter);
    if (!c.iter_var2.empty()) {
      iter2 = new_local();
      scope_.emplace_back(c.iter_var2, *iter2);
    }
    walk_choices(*range, iter, iter2);
    std::size_t accu = new_local();
    scope_.emplace_back(c.accu_var, accu);
    // One pass runs the condition and the step; loops nested in them charge
    // their own passes.
    const std::uint64_t outside = std::exchange(cost_, 0);
    StepPtr cond = plan(*c.loop_condition);
    appends_.emplace_back(append_node(*c.loop_step, c.accu_var), accu);
    StepPtr step = plan(*c.loop_step);
    appends_.pop_back();
    const std::uint64_t pass_cost = std::max<std::uint64_t>(cost_, 1);
    cost_ = outside;
    StepPtr result = plan(*c.result);
    scope_.resize(mark);
    return std::make_unique<ComprehensionStep>(e.id, std::move(range), iter, iter2, accu, std::move(init),
                                               std::move(cond), std::move(step), std::move(result), pass_cost);
  }
};

}  // namespace detail

// Program ------------------------------------------------------------------------

Program::Program() = default;
Program::~Program() = default;
Program::Program(const Program&) = default;
Program& Program::operator=(const Program&) = default;
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;

const std::vector<std::string>& Program::root_names() const {
  static const std::vector<std::string> kNone;
  return data_ ? data_->root_names : kNone;
}

namespace {

// Makes `frame` the one charge_built charges while it lives; the previous
// one (an evaluation that called into this one) comes back after.
class CurrentFrame {
 public:
  explicit CurrentFrame(detail::Frame& frame) : previous_(detail::t_frame) { detail::t_frame = &frame; }
  ~CurrentFrame() { detail::t_frame = previous_; }
  CurrentFrame(const CurrentFrame&) = delete;
  CurrentFrame& operator=(const CurrentFrame&) = delete;

 private:
  detail::Frame* previous_;
};

Value run_root(const detail::ProgramData& data, detail::Frame& frame) {
  const CurrentFrame current(frame);
  constexpr std::size_t kInlineLocals = 12;
  if (data.local_count == 0) return data.root->eval(frame);
  if (data.local_count <= kInlineLocals) {
    std::array<Value, kInlineLocals> locals;
    frame.locals = locals.data();
    return data.root->eval(frame);
  }
  std::vector<Value> locals(data.local_count);
  frame.locals = locals.data();
  return data.root->eval(frame);
}

Value run(const detail::ProgramData& data, const Value* const* roots, EvalBudget& budget) {
  if (!budget.exhausted.empty()) return detail::make_error(ErrorCode::Limit, budget.exhausted);
  if (auto spent = detail::charge_steps(budget, data.fixed_cost)) return std::move(*spent);
  detail::Frame frame{roots, nullptr, &budget};
  Value out = run_root(data, frame);
  // A limit reached on the way fails the evaluation, absorbed or not.
  if (!budget.exhausted.empty() && !(out.is_error() && out.as_error().code == ErrorCode::Limit))
    return detail::make_error(ErrorCode::Limit, budget.exhausted);
  return out;
}

}  // namespace

Value Program::evaluate(const Activation& roots, const EvalLimits& limits) const {
  EvalBudget budget(limits);
  return evaluate(roots, budget);
}

Value Program::evaluate(const Activation& roots, EvalBudget& budget) const {
  if (!data_ || !data_->root) return detail::make_error(ErrorCode::InvalidArgument, "empty program");
  const auto& names = data_->root_names;
  constexpr std::size_t kInlineRoots = 16;
  std::array<const Value*, kInlineRoots> root_buf;
  std::vector<const Value*> root_heap;
  const Value** root_ptr = root_buf.data();
  if (names.size() > kInlineRoots) {
    root_heap.resize(names.size());
    root_ptr = root_heap.data();
  }
  for (std::size_t i = 0; i < names.size(); ++i) root_ptr[i] = roots.find(names[i]);
  return run(*data_, root_ptr, budget);
}

Value Program::evaluate_slots(std::span<const Value* const> roots, const EvalLimits& limits) const {
  EvalBudget budget(limits);
  return evaluate_slots(roots, budget);
}

Value Program::evaluate_slots(std::span<const Value* const> roots, EvalBudget& budget) const {
  if (!data_ || !data_->root) return detail::make_error(ErrorCode::InvalidArgument, "empty program");
  assert(roots.size() == data_->root_names.size());
  return run(*data_, roots.data(), budget);
}

bool Program::yields_bool() const { return data_ && data_->root && data_->root->yields_bool(); }

std::uint64_t Program::fixed_cost() const { return data_ ? data_->fixed_cost : 0; }

Program plan(const Ast& ast, const Environment& env) {
  auto data = std::make_shared<detail::ProgramData>();
  detail::Planner planner(env, *data);
  data->root = planner.plan(*ast.root);
  data->fixed_cost = planner.cost();
  Program p;
  p.data_ = std::move(data);
  return p;
}

}  // namespace vesnar::platform::cel
