// The register stage: validation of each registration, rule definitions
// shared and conflicting, duplicates, and lint files that fail as a whole.
#include <gtest/gtest.h>

#include "../engine/package_dir.h"
#include "custom_run.h"
#include "lint/custom/registry.h"

namespace {

using namespace vesnar::testing;
using vesnar::diagnostics::LintStage;
using vesnar::lua_lint::RawCustomLintRegistration;

// a_targets.lua: one refused registration per validation step, then a valid
// acme/naming; b_same.lua: acme/naming again, same metadata; c_conflict.lua:
// acme/naming with another help (dropped) and acme/other (kept);
// d_duplicate.lua: one registration three times and once under another id;
// e_empty.lua registers nothing; f_syntax.lua does not load;
// g_no_register.lua has no register; h_unreadable.lua is not UTF-8;
// i_failing_rule.lua fails inside lint:rule after one good call.
TEST(CustomLintRegistration, EveryOutcomeOfTheRegisterStage) {
  // The output is compared as one text, so the number and order of findings matter as well as
  // their wording. Within a_targets.lua the refusals stand in order of their messages, not of the
  // calls. A refused registration does not sink its file: acme/naming from a_targets.lua still
  // reports at the policy stage. A file that fails as a whole does lose its earlier calls, so
  // i_failing_rule.lua adds no policy finding. A duplicate is a warning only: three equal
  // registrations give two warnings, yet the handler reports three times.
  EXPECT_EQ(custom::fixture_lines("custom_registration"),
            custom::joined_lines(R"json(
{"help":"Register custom lint with an allowed stage, entity, field, rule metadata, and handler.","location":{"path":"lint/a_targets.lua"},"message":"custom lint registration handler is not callable: not_defined","related":[],"rule":"vesnar/custom-lint-registration-invalid","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/a_targets.lua"}}}
{"help":"Register custom lint with an allowed stage, entity, field, rule metadata, and handler.","location":{"path":"lint/a_targets.lua"},"message":"custom lint registration has unsupported target: /variables/a; targets use the address grammar, for example package=, variable=<id>, or catalog=<id>:entry=<key>","related":[],"rule":"vesnar/custom-lint-registration-invalid","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/a_targets.lua"}}}
{"help":"Register custom lint with an allowed stage, entity, field, rule metadata, and handler.","location":{"path":"lint/a_targets.lua"},"message":"custom lint registration has unsupported target: list=colors; list= entities cannot be targeted yet","related":[],"rule":"vesnar/custom-lint-registration-invalid","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/a_targets.lua"}}}
{"help":"Register custom lint with an allowed stage, entity, field, rule metadata, and handler.","location":{"path":"lint/a_targets.lua"},"message":"custom lint registration has unsupported target: package; targets use the address grammar, for example package=, variable=<id>, or catalog=<id>:entry=<key>","related":[],"rule":"vesnar/custom-lint-registration-invalid","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/a_targets.lua"}}}
{"help":"Register custom lint with an allowed stage, entity, field, rule metadata, and handler.","location":{"path":"lint/a_targets.lua"},"message":"custom lint registration has unsupported target: variable=A; invalid address `variable=A`: id `A` must be lowercase snake_case segments separated by `/`","related":[],"rule":"vesnar/custom-lint-registration-invalid","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/a_targets.lua"}}}
{"help":"Register custom lint with an allowed stage, entity, field, rule metadata, and handler.","location":{"path":"lint/a_targets.lua"},"message":"custom lint registration has unsupported target: variable=a#/values; # pointer targets are not supported yet","related":[],"rule":"vesnar/custom-lint-registration-invalid","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/a_targets.lua"}}}
{"help":"Register custom lint with an allowed stage, entity, field, rule metadata, and handler.","location":{"path":"lint/a_targets.lua"},"message":"custom lint registration rule id is invalid: acme: custom rule id must use <authority>/<rule-id>","related":[],"rule":"vesnar/custom-lint-registration-invalid","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/a_targets.lua"}}}
{"help":"Register custom lint with an allowed stage, entity, field, rule metadata, and handler.","location":{"path":"lint/a_targets.lua"},"message":"custom lint registration rule severity is unsupported: Warning","related":[],"rule":"vesnar/custom-lint-registration-invalid","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/a_targets.lua"}}}
{"help":"Use identical title and help text for repeated custom rule declarations.","location":{"path":"lint/c_conflict.lua"},"message":"custom lint rule metadata conflicts: acme/naming","related":[],"rule":"vesnar/custom-lint-rule-conflict","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/c_conflict.lua"}}}
{"help":"Remove duplicate custom lint registrations so handlers run once per target.","location":{"path":"lint/d_duplicate.lua"},"message":"custom lint registration duplicates an earlier registration: check","related":[{"location":{"path":"lint/d_duplicate.lua"},"message":"first matching registration"}],"rule":"vesnar/custom-lint-registration-duplicate","severity":"warning","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/d_duplicate.lua"}}}
{"help":"Remove duplicate custom lint registrations so handlers run once per target.","location":{"path":"lint/d_duplicate.lua"},"message":"custom lint registration duplicates an earlier registration: check","related":[{"location":{"path":"lint/d_duplicate.lua"},"message":"first matching registration"}],"rule":"vesnar/custom-lint-registration-duplicate","severity":"warning","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/d_duplicate.lua"}}}
{"help":"Register at least one handler from the Lua file or remove the file.","location":{"path":"lint/e_empty.lua"},"message":"custom lint file registers no handlers: lint/e_empty.lua","related":[],"rule":"vesnar/custom-lint-file-unregistered","severity":"warning","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/e_empty.lua"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"lint/f_syntax.lua"},"message":"failed to execute custom lint: syntax error: lint/f_syntax.lua:3: unexpected symbol near 'end'","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/f_syntax.lua"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"lint/g_no_register.lua"},"message":"custom lint must define register(lint)","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/g_no_register.lua"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"lint/h_unreadable.lua"},"message":"failed to read custom lint lint/h_unreadable.lua: stream did not contain valid UTF-8","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/h_unreadable.lua"}}}
{"help":"Update the Lua lint file or target data so custom lint can run.","location":{"path":"lint/i_failing_rule.lua"},"message":"custom lint registration failed: registration must contain handler","related":[],"rule":"vesnar/custom-lint-failed","severity":"error","stage":"register","target":{"entity":{"kind":"custom_lint","path":"lint/i_failing_rule.lua"}}}
{"help":"Dup.","location":{"path":"variables/a.toml"},"message":"duplicate from d_duplicate","related":[],"rule":"acme/dup","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Dup.","location":{"path":"variables/a.toml"},"message":"duplicate from d_duplicate","related":[],"rule":"acme/dup","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Dup.","location":{"path":"variables/a.toml"},"message":"duplicate from d_duplicate","related":[],"rule":"acme/dup","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Name things well.","location":{"path":"variables/a.toml"},"message":"naming from a_targets","related":[],"rule":"acme/naming","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Name things well.","location":{"path":"variables/a.toml"},"message":"naming from b_same","related":[],"rule":"acme/naming","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Dup.","location":{"path":"variables/a.toml"},"message":"duplicate from d_duplicate","related":[],"rule":"acme/not-dup","severity":"error","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
{"help":"Other things.","location":{"path":"variables/a.toml"},"message":"other from c_conflict","related":[],"rule":"acme/other","severity":"warning","stage":"policy","target":{"entity":{"id":"a","kind":"variable"}}}
)json"));
}

// The run goes on to the policy stage, so a later stage that reported the same file again would
// raise the count to two, and a report lost on the way would leave it at zero.
TEST(CustomLintRegistration, UnreadableLintFileIsReportedOnceByTheRegisterStage) {
  std::size_t reports = 0;
  for (const auto& d : builtins::lint_to_policy(custom::fixture_path("custom_registration"))) {
    // Matches on the path alone and not on the rule, so a second report under another rule id
    // would be counted too.
    if (d.location.path == "lint/h_unreadable.lua") ++reports;
  }
  EXPECT_EQ(reports, 1u);
}

// Looks at what the register stage leaves behind instead of at its findings. Stopping at Register
// shows that the registry is complete before the policy stage, where these handlers run.
TEST(CustomLintRegistration, RegistryHoldsTheAcceptedRegistrationsInOrder) {
  auto snapshot = lint_dir(custom::fixture_path("custom_registration"), LintStage::Register);
  ASSERT_TRUE(snapshot);
  // A reference into the snapshot, which therefore has to outlive the checks below.
  const auto& registry = snapshot->index.custom_lints;
  std::string rules;
  // The rules are flattened into one text in the order of iteration, so a missing, extra or
  // reordered rule fails the comparison just as a wrong title does.
  for (const auto& [id, rule] : registry.rules) {
    rules += id.text() + " " + rule.title + " / " + rule.help.str() + " / " +
             std::string(vesnar::diagnostics::severity_text(rule.severity)) + "\n";
  }
  // There is one entry per rule id, ordered by id, however many files declare it. acme/naming is
  // registered by a_targets.lua and b_same.lua but defined once, and its help is still the first
  // one, since the conflicting help from c_conflict.lua was dropped. Equal metadata under
  // different ids is no conflict: acme/dup and acme/not-dup share title and help and remain two
  // rules.
  EXPECT_EQ(rules,
            "acme/dup Dup / Dup. / error\n"
            "acme/naming Naming / Name things well. / error\n"
            "acme/not-dup Dup / Dup. / error\n"
            "acme/other Other / Other things. / warning\n");
  std::string registrations;
  // Unlike the rules, registrations are not merged, and each line names the file it came from.
  // This is how a shared rule id can still lead to handlers in different files.
  for (const auto& r : registry.registrations) {
    registrations += r.path + " " + r.rule_id.text() + " " + r.target.display() + " " + r.handler + " " +
                     std::string(vesnar::diagnostics::stage_text(r.stage)) + "\n";
  }
  // Files follow in path order. The three equal acme/dup lines show that a registration reported
  // as a duplicate is kept, which is why the full run yields three acme/dup findings. These seven
  // registrations correspond to the seven policy findings expected in the first test. The files
  // from e_empty.lua to i_failing_rule.lua contribute none, including the good call that
  // i_failing_rule.lua makes before it fails.
  EXPECT_EQ(registrations,
            "lint/a_targets.lua acme/naming variable=a check policy\n"
            "lint/b_same.lua acme/naming variable=a check policy\n"
            "lint/c_conflict.lua acme/other variable=a check policy\n"
            "lint/d_duplicate.lua acme/dup variable=a check policy\n"
            "lint/d_duplicate.lua acme/dup variable=a check policy\n"
            "lint/d_duplicate.lua acme/dup variable=a check policy\n"
            "lint/d_duplicate.lua acme/not-dup variable=a check policy\n");
}

// Having no lint files is a normal state and not an error: the snapshot exists and holds an empty
// registry. That differs from a lint file that registers nothing, which gets a warning, as
// e_empty.lua does in the first test.
TEST(CustomLintRegistration, PackageWithoutLintFilesHasAnEmptyRegistry) {
  PackageDir pkg;
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  // Runs through the policy stage, so the empty diagnostics below also show that no stage up to
  // there objects to the missing lint files.
  auto snapshot = lint_dir(pkg.root, LintStage::Policy);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->index.custom_lints.rules.empty());
  EXPECT_TRUE(snapshot->index.custom_lints.registrations.empty());
  EXPECT_EQ(builtins::lines_of(snapshot->lint.diagnostics), "");
}

// Validation alone, for what the fixture does not spell out.
TEST(CustomLintRegistration, ValidationOutcomes) {
  // Builds a registration that is acceptable in its id, title, help and handler, so that the
  // outcome depends on the two arguments alone. Leaving out the severity means the script gave
  // none, which ends as error; an empty string is a severity that was given, and it is refused.
  const auto raw = [](std::string target, std::optional<std::string> severity = std::nullopt) {
    RawCustomLintRegistration r;
    r.target = std::move(target);
    r.id = "acme/x";
    r.title = "T";
    r.help = "H";
    r.severity = std::move(severity);
    r.handler = "h";
    // No script is loaded here, so the flag has to be set by hand. A handler that cannot be called
    // is a reason for refusal of its own, as not_defined shows in the first test, and it would
    // hide the outcome under test.
    r.handler_callable = true;
    return r;
  };
  // Accepted targets display just as they were written, including an empty sample id and the
  // trailing slash of variable=checkout/. Severity is case-sensitive, so ERROR fails like Warning
  // in the fixture. A # is refused even with nothing after it. In the escaped rows each byte is
  // written as \x and two digits: U+202E is three bytes in UTF-8 and becomes \xe2\x80\xae, and in
  // a\x0ab the last b is the letter that followed the line break.
  const struct {
    RawCustomLintRegistration raw;
    // Either the selector and the severity, or the complete error message. The two forms share one
    // column, so a case that is accepted by mistake fails on the text as well.
    const char* outcome;
  } cases[] = {
      {raw("package="), "package= error"},
      {raw("catalog=plans:entry=basic", "warning"), "catalog=plans:entry=basic warning"},
      {raw("evaluation-context=web:sample=", "error"), "evaluation-context=web:sample= error"},
      {raw("variable=checkout/"), "variable=checkout/ error"},
      {raw(""), "custom lint registration has unsupported target: ; invalid address ``: an address needs at least "
                "one class=id step before any # pointer"},
      {raw("manifest="), "custom lint registration has unsupported target: manifest=; manifest= entities cannot be "
                         "targeted yet"},
      {raw("catalog=plans#"), "custom lint registration has unsupported target: catalog=plans#; # pointer targets "
                              "are not supported yet"},
      {raw("package=", "ERROR"), "custom lint registration rule severity is unsupported: ERROR"},
      {raw("package=", ""), "custom lint registration rule severity is unsupported: "},
      // What the script wrote is quoted escaped.
      {raw("package=", "\x1b[2J\r\n\u202e"),
       "custom lint registration rule severity is unsupported: \\x1b[2J\\x0d\\x0a\\xe2\\x80\\xae"},
      {raw("variable=a\nb"), "custom lint registration has unsupported target: variable=a\\x0ab; invalid address "
                              "`variable=a\\x0ab`: id `a\\x0ab` must be lowercase snake_case segments separated by `/`"},
  };
  for (const auto& c : cases) {
    // The call receives nothing but the raw registration, with no package at hand. A target such
    // as catalog=plans:entry=basic is thus judged by its form, not by whether that entry exists.
    const auto validated = vesnar::lint::custom::registry::validate_custom_registration(c.raw);
    // The result holds either a validated registration or an error, and the condition decides
    // which side may be read.
    const std::string outcome =
        validated ? validated->selector.display() + " " +
                        std::string(vesnar::diagnostics::severity_text(validated->definition.severity))
                  : validated.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.raw.target;
    if (validated) {
      // raw() sets no stage, yet accepted registrations come out with Policy, the same stage that
      // the registry test lists for its entries.
      EXPECT_EQ(validated->stage, LintStage::Policy);
      EXPECT_EQ(validated->definition.id.text(), "acme/x");
    } else {
      // The refusals share a single rule id, so the message is the only thing that tells one
      // reason from another. That is why the table compares whole messages.
      EXPECT_EQ(validated.error().rule, vesnar::diagnostics::VesnarRuleId::CustomLintRegistrationInvalid);
    }
  }
}

}  // namespace
