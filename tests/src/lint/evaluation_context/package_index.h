// A package given as path -> text, projected into its semantic index in
// memory: no directory, no runtime, each document's kind taken from its
// package path as discovery would.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lint/index/index.h"
#include "lint/source/discover.h"
#include "src/lint/project/fixture.h"

namespace vesnar::testing {

using PackageFiles = std::map<std::string, std::string>;

inline lint::index::SemanticIndex index_of(const PackageFiles& files) {
  ProjectFixture fixture;
  for (const auto& [path, text] : files) {
    auto kind = lint::source::discover::overlay_document_kind(path);
    EXPECT_TRUE(kind.has_value()) << path;
    if (kind) fixture.add(std::move(*kind), path, text);
  }
  return fixture.project();
}

// A variable document with the given type and resolve table body.
inline std::string variable_doc(const std::string& type, const std::string& resolve) {
  return "schema_version = 1\ntype = \"" + type + "\"\n\n[resolve]\n" + resolve;
}

}  // namespace vesnar::testing
