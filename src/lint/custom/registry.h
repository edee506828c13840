// lint::custom::registry: the register stage of custom lints.
//
// Every Lua lint file of the package runs once to register its handlers
// (lua_lint::register_pipeline_lint_script, bounded by the "custom lint
// registration" task timeout); each registration is validated, its rule
// definition recorded in the semantic index's custom-lint registry (the
// first valid registration of a rule id defines it; later ones must repeat
// its title, help and severity), and the registration appended. Whatever
// goes wrong is a diagnostic of the stage register on the lint file
// (entity custom_lint, at the file's location); the pass never fails.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "diagnostics/diagnostics.h"
#include "lint/engine.h"
#include "lint/index/targets.h"
#include "lua_lint/registration.h"

namespace vesnar::lint::custom::registry {

// A registration that passed validation.
struct ValidatedCustomRegistration {
  index::targets::RegisteredLintSelector selector;  // no pointer
  diagnostics::LintStage stage = diagnostics::LintStage::Policy;
  diagnostics::CustomRuleDefinition definition;
};

// Why a registration was refused: always the rule
// vesnar/custom-lint-registration-invalid, and one message.
struct CustomRegistrationError {
  diagnostics::VesnarRuleId rule = diagnostics::VesnarRuleId::CustomLintRegistrationInvalid;
  std::string message;
};

// Checks in this order, the first failure deciding:
//   target "package" or starting with "/"  "custom lint registration has unsupported target: {}; targets
//                                          use the address grammar, for example package=, variable=<id>,
//                                          or catalog=<id>:entry=<key>"
//   target not an address                  "...unsupported target: {}; {}" (the address error)
//   a "#" pointer                          "...unsupported target: {}; # pointer targets are not supported yet"
//   last class not package, variable,
//   catalog, entry, evaluation-context
//   or sample                              "...unsupported target: {}; {}= entities cannot be targeted yet"
//   handler not callable                   "custom lint registration handler is not callable: {}"
//   bad rule id                            "custom lint registration rule id is invalid: {}: {}"
//   severity not "error" or "warning"      "custom lint registration rule severity is unsupported: {}"
// Every registration runs in the stage policy; an absent severity is error.
std::expected<ValidatedCustomRegistration, CustomRegistrationError> validate_custom_registration(
    const lua_lint::RawCustomLintRegistration& raw);

// The register stage: runs every lint file in path order, one bounded job
// at a time, fills the registry's rules and registrations and reports what
// fails; ends with lint_duplicate_custom_registrations.
asio::awaitable<void> register_custom_lints(engine::LintContext& context);

// Reports, as a warning, every registration repeating an earlier one of the
// same file, stage, target (as the address displays), rule id and handler,
// related to the first such registration. The registrations all stay.
void lint_duplicate_custom_registrations(engine::LintContext& context);

}  // namespace vesnar::lint::custom::registry
