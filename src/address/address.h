// Entity addresses: "class=id" steps joined by ":", optionally followed by
// "#" and a JSON pointer, e.g. catalog=themes:entry=dark#/colors/0.
//
// Address::parse checks an address completely, so a parsed address always
// makes sense: it starts at a root class, nests only where classes allow
// (entry under a concrete catalog, sample under a concrete
// evaluation-context) and carries a pointer only where a document exists.
// Display writes the text back; parsing the display gives the same address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace vesnar::address {

enum class EntityClass : std::uint8_t {
  Package = 0,
  Manifest = 1,
  Governance = 2,
  Variable = 3,
  Catalog = 4,
  Entry = 5,
  List = 6,
  EvaluationContext = 7,
  Sample = 8,
  Layer = 9,
  Linter = 10,
};

// The class's name: "package", "manifest", "governance", "variable",
// "catalog", "entry", "list", "evaluation-context", "sample", "layer",
// "linter".
std::string_view entity_class_name(EntityClass entity_class);

// The class whose name equals `text` exactly (case-sensitive, untrimmed).
std::optional<EntityClass> parse_entity_class_name(std::string_view text);

// package, manifest and governance: one entity per package, only the empty id.
bool is_singleton(EntityClass entity_class);

// The id part of a step.
struct StepId {
  enum class Kind : std::uint8_t {
    Collective,  // "class=": every entity of the class
    Subtree,     // "class=prefix/": every entity under the prefix
    Concrete,    // "class=id": one entity
  };
  Kind kind = Kind::Collective;
  std::string id;  // the concrete id, or the subtree prefix without its "/"

  static StepId collective() { return StepId{Kind::Collective, {}}; }
  static StepId subtree(std::string prefix) { return StepId{Kind::Subtree, std::move(prefix)}; }
  static StepId concrete(std::string id) { return StepId{Kind::Concrete, std::move(id)}; }

  friend bool operator==(const StepId&, const StepId&) = default;
};

struct Step {
  EntityClass entity_class = EntityClass::Package;
  StepId id;
  friend bool operator==(const Step&, const Step&) = default;
};

struct Address {
  std::vector<Step> steps;             // never empty once parsed
  std::optional<std::string> pointer;  // after "#", as written (escapes kept)

  // The address, or "invalid address `{text}`: {reason}" naming the first
  // bad piece in text order; the pointer syntax is examined after all steps
  // parse, nesting and pointer targets after the pointer syntax.
  static error::Result<Address> parse(std::string_view text);

  // The text form: steps joined by ":", then "#" and the pointer if present
  // (even when empty).
  std::string display() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// Succeeds when every "/"-separated segment of `id` is non-empty and made of
// a-z, 0-9 and "_"; otherwise "invalid address `{address_text}`: id `{id}`
// must be lowercase snake_case segments separated by `/`".
error::Result<void> validate_id(std::string_view address_text, std::string_view id);

}  // namespace vesnar::address
