// Parsing and display of entity addresses. The checks run in a fixed order
// and the first failure ends the parse; every message is wrapped as
// "invalid address `{}`: {}" with the whole input.
#include "address/address.h"

#include <array>

#include <fmt/format.h>

namespace vesnar::address {
namespace {

constexpr std::array<std::string_view, 11> kClassNames = {
    "package", "manifest", "governance", "variable", "catalog", "entry",
    "list",    "evaluation-context",     "sample",   "layer",   "linter",
};

constexpr std::string_view kClassList =
    "package, manifest, governance, variable, catalog, entry, list, evaluation-context, sample, layer, linter";

std::unexpected<error::VesnarError> invalid(std::string_view text, std::string_view reason) {
  return error::failf("invalid address `{}`: {}", text, reason);
}

bool valid_segment(std::string_view segment) {
  if (segment.empty()) return false;
  for (const char c : segment) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The class a nested class must follow, if it is one.
std::optional<EntityClass> required_parent(EntityClass entity_class) {
  if (entity_class == EntityClass::Entry) return EntityClass::Catalog;
  if (entity_class == EntityClass::Sample) return EntityClass::EvaluationContext;
  return std::nullopt;
}

}  // namespace

std::string_view entity_class_name(EntityClass entity_class) {
  return kClassNames[static_cast<std::size_t>(entity_class)];
}

std::optional<EntityClass> parse_entity_class_name(std::string_view text) {
  for (std::size_t i = 0; i < kClassNames.size(); ++i) {
    if (kClassNames[i] == text) return static_cast<EntityClass>(i);
  }
  return std::nullopt;
}

bool is_singleton(EntityClass entity_class) {
  return entity_class == EntityClass::Package || entity_class == EntityClass::Manifest ||
         entity_class == EntityClass::Governance;
}

error::Result<void> validate_id(std::string_view address_text, std::string_view id) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = id.find('/', start);
    const std::string_view segment =
        id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!valid_segment(segment)) {
      return invalid(address_text, fmt::format("id `{}` must be lowercase snake_case segments separated by `/`", id));
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

error::Result<Address> Address::parse(std::string_view text) {
  Address address;
  const std::size_t hash = text.find('#');
  const std::string_view step_text = text.substr(0, hash);
  if (hash != std::string_view::npos) address.pointer = std::string(text.substr(hash + 1));
  if (step_text.empty()) {
    return invalid(text, "an address needs at least one class=id step before any # pointer");
  }

  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = step_text.find(':', start);
    const std::string_view piece =
        step_text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      return invalid(text, fmt::format("step `{}` is missing the `=` between class and id", piece));
    }
    const std::string_view class_text = piece.substr(0, equals);
    const std::string_view id = piece.substr(equals + 1);
    const auto entity_class = parse_entity_class_name(class_text);
    if (!entity_class) {
      return invalid(text, fmt::format("unknown entity class `{}`; expected one of {}", class_text, kClassList));
    }
    Step step{*entity_class, StepId::collective()};
    if (!id.empty()) {
      const std::string_view name = entity_class_name(*entity_class);
      if (is_singleton(*entity_class)) {
        return invalid(text, fmt::format("`{}=` is a singleton and takes no id", name));
      }
      if (id.back() == '/') {
        if (id == "/") {
          return invalid(text, fmt::format("`{}=/` is not a subtree; the empty id is already the collective", name));
        }
        const std::string_view prefix = id.substr(0, id.size() - 1);
        if (auto ok = validate_id(text, prefix); !ok) return std::unexpected(ok.error());
        step.id = StepId::subtree(std::string(prefix));
      } else {
        if (auto ok = validate_id(text, id); !ok) return std::unexpected(ok.error());
        step.id = StepId::concrete(std::string(id));
      }
    }
    address.steps.push_back(std::move(step));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }

  if (address.pointer && !address.pointer->empty()) {
    const std::string& pointer = *address.pointer;
    if (pointer.front() != '/') {
      return invalid(text, fmt::format("JSON pointer `{}` must be empty or start with `/`", pointer));
    }
    for (std::size_t i = 0; i < pointer.size(); ++i) {
      if (pointer[i] == '~' && (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1'))) {
        return invalid(text, fmt::format("JSON pointer `{}` has a `~` not followed by 0 or 1", pointer));
      }
    }
  }

  const Step& first = address.steps.front();
  if (const auto parent = required_parent(first.entity_class)) {
    return invalid(text, fmt::format("`{}=` only nests under `{}=`; it cannot start an address",
                                     entity_class_name(first.entity_class), entity_class_name(*parent)));
  }
  for (std::size_t i = 1; i < address.steps.size(); ++i) {
    const Step& before = address.steps[i - 1];
    const Step& step = address.steps[i];
    const std::string_view name = entity_class_name(step.entity_class);
    const auto parent = required_parent(step.entity_class);
    if (!parent) return invalid(text, fmt::format("`{}=` is a root class; it cannot nest", name));
    if (before.entity_class != *parent) {
      return invalid(text, fmt::format("`{}=` nests under `{}=`, not `{}=`", name, entity_class_name(*parent),
                                       entity_class_name(before.entity_class)));
    }
    if (before.id.kind != StepId::Kind::Concrete) {
      return invalid(text, fmt::format("nesting needs a concrete parent: give `{}=` an id before `{}=`",
                                       entity_class_name(before.entity_class), name));
    }
  }

  if (address.pointer) {
    const Step& last = address.steps.back();
    if (last.id.kind == StepId::Kind::Concrete) {
      if (last.entity_class == EntityClass::Linter) {
        return invalid(text, fmt::format("`{}=` entities have no document for a # pointer to walk",
                                         entity_class_name(last.entity_class)));
      }
    } else if (last.entity_class != EntityClass::Manifest && last.entity_class != EntityClass::Governance) {
      return invalid(text, "a # pointer needs a concrete entity, not a collective or subtree");
    }
  }
  return address;
}

std::string Address::display() const {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += ':';
    out += entity_class_name(steps[i].entity_class);
    out += '=';
    if (steps[i].id.kind != StepId::Kind::Collective) out += steps[i].id.id;
    if (steps[i].id.kind == StepId::Kind::Subtree) out += '/';
  }
  if (pointer) {
    out += '#';
    out += *pointer;
  }
  return out;
}

}  // namespace vesnar::address
