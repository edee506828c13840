// Engine records as Python values.
#include "records.h"

#include "convert.h"
#include "diagnostics/diagnostics.h"
#include "platform/text/utf8.h"

namespace vesnar::python {
namespace {

using platform::json::Value;

Value optional_fingerprint(const std::optional<source::types::SourceFingerprint>& fingerprint) {
  return fingerprint ? source_fingerprint_to_json(*fingerprint) : Value(nullptr);
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

}  // namespace

PyObject* variable_resolution_to_py(const model::VariableResolution& resolution) {
  PyRef id(PyUnicode_DecodeUTF8(resolution.id.data(), static_cast<Py_ssize_t>(resolution.id.size()), "replace"));
  if (!id) return nullptr;
  PyRef value(json_to_py(resolution.value));
  if (!value) return nullptr;
  PyRef source(json_to_py(model::to_json(resolution.source)));
  if (!source) return nullptr;
  PyRef out(PyDict_New());
  if (!out || PyDict_SetItemString(out.get(), "id", id.get()) < 0 ||
      PyDict_SetItemString(out.get(), "value", value.get()) < 0 ||
      PyDict_SetItemString(out.get(), "source", source.get()) < 0) {
    return nullptr;
  }
  return out.release();
}

PyObject* lint_to_py(const model::PackageLint& lint) {
  Value diagnostics = Value::array();
  for (const diagnostics::LintDiagnostic& diagnostic : lint.diagnostics) {
    diagnostics.push_back(diagnostics::to_json(diagnostic));
  }
  Value out = Value::object();
  out["diagnostics"] = std::move(diagnostics);
  out["root"] = platform::text::decode_lossy(lint.root.native());
  return json_to_py(out);
}

Value source_fingerprint_to_json(const source::types::SourceFingerprint& fingerprint) {
  // The engine's own fingerprint record already has this shape.
  return sdk::source_fingerprint_to_json(fingerprint);
}

Value package_layer_identity_to_json(const sdk::PackageLayerIdentity& identity) {
  Value out = Value::object();
  out["fingerprint"] = optional_fingerprint(identity.fingerprint);
  out["immutable"] = identity.immutable;
  out["release_id"] = optional_text(identity.release_id);
  out["source"] = identity.source;
  return out;
}

Value package_identity_to_json(const sdk::PackageIdentity& identity) {
  Value layers = Value::array();
  for (const sdk::PackageLayerIdentity& layer : identity.layers) layers.push_back(package_layer_identity_to_json(layer));
  Value out = Value::object();
  out["fingerprint"] = optional_fingerprint(identity.fingerprint);
  out["immutable"] = identity.immutable;
  out["layers"] = std::move(layers);
  out["loaded_at"] = sdk::system_time_to_unix_seconds(identity.loaded_at);
  out["release_id"] = optional_text(identity.release_id);
  out["source"] = identity.source;
  return out;
}

}  // namespace vesnar::python
