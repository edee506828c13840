// What one evaluation of a compiled expression binds, worked out once when
// the expression is compiled: the paths of each root it reads, the roots a
// path binding can stand for, and the shortcuts an evaluation may take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expression/eval.h"
#include "platform/cel/env.h"
#include "platform/cel/value.h"

namespace vesnar::expression::eval {

namespace cel = platform::cel;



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

// The source of each root slot of `program`. With the paths bound (`fast`),
// the roots they stand for stay unbound; without, the paths do.
std::vector<RootSource> root_sources(const cel::Program& program, const FastPlan* fast);

}  // namespace detail

}  // namespace vesnar::expression::eval
