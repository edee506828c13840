// The package summary read from a staged package by its file layout alone:
// the evaluation contexts, catalogs, variables and linters it declares, each
// with its id, URI text and package-relative path. Plain values.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesnar::model {

// One declared entity: its id, its URI text (a fixed prefix and the id) and
// the package-relative path of the file that declares it.
struct EvaluationContextInspection {
  std::string id;
  std::string uri;  // "evaluation-context://" + id
  std::string path;
  friend bool operator==(const EvaluationContextInspection&, const EvaluationContextInspection&) = default;
};

struct CatalogInspection {
  std::string id;
  std::string uri;  // "catalog://" + id
  std::string path;
  friend bool operator==(const CatalogInspection&, const CatalogInspection&) = default;
};

struct VariableInspection {
  std::string id;
  std::string uri;  // "variable://" + id
  std::string path;
  friend bool operator==(const VariableInspection&, const VariableInspection&) = default;
};

// A Lua lint script: its file name without the extension, and its path.
struct LinterInspection {
  std::string id;
  std::string path;
  friend bool operator==(const LinterInspection&, const LinterInspection&) = default;
};

struct PackageInspection {
  std::filesystem::path root;  // canonical
  std::vector<EvaluationContextInspection> evaluation_contexts;
  std::vector<CatalogInspection> catalogs;
  std::vector<VariableInspection> variables;
  std::vector<LinterInspection> linters;
};

}  // namespace vesnar::model
