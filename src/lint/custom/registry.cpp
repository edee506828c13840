// lint::custom::registry: validation, the register stage and duplicates.
#include "lint/custom/registry.h"

#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lua_lint/pipeline.h"
#include "lua_lint/script_text.h"
#include "platform/text/utf8.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lint::custom::registry {

namespace {

using address::EntityClass;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::VesnarRuleId;

// Runs the package's Lua lint files one after another, checks what each registers and stores the
// accepted results in the semantic index. A raw registration goes through
// validate_custom_registration and then record, which compares its rule with those already known
// before storing it. A failure becomes a diagnostic, and the loop goes on with the next
// registration or file. The duplicate check comes last, because it compares the finished list. The
// state these steps share is context.index.custom_lints: its files are read, its rules and
// registrations are filled.
constexpr std::string_view kGrammarHint =
    "targets use the address grammar, for example package=, variable=<id>, or catalog=<id>:entry=<key>";

// The messages quote what the script wrote (target, handler, id, severity),
// so they leave escaped as script text.
std::unexpected<CustomRegistrationError> refuse(std::string_view message) {
  // Escaping happens once, here, over the finished message, so callers pass the script's text raw.
  return std::unexpected(
      CustomRegistrationError{VesnarRuleId::CustomLintRegistrationInvalid, lua_lint::escaped_script_text(message)});
}

std::unexpected<CustomRegistrationError> unsupported_target(std::string_view target, std::string_view reason) {
  return refuse(fmt::format("custom lint registration has unsupported target: {}; {}", target, reason));
}

// Judges the last step of an address, so catalog=<id>:entry=<key> counts as Entry, not Catalog. A
// class added here also needs a case in registered_lint_targets, which returns no instances for
// classes it does not handle; its handlers would register but never run.
bool targetable(EntityClass entity_class) {
  switch (entity_class) {
    case EntityClass::Package:
    case EntityClass::Variable:
    case EntityClass::Catalog:
    case EntityClass::Entry:
    case EntityClass::EvaluationContext:
    case EntityClass::Sample:
      return true;
    default:
      return false;
  }
}

// A register-stage diagnostic of the lint file `file`.
LintDiagnostic file_diagnostic(VesnarRuleId rule, const index::nodes::CustomLintFileNode& file, std::string message) {
  return LintDiagnostic::vesnar(rule, LintStage::Register, SemanticEntity::custom_lint(file.path), file.location,
                                std::move(message));
}

// Records one validated registration of `file`, unless its rule id is
// already defined with other metadata.
void record(engine::LintContext& context, const index::nodes::CustomLintFileNode& file,
            ValidatedCustomRegistration validated, std::string handler) {
  auto& registry = context.index.custom_lints;
  // This refers into validated, so only the selector may be moved out below while the definition's
  // id is still to be copied.
  const auto& definition = validated.definition;
  const auto existing = registry.rules.find(definition.id);
  if (existing == registry.rules.end()) {
    registry.rules.emplace(definition.id, index::nodes::CustomRuleDefinitionNode(definition));
  } else if (existing->second.severity != definition.severity || existing->second.title != definition.title ||
             existing->second.help != definition.help) {
    context.diagnostics.push_back(file_diagnostic(VesnarRuleId::CustomLintRuleConflict, file,
                                                  "custom lint rule metadata conflicts: " + definition.id.text()));
    // Leaving before the push keeps the conflicting registration out of the list the runner walks,
    // so its handler does not run under metadata it did not declare. The definition recorded first
    // stays.
    return;
  }
  registry.registrations.push_back(index::nodes::CustomLintRegistration{
      .path = file.path,
      .rule_id = definition.id,
      .target = std::move(validated.selector),
      .handler = std::move(handler),
      .stage = validated.stage,
      .location = file.location,
  });
}

}  // namespace

std::expected<ValidatedCustomRegistration, CustomRegistrationError> validate_custom_registration(
    const lua_lint::RawCustomLintRegistration& raw) {
  const std::string& target = raw.target;
  // An empty target skips this test, since front() needs at least one character, and is left to
  // the parser. Only the bare word "package" is caught; "package=" goes on.
  if (!target.empty() && (target.front() == '/' || target == "package")) return unsupported_target(target, kGrammarHint);
  auto selector = address::Address::parse(target);
  if (!selector) return unsupported_target(target, selector.error().message);
  if (selector->pointer) return unsupported_target(target, "# pointer targets are not supported yet");
  // back() relies on a parsed address holding at least one step.
  const EntityClass last = selector->steps.back().entity_class;
  if (!targetable(last)) {
    return unsupported_target(target,
                              fmt::format("{}= entities cannot be targeted yet", address::entity_class_name(last)));
  }
  if (!raw.handler_callable) return refuse("custom lint registration handler is not callable: " + raw.handler);
  auto id = diagnostics::CustomRuleId::parse(raw.id);
  if (!id) {
    return refuse(fmt::format("custom lint registration rule id is invalid: {}: {}", raw.id, id.error().display()));
  }
  diagnostics::Severity severity = diagnostics::Severity::Error;
  if (raw.severity && *raw.severity == "warning") {
    severity = diagnostics::Severity::Warning;
  } else if (raw.severity && *raw.severity != "error") {
    // The comparison is exact, so "Warning" with a capital ends here too.
    return refuse("custom lint registration rule severity is unsupported: " + *raw.severity);
  }
  return ValidatedCustomRegistration{
      .selector = std::move(*selector),
      .stage = LintStage::Policy,
      .definition = {.id = std::move(*id), .title = raw.title, .help = raw.help, .severity = severity},
  };
}

// The coroutine keeps only a reference to the context, which must therefore outlive the awaited
// run. Awaiting each file before the next also keeps the registrations in the order of the files,
// which decides whose rule definition comes first.
asio::awaitable<void> register_custom_lints(engine::LintContext& context) {
  // Copies: the registry grows while the files are walked.
  std::vector<index::nodes::CustomLintFileNode> files;
  for (const auto& [path, file] : context.index.custom_lints.files) files.push_back(file);

  for (const auto& file : files) {
    const auto* document = context.sources.document(file.doc);
    // A file without a document is passed over without a diagnostic; one with a read error is
    // reported below.
    if (!document) continue;
    if (document->read_error) {
      context.diagnostics.push_back(
          file_diagnostic(VesnarRuleId::CustomLintFailed, file,
                          fmt::format("failed to read custom lint {}: {}",
                                      platform::text::escaped_for_message(file.path), *document->read_error)));
      continue;
    }
    auto run = lua_lint::register_pipeline_lint(context.lua_worker,
                                               lua_lint::RegisterLintInput{file.path, document->text()});
    auto registrations = co_await std::move(run);
    if (!registrations) {
      context.diagnostics.push_back(
          file_diagnostic(VesnarRuleId::CustomLintFailed, file, std::move(registrations.error().message)));
      continue;
    }
    // Counts what the script registered, not what passed validation: a file whose registrations
    // are all refused gets those refusals, not this finding.
    if (registrations->empty()) {
      context.diagnostics.push_back(
          file_diagnostic(VesnarRuleId::CustomLintFileUnregistered, file,
                          "custom lint file registers no handlers: " + platform::text::escaped_for_message(file.path)));
      continue;
    }
    for (auto& raw : *registrations) {
      auto validated = validate_custom_registration(raw);
      if (!validated) {
        context.diagnostics.push_back(file_diagnostic(validated.error().rule, file, std::move(validated.error().message)));
        // A refused registration does not drop the file's others.
        continue;
      }
      record(context, file, std::move(*validated), std::move(raw.handler));
    }
  }
  lint_duplicate_custom_registrations(context);
}

void lint_duplicate_custom_registrations(engine::LintContext& context) {
  std::vector<LintDiagnostic> found;
  // The pointers lead into the registrations vector, so nothing may be added to it while this map
  // is in use.
  std::map<std::string, const index::nodes::CustomLintRegistration*> first;
  for (const auto& registration : context.index.custom_lints.registrations) {
    // The path is part of the key, so the same handler name, target and rule id in two files are
    // no duplicates.
    std::string key = fmt::format("{}|{}|{}|{}|{}", registration.path, diagnostics::stage_text(registration.stage),
                                  registration.target.display(), registration.rule_id.text(), registration.handler);
    // emplace leaves an existing entry alone, so of three equal registrations the second and the
    // third both point to the first.
    const auto [seen, inserted] = first.emplace(std::move(key), &registration);
    if (inserted) continue;
    LintDiagnostic duplicate = LintDiagnostic::vesnar(
        VesnarRuleId::CustomLintRegistrationDuplicate, LintStage::Register,
        SemanticEntity::custom_lint(registration.path), registration.location,
        "custom lint registration duplicates an earlier registration: " +
            lua_lint::escaped_script_text(registration.handler));
    duplicate.related.push_back({seen->second->location, "first matching registration"});
    found.push_back(std::move(duplicate));
  }
  engine::append_diagnostics(context, std::move(found));
}

}  // namespace vesnar::lint::custom::registry
