// Full lint runs over a package written to a temporary directory, and the
// pieces to spell out expected diagnostics.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../engine/package_dir.h"
#include "diagnostics/diagnostics.h"
#include "lint/lint.h"
#include "platform/runtime/runtime.h"

namespace vesnar::testing::builtins {

inline asio::awaitable<error::Result<lint::PackageLintSnapshot>> lint_snapshot(fs::path root) {
  auto run = lint::lint_package_snapshot(lint::input::LintInput{std::move(root), {}});
  co_return co_await std::move(run);
}

// The sorted diagnostics of a lint run to the last stage.
inline std::vector<diagnostics::LintDiagnostic> lint_to_policy(const fs::path& root) {
  std::promise<error::Result<lint::PackageLintSnapshot>> done;
  platform::runtime::spawn([root] { return lint_snapshot(root); },
                           [&done](platform::runtime::Outcome<error::Result<lint::PackageLintSnapshot>> outcome) {
                             if (outcome) {
                               done.set_value(std::move(*outcome));
                             } else {
                               done.set_value(std::unexpected(error::VesnarError{"task threw"}));
                             }
                           });
  auto snapshot = done.get_future().get();
  EXPECT_TRUE(snapshot.has_value()) << (snapshot ? "" : snapshot.error().message);
  if (!snapshot) return {};
  return std::move(snapshot->lint.diagnostics);
}

// The fixture package tests/fixtures/lint/<name> in the source tree.
inline fs::path fixture_path(const std::string& name) {
  return fs::path(VESNAR_SOURCE_DIR) / "tests/fixtures/lint" / name;
}

// Copies the fixture package tests/fixtures/lint/<name> into `pkg`, so a
// test can break one document of it.
inline void copy_fixture(const PackageDir& pkg, const std::string& name) {
  fs::copy(fixture_path(name), pkg.root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A span location; only the path and the UTF-16 range reach the JSON form
// that the tests compare, so the byte span is a placeholder.
inline diagnostics::DiagnosticLocation at(std::string path, std::size_t line, std::size_t start, std::size_t end) {
  return diagnostics::DiagnosticLocation::for_span(std::move(path), diagnostics::SourceSpan{},
                                                   diagnostics::SourceRange{{line, start}, {line, end}});
}

inline diagnostics::DiagnosticLocation between(std::string path, diagnostics::SourcePosition start,
                                              diagnostics::SourcePosition end) {
  return diagnostics::DiagnosticLocation::for_span(std::move(path), diagnostics::SourceSpan{},
                                                   diagnostics::SourceRange{start, end});
}

inline diagnostics::DiagnosticLocation whole(std::string path) {
  return diagnostics::DiagnosticLocation::for_document(std::move(path), 0);
}

// A built-in rule's finding about an entity (no field when `field` is none).
inline diagnostics::LintDiagnostic finding_on(diagnostics::VesnarRuleId rule, diagnostics::LintStage stage,
                                              diagnostics::SemanticEntity entity,
                                              std::optional<diagnostics::SemanticField::Kind> field,
                                              diagnostics::DiagnosticLocation location, std::string message) {
  std::optional<diagnostics::SemanticField> semantic_field;
  if (field) semantic_field = *field;
  return diagnostics::LintDiagnostic::vesnar(rule, stage,
                                             diagnostics::SemanticTarget(std::move(entity), semantic_field),
                                             std::move(location), std::move(message));
}

// ... about a variable, or about one of its rules.
inline diagnostics::LintDiagnostic variable_finding(diagnostics::VesnarRuleId rule, std::string variable,
                                                    std::optional<diagnostics::SemanticField::Kind> field,
                                                    diagnostics::DiagnosticLocation location, std::string message,
                                                    diagnostics::LintStage stage) {
  return finding_on(rule, stage, diagnostics::SemanticEntity::variable(std::move(variable)), field, std::move(location),
                    std::move(message));
}
inline diagnostics::LintDiagnostic rule_finding(diagnostics::VesnarRuleId rule, std::string variable, std::size_t index,
                                                std::optional<diagnostics::SemanticField::Kind> field,
                                                diagnostics::DiagnosticLocation location, std::string message,
                                                diagnostics::LintStage stage) {
  return finding_on(rule, stage, diagnostics::SemanticEntity::rule(std::move(variable), index), field,
                    std::move(location), std::move(message));
}

// One JSON record per line, so a mismatch shows which finding differs.
inline std::string lines_of(const std::vector<diagnostics::LintDiagnostic>& list) {
  std::string out;
  for (const auto& d : list) out += platform::json::write_compact(diagnostics::to_json(d)) + "\n";
  return out;
}

// A fixture package with some documents written over it (or added), and the
// whole sorted list of diagnostics a lint run must give.
struct PackageFile {
  std::string path;  // package-relative
  std::string text;
};
struct BrokenPackage {
  std::string name;
  std::vector<PackageFile> files;
  std::vector<diagnostics::LintDiagnostic> expected;
};

// Lints each case in a fresh copy of the fixture and compares the lists.
inline void expect_broken_packages(const std::string& fixture, const std::vector<BrokenPackage>& cases) {
  for (const auto& item : cases) {
    PackageDir pkg;
    copy_fixture(pkg, fixture);
    for (const auto& file : item.files) pkg.write(file.path, file.text);
    EXPECT_EQ(lines_of(lint_to_policy(pkg.root)), lines_of(item.expected)) << item.name;
  }
}

// The variable document "variables/broken.toml" (variable id "broken")
// written over a fixture package, and the findings about that variable.
inline const std::string kBrokenVariable = "variables/broken.toml";

inline BrokenPackage broken_variable(std::string name, std::string text,
                                     std::vector<diagnostics::LintDiagnostic> expected) {
  return {std::move(name), {{kBrokenVariable, std::move(text)}}, std::move(expected)};
}

inline diagnostics::LintDiagnostic broken_finding(diagnostics::VesnarRuleId rule,
                                                  std::optional<diagnostics::SemanticField::Kind> field,
                                                  diagnostics::DiagnosticLocation location, std::string message,
                                                  diagnostics::LintStage stage = diagnostics::LintStage::Project) {
  return variable_finding(rule, "broken", field, std::move(location), std::move(message), stage);
}

// The names a rule test spells its runs and expectations with, taken in one
// line: `using namespace vesnar::testing::builtins::prelude;`.
namespace prelude {
using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::SemanticField;
using diagnostics::SemanticTarget;
using diagnostics::VesnarRuleId;
using Field = diagnostics::SemanticField::Kind;
using testing::PackageDir;
using builtins::at;
using builtins::between;
using builtins::broken_finding;
using builtins::broken_variable;
using builtins::BrokenPackage;
using builtins::copy_fixture;
using builtins::expect_broken_packages;
using builtins::finding_on;
using builtins::lines_of;
using builtins::lint_to_policy;
using builtins::PackageFile;
using builtins::rule_finding;
using builtins::variable_finding;
using builtins::whole;
}  // namespace prelude

}  // namespace vesnar::testing::builtins
