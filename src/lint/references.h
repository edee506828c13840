// lint::references: the package's table of cross-references. Every target a
// package declares (variables, their values, catalogs, catalog entries,
// lists, allocations) with its declaration site, and every reference the
// variables make, each resolved against the declarations when pushed. A
// reference to something undeclared is an edge without a target location;
// the index itself never reports anything and never fails.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "lint/index/index.h"
#include "lint/source/source.h"
#include "lint/syntax/syntax.h"

namespace vesnar::lint::references {

using diagnostics::DiagnosticLocation;

// What is referred to. The variant order is part of the key order; texts
// compare bytewise.
struct ReferenceTarget {
  enum class Kind : std::uint8_t {
    ContextPath = 0,  // never declared
    Variable = 1,
    Catalog = 2,
    CatalogEntry = 3,  // first = catalog id, second = entry key
    List = 4,
    Allocation = 5,
    Value = 6,  // first = variable id, second = value key
  };
  Kind kind = Kind::Variable;
  std::string first;
  std::string second;  // only CatalogEntry and Value

  static ReferenceTarget context_path(std::string path) { return {Kind::ContextPath, std::move(path), {}}; }
  static ReferenceTarget variable(std::string id) { return {Kind::Variable, std::move(id), {}}; }
  static ReferenceTarget catalog(std::string id) { return {Kind::Catalog, std::move(id), {}}; }
  static ReferenceTarget catalog_entry(std::string catalog, std::string key) {
    return {Kind::CatalogEntry, std::move(catalog), std::move(key)};
  }
  static ReferenceTarget list(std::string id) { return {Kind::List, std::move(id), {}}; }
  static ReferenceTarget allocation(std::string id) { return {Kind::Allocation, std::move(id), {}}; }
  static ReferenceTarget value(std::string variable, std::string key) {
    return {Kind::Value, std::move(variable), std::move(key)};
  }

  friend bool operator==(const ReferenceTarget&, const ReferenceTarget&) = default;
  // std::string's ordering is bytewise (char_traits<char> compares as
  // unsigned char), with a proper prefix first.
  friend auto operator<=>(const ReferenceTarget&, const ReferenceTarget&) = default;
};

// Where a reference stands: the referring variable, and for the four rule
// variants the rule's index.
struct ReferenceSource {
  enum class Kind : std::uint8_t {
    TypeCatalog = 0,
    TypeList = 1,
    ResolveDefault = 2,
    RuleWhenVariable = 3,
    RuleWhenContext = 4,
    RuleWhenList = 5,
    RuleValue = 6,
    QueryVariable = 7,
    QueryContext = 8,
    QueryList = 9,
    ResolveAllocation = 10,
  };
  Kind kind = Kind::TypeCatalog;
  std::string variable;
  std::size_t rule_index = 0;  // meaningful only for the rule variants

  bool has_rule_index() const noexcept {
    return kind == Kind::RuleWhenVariable || kind == Kind::RuleWhenContext || kind == Kind::RuleWhenList ||
           kind == Kind::RuleValue;
  }

  friend bool operator==(const ReferenceSource&, const ReferenceSource&) = default;
};

struct ReferenceEdge {
  DiagnosticLocation location;                        // the field holding the reference
  std::optional<DiagnosticLocation> target_location;  // absent when undeclared
  ReferenceTarget target;
  ReferenceSource source;
  diagnostics::SemanticTarget referrer;

  friend bool operator==(const ReferenceEdge&, const ReferenceEdge&) = default;
};

struct VariableReferenceEdge {
  DiagnosticLocation location;
  std::string from;
  std::string to;

  friend bool operator==(const VariableReferenceEdge&, const VariableReferenceEdge&) = default;
};

// Variable id (bytewise) to its outgoing variable edges in edge order.
using VariableReferenceGraph = std::map<std::string, std::vector<VariableReferenceEdge>, std::less<>>;

struct ReferenceIndex {
  std::vector<ReferenceEdge> edges;  // in push order
  std::map<ReferenceTarget, DiagnosticLocation> declared;

  // Declares every target of the semantic index, then pushes every edge.
  // Only the semantic index is read; the store and syntax index are taken
  // so callers pass the run's whole state.
  static ReferenceIndex build(const index::SemanticIndex& semantic, const source::SourceStore& sources,
                              const syntax::SyntaxIndex& syntax);

  // Appends an edge, resolving its target against `declared`.
  void push_edge(ReferenceSource source, diagnostics::SemanticTarget referrer, DiagnosticLocation location,
                 ReferenceTarget target);

  // Every declared variable (with an empty list when it refers to none),
  // with the rule-condition and query edges to declared variables.
  VariableReferenceGraph variable_reference_graph() const;
};

// The catalog entry a value of `variable` names: only for a variable whose
// type is exactly a catalog (no array) and a string value, which is taken
// whole as the entry key.
std::optional<ReferenceTarget> variable_value_target(const index::nodes::VariableNode& variable,
                                                     const platform::json::Value& value);

}  // namespace vesnar::lint::references
