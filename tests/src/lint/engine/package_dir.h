// A package written to a fresh temporary directory, and lint runs over it
// driven on the runtime to a chosen stage.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "lint/engine.h"
#include "lint/stages.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"

namespace vesnar::testing {

namespace fs = std::filesystem;

struct PackageDir {
  fs::path root;

  PackageDir() {
    std::string pattern = (fs::temp_directory_path() / "vesnar-lint-XXXXXX").string();
    root = fs::path(mkdtemp(pattern.data()));
  }
  ~PackageDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  PackageDir(const PackageDir&) = delete;
  PackageDir& operator=(const PackageDir&) = delete;

  void write(const std::string& rel, const std::string& text = "") const {
    const fs::path full = root / rel;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(root / rel); }
  void symlink(const std::string& target, const std::string& rel) const {
    fs::create_directories((root / rel).parent_path());
    fs::create_symlink(target, root / rel);
  }
};

struct RunResult {
  error::Result<lint::PackageLintSnapshot> snapshot = std::unexpected(error::VesnarError{"not run"});
};

inline asio::awaitable<error::Result<void>> drive(lint::engine::LintContext& context, diagnostics::LintStage until) {
  auto run = lint::stages::run_until(context, until);
  co_return co_await std::move(run);
}

// Runs `context` to `until` on the runtime and waits for it.
inline error::Result<void> run_context(lint::engine::LintContext& context, diagnostics::LintStage until) {
  std::promise<error::Result<void>> done;
  platform::runtime::spawn([&context, until] { return drive(context, until); },
                           [&done](platform::runtime::Outcome<error::Result<void>> outcome) {
                             if (outcome) {
                               done.set_value(std::move(*outcome));
                             } else {
                               done.set_value(std::unexpected(error::VesnarError{"task threw"}));
                             }
                           });
  return done.get_future().get();
}

// Runs a fresh context to `until` and finishes it (or returns the error).
inline error::Result<lint::PackageLintSnapshot> lint_until(lint::input::LintInput input,
                                                           diagnostics::LintStage until) {
  lint::engine::LintContext context(std::move(input));
  auto outcome = run_context(context, until);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(context).finish();
}

inline error::Result<lint::PackageLintSnapshot> lint_dir(const fs::path& root,
                                                         diagnostics::LintStage until = diagnostics::LintStage::Policy,
                                                         lint::source::Overlays overlays = {}) {
  return lint_until(lint::input::LintInput{root, std::move(overlays)}, until);
}

// The diagnostics as one compact JSON array, to compare exactly.
inline std::string diagnostics_json(const std::vector<diagnostics::LintDiagnostic>& list) {
  platform::json::Value array = platform::json::Value::array();
  for (const auto& d : list) array.push_back(diagnostics::to_json(d));
  return platform::json::write_compact(array);
}

// "path kind id key" per document, in DocId order.
inline std::vector<std::string> document_lines(const lint::source::SourceStore& store) {
  std::vector<std::string> lines;
  for (const auto& [id, doc] : store.documents()) {
    lines.push_back(std::to_string(id) + " " + doc.path + " " + std::to_string(doc.kind.number()) + " " + doc.kind.id +
                    (doc.kind.key.empty() ? "" : " " + doc.kind.key));
  }
  return lines;
}

}  // namespace vesnar::testing
