// A small package that compiles, as path -> text, for the runtime compiler,
// context validation and resolution tests; cases change or drop files.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lint/runtime/runtime.h"
#include "src/lint/evaluation_context/package_index.h"

namespace vesnar::testing {

// Contexts: web (user required, tier string, age integer); catalogs: plans
// (basic, pro, team); list: countries; layer checkout with allocation exp;
// variables: theme (rules), plan (catalog rules), top (query), exp
// (allocation).
inline PackageFiles runtime_base_files() {
  return {
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/context/web.schema.json",
       R"({"type":"object","required":["user"],"properties":{"user":{"type":"string"},"tier":{"type":"string"},"age":{"type":"integer"}}})"},
      {"model/catalogs/plans.schema.json",
       R"({"type":"object","properties":{"name":{"type":"string"},"rank":{"type":"integer"}}})"},
      {"data/catalogs/plans/basic.toml", "name = \"Basic\"\nrank = 1\n"},
      {"data/catalogs/plans/pro.toml", "name = \"Pro\"\nrank = 3\n"},
      {"data/catalogs/plans/team.toml", "name = \"Team\"\nrank = 2\n"},
      {"lists/countries.toml", "schema_version = 1\ntype = \"string\"\nmembers = [\"de\", \"fr\"]\n"},
      {"layers/checkout.toml",
       "schema_version = 1\nunit = \"context.user\"\nbuckets = 100\n\n[[allocation]]\nid = \"exp\"\n\n"
       "[[allocation.arm]]\nname = \"control\"\nbuckets = \"0-49\"\n\n"
       "[[allocation.arm]]\nname = \"treatment\"\nbuckets = \"50-99\"\n"},
      {"variables/theme.toml", variable_doc("string",
                                            "default = \"light\"\n\n[[resolve.rule]]\nwhen = \"context.tier == 'gold'\"\n"
                                            "value = \"dark\"\n")},
      {"variables/plan.toml", variable_doc("catalog=plans",
                                           "default = \"basic\"\n\n[[resolve.rule]]\nwhen = \"context.age > 30\"\n"
                                           "value = \"pro\"\n")},
      {"variables/top.toml", variable_doc("catalog=plans",
                                          "method = \"query\"\nfrom = \"plans\"\nfilter = \"entry.rank > 1\"\n"
                                          "sort = \"entry.rank\"\norder = \"desc\"\nlimit = 1\ndefault = \"basic\"\n")},
      {"variables/exp.toml", variable_doc("string",
                                          "method = \"allocation\"\nallocation = \"exp\"\ndefault = \"off\"\n\n"
                                          "[[resolve.assign]]\narm = \"control\"\nvalue = \"a\"\n\n"
                                          "[[resolve.assign]]\narm = \"treatment\"\nvalue = \"b\"\n")},
  };
}

inline error::Result<lint::runtime::RuntimePackage> compile_files(const PackageFiles& files) {
  return lint::runtime::compile_runtime_package(index_of(files));
}

// The base files with `changes` applied: a text replaces or adds a file,
// nullopt removes it.
inline PackageFiles with_changes(PackageFiles files, const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [path, text] : changes) {
    if (text) {
      files[path] = *text;
    } else {
      files.erase(path);
    }
  }
  return files;
}

}  // namespace vesnar::testing
