// lint::runtime: the runtime model, the immutable and resolution-ready form
// of a linted package, and its compiler.
//
// compile_runtime_package_from_snapshot builds a RuntimePackage from the
// semantic index of a lint snapshot once the lint gate has passed. It copies
// everything it keeps (catalog schemas and entries, lists, expressions,
// declared values bound to their catalog entries); what it shares with the
// index (the compiled context validators, the immutable compiled programs
// and references of expressions) is held by reference count, so the model
// outlives the snapshot. Resolution, context validation, hydration, traces
// and the package reads need nothing else: none of them looks at the index
// again.
//
// A loaded package keeps its model for as long as it lives, so the model
// holds what many variables repeat once: one compiled expression per
// distinct text, one set of compatible contexts per distinct set, one copy
// of each catalog entry that declared values name.
//
// The compiler re-checks the shape of what it compiles. Lint reports the
// same problems as diagnostics; one that passes the gate ends compilation at
// the first problem met, in this order: manifest, evaluation contexts (id
// order), variables (id order; within one, the checks in the order the
// compiler makes them), trace policies. The messages are listed beside the
// code that raises them (compile.cpp, compiler.cpp).
//
// Thread-safety: a compiled model is never written again. Any number of
// threads may resolve and validate against one model at once without
// locking; the shared validators are immutable and thread-safe.
//
// Maps are ordered bytewise by id; lists keep declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"
#include "expression/expression.h"
#include "lint/evaluation_context.h"
#include "lint/index/index.h"
#include "lint/runtime/catalog_table.h"
#include "lint/snapshot.h"
#include "platform/json/json.h"
#include "platform/json_schema/json_schema.h"

namespace vesnar::lint::runtime {

using JsonValue = platform::json::Value;

template <typename T>
using IdMap = std::map<std::string, T, std::less<>>;

// Entry key -> entry value, the entries of one catalog.
using CatalogEntries = IdMap<JsonValue>;

// A catalog entry as declared values select it: its catalog, its key and a
// copy of its value as the index held it (no "id" member added). All the
// values of a model that name one entry share one.
struct RuntimeCatalogEntry {
  std::string catalog;
  std::string key;
  JsonValue value;
};

// What a default, a rule, an arm or a query default selects, and the JSON
// value it yields. The catalog forms are small: their entries are shared.
struct RuntimeSelectedValue {
  // The declared value, copied unchanged.
  struct Literal {
    JsonValue value;
  };
  // One entry of the variable's catalog.
  struct Catalog {
    std::shared_ptr<const RuntimeCatalogEntry> entry;
  };
  // Several entries of one catalog, in declared order (duplicates kept).
  struct CatalogArray {
    std::string catalog;
    std::vector<std::shared_ptr<const RuntimeCatalogEntry>> entries;
  };

  std::variant<Literal, Catalog, std::shared_ptr<const CatalogArray>> selected;

  // The form it is, or null.
  const Literal* literal() const noexcept { return std::get_if<Literal>(&selected); }
  const Catalog* catalog() const noexcept { return std::get_if<Catalog>(&selected); }
  const CatalogArray* catalog_array() const noexcept {
    const auto* held = std::get_if<std::shared_ptr<const CatalogArray>>(&selected);
    return held ? held->get() : nullptr;
  }

  // A copy of the value: the literal, the entry's value, or an array of the
  // entries' values in order.
  JsonValue value() const;
};

struct RuntimeEvaluationContext {
  JsonValue schema;
  // The validator the semantic index compiled for the schema; shared, never
  // null in a compiled model.
  std::shared_ptr<const platform::json_schema::Validator> validator;
};

struct RuntimeList {
  std::optional<std::string> description;
  std::string member_type;         // empty when the type key is invalid or missing
  std::vector<JsonValue> members;  // empty when the members key is invalid or missing
};

struct RuntimeRule {
  expression::Expression when;
  RuntimeSelectedValue value;
  std::size_t index = 0;  // the rule's position as the index recorded it
};

struct RuntimeQuery {
  std::string from;  // always the catalog of the variable's type
  std::optional<expression::Expression> filter;
  std::optional<expression::Expression> sort;
  std::optional<RuntimeSelectedValue> default_value;  // for a single query matching nothing
  std::optional<std::size_t> limit;                   // positive
  bool single = false;      // catalog=<id> (one entry) rather than array<catalog=<id>>
  bool descending = false;  // order "desc"; only ever set together with a sort
};

struct RuntimeArm {
  std::string name;
  RuntimeSelectedValue value;  // assigned to the arm by the variable
  std::uint32_t start = 0;     // inclusive bucket range, start <= end
  std::uint32_t end = 0;
};

struct RuntimeAllocation {
  std::string layer;       // the declaring layer, also the unit-hash salt
  std::string allocation;  // the allocation's id
  expression::Expression unit;
  std::optional<expression::Expression> eligibility;
  std::vector<RuntimeArm> arms;  // declaration order
  RuntimeSelectedValue default_value;
  std::uint32_t buckets = 1;  // the layer's bucket count, at least 1
  bool running = true;        // no status, or the status "running"
};

// How a variable gets its value: rules with a default, a catalog query, or
// a bucketed allocation. The two rarer forms are held by pointer, so that a
// rules variable does not carry their size.
struct RuntimeResolution {
  struct Rules {
    RuntimeSelectedValue default_value;
    std::vector<RuntimeRule> rules;  // declaration order
  };

  std::variant<Rules, std::shared_ptr<const RuntimeQuery>, std::shared_ptr<const RuntimeAllocation>> method;

  const Rules* rules() const noexcept { return std::get_if<Rules>(&method); }
  const RuntimeQuery* query() const noexcept {
    const auto* held = std::get_if<std::shared_ptr<const RuntimeQuery>>(&method);
    return held ? held->get() : nullptr;
  }
  const RuntimeAllocation* allocation() const noexcept {
    const auto* held = std::get_if<std::shared_ptr<const RuntimeAllocation>>(&method);
    return held ? held->get() : nullptr;
  }
};

struct RuntimeVariable {
  RuntimeResolution resolution;
  // The evaluation contexts compatible with the variable, which a caller's
  // context is validated against; null when the variable is unconstrained.
  // Variables with the same contexts share one set.
  std::shared_ptr<const evaluation_context::ContextIdSet> compatible_contexts;
};

// A trace policy, known by its position in RuntimePackage::trace_policies.
struct RuntimeTracePolicy {
  expression::Expression when;
};

struct RuntimePackage {
  IdMap<RuntimeEvaluationContext> evaluation_contexts;
  // The variables' context compatibility lives in each RuntimeVariable.
  IdMap<JsonValue> catalog_schemas;        // catalogs whose schema document parsed
  IdMap<CatalogEntries> catalog_entries;   // only catalogs with at least one entry
  IdMap<RuntimeList> lists;
  IdMap<RuntimeVariable> variables;
  std::vector<RuntimeTracePolicy> trace_policies;  // manifest order
  // A slot per catalog with entries, its table made on first use (or at
  // load); null in a model built by hand. Whoever changes the catalogs'
  // entries after their tables are made lays them out again.
  std::shared_ptr<const CatalogTables> catalog_tables;

  // A new catalog_tables for the catalogs' entries as they are now.
  void lay_out_catalogs();

  // Checks a caller's context before resolving `variable_id`:
  //   "variable not found: variable://{}"   the id names no variable;
  //   success without validating            the variable is unconstrained;
  //   otherwise validate_context_against with its compatible contexts.
  error::Result<void> validate_context_for_variable(std::string_view variable_id, const JsonValue& context) const;

  // Succeeds when the model has no evaluation context at all, or when the
  // first context of `compatible` (walked in id order) whose validator
  // accepts `context` is found. Otherwise fails with
  //   "evaluation context does not match any compatible evaluation context"
  //       when none of the model's contexts is in the set;
  //   "evaluation context does not match any compatible evaluation context: {}"
  //       with one "<context id>: <first violation>" per rejecting context,
  //       joined by "; " in id order.
  // Each validator stops at its first violation.
  error::Result<void> validate_context_against(const JsonValue& context,
                                               const evaluation_context::ContextIdSet& compatible) const;
};

// Compiles the semantic index of a snapshot that passed the lint gate. The
// snapshot is only read; the model keeps no reference into it.
error::Result<RuntimePackage> compile_runtime_package_from_snapshot(const PackageLintSnapshot& snapshot);

// The same from a semantic index (all the compiler reads of a snapshot).
error::Result<RuntimePackage> compile_runtime_package(const index::SemanticIndex& index);

// The present value of a field, or an error carrying exactly `message` when
// the field is invalid or missing.
error::Result<JsonValue> present_json(const index::nodes::ProjectField<JsonValue>& field, std::string_view message);

}  // namespace vesnar::lint::runtime
