// platform/cel: environments (function registries and declared variables)
// and evaluation.
//
//   Environment env = Environment::standard();       // CEL's standard library
//   env.define("bucket", {fn});                      // add, or replace by name
//   env.declare("request.auth");                     // a qualified variable
//   auto ast = parse("context.age >= 18");
//   Program program = plan(**ast, env);               // once
//   Activation roots;
//   roots.bind("context", context_value);             // per evaluation
//   Value result = program.evaluate(roots);           // an error is a Value too
//
// plan() resolves everything it can once: each call is bound to the function
// the environment holds under its name at planning time (later changes to
// the environment do not affect the program), constants are prebuilt, `in`
// over a literal list becomes a probe, and a standard `matches` with a
// literal pattern compiles its RE2 once (a bad pattern still fails only when
// evaluated, as an error value).
//
// Names are resolved at planning too. A dotted name `a.b.c` (identifiers and
// selections, no backticks, no presence test) stands for the longest prefix
// that names something, the rest being field selections: the variable
// "a.b.c" when declared, else field c of the variable "a.b" when that is
// declared, else fields b and c of `a`. Declared names and the qualified
// types (google.protobuf.Timestamp, google.protobuf.Duration) name
// something; a first segment always does. A comprehension variable hides
// every name that begins with it; a leading dot (`.a.b`) resolves the same
// way past comprehension variables. The root names so found are bound by
// name at each evaluation from the Activation; a name bound to nothing
// evaluates to its type when it names one (int, string, ...) and otherwise
// to an UnboundIdentifier error.
//
// A Program is immutable and may be evaluated from many threads at once
// (the functions registered must then be safe to call concurrently too). It
// does not refer to the tree after planning.
//
// Cost: evaluation allocates nothing for bool, int, uint, double, null and
// type results whose operands are bound values, literals or their fields;
// strings, lists and maps built during evaluation allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cel/ast.h"
#include "platform/cel/value.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/steps.h"

namespace vesnar::platform::cel {

class RegexCache;

// One call of a registered function.
struct Call {
  std::string_view function;  // the name as called
  const Value* target = nullptr;  // receiver of `t.f(...)`, else nullptr
  std::span<const Value> args;    // never errors: an erroneous argument
                                  // short-cuts the call
  NodeId node = 0;
};

using FunctionImpl = std::function<Value(const Call&)>;

// What plan() knows of one call site before evaluation.
struct CallSite {
  std::string_view function;
  bool has_target = false;
  const Value* literal_target = nullptr;          // the target when it is a literal
  std::span<const Value* const> literal_args;     // per argument: the literal, or nullptr
  // Per argument: constants it may be given, as far as planning can tell
  // where its values come from: a literal, the elements (or keys) of a
  // literal list (or map) that a comprehension variable walks, the branches
  // of a conditional. The argument may be given other values too; empty
  // when none is known.
  std::span<const std::vector<const Value*>> constant_choices;
};

struct Function {
  FunctionImpl impl;
  // Optional, run once by plan() for each call site; may return an
  // implementation specialised for that site (for example with a literal
  // pattern compiled), or an empty one to keep `impl`.
  std::function<FunctionImpl(const CallSite&)> prepare;
};

// Error helpers for function implementations.
// "{function} expects {expected} argument(s), got {got}"
Value argument_count_error(std::string_view function, std::size_t expected, std::size_t got);
// "no such overload: {function}({kinds of the arguments})"
Value no_such_overload(std::string_view function, std::span<const Value> args);
// An Error with code Function: text "{function}: {message}".
Value function_error(std::string_view function, std::string message);

class Environment {
 public:
  // No functions at all.
  Environment() = default;
  // CEL's standard library: conversions, size, contains, startsWith,
  // endsWith, matches, string/bytes/list concatenation, arithmetic,
  // comparisons, timestamps and durations with their accessors.
  static Environment standard();

  // Registers `fn` under `name`, replacing whatever was registered under it
  // (a standard function included). Operators are registered under their
  // names in op:: and can be replaced the same way, except `&&`, `||`, `?:`,
  // @not_strictly_false and indexing, which the planner always handles
  // itself (their evaluation order is part of the language).
  void define(std::string name, Function fn);
  const Function* find(std::string_view name) const;

  // Declares a variable that activations bind under `name`, which may be
  // qualified ("a.b.c"), so that planning resolves dotted names to it (see
  // above). Simple names need no declaration.
  void declare(std::string name);
  bool declares(std::string_view name) const { return declared_.contains(name); }
  // Whether some declared name begins with `first` and a dot.
  bool qualifies(std::string_view first) const { return qualified_firsts_.contains(first); }

 private:
  hash::TextMap<std::shared_ptr<const Function>> functions_;
  hash::TextSet declared_;
  hash::TextSet qualified_firsts_;
};

// Root values for one evaluation, bound by name. Borrows: the names and the
// values must outlive every evaluate() call that uses the activation. Holds
// up to kInline bindings without allocating.
class Activation {
 public:
  static constexpr std::size_t kInline = 8;
  Activation() = default;
  // Copies only the bindings made (the rest of the inline slots is unset).
  Activation(const Activation& other) { *this = other; }
  Activation& operator=(const Activation& other) {
    if (this == &other) return *this;
    size_ = other.size_;
    for (std::size_t i = 0; i < size_; ++i) inline_[i] = other.inline_[i];
    overflow_ = other.overflow_;
    return *this;
  }
  // Binds (or rebinds) `name`.
  void bind(std::string_view name, const Value& value);
  const Value* find(std::string_view name) const;
  void clear() { size_ = 0; overflow_.clear(); }

 private:
  struct Binding {
    std::string_view name;
    const Value* value;
  };
  // Only the first size_ entries are set; left uninitialised on purpose so
  // that making an activation costs nothing.
  Binding inline_[kInline];
  std::size_t size_ = 0;
  std::vector<Binding> overflow_;
};

struct EvalLimits {
  // Work the evaluation may do, in steps: it is charged the syntax nodes
  // outside comprehension loops once, and every comprehension iteration the
  // nodes of its loop condition and loop step (at least one), so a loop with
  // a large body costs in proportion; a call of a named function (not an
  // operator) counts as 16 nodes, an operator, a literal list or map, a
  // name or a field as one. Every segment of a dotted name is a node,
  // whether the name resolves to a declared variable or selects fields, and
  // so is a field in backticks; a path behind @bound_or costs its own nodes,
  // bound or not. Beyond it the evaluation yields a Limit error ("evaluation
  // step limit of 8,000,000 steps per evaluation reached", the budget's
  // figures). Counting iterations alone would let a loop body of thousands
  // of nodes run a million times.
  std::uint64_t max_steps = 8'000'000;
  // Bytes of new content the evaluation may build by concatenating strings,
  // bytes and lists, by accumulating comprehension results (a list element
  // counts as sizeof(Value)) and by converting values to or from JSON
  // (json.h); beyond it the evaluation yields a
  // Limit error ("evaluation memory limit of 64 MiB of built values per
  // evaluation reached"). Values are shared, not copied, so this bounds what
  // one evaluation can make a process hold: without it, a short expression
  // that doubles a text in nested comprehensions exhausts memory.
  std::uint64_t max_built_bytes = 64ULL << 20;
};

// What evaluations may still spend. Evaluations given the same budget in
// turn (one at a time, on one thread) spend from it together, so one budget
// bounds all the evaluations of a larger task by EvalLimits' measures.
//
// Once a limit is reached the budget is exhausted: the evaluation that
// reached it yields the Limit error even where the expression would absorb
// an error (`... || true`), since its result would otherwise depend on work
// it was refused, and every later evaluation given the budget yields it at
// once. Nothing is left to spend then, so whatever work goes on meanwhile
// stops at its next charge, and every Limit error names the limit reached
// first.
//
// A Limit error names the limit and its figure, and `per`, what the budget
// is for: "evaluation step limit of 8,000,000 steps per call reached" for a
// budget made with per = "call".
struct EvalBudget {
  explicit EvalBudget(const EvalLimits& limits = {}, std::string_view per = "evaluation") noexcept
      : steps_left(limits.max_steps), built_bytes_left(limits.max_built_bytes), limits(limits), per(per) {}
  std::uint64_t steps_left;
  std::uint64_t built_bytes_left;
  // The most bytes of built values held at once so far (charge_building).
  std::uint64_t built_peak = 0;
  EvalLimits limits;      // what it started with
  std::string_view per;   // a literal, or text that outlives the budget
  // The text of the Limit error of the limit reached, empty until one is.
  std::string exhausted;
  // The patterns the evaluations given the budget compiled, by text, so
  // that each is compiled and charged once (platform/cel/regex.h).
  std::shared_ptr<RegexCache> regexes;
};

// Work a registered function does in proportion to its data (a search of a
// long text or list, a conversion or walk of a large value) is charged to
// the budget like the interpreter's own steps, so that the budget bounds
// the time an evaluation takes, not only the nodes it runs: one step per
// element of a list or entry of a map looked at, and text at the rates of
// platform/text/steps.h (one step per kBytesPerStep bytes copied or
// compared, a regular-expression search by its pattern's search width).
using text::kBytesPerStep;
using text::regex_search_steps;
using text::scan_steps;
using text::search_steps;
using text::steps_for_bytes;

// Steps compiling a pattern at evaluation costs: its bytes and the
// instructions of its program, which take RE2 over a microsecond each to
// build (300 counted repetitions, 1,800 bytes making 5,104 instructions,
// take 8 ms).
constexpr std::uint64_t regex_compile_steps(std::uint64_t pattern_bytes, std::uint64_t program_size) {
  return (pattern_bytes + program_size) * 128 + 1;
}
// Largest program a pattern may compile to, as estimated before compiling
// (platform/text/regex_size.h): what RE2 itself compiles under its default
// memory budget of 8 MiB (two thirds of it for the program, 8 bytes an
// instruction). RE2 builds up to that many instructions before it can
// refuse, for a good part of a second, so a pattern past it is refused
// before RE2 sees it; one within it compiles, a literal one when its
// expression is planned, outside any budget.
inline constexpr std::uint64_t kMaxRegexProgram = 699'000;

// Charges `steps` to the budget of the evaluation running on this thread
// (the one that called the registered function); the Limit error to return
// once the budget is spent, else nothing. Outside an evaluation nothing is
// charged.
std::optional<Value> charge_steps(std::uint64_t steps);
// Charges `steps` to `budget`, for work done on an evaluation's behalf
// outside it (converting its result, say).
std::optional<Value> charge_steps(EvalBudget& budget, std::uint64_t steps);
// Charges `bytes` of content built on a call's behalf to `budget`
// (EvalLimits::max_built_bytes): the Limit error to return once the budget
// is spent, else nothing.
std::optional<Value> charge_built(EvalBudget& budget, std::uint64_t bytes);
// Bytes of values built that a step stands for when they are made in bulk
// (conversions to and from JSON, hydrated views) in memory the call did
// not hold before: filling fresh memory costs its page faults, about a
// step's time for every 8 bytes on a machine that hands pages over dearly.
// So a call that builds values reaches the step limit (8,000,000) no later
// than the memory limit (64 MiB is 8,388,608 times 8 bytes), and ends
// within the time its steps stand for.
inline constexpr std::uint64_t kBuiltBytesPerStep = 8;
// Charges `bytes` of values built in bulk to `budget` (charge_built), and a
// step per kBuiltBytesPerStep by which they raise the most the call has
// held at once (EvalBudget::built_peak): bytes given back and built again
// reuse memory already handed over. The Limit error once the budget is
// spent.
std::optional<Value> charge_building(EvalBudget& budget, std::uint64_t bytes);
// Exhausts `budget` for a limit of the caller's own, unless a limit was
// reached before: `limit` is the text of its Limit error. Returns the text
// of the limit reached first.
std::string exhaust(EvalBudget& budget, std::string_view limit);
// The budget of the evaluation running on this thread, or nullptr.
EvalBudget* current_budget();

namespace detail {
class Step;
struct ProgramData;
}  // namespace detail

class Program {
 public:
  Program();
  ~Program();
  Program(const Program&);
  Program& operator=(const Program&);
  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;

  // Evaluates with the given roots. Never throws; failures are error values
  // (Value::is_error()).
  Value evaluate(const Activation& roots, const EvalLimits& limits = {}) const;
  // The same, spending from `budget` (shared with other evaluations).
  Value evaluate(const Activation& roots, EvalBudget& budget) const;

  // The same with the roots given by position: `roots[i]` is the value of
  // root_names()[i], or null for a name bound to nothing. Spares the name
  // lookups of an Activation when the caller has worked out the positions
  // once. `roots` holds exactly root_names().size() entries.
  Value evaluate_slots(std::span<const Value* const> roots, const EvalLimits& limits = {}) const;
  Value evaluate_slots(std::span<const Value* const> roots, EvalBudget& budget) const;

  // The root names the program reads, in first-use order.
  const std::vector<std::string>& root_names() const;

  // True when every evaluation yields a bool or an error, whatever the
  // roots: the outermost operation is `&&`, `||`, `!`, a comparison, `in`,
  // a presence test, a bool literal, or a `?:` whose branches are such.
  // Such a result never holds a value taken from the roots.
  bool yields_bool() const;

  // The steps every evaluation is charged before it runs: the nodes
  // outside comprehension loops.
  std::uint64_t fixed_cost() const;

 private:
  friend Program plan(const Ast& ast, const Environment& env);
  std::shared_ptr<const detail::ProgramData> data_;
};

// Compiles a tree against an environment. Never fails: unknown functions and
// unbound names become errors at evaluation, where CEL's error rules can
// still absorb them (`f() || true` is true).
Program plan(const Ast& ast, const Environment& env);

}  // namespace vesnar::platform::cel
