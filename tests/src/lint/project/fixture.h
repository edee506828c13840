// A package held in memory: documents come from overlays of a root that does
// not exist, run through the source store, the parse stage and projection.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lint/index/index.h"
#include "lint/project/project.h"
#include "lint/source/source.h"
#include "lint/syntax/syntax.h"

namespace vesnar::testing {

struct ProjectFixture {
  lint::source::SourceStore store{"/nonexistent/vesnar/projection-package"};
  std::vector<diagnostics::LintDiagnostic> parse_diagnostics;

  // Adds a document; without text its read fails.
  void add(lint::source::DocumentKind kind, const std::string& path, std::optional<std::string> text) {
    if (text) store.overlays[path] = {*text, 0};
    store.add_disk_document(std::move(kind), path);
  }

  lint::index::SemanticIndex project(
      const platform::cel::PatternAllowance::Limits& pattern_limits = platform::cel::kPackagePatternLimits) {
    parse_diagnostics.clear();
    const auto syntax = lint::syntax::parse_sources(store, parse_diagnostics);
    return lint::project::build_semantic_index(store, syntax, pattern_limits);
  }

  const lint::source::SourceDocument& document(std::string_view path) const {
    const auto* doc = store.document_by_path(path);
    EXPECT_NE(doc, nullptr) << path;
    return *doc;
  }

  // The location of the `occurrence`-th (from 0) appearance of `needle` in
  // the document at `path`.
  diagnostics::DiagnosticLocation at(std::string_view path, std::string_view needle,
                                     std::size_t occurrence = 0) const {
    const auto& doc = document(path);
    std::size_t start = doc.text().find(needle);
    for (std::size_t i = 0; i < occurrence && start != std::string::npos; ++i) {
      start = doc.text().find(needle, start + 1);
    }
    EXPECT_NE(start, std::string::npos) << needle << " in " << path;
    if (start == std::string::npos) return {};
    return doc.span_location(start, start + needle.size());
  }

  // The whole-document location of the document at `path`.
  diagnostics::DiagnosticLocation whole(std::string_view path) const {
    const auto& doc = document(path);
    return diagnostics::DiagnosticLocation::for_document(doc.path, doc.id);
  }
};

}  // namespace vesnar::testing
