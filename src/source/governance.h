// source::governance: the governance contract a base package publishes in
// "governance.toml" at its root, saying which operations (add, update,
// delete) an extending package may perform on which governed entities and,
// for updates and deletions, which catalog entries and top-level fields.
//
// Reading is tolerant on purpose: the file is read for what it grants, so
// anything the reader does not use is ignored, and a file that is missing,
// unreadable or not valid TOML is the empty contract, which grants nothing.
// Shape problems are reported by the lint rules, not here.
//
// Shape of the file:
//   [defaults]                       the defaults gate
//   [<section>.<name>]               the gate for (section, name); ids holding
//                                    "/" are quoted keys: [variable."a/b"]
// Keys of a gate: "allowed_operations", "denied_operations" (arrays of
// "add", "update", "delete"), "update_policy", "delete_policy" (tables with
// "allowed_entries", "denied_entries", "allowed_fields", "denied_fields",
// each an array of "*" patterns).
//
// Example:
//   auto c = parse_contract(*platform::toml::parse(
//       "[defaults]\nallowed_operations = [\"update\"]\n"));
//   c.check("variable", "a", Operation::Update, std::nullopt, {})   // ok
//   c.check("variable", "a", Operation::Add, std::nullopt, {}).error().message
//     // "governance denies add on variable.a: the base grants no such operation"
//
// Everything here is a plain value, safe to share across threads read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "platform/toml/value.h"

namespace vesnar::source::governance {

// The contract's file name at a package root.
inline constexpr std::string_view kGovernanceFile = "governance.toml";

enum class Operation : std::uint8_t { Add, Update, Delete };

// "add", "update", "delete": the spelling of the file and of messages.
std::string_view operation_name(Operation operation) noexcept;

// Four optional pattern lists: absent (no restriction of that kind) is
// different from present and empty (an empty allowlist allows nothing).
struct Policy {
  std::optional<std::vector<std::string>> allowed_entries;
  std::optional<std::vector<std::string>> denied_entries;
  std::optional<std::vector<std::string>> allowed_fields;
  std::optional<std::vector<std::string>> denied_fields;

  friend bool operator==(const Policy&, const Policy&) = default;
};

struct Gate {
  std::vector<Operation> allowed_operations;  // file order, duplicates kept
  std::vector<Operation> denied_operations;
  std::optional<Policy> update_policy;
  std::optional<Policy> delete_policy;

  friend bool operator==(const Gate&, const Gate&) = default;
};

// (section, name) of a gate, ordered by section, then name, bytewise.
struct GateKey {
  std::string section;
  std::string name;

  friend auto operator<=>(const GateKey&, const GateKey&) = default;
};

// Orders keys and lets a gate be looked up without copying the two texts.
struct GateKeyLess {
  using is_transparent = void;
  struct View {
    std::string_view section;
    std::string_view name;
  };
  static View view(const GateKey& key) noexcept { return {key.section, key.name}; }
  static View view(const View& key) noexcept { return key; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    const View x = view(a);
    const View y = view(b);
    if (const int c = x.section.compare(y.section); c != 0) return c < 0;
    return x.name < y.name;
  }
};

// Tells whether the base declares the entity (section, name).
using DeclaresFn = std::function<bool(std::string_view section, std::string_view name)>;

class GovernanceContract {
 public:
  std::optional<Gate> defaults;
  std::map<GateKey, Gate, GateKeyLess> gates;

  // The gate for exactly (section, name), or nullptr: names are never
  // matched as patterns.
  const Gate* gate(std::string_view section, std::string_view name) const;

  // The grant rule: the operation is allowed by the gate or by the defaults
  // (the two are united) and denied by neither (a denial in either wins).
  bool grants(std::string_view section, std::string_view name, Operation operation) const;

  // Decides one operation on (section, name), optionally on one catalog
  // entry, changing the given top-level fields. The policy used is the
  // gate's own for that operation if it has one, else the defaults' (never
  // merged); add is decided by the operations alone. Failures, first found:
  //   "governance denies {} on {}.{}: the base grants no such operation"
  //   "governance denies {} of entry {} on {}.{}"
  //   "governance denies {} of field {} on {}.{}"   (first offending field)
  error::Result<void> check(std::string_view section, std::string_view name, Operation operation,
                            std::optional<std::string_view> entry,
                            std::span<const std::string> fields) const;

  // Whether an overlay's own contract claims no more than its base grants.
  // Default grants are compared only when compare_defaults is set; gates only
  // for entities the base declares; allowlists only where both the overlay
  // gate and the base gate hold a policy for the operation. Failures:
  //   "governance grant exceeds the inherited ceiling: [defaults] allows {} but the base does not grant it as a default"
  //   "governance grant exceeds the inherited ceiling: {}.{} allows {} but the base does not grant it"
  //   "governance grant exceeds the inherited ceiling: {}.{} {} {} allowlist includes {}, which the base does not grant"
  //     (section, name, operation, "entries" or "fields", pattern)
  static error::Result<void> check_ceiling(const GovernanceContract& base,
                                           const GovernanceContract& overlay,
                                           const DeclaresFn& declares, bool compare_defaults);

  friend bool operator==(const GovernanceContract&, const GovernanceContract&) = default;
};

// The contract of a base further down an extends chain, with the entities
// ("list", "layer", "catalog", "variable", "evaluation_context" and their
// ids) its tree declared when a package laid its own contract over it. A
// middle package may replace the contract at the top of the composed tree,
// but every package above it still changes those entities only as far as
// this contract allows.
struct InheritedContract {
  GovernanceContract contract;
  std::set<GateKey, GateKeyLess> declared;
  // For a sibling base (one of several in an `extends`): the catalog
  // entries it provided, each as its path below "data/catalogs" without
  // ".toml" ("plans/pro"). An existing entry answers to the base that
  // provided it, whichever base declared its catalog.
  std::set<std::string, std::less<>> entries;

  bool declares(std::string_view section, std::string_view name) const {
    return declared.contains(GateKeyLess::View{section, name});
  }
  bool provides_entry(std::string_view path) const { return entries.contains(path); }
};

// Shared, never changed: a composed package hands its list on to every
// package extending it.
using InheritedContracts = std::vector<std::shared_ptr<const InheritedContract>>;

// The contract of "governance.toml" at the package root. Never fails: a file
// that is missing, not a regular file, unreadable, not UTF-8 or not valid
// TOML gives the empty contract. Blocking (reads the file).
GovernanceContract read_governance_contract(const std::filesystem::path& package_root);

// The contract of a parsed document; a value that is not a table gives the
// empty contract. Non-table values anywhere at the top level or inside a
// section are ignored.
GovernanceContract parse_contract(const platform::toml::Value& document);

// A policy table; a value that is not a table gives all four lists absent.
Policy parse_policy(const platform::toml::Value& value);

// The operations of an "allowed_operations" or "denied_operations" value:
// the elements spelt exactly "add", "update" or "delete", in order; anything
// else is dropped. Absent or not an array gives the empty list.
std::vector<Operation> operations(const platform::toml::Value* value);

// The string elements of an array, in order (others dropped); absent when
// the value is absent or not an array.
std::optional<std::vector<std::string>> string_list(const platform::toml::Value* value);

// Whether the pattern matches the whole text, where "*" matches any run of
// bytes (the empty one too) and every other byte only itself. The pattern is
// cut at each "*": the text must begin with the first piece, hold the middle
// pieces in order without overlap (leftmost occurrence each), and end with
// the last piece after them.
//   glob_match("na*", "nat") true     glob_match("*ice", "ice") true
//   glob_match("ab*ba", "aba") false  glob_match("*", "") true
// Time O(|pattern| + |text|): each middle piece is found by a linear
// substring search that never re-reads text it has passed.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vesnar::source::governance
