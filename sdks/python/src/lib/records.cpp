// Engine records as Python values.
#include "records.h"

#include "convert.h"
#include "diagnostic_records.h"
#include "platform/text/utf8.h"

namespace vesnar::python {
namespace {

// Key and tag texts of the resolution record, made once per process: a
// resolution is the hottest call of the module.
struct ResolutionTexts {
  PyObject* id;
  PyObject* value;
  PyObject* source;
  PyObject* kind;
  PyObject* catalog;
  PyObject* values;
  PyObject* literal;
  PyObject* catalog_kind;
  PyObject* catalog_array_kind;
};

const ResolutionTexts* resolution_texts() {
  static ResolutionTexts texts{};
  static bool made = false;
  if (!made) {
    made = intern_words({{&texts.id, "id"},
                         {&texts.value, "value"},
                         {&texts.source, "source"},
                         {&texts.kind, "kind"},
                         {&texts.catalog, "catalog"},
                         {&texts.values, "values"},
                         {&texts.literal, "literal"},
                         {&texts.catalog_kind, "catalog"},
                         {&texts.catalog_array_kind, "catalog_array"}});
  }
  return made ? &texts : nullptr;
}

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

bool set_text(PyObject* dict, PyObject* key, const std::string& text) {
  PyRef value(text_to_py(text));
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// The serialised source, keys in sorted order.
PyObject* resolution_source_to_py(const model::VariableResolutionSource& source, const ResolutionTexts& t) {
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  if (const auto* catalog = std::get_if<model::VariableResolutionSource::Catalog>(&source.variant)) {
    if (!set_text(out.get(), t.catalog, catalog->catalog) || PyDict_SetItem(out.get(), t.kind, t.catalog_kind) < 0 ||
        !set_text(out.get(), t.value, catalog->value)) {
      return nullptr;
    }
  } else if (const auto* array = std::get_if<model::VariableResolutionSource::CatalogArray>(&source.variant)) {
    PyRef keys(PyList_New(static_cast<Py_ssize_t>(array->values.size())));
    if (!keys) return nullptr;
    for (std::size_t i = 0; i < array->values.size(); ++i) {
      PyObject* key = text_to_py(array->values[i]);
      if (!key) return nullptr;
      PyList_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(i), key);
    }
    if (!set_text(out.get(), t.catalog, array->catalog) ||
        PyDict_SetItem(out.get(), t.kind, t.catalog_array_kind) < 0 ||
        PyDict_SetItem(out.get(), t.values, keys.get()) < 0) {
      return nullptr;
    }
  } else if (PyDict_SetItem(out.get(), t.kind, t.literal) < 0) {
    return nullptr;
  }
  return out.release();
}

}  // namespace

PyObject* variable_resolution_to_py(const model::VariableResolution& resolution) {
  const ResolutionTexts* texts = resolution_texts();
  if (!texts) return nullptr;
  PyRef id(text_to_py(resolution.id));
  if (!id) return nullptr;
  PyRef value(resolved_value_to_py(resolution.value));
  if (!value) return nullptr;
  PyRef source(resolution_source_to_py(resolution.source, *texts));
  if (!source) return nullptr;
  PyRef out(PyDict_New());
  if (!out || PyDict_SetItem(out.get(), texts->id, id.get()) < 0 ||
      PyDict_SetItem(out.get(), texts->value, value.get()) < 0 ||
      PyDict_SetItem(out.get(), texts->source, source.get()) < 0) {
    return nullptr;
  }
  return out.release();
}

PyObject* lint_to_py(const model::PackageLint& lint) {
  PyRef diagnostics(diagnostics_to_py(lint.diagnostics));
  if (!diagnostics) return nullptr;
  PyRef root(json_text_to_py(platform::text::decode_lossy(lint.root.native())));
  if (!root) return nullptr;
  PyRef out(PyDict_New());
  if (!out || PyDict_SetItemString(out.get(), "diagnostics", diagnostics.get()) < 0 ||
      PyDict_SetItemString(out.get(), "root", root.get()) < 0) {
    return nullptr;
  }
  return out.release();
}

PyObject* refresh_status_to_py(const sdk::refresh::RefreshStatus& status) {
  return json_to_py(refresh_status_to_json(status));
}

}  // namespace vesnar::python
