// Python <-> JSON conversion.
//
// Python to JSON walks the object recursively, keeping the containers of the
// current path: meeting one of them again is a cycle (a value shared twice
// side by side, as in [x, x], is not). Depth is capped, so neither a cycle
// nor a deep value can exhaust the C stack. Reading an object can run Python
// code (sequence protocols, mapping items, dataclass fields), so containers
// are snapshotted and items held by a strong reference while converted.
//
// The walk writes into the value it is given: a string there keeps its
// buffer, an array its elements, and an object whose keys are those of the
// dict being converted keeps its members, each converted into in turn.
// Converting into a fresh value builds everything anew; converting into the
// previous call's value, with the same keys, allocates next to nothing.
#include "convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vesnar::python {
namespace {

using platform::json::Value;

// The ABCs and helpers consulted for "any other sequence/mapping" and
// dataclasses; imported on first need and kept for the process.
struct Helpers {
  PyObject* sequence_abc = nullptr;
  PyObject* mapping_abc = nullptr;
  PyObject* dataclass_fields = nullptr;  // dataclasses.fields
};

Helpers* helpers() {
  static Helpers loaded;
  if (loaded.dataclass_fields) return &loaded;
  PyRef abc(PyImport_ImportModule("collections.abc"));
  if (!abc) return nullptr;
  PyRef dataclasses(PyImport_ImportModule("dataclasses"));
  if (!dataclasses) return nullptr;
  PyRef sequence(PyObject_GetAttrString(abc.get(), "Sequence"));
  PyRef mapping(PyObject_GetAttrString(abc.get(), "Mapping"));
  PyRef fields(PyObject_GetAttrString(dataclasses.get(), "fields"));
  if (!sequence || !mapping || !fields) return nullptr;
  loaded.sequence_abc = sequence.release();
  loaded.mapping_abc = mapping.release();
  loaded.dataclass_fields = fields.release();
  return &loaded;
}

// The text of the pending Python exception, cleared.
std::string take_exception_text() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  if (!value) return type ? std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) : "unknown error";
  PyRef text(PyObject_Str(value));
  if (!text) {
    PyErr_Clear();
    return "unprintable error";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) {
    PyErr_Clear();
    return "unprintable error";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// The items of an exact dict taken for conversion, each key and value held
// while the dict itself may change. Contiguous, so they can be sorted in
// place; a handful live inline.
struct DictItem {
  std::string_view key;  // the text cached inside key_object
  PyObject* key_object;  // held
  PyObject* value;       // held
  // The key's first 8 bytes, big-endian and padded with zeros: unequal
  // prefixes order two keys as their bytes do, without reading the texts.
  std::uint64_t prefix;
};

std::uint64_t key_prefix(std::string_view key) {
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t i = 0; i < n; ++i) prefix |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  return prefix;
}

class DictItems {
 public:
  static constexpr std::size_t kInline = 16;

  // Room for `count` items (the dict's size), so taking them allocates at
  // most once.
  explicit DictItems(std::size_t count) {
    if (count > kInline) grow(count);
  }
  DictItems(const DictItems&) = delete;
  DictItems& operator=(const DictItems&) = delete;
  ~DictItems() {
    for (DictItem& item : *this) {
      Py_DECREF(item.key_object);
      Py_DECREF(item.value);
    }
  }
  void push(DictItem item) {
    if (size_ == capacity_) grow(2 * capacity_);
    Py_INCREF(item.key_object);
    Py_INCREF(item.value);
    data_[size_++] = item;
  }
  DictItem* begin() noexcept { return data_; }
  DictItem* end() noexcept { return data_ + size_; }
  DictItem& operator[](std::size_t i) noexcept { return data_[i]; }
  std::size_t size() const noexcept { return size_; }

 private:
  void grow(std::size_t capacity) {
    std::vector<DictItem> larger(capacity);
    std::copy(begin(), end(), larger.begin());
    heap_ = std::move(larger);
    data_ = heap_.data();
    capacity_ = capacity;
  }

  DictItem inline_[kInline];
  std::vector<DictItem> heap_;
  DictItem* data_ = inline_;
  std::size_t capacity_ = kInline;
  std::size_t size_ = 0;
};

// Orders the items by the bytes of their keys, as objects keep them. Stable:
// two keys with the same text (str subclasses that compare unequal) stay in
// the dict's order, so the first of them is the one the object keeps.
void sort_by_key(DictItems& items) {
  // string_view compares bytes as unsigned, the order objects keep.
  auto before = [](const DictItem& a, const DictItem& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.key < b.key;
  };
  if (items.size() <= DictItems::kInline) {
    // Contexts usually have a handful of keys: no buffer, few moves.
    for (std::size_t i = 1; i < items.size(); ++i) {
      DictItem current = items[i];
      std::size_t j = i;
      while (j > 0 && before(current, items[j - 1])) {
        items[j] = items[j - 1];
        --j;
      }
      items[j] = current;
    }
    return;
  }
  std::stable_sort(items.begin(), items.end(), before);
}

class ToJson {
 public:
  error::Result<void> convert(PyObject* object, Value& out) {
    if (!walk(object, out)) return error::failf("failed to convert Python value to JSON: {}", reason_);
    return {};
  }

 private:
  // Marks `container` as on the current path for the scope's lifetime.
  class Enter {
   public:
    Enter(ToJson& self, PyObject* container) : self_(self) {
      if (self.path_.size() >= kMaxConversionDepth) {
        self.reason_ = fmt::format("nesting deeper than the limit of {} levels", kMaxConversionDepth);
        return;
      }
      for (std::size_t i = 0; i < self.path_.size(); ++i) {
        if (self.path_[i] == container) {
          self.reason_ = fmt::format("cycle detected: a {} contains itself", Py_TYPE(container)->tp_name);
          return;
        }
      }
      self.path_.push(container);
      entered_ = true;
    }
    ~Enter() {
      if (entered_) self_.path_.pop();
    }
    bool ok() const { return entered_; }

   private:
    ToJson& self_;
    bool entered_ = false;
  };

  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  bool fail_from_python() { return fail(take_exception_text()); }

  bool walk(PyObject* object, Value& out) {
    if (object == Py_None) {
      out = nullptr;
      return true;
    }
    if (PyBool_Check(object)) {
      out = object == Py_True;
      return true;
    }
    if (PyLong_Check(object)) return integer(object, out);
    if (PyList_Check(object) || PyTuple_Check(object)) return sequence(object, out);
    if (PyDict_Check(object)) return mapping(object, out);
    if (PyUnicode_Check(object)) return text(object, out);
    if (PyBytes_Check(object) || PyByteArray_Check(object)) {
      return fail(fmt::format("unsupported type '{:.200s}'", Py_TYPE(object)->tp_name));
    }
    if (PyFloat_Check(object)) return floating(PyFloat_AS_DOUBLE(object), out);
    if (PyAnySet_Check(object)) return sequence(object, out);
    Helpers* h = helpers();
    if (!h) return fail_from_python();
    int is_sequence = PyObject_IsInstance(object, h->sequence_abc);
    if (is_sequence < 0) return fail_from_python();
    if (is_sequence) return sequence(object, out);
    int is_mapping = PyObject_IsInstance(object, h->mapping_abc);
    if (is_mapping < 0) return fail_from_python();
    if (is_mapping) return mapping(object, out);
    // A dataclass instance (not the class itself) carries its fields on its type.
    if (!PyType_Check(object) && PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__dataclass_fields__")) {
      return dataclass(object, h, out);
    }
    return fail(fmt::format("unsupported type '{:.200s}'", Py_TYPE(object)->tp_name));
  }

  bool integer(PyObject* object, Value& out) {
    int overflow = 0;
    long long signed_value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (signed_value == -1 && PyErr_Occurred()) return fail_from_python();
    if (overflow == 0) {
      if (signed_value >= 0) {
        out = static_cast<std::uint64_t>(signed_value);
      } else {
        out = static_cast<std::int64_t>(signed_value);
      }
      return true;
    }
    if (overflow > 0) {
      unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(object);
      if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<std::uint64_t>(unsigned_value);
        return true;
      }
      PyErr_Clear();
    }
    return fail("JSON number out of range");
  }

  // JSON has no NaN and no infinities; taking one for null would make a
  // context say what its caller did not.
  bool floating(double number, Value& out) {
    if (std::isnan(number)) return fail("unsupported float 'nan'");
    if (std::isinf(number)) return fail(number > 0 ? "unsupported float 'inf'" : "unsupported float '-inf'");
    out = number;
    return true;
  }

  bool text(PyObject* object, Value& out) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (!utf8) return fail_from_python();
    if (out.is_string()) {
      out.get_ref<std::string&>().assign(utf8, static_cast<std::size_t>(size));
    } else {
      out = std::string(utf8, static_cast<std::size_t>(size));
    }
    return true;
  }

  // Lists, tuples, sets and other sequences: items in iteration order.
  bool sequence(PyObject* object, Value& out) {
    Enter scope(*this, object);
    if (!scope.ok()) return false;
    // A private snapshot: converting an item cannot change what is walked.
    PyRef items(PySequence_List(object));
    if (!items) return fail_from_python();
    if (!out.is_array()) out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    const auto count = static_cast<std::size_t>(PyList_GET_SIZE(items.get()));
    elements.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!walk(PyList_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), elements[i])) return false;
    }
    return true;
  }

  // Adds one member; a later duplicate key replaces the earlier one.
  bool member(PyObject* key, PyObject* value, Value& out) {
    if (!PyUnicode_Check(key)) {
      return fail(fmt::format("dict key must be a string, not '{:.200s}'", Py_TYPE(key)->tp_name));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (!utf8) return fail_from_python();
    Value converted;
    if (!walk(value, converted)) return false;
    out.get_ref<Value::object_t&>().insert_or_assign(std::string(utf8, static_cast<std::size_t>(size)),
                                                     std::move(converted));
    return true;
  }

  bool mapping(PyObject* object, Value& out) {
    Enter scope(*this, object);
    if (!scope.ok()) return false;
    if (PyDict_CheckExact(object)) return exact_dict(object, out);
    out = Value::object();
    PyRef items(PyMapping_Items(object));
    if (!items) return fail_from_python();
    Py_ssize_t count = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);  // borrowed, kept by `items`
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return fail("mapping items are not key-value pairs");
      if (!member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), out)) return false;
    }
    return true;
  }

  // An exact dict, the usual context. Its items are taken first and held,
  // so converting a value that runs Python code cannot change what is
  // walked; then they go into the object in key order, each appended at
  // its end, which costs one key comparison instead of a search. When `out`
  // already is an object with exactly these keys, each member is converted
  // into where it stands instead.
  bool exact_dict(PyObject* object, Value& out) {
    DictItems items(static_cast<std::size_t>(PyDict_GET_SIZE(object)));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        return fail(fmt::format("dict key must be a string, not '{:.200s}'", Py_TYPE(key)->tp_name));
      }
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
      if (!utf8) return fail_from_python();
      const std::string_view text(utf8, static_cast<std::size_t>(size));
      items.push(DictItem{text, key, value, key_prefix(text)});
    }
    sort_by_key(items);
    if (out.is_object() && same_keys(out.get_ref<const Value::object_t&>(), items)) {
      std::size_t i = 0;
      for (auto& [key, member] : out.get_ref<Value::object_t&>()) {
        if (!walk(items[i++].value, member)) return false;
      }
      return true;
    }
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value converted;
      if (!walk(items[i].value, converted)) return false;
      members.emplace_hint(members.end(), std::string(items[i].key), std::move(converted));
    }
    return true;
  }

  // Whether the members' names are the items' keys, both in key order.
  static bool same_keys(const Value::object_t& members, DictItems& items) {
    if (members.size() != items.size()) return false;
    std::size_t i = 0;
    for (const auto& [key, member] : members) {
      const std::string_view other = items[i++].key;
      if (key.size() != other.size() || std::memcmp(key.data(), other.data(), key.size()) != 0) return false;
    }
    return true;
  }

  bool dataclass(PyObject* object, Helpers* h, Value& out) {
    Enter scope(*this, object);
    if (!scope.ok()) return false;
    PyRef fields(PyObject_CallOneArg(h->dataclass_fields, object));
    if (!fields) return fail_from_python();
    PyRef list(PySequence_List(fields.get()));
    if (!list) return fail_from_python();
    out = Value::object();
    Py_ssize_t count = PyList_GET_SIZE(list.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef name(PyObject_GetAttrString(PyList_GET_ITEM(list.get(), i), "name"));
      if (!name) return fail_from_python();
      Value key;
      if (!PyUnicode_Check(name.get()) || !text(name.get(), key)) return fail("dataclass field name is not a string");
      PyRef field_value(PyObject_GetAttr(object, name.get()));
      if (!field_value) return fail_from_python();
      Value member;
      if (!walk(field_value.get(), member)) return false;
      out[key.get_ref<const std::string&>()] = std::move(member);
    }
    return true;
  }

  // The containers being converted, outermost first. Contexts are shallow,
  // so the first levels live inline and converting one allocates nothing
  // for the path.
  class Path {
   public:
    std::size_t size() const noexcept { return size_; }
    PyObject* operator[](std::size_t i) const noexcept { return i < kInline ? inline_[i] : deeper_[i - kInline]; }
    void push(PyObject* container) {
      if (size_ < kInline) {
        inline_[size_] = container;
      } else {
        deeper_.push_back(container);
      }
      ++size_;
    }
    void pop() noexcept {
      --size_;
      if (size_ >= kInline) deeper_.pop_back();
    }

   private:
    static constexpr std::size_t kInline = 8;
    PyObject* inline_[kInline] = {};
    std::vector<PyObject*> deeper_;
    std::size_t size_ = 0;
  };
  Path path_;
  std::string reason_;
};

// JSON to Python. Member names repeat from object to object (a catalog's
// entries share their fields): each object's names are kept, by depth, and
// the next object at that depth whose name at a position is the same text
// shares the str instead of making another. Objects that differ just miss.
template <typename Json>
class ToPython {
 public:
  ToPython() = default;
  ToPython(const ToPython&) = delete;
  ToPython& operator=(const ToPython&) = delete;
  ~ToPython() {
    for (auto& names : names_) {
      for (auto& name : names) Py_DECREF(name.object);
    }
  }

  PyObject* convert(const Json& value) { return convert(value, nullptr); }

  // A stored catalog entry as a resolution returns it: an object gets the
  // member "id" set to `key`, in its place among the names.
  PyObject* entry(const Json& stored, std::string_view key) { return convert(stored, &key); }

 private:
  struct Name {
    std::string_view text;  // the JSON's, alive while it is converted
    PyObject* object;
  };
  // Deeper objects make their names anew: few values nest objects that deep
  // in numbers.
  static constexpr std::size_t kDepthsKept = 8;

  // A new reference to the str of `text`, the `index`th name of an object
  // at `depth`.
  PyObject* name(std::string_view text, std::size_t depth, std::size_t index) {
    if (depth >= kDepthsKept) return json_text_to_py(text);
    if (names_.size() <= depth) names_.resize(depth + 1);
    auto& names = names_[depth];
    if (index < names.size() && names[index].text == text) {
      Py_INCREF(names[index].object);
      return names[index].object;
    }
    PyObject* made = json_text_to_py(text);
    if (made == nullptr) return nullptr;
    Py_INCREF(made);
    if (index < names.size()) {
      Py_DECREF(names[index].object);
      names[index] = Name{text, made};
    } else if (index == names.size()) {
      names.push_back(Name{text, made});
    } else {
      Py_DECREF(made);  // kept only in order
    }
    return made;
  }

  PyObject* member_into(PyObject* dict, std::string_view name_text, std::size_t index, PyObject* member) {
    PyRef owned(member);
    if (!owned) return nullptr;
    PyRef key(name(name_text, depth_, index));
    if (!key || PyDict_SetItem(dict, key.get(), owned.get()) < 0) return nullptr;
    return dict;
  }

  PyObject* convert(const Json& value, const std::string_view* id) {
    switch (value.type()) {
      case nlohmann::json::value_t::null:
        Py_RETURN_NONE;
      case nlohmann::json::value_t::boolean:
        return PyBool_FromLong(value.template get<bool>() ? 1 : 0);
      case nlohmann::json::value_t::number_integer:
        return PyLong_FromLongLong(value.template get<std::int64_t>());
      case nlohmann::json::value_t::number_unsigned:
        return PyLong_FromUnsignedLongLong(value.template get<std::uint64_t>());
      case nlohmann::json::value_t::number_float:
        return PyFloat_FromDouble(value.template get<double>());
      case nlohmann::json::value_t::string:
        return json_text_to_py(value.template get_ref<const std::string&>());
      case nlohmann::json::value_t::array: {
        if (Py_EnterRecursiveCall(" while converting a JSON value to Python")) return nullptr;
        ++depth_;
        PyRef list(PyList_New(static_cast<Py_ssize_t>(value.size())));
        Py_ssize_t index = 0;
        for (const auto& item : value) {
          if (!list) break;
          PyObject* converted = convert(item, nullptr);
          if (!converted) {
            list = PyRef();
            break;
          }
          PyList_SET_ITEM(list.get(), index++, converted);  // steals `converted`
        }
        --depth_;
        Py_LeaveRecursiveCall();
        return list.release();
      }
      case nlohmann::json::value_t::object: {
        if (Py_EnterRecursiveCall(" while converting a JSON value to Python")) return nullptr;
        PyRef dict(PyDict_New());
        std::size_t index = 0;
        bool id_placed = id == nullptr;
        static constexpr std::string_view kId = "id";
        for (auto it = value.begin(); dict && it != value.end(); ++it) {
          const std::string_view name_text = it.key();
          if (!id_placed && name_text >= kId) {
            id_placed = true;
            if (!member_into(dict.get(), kId, index++, json_text_to_py(*id))) dict = PyRef();
            if (!dict || name_text == kId) continue;
          }
          ++depth_;
          PyObject* member = convert(it.value(), nullptr);
          --depth_;
          if (!member_into(dict.get(), name_text, index++, member)) dict = PyRef();
        }
        if (dict && !id_placed && !member_into(dict.get(), kId, index, json_text_to_py(*id))) dict = PyRef();
        Py_LeaveRecursiveCall();
        return dict.release();
      }
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        break;
    }
    PyErr_SetString(PyExc_ValueError, "JSON value has no Python form");
    return nullptr;
  }

  std::vector<std::vector<Name>> names_;
  std::size_t depth_ = 0;
};

}  // namespace

error::Result<platform::json::Value> json_from_py(PyObject* object) {
  Value out;
  if (auto converted = ToJson().convert(object, out); !converted) return std::unexpected(std::move(converted.error()));
  return out;
}

error::Result<void> json_from_py_into(PyObject* object, platform::json::Value& into) {
  return ToJson().convert(object, into);
}

PyObject* json_to_py(const platform::json::Value& value) { return ToPython<Value>().convert(value); }

PyObject* json_to_py(const platform::json::OrderedValue& value) {
  return ToPython<platform::json::OrderedValue>().convert(value);
}

PyObject* resolved_value_to_py(const model::ResolvedValue& value) {
  if (const Value* own = value.own()) return json_to_py(*own);
  const auto& entries = *value.shared_entries();
  ToPython<Value> converter;
  if (value.single()) return converter.entry(*entries.front().stored, *entries.front().key);
  PyRef list(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyObject* entry = converter.entry(*entries[i].stored, *entries[i].key);
    if (!entry) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);  // steals `entry`
  }
  return list.release();
}

bool intern_words(std::initializer_list<std::pair<PyObject**, const char*>> slots) {
  for (const auto& [slot, word] : slots) {
    if (!*slot) *slot = PyUnicode_InternFromString(word);
    if (!*slot) return false;
  }
  return true;
}

PyObject* json_text_to_py(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

}  // namespace vesnar::python
