// platform/cel: values, maps, equality and ordering. Numbers of different
// kinds compare by exact value (see cmp_int_double). Map keys are found
// exactly: a double finds only the integer it equals without rounding.
#include "platform/cel/value.h"

#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "platform/cel/env.h"
#include "platform/cel/excerpt.h"
#include "platform/hash/keyed_hash.h"

namespace vesnar::platform::cel {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null_type";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Timestamp: return "google.protobuf.Timestamp";
    case Kind::Duration: return "google.protobuf.Duration";
    case Kind::Type: return "type";
    case Kind::Error: return "error";
  }
  return "unknown";
}

std::string Error::text() const {
  switch (code) {
    case ErrorCode::Function: return function.empty() ? message : fmt::format("{}: {}", function, message);
    case ErrorCode::MissingKey: return fmt::format("no such key: {}", key);
    default: return message;
  }
}

Value Value::text(Kind kind, std::shared_ptr<const std::string> handle) {
  Value out(kind);
  new (&out.payload_.text) std::shared_ptr<const std::string>(std::move(handle));
  return out;
}

Value Value::string(std::string v) { return text(Kind::String, std::make_shared<const std::string>(std::move(v))); }
Value Value::borrowed_string(const std::string& text) {
  // An aliasing pointer with no owner: no control block, no count to keep.
  return Value::text(Kind::String, std::shared_ptr<const std::string>(std::shared_ptr<void>(), &text));
}
Value Value::bytes(std::string v) { return text(Kind::Bytes, std::make_shared<const std::string>(std::move(v))); }
Value Value::list(List items) { return list(std::make_shared<const List>(std::move(items))); }
Value Value::list(std::shared_ptr<const List> items) {
  Value out(Kind::List);
  new (&out.payload_.list) std::shared_ptr<const List>(std::move(items));
  return out;
}
Value Value::map(Map m) { return map(std::make_shared<const Map>(std::move(m))); }
Value Value::map(std::shared_ptr<const Map> m) {
  Value out(Kind::Map);
  new (&out.payload_.map) std::shared_ptr<const Map>(std::move(m));
  return out;
}
Value Value::error(Error e) {
  Value out(Kind::Error);
  new (&out.payload_.error) std::shared_ptr<const Error>(std::make_shared<const Error>(std::move(e)));
  return out;
}
Value Value::error(ErrorCode code, std::string message) {
  Error e;
  e.code = code;
  e.message = std::move(message);
  return error(std::move(e));
}

void Value::copy_counted(const Value& other) {
  switch (kind_) {
    case Kind::String:
    case Kind::Bytes: new (&payload_.text) std::shared_ptr<const std::string>(other.payload_.text); break;
    case Kind::List: new (&payload_.list) std::shared_ptr<const List>(other.payload_.list); break;
    case Kind::Map: new (&payload_.map) std::shared_ptr<const Map>(other.payload_.map); break;
    case Kind::Error: new (&payload_.error) std::shared_ptr<const Error>(other.payload_.error); break;
    default: break;
  }
}

void Value::move_counted(Value& other) {
  switch (kind_) {
    case Kind::String:
    case Kind::Bytes:
      new (&payload_.text) std::shared_ptr<const std::string>(std::move(other.payload_.text));
      other.payload_.text.~shared_ptr();
      break;
    case Kind::List:
      new (&payload_.list) std::shared_ptr<const List>(std::move(other.payload_.list));
      other.payload_.list.~shared_ptr();
      break;
    case Kind::Map:
      new (&payload_.map) std::shared_ptr<const Map>(std::move(other.payload_.map));
      other.payload_.map.~shared_ptr();
      break;
    case Kind::Error:
      new (&payload_.error) std::shared_ptr<const Error>(std::move(other.payload_.error));
      other.payload_.error.~shared_ptr();
      break;
    default: break;
  }
  other.kind_ = Kind::Null;
  other.json_form_ = false;
  other.from_json_ = false;
}

void Value::destroy_counted() {
  switch (kind_) {
    case Kind::String:
    case Kind::Bytes: payload_.text.~shared_ptr(); break;
    case Kind::List: payload_.list.~shared_ptr(); break;
    case Kind::Map: payload_.map.~shared_ptr(); break;
    case Kind::Error: payload_.error.~shared_ptr(); break;
    default: break;
  }
}

// Numbers ----------------------------------------------------------------

namespace {

bool is_number(Kind k) { return k == Kind::Int || k == Kind::Uint || k == Kind::Double; }

std::partial_ordering cmp_int_uint(std::int64_t a, std::uint64_t b) {
  if (a < 0) return std::partial_ordering::less;
  return static_cast<std::uint64_t>(a) <=> b;
}

// The sign of d - trunc(d): how a double compares with the integer it
// truncates to, once that integer has compared equal.
std::partial_ordering fraction_order(double d) {
  const double whole = std::trunc(d);
  return whole == d ? std::partial_ordering::equivalent
                    : (d > whole ? std::partial_ordering::less : std::partial_ordering::greater);
}

// An int against a double, exactly: a double outside the int range decides
// at once; otherwise the double's integer part converts to an int without
// rounding, and its fraction breaks a tie. Converting the int to a double
// instead would round past 2^53 (9007199254740993 would equal
// 9007199254740992.0).
std::partial_ordering cmp_int_double(std::int64_t a, double b) {
  if (std::isnan(b)) return std::partial_ordering::unordered;
  if (b >= 9223372036854775808.0) return std::partial_ordering::less;
  if (b < -9223372036854775808.0) return std::partial_ordering::greater;
  const std::int64_t whole = static_cast<std::int64_t>(b);  // truncates; in range
  if (a != whole) return a <=> whole;
  return fraction_order(b);
}

std::partial_ordering cmp_uint_double(std::uint64_t a, double b) {
  if (std::isnan(b)) return std::partial_ordering::unordered;
  if (b >= 18446744073709551616.0) return std::partial_ordering::less;
  if (b <= -1.0) return std::partial_ordering::greater;
  const std::uint64_t whole = static_cast<std::uint64_t>(b);  // truncates; in range
  if (a != whole) return a <=> whole;
  return fraction_order(b);
}

std::partial_ordering reverse(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  return o;
}

std::partial_ordering cmp_numbers(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::Int:
      switch (b.kind()) {
        case Kind::Int: return a.as_int() <=> b.as_int();
        case Kind::Uint: return cmp_int_uint(a.as_int(), b.as_uint());
        default: return cmp_int_double(a.as_int(), b.as_double());
      }
    case Kind::Uint:
      switch (b.kind()) {
        case Kind::Int: return reverse(cmp_int_uint(b.as_int(), a.as_uint()));
        case Kind::Uint: return a.as_uint() <=> b.as_uint();
        default: return cmp_uint_double(a.as_uint(), b.as_double());
      }
    default:
      switch (b.kind()) {
        case Kind::Int: return reverse(cmp_int_double(b.as_int(), a.as_double()));
        case Kind::Uint: return reverse(cmp_uint_double(b.as_uint(), a.as_double()));
        default: return a.as_double() <=> b.as_double();
      }
  }
}

// Hash of a map key consistent with numeric equality: integral numbers hash
// by their value whatever their kind. Keys come from callers and packages,
// so texts and numbers go through the process's keyed hash.
std::uint64_t key_hash(const Value& k) {
  switch (k.kind()) {
    case Kind::Bool: return k.as_bool() ? 1 : 2;
    case Kind::Int: return hash::integer(k.as_int());
    case Kind::Uint: return hash::integer(k.as_uint());
    case Kind::String: return hash::bytes(k.as_string());
    default: return 0;
  }
}

// The int or uint a double lookup key stands for: the one integer it equals
// exactly, or nothing when it has a fraction or lies outside both ranges.
// Keys are never doubles, so a map finds a double only through this; going
// the other way (the key rounded to a double) would find
// -9007199254740993 by -9007199254740992.0.
std::optional<Value> integral_key(double d) {
  if (d != std::trunc(d)) return std::nullopt;  // NaN and fractions
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return Value::integer(static_cast<std::int64_t>(d));
  if (d >= 0 && d < 18446744073709551616.0) return Value::uinteger(static_cast<std::uint64_t>(d));
  return std::nullopt;
}

}  // namespace

namespace {

// The text of a string or bytes value (both hold it the same way; as_string
// refuses bytes).
const std::string& text_of(const Value& v) { return v.kind() == Kind::String ? v.as_string() : v.as_bytes(); }

// What a comparison looks at, charged to the evaluation running on this
// thread (equals, above in value.h). Steps are gathered and charged every
// kBatch, so that comparing scalars never reaches for the budget and a long
// comparison still stops soon after the budget runs out.
class Meter {
 public:
  // False once the budget is spent.
  bool add(std::uint64_t steps) {
    pending_ += steps;
    return pending_ < kBatch || flush();
  }
  bool flush() {
    if (pending_ != 0 && !spent_) spent_ = charge_steps(pending_).has_value();
    pending_ = 0;
    return !spent_;
  }
  bool spent() const { return spent_; }

 private:
  static constexpr std::uint64_t kBatch = 1024;
  std::uint64_t pending_ = 0;
  bool spent_ = false;
};

// Steps for comparing `bytes` bytes of text beyond what the operator's own
// step covers.
constexpr std::uint64_t text_steps(std::size_t bytes) { return bytes / kBytesPerStep; }

// A map entry compared costs a lookup in the other map besides the
// comparison of its values (measured: bench/cel.cpp, map_equals).
constexpr std::uint64_t kEntrySteps = 4;

// Lists or maps known to be equal without a look inside: one container, or
// two whose sources stand for the same contents, when both have a JSON
// form (which holds no NaN, the one value unequal to itself: a list holding
// one is unequal to itself).
bool known_equal(const Value& a, const Value& b) {
  return a.json_form_marked() && b.json_form_marked() && (a.same_container(b) || a.same_identity(b));
}

bool metered_equals(const Value& a, const Value& b, Meter& meter) {
  assert(!a.is_error() && !b.is_error());
  Kind ka = a.kind(), kb = b.kind();
  if (is_number(ka) && is_number(kb)) return cmp_numbers(a, b) == std::partial_ordering::equivalent;
  if (ka != kb) return false;
  switch (ka) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::String:
    case Kind::Bytes: {
      const std::string& x = text_of(a);
      const std::string& y = text_of(b);
      if (x.size() != y.size()) return false;
      if (x.size() >= kBytesPerStep && !meter.add(text_steps(x.size()))) return false;
      return x == y;
    }
    case Kind::Timestamp: return a.as_timestamp() == b.as_timestamp();
    case Kind::Duration: return a.as_duration() == b.as_duration();
    case Kind::Type: return a.as_type() == b.as_type();
    // Both sides are read once and kept by nothing (Value::read_list): two
    // large hydrated values compared whole are made only on the way down.
    case Kind::List: {
      if (known_equal(a, b)) return true;
      const auto x = a.read_list();
      const auto y = b.read_list();
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i)
        if (!meter.add(1) || !metered_equals((*x)[i], (*y)[i], meter)) return false;
      return true;
    }
    case Kind::Map: {
      if (known_equal(a, b)) return true;
      const auto x = a.read_map();
      const auto y = b.read_map();
      if (x->size() != y->size()) return false;
      for (const auto& [k, v] : x->entries()) {
        // Finding the key hashes and compares its text.
        const std::uint64_t key_steps = k.kind() == Kind::String ? text_steps(k.as_string().size()) : 0;
        if (!meter.add(kEntrySteps + key_steps)) return false;
        const Value* w = y->find(k);
        if (!w || !metered_equals(v, *w, meter)) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace

bool equals(const Value& a, const Value& b) {
  Meter meter;
  const bool same = metered_equals(a, b, meter);
  meter.flush();
  return same;
}

std::optional<std::partial_ordering> compare(const Value& a, const Value& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (is_number(ka) && is_number(kb)) return cmp_numbers(a, b);
  if (ka != kb) return std::nullopt;
  switch (ka) {
    case Kind::Bool: return a.as_bool() <=> b.as_bool();
    case Kind::String:
    case Kind::Bytes: {
      const std::string& x = text_of(a);
      const std::string& y = text_of(b);
      const std::size_t scanned = std::min(x.size(), y.size());
      // A spent budget fails the evaluation whatever the answer.
      if (scanned >= kBytesPerStep) (void)charge_steps(text_steps(scanned));
      return x.compare(y) <=> 0;
    }
    case Kind::Timestamp: return a.as_timestamp() <=> b.as_timestamp();
    case Kind::Duration: return a.as_duration() <=> b.as_duration();
    default: return std::nullopt;
  }
}

// List ---------------------------------------------------------------------

namespace detail {

// A hash of a list of scalars: buckets of element positions chained through
// `next`, with each element's hash kept to skip unequal ones without
// comparing. Hashes agree with CEL equality (scalar_hash).
class ListIndex {
 public:
  std::vector<std::uint32_t> buckets;  // position + 1 of the first element, 0 for none
  std::vector<std::uint32_t> next;     // per element: position + 1 of the next in its bucket
  std::vector<std::uint64_t> hashes;   // per element
};

}  // namespace detail

namespace {

// Stands for "this list holds a list or map, or is too long": scanned.
const detail::ListIndex kUnindexed;

bool is_scalar(Kind k) { return k != Kind::List && k != Kind::Map && k != Kind::Error; }

bool is_nan(const Value& v) { return v.kind() == Kind::Double && std::isnan(v.as_double()); }

// The two words of a time, the second telling a timestamp from a duration.
template <typename Time>
std::uint64_t time_hash(Time t, std::uint64_t kind) {
  return hash::words(static_cast<std::uint64_t>(t.seconds), static_cast<std::uint32_t>(t.nanos) | kind << 32);
}

// A hash of a scalar consistent with equals(), keyed (the elements come
// from callers and packages): numbers by their value whatever their kind
// (an int or uint equals a double only when the double is that integer
// exactly, -0.0 as 0), texts by their bytes (a bytes value's hash inverted,
// so that it stays apart from the same string). Null, bools and types are
// few; any constants will do.
std::uint64_t scalar_hash(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return 1;
    case Kind::Bool: return v.as_bool() ? 2 : 3;
    case Kind::Int: return hash::integer(v.as_int());
    case Kind::Uint: return hash::integer(v.as_uint());
    case Kind::Double: return hash::number(v.as_double());
    case Kind::String: return hash::bytes(v.as_string());
    case Kind::Bytes: return ~hash::bytes(v.as_bytes());
    case Kind::Timestamp: return time_hash(v.as_timestamp(), 1);
    case Kind::Duration: return time_hash(v.as_duration(), 2);
    case Kind::Type: return static_cast<std::uint64_t>(v.as_type()) + 4;
    default: return 0;
  }
}

std::size_t text_size(const Value& v) {
  return v.kind() == Kind::String || v.kind() == Kind::Bytes ? text_of(v).size() : 0;
}

// The index of `list`, built when it has none yet (or kUnindexed); the
// building is charged a step per element and the hashed text. nullptr
// when the budget cannot pay for it.
const detail::ListIndex* index_of(const List& list, std::atomic<const detail::ListIndex*>& slot) {
  if (const detail::ListIndex* index = slot.load(std::memory_order_acquire)) return index;
  std::uint64_t steps = list.size();
  bool scalars = list.size() < UINT32_MAX;
  for (const Value& v : list) {
    if (!is_scalar(v.kind())) {
      scalars = false;
      break;
    }
    steps += text_steps(text_size(v));
  }
  if (charge_steps(steps)) return nullptr;
  std::unique_ptr<detail::ListIndex> built;
  if (scalars) {
    built = std::make_unique<detail::ListIndex>();
    std::size_t buckets = 16;
    while (buckets < list.size()) buckets <<= 1;
    built->buckets.assign(buckets, 0);
    built->next.resize(list.size());
    built->hashes.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // A NaN equals nothing: left out, so that any number of them (one
      // hash, one bucket) adds nothing to a probe's walk.
      if (is_nan(list[i])) continue;
      const std::uint64_t h = scalar_hash(list[i]);
      built->hashes[i] = h;
      std::uint32_t& head = built->buckets[h & (buckets - 1)];
      built->next[i] = head;
      head = static_cast<std::uint32_t>(i + 1);
    }
  }
  const detail::ListIndex* mine = scalars ? built.get() : &kUnindexed;
  const detail::ListIndex* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire))
    return expected;  // another thread's, equally good; ours is dropped
  (void)built.release();  // the list owns it now (drop_index)
  return mine;
}

}  // namespace

void List::drop_index() noexcept {
  const detail::ListIndex* index = index_.exchange(nullptr, std::memory_order_acq_rel);
  if (index != &kUnindexed) delete index;
}

namespace detail {

Value list_contains(const List& list, const Value& needle) {
  // The spent budget's Limit error (charging the spent budget anything
  // yields it).
  const auto spent = [] { return charge_steps(1).value_or(Value::boolean(false)); };
  Meter meter;
  const auto result = [&](bool found) -> Value {
    if (!meter.flush()) return spent();
    return Value::boolean(found);
  };
  // The `in` operator's own step covers scanning a short list, as it covers
  // comparing short texts; what the comparisons look into is charged.
  if (list.size() <= List::kIndexThreshold) {
    for (const Value& v : list)
      if (metered_equals(needle, v, meter)) return result(true);
    return result(false);
  }
  const ListIndex* index = index_of(list, list.index_);
  if (index == nullptr) return spent();
  // A scan or a probe charges each element it looks at.
  if (index == &kUnindexed) {
    for (const Value& v : list) {
      if (!meter.add(1)) return result(false);
      if (metered_equals(needle, v, meter)) return result(true);
    }
    return result(false);
  }
  // Nothing equals a NaN, and no scalar equals a list or map.
  if (!is_scalar(needle.kind()) || is_nan(needle)) return result(false);
  // A probe costs hashing the needle and a step, however long the bucket
  // it walks: with the keyed hash its expected length is constant, and its
  // actual length follows the process's key, which no charge may.
  meter.add(1 + text_steps(text_size(needle)));
  const std::uint64_t h = scalar_hash(needle);
  for (std::uint32_t i = index->buckets[h & (index->buckets.size() - 1)]; i != 0; i = index->next[i - 1]) {
    if (index->hashes[i - 1] == h && metered_equals(needle, list[i - 1], meter)) return result(true);
  }
  return result(false);
}

}  // namespace detail

// Map ----------------------------------------------------------------------

void Map::size_index(std::size_t entries) {
  if (entries <= kIndexThreshold) return;
  std::size_t n = 16;
  while (n < entries * 2) n <<= 1;
  buckets_.assign(n, 0);
  chain_.reserve(entries);
}

void Map::link(std::size_t i) {
  const std::size_t slot = key_hash(entries_[i].first) & (buckets_.size() - 1);
  chain_.push_back(buckets_[slot]);
  buckets_[slot] = static_cast<std::uint32_t>(i + 1);
}

void Map::index_last() {
  if (!buckets_.empty()) link(entries_.size() - 1);
}

void Map::index_all() {
  if (buckets_.empty()) return;
  for (std::size_t i = 0; i < entries_.size(); ++i) link(i);
}

template <typename Matches>
const Value* Map::find_in_bucket(std::uint64_t hash, Matches matches) const {
  for (std::uint32_t i = buckets_[hash & (buckets_.size() - 1)]; i != 0; i = chain_[i - 1]) {
    if (matches(entries_[i - 1].first)) return &entries_[i - 1].second;
  }
  return nullptr;
}

std::optional<Map> Map::from_entries(std::vector<std::pair<Value, Value>> entries, std::string* bad_key) {
  Map m;
  m.entries_.reserve(entries.size());
  m.size_index(entries.size());
  for (auto& e : entries) {
    Kind k = e.first.kind();
    if (k != Kind::Bool && k != Kind::Int && k != Kind::Uint && k != Kind::String) {
      if (bad_key) *bad_key = key_excerpt(e.first);
      return std::nullopt;
    }
    if (m.find(e.first)) {
      if (bad_key) *bad_key = key_excerpt(e.first);
      return std::nullopt;
    }
    m.entries_.push_back(std::move(e));
    m.index_last();
  }
  return m;
}

Map Map::from_distinct_entries(std::vector<std::pair<Value, Value>> entries) {
  Map m;
  m.entries_ = std::move(entries);
  for ([[maybe_unused]] const auto& e : m.entries_) {
    assert(e.first.kind() == Kind::Bool || e.first.kind() == Kind::Int || e.first.kind() == Kind::Uint ||
           e.first.kind() == Kind::String);
  }
  m.size_index(m.entries_.size());
  m.index_all();
  return m;
}

const Value* Map::find(const Value& key) const {
  Kind k = key.kind();
  if (k == Kind::String) return find(std::string_view(key.as_string()));
  if (k == Kind::Double) {
    auto integral = integral_key(key.as_double());
    return integral ? find(*integral) : nullptr;
  }
  if (k != Kind::Bool && k != Kind::Int && k != Kind::Uint) return nullptr;
  if (!buckets_.empty()) {
    return find_in_bucket(key_hash(key), [&](const Value& candidate) {
      return candidate.kind() != Kind::String && equals(candidate, key);
    });
  }
  for (const auto& e : entries_) {
    Kind ek = e.first.kind();
    if (ek == Kind::String) continue;
    if ((ek == Kind::Bool) != (k == Kind::Bool)) continue;
    if (equals(e.first, key)) return &e.second;
  }
  return nullptr;
}

const Value* Map::find(std::string_view key) const {
  if (!buckets_.empty()) {
    return find_in_bucket(hash::bytes(key), [&](const Value& candidate) {
      return candidate.kind() == Kind::String && candidate.as_string() == key;
    });
  }
  for (const auto& e : entries_)
    if (e.first.kind() == Kind::String && e.first.as_string() == key) return &e.second;
  return nullptr;
}

std::string key_text(const Value& key) {
  switch (key.kind()) {
    case Kind::String: return key.as_string();
    case Kind::Bool: return key.as_bool() ? "true" : "false";
    case Kind::Int: return std::to_string(key.as_int());
    case Kind::Uint: return std::to_string(key.as_uint());
    default: return debug_string(key);
  }
}

std::string debug_string(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "true" : "false";
    case Kind::Int: return std::to_string(v.as_int());
    case Kind::Uint: return std::to_string(v.as_uint()) + "u";
    case Kind::Double: return fmt::format("{}", v.as_double());
    case Kind::String: return fmt::format("\"{}\"", v.as_string());
    case Kind::Bytes: return fmt::format("b\"{}\"", v.as_bytes());
    case Kind::List: {
      std::string s = "[";
      for (std::size_t i = 0; i < v.as_list().size(); ++i) {
        if (i) s += ", ";
        s += debug_string(v.as_list()[i]);
      }
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, x] : v.as_map().entries()) {
        if (!first) s += ", ";
        first = false;
        s += debug_string(k) + ": " + debug_string(x);
      }
      return s + "}";
    }
    case Kind::Timestamp: return fmt::format("timestamp({}s+{}ns)", v.as_timestamp().seconds, v.as_timestamp().nanos);
    case Kind::Duration: return fmt::format("duration({}s+{}ns)", v.as_duration().seconds, v.as_duration().nanos);
    case Kind::Type: return std::string(kind_name(v.as_type()));
    case Kind::Error: return "error: " + v.as_error().text();
  }
  return "?";
}

}  // namespace vesnar::platform::cel
