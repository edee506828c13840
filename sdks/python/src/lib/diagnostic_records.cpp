// Diagnostic records built directly, keys inserted in sorted order as the
// JSON form lists them.
#include "diagnostic_records.h"

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "convert.h"
#include "platform/hash/keyed_hash.h"

namespace vesnar::python {
namespace {

using namespace diagnostics;

// The record's keys, interned once per process and never freed.
struct Keys {
  PyObject* catalog;
  PyObject* character;
  PyObject* end;
  PyObject* entity;
  PyObject* evaluation_context;
  PyObject* field;
  PyObject* help;
  PyObject* id;
  PyObject* index;
  PyObject* key;
  PyObject* kind;
  PyObject* line;
  PyObject* location;
  PyObject* message;
  PyObject* path;
  PyObject* range;
  PyObject* related;
  PyObject* rule;
  PyObject* severity;
  PyObject* stage;
  PyObject* start;
  PyObject* target;
  PyObject* variable;
};

const Keys* keys() {
  static Keys made{};
  static bool complete = false;
  if (!complete) {
    complete = intern_words({
        {&made.catalog, "catalog"}, {&made.character, "character"}, {&made.end, "end"},
        {&made.entity, "entity"},   {&made.evaluation_context, "evaluation_context"},
        {&made.field, "field"},     {&made.help, "help"},           {&made.id, "id"},
        {&made.index, "index"},     {&made.key, "key"},             {&made.kind, "kind"},
        {&made.line, "line"},       {&made.location, "location"},   {&made.message, "message"},
        {&made.path, "path"},       {&made.range, "range"},         {&made.related, "related"},
        {&made.rule, "rule"},       {&made.severity, "severity"},   {&made.stage, "stage"},
        {&made.start, "start"},     {&made.target, "target"},       {&made.variable, "variable"},
    });
  }
  return complete ? &made : nullptr;
}

// Pauses the garbage collector for the scope, leaving it as it was.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_enabled_;
};

class Builder {
 public:
  explicit Builder(const Keys& keys) : k_(keys) {}
  ~Builder() {
    for (auto& [text, object] : texts_) Py_DECREF(object);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  PyObject* diagnostic(const LintDiagnostic& d) {
    PyRef out(PyDict_New());
    if (!out || !put(out.get(), k_.help, shared(d.help.view())) || !put(out.get(), k_.location, location(d.location)) ||
        !put(out.get(), k_.message, json_text_to_py(d.message)) || !put(out.get(), k_.related, related(d.related)) ||
        !put(out.get(), k_.rule, shared(d.rule.id_text())) || !put(out.get(), k_.severity, shared(severity_text(d.severity))) ||
        !put(out.get(), k_.stage, shared(stage_text(d.stage))) || !put(out.get(), k_.target, target(d.target))) {
      return nullptr;
    }
    return out.release();
  }

 private:
  // Sets `dict[key]` to `value` (a new reference, taken over; nullptr when
  // making it failed).
  static bool put(PyObject* dict, PyObject* key, PyObject* value) {
    PyRef owned(value);
    return owned && PyDict_SetItem(dict, key, owned.get()) == 0;
  }

  // The text as a str made once per result; a new reference.
  PyObject* shared(std::string_view text) {
    auto [at, added] = texts_.try_emplace(text, nullptr);
    if (added) {
      at->second = json_text_to_py(text);
      if (!at->second) {
        texts_.erase(at);
        return nullptr;
      }
    }
    return Py_NewRef(at->second);
  }

  static PyObject* number(std::size_t value) { return PyLong_FromUnsignedLongLong(value); }

  PyObject* position(const SourcePosition& p) {
    PyRef out(PyDict_New());
    if (!out || !put(out.get(), k_.character, number(p.character)) || !put(out.get(), k_.line, number(p.line))) {
      return nullptr;
    }
    return out.release();
  }

  PyObject* location(const DiagnosticLocation& l) {
    PyRef out(PyDict_New());
    if (!out || !put(out.get(), k_.path, shared(l.path))) return nullptr;
    if (l.range) {
      PyRef range(PyDict_New());
      if (!range || !put(range.get(), k_.end, position(l.range->end)) ||
          !put(range.get(), k_.start, position(l.range->start)) || !put(out.get(), k_.range, range.release())) {
        return nullptr;
      }
    }
    return out.release();
  }

  PyObject* related(const SlimVector<RelatedLocation>& items) {
    PyRef out(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!out) return nullptr;
    Py_ssize_t i = 0;
    for (const RelatedLocation& item : items) {
      PyRef record(PyDict_New());
      if (!record || !put(record.get(), k_.location, location(item.location)) ||
          !put(record.get(), k_.message, shared(item.message))) {
        return nullptr;
      }
      PyList_SET_ITEM(out.get(), i++, record.release());
    }
    return out.release();
  }

  PyObject* entity(const SemanticEntity& e) {
    PyRef out(PyDict_New());
    if (!out) return nullptr;
    PyObject* dict = out.get();
    PyRef made_kind(shared(e.kind()));
    if (!made_kind) return nullptr;
    // Put last but one or last; until then `made_kind` keeps it.
    auto kind = [&made_kind] { return made_kind.release(); };
    const bool made = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SemanticEntity::Variable> || std::is_same_v<T, SemanticEntity::List> ||
                        std::is_same_v<T, SemanticEntity::Layer> || std::is_same_v<T, SemanticEntity::Catalog> ||
                        std::is_same_v<T, SemanticEntity::EvaluationContext>) {
            return put(dict, k_.id, shared(v.id)) && put(dict, k_.kind, kind());
          } else if constexpr (std::is_same_v<T, SemanticEntity::CatalogEntry>) {
            return put(dict, k_.catalog, shared(v.catalog)) && put(dict, k_.key, shared(v.key)) &&
                   put(dict, k_.kind, kind());
          } else if constexpr (std::is_same_v<T, SemanticEntity::EvaluationContextSample>) {
            return put(dict, k_.evaluation_context, shared(v.evaluation_context)) &&
                   put(dict, k_.key, shared(v.key)) && put(dict, k_.kind, kind());
          } else if constexpr (std::is_same_v<T, SemanticEntity::Value>) {
            return put(dict, k_.key, shared(v.key)) && put(dict, k_.kind, kind()) &&
                   put(dict, k_.variable, shared(v.variable));
          } else if constexpr (std::is_same_v<T, SemanticEntity::Rule>) {
            return put(dict, k_.index, number(v.index)) && put(dict, k_.kind, kind()) &&
                   put(dict, k_.variable, shared(v.variable));
          } else if constexpr (std::is_same_v<T, SemanticEntity::CustomLint>) {
            return put(dict, k_.kind, kind()) && put(dict, k_.path, shared(v.path));
          } else {
            return put(dict, k_.kind, kind());
          }
        },
        e.value);
    return made ? out.release() : nullptr;
  }

  PyObject* field(const SemanticField& f) {
    PyRef out(PyDict_New());
    if (!out || !put(out.get(), k_.kind, shared(f.kind_text()))) return nullptr;
    if (f.has_path()) {
      PyRef steps(PyList_New(static_cast<Py_ssize_t>(f.path.size())));
      if (!steps) return nullptr;
      Py_ssize_t i = 0;
      for (const std::string& step : f.path) {
        PyObject* text = shared(step);
        if (!text) return nullptr;
        PyList_SET_ITEM(steps.get(), i++, text);
      }
      if (!put(out.get(), k_.path, steps.release())) return nullptr;
    }
    return out.release();
  }

  PyObject* target(const SemanticTarget& t) {
    PyRef out(PyDict_New());
    if (!out || !put(out.get(), k_.entity, entity(t.entity))) return nullptr;
    if (t.field && !put(out.get(), k_.field, field(*t.field))) return nullptr;
    return out.release();
  }

  const Keys& k_;
  // Keyed by views of the diagnostics' own texts and of static tables, all
  // of which outlive the builder.
  std::unordered_map<std::string_view, PyObject*, platform::hash::TextHash> texts_;
};

}  // namespace

PyObject* diagnostics_to_py(const std::vector<LintDiagnostic>& diagnostics) {
  const Keys* made = keys();
  if (!made) return nullptr;
  CollectorPaused paused;
  Builder builder(*made);
  PyRef out(PyList_New(static_cast<Py_ssize_t>(diagnostics.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    PyObject* record = builder.diagnostic(diagnostics[i]);
    if (!record) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), record);
  }
  return out.release();
}

}  // namespace vesnar::python
