// Assertions on projected fields: state, value and location.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lint/index/nodes.h"
#include "platform/json/json.h"

namespace vesnar::testing {

using lint::index::nodes::ProjectField;

template <typename T>
::testing::AssertionResult is_present(const ProjectField<T>& field, const T& value,
                                      const diagnostics::DiagnosticLocation& location) {
  if (!field.is_present()) return ::testing::AssertionFailure() << "not present (state " << field.state.index() << ")";
  if constexpr (std::is_same_v<T, platform::json::Value>) {
    if (!platform::json::equal(*field.value(), value)) {
      return ::testing::AssertionFailure() << "value " << field.value()->dump() << " != " << value.dump();
    }
  } else {
    if (!(*field.value() == value)) return ::testing::AssertionFailure() << "value differs";
  }
  if (!(field.location_ref() == location)) return ::testing::AssertionFailure() << "location differs";
  return ::testing::AssertionSuccess();
}

template <typename T>
::testing::AssertionResult is_invalid(const ProjectField<T>& field, const diagnostics::DiagnosticLocation& location) {
  if (!field.is_invalid()) return ::testing::AssertionFailure() << "not invalid (state " << field.state.index() << ")";
  if (!(field.location_ref() == location)) return ::testing::AssertionFailure() << "location differs";
  return ::testing::AssertionSuccess();
}

template <typename T>
::testing::AssertionResult is_missing(const ProjectField<T>& field, const diagnostics::DiagnosticLocation& location) {
  if (!field.is_missing()) return ::testing::AssertionFailure() << "not missing (state " << field.state.index() << ")";
  if (!(field.location_ref() == location)) return ::testing::AssertionFailure() << "location differs";
  return ::testing::AssertionSuccess();
}

template <typename T>
::testing::AssertionResult is_invalid(const std::optional<ProjectField<T>>& field,
                                      const diagnostics::DiagnosticLocation& location) {
  if (!field) return ::testing::AssertionFailure() << "absent";
  return is_invalid(*field, location);
}

template <typename T>
::testing::AssertionResult is_present(const std::optional<ProjectField<T>>& field, const T& value,
                                      const diagnostics::DiagnosticLocation& location) {
  if (!field) return ::testing::AssertionFailure() << "absent";
  return is_present(*field, value, location);
}

inline platform::json::Value json(std::string_view text) { return platform::json::read(text).value(); }

}  // namespace vesnar::testing
