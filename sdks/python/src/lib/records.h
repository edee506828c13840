// Engine records as Python values. The module builds its own records, with
// snake_case keys, rather than reusing the engine's camelCase identity JSON
// (which stays as it is inside trace events).
//
// Every record but the resolution record is a JSON object converted by
// json_to_py, so its dict lists its keys in sorted order; every key is
// always present, None standing for an absent value.
#pragma once

#include "pyref.h"

#include "model/model.h"
#include "model/package_lint.h"
#include "platform/json/json.h"
#include "sdk/identity.h"

namespace vesnar::python {

// {"id", "value", "source"} in that order, built directly; "source" is the
// engine's source record with sorted keys. nullptr with an exception set
// when a Python object cannot be made.
PyObject* variable_resolution_to_py(const model::VariableResolution& resolution);

// {"diagnostics": [diagnostic records in the run's order], "root": text}.
PyObject* lint_to_py(const model::PackageLint& lint);

// {"fingerprint", "immutable", "layers", "loaded_at", "release_id", "source"}.
platform::json::Value package_identity_to_json(const sdk::PackageIdentity& identity);

// {"fingerprint", "immutable", "release_id", "source"}.
platform::json::Value package_layer_identity_to_json(const sdk::PackageLayerIdentity& identity);

// {"kind", "value"} or {"kind": "package_layers", "layers": [...]}.
platform::json::Value source_fingerprint_to_json(const source::types::SourceFingerprint& fingerprint);

}  // namespace vesnar::python
