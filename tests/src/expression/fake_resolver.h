// A resolver over fixed maps that records the order of its calls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "expression/resolver.h"
#include "platform/json/json.h"

namespace vesnar::expression::testing {

class FakeResolver : public RefResolver {
 public:
  std::map<std::string, platform::json::Value> variables;
  std::map<std::string, platform::json::Value> lists;
  std::vector<std::string> calls;  // "variable:<id>" / "list:<id>"

  error::Result<platform::json::Value> variable_value(std::string_view id) override {
    calls.push_back("variable:" + std::string(id));
    auto it = variables.find(std::string(id));
    if (it == variables.end()) return error::failf("unknown variable {}", id);
    return it->second;
  }

  error::Result<platform::json::Value> list_members(std::string_view id) override {
    calls.push_back("list:" + std::string(id));
    auto it = lists.find(std::string(id));
    if (it == lists.end()) return error::failf("unknown list {}", id);
    return it->second;
  }
};

}  // namespace vesnar::expression::testing
