// platform/cel: dynamic values and evaluation errors.
//
// A Value is one of null, bool, int (signed 64-bit), uint (unsigned 64-bit),
// double, string (UTF-8), bytes, list, map, timestamp, duration, type, or an
// error. Errors are values: an evaluation step that fails yields an error
// value, and it travels on until something decides the result without it
// (`false && error` is false) or it becomes the result.
//
// Strings, bytes, lists, maps and errors are immutable and shared by
// reference count, so copying a Value never copies its contents and never
// allocates. Values are safe to read from several threads at once. A
// borrowed string (Value::borrowed_string) is not counted at all: it refers
// to text its creator keeps alive.
//
// A list or map may carry a mark saying that it has a JSON form (json.h):
// every value in it has one, and no two keys of a map in it write as the
// same member name. Only a maker that knows this marks a value (from_json
// marks what it builds); copies keep the mark. It lets a check for a JSON
// form stop there instead of walking what may be a large shared graph. A
// list or map may also be marked as made from JSON: it is what from_json
// makes of its JSON form, and so is every value in it (non-negative
// integers as uints, texts as strings, maps keyed by their member names in
// name order), so that converting it to JSON and back gives it again
// wherever the conversion succeeds (json.h, read_back).
//
// Deferred contents: a list or map may be made without its contents, from a
// source (ListSource, MapSource) that builds them when the first reader
// needs them: as_list, as_map, list_ptr and map_ptr, which every reader goes
// through, build them once and then hand out the built container, so that
// nothing else (equality, conversions, iteration, `in`, size) can tell such
// a value from one built whole. A map's source may also make one member at
// a time (MapSource::member), which find_member asks for before the whole
// map is built: a reader of one field pays for that field. Readers that look once and keep nothing
// (equality, conversion to JSON) go through read_list and read_map, which
// build what is not built yet for that read alone. The source runs on the first reader's
// thread; a reader on another thread meanwhile waits for it. A source must
// not read the container it builds. Such containers may nest far deeper
// than values built otherwise (a view of a chain of references read to its
// end), so releasing one releases the deferred containers it holds in a
// loop, not by recursing once per level.
//
// Numbers: int, uint and double compare by numeric value in equality,
// ordering and `in` (1 == 1u == 1.0), exactly, as points of one number
// line: an integer is never rounded to a double, so 9007199254740993 (2^53
// + 1) is greater than 9007199254740992.0 and 9223372036854775807 less than
// 9223372036854775808.0; -0.0 equals 0, and NaN equals nothing and orders
// with nothing. A map finds a key of any numeric kind by that value:
// {9007199254740993: 'a'}[9007199254740992.0] is absent.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cel/ast.h"

namespace vesnar::platform::cel {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int,
  Uint,
  Double,
  String,
  Bytes,
  List,
  Map,
  Timestamp,
  Duration,
  Type,
  Error,
};

// Name of a kind as CEL's type() reports it ("int", "google.protobuf.Timestamp",
// "null_type", ...); Error gives "error".
std::string_view kind_name(Kind kind);

// Seconds and nanoseconds since 1970-01-01T00:00:00Z; nanos in [0, 1e9).
// Valid range: years 0001 to 9999.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// A signed span of time; seconds and nanos have the same sign (or are zero),
// |nanos| < 1e9, |seconds| <= 315576000000 (about 10000 years).
struct Duration {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// What went wrong. The code lets callers tell errors apart; text() is the
// message shown to people.
enum class ErrorCode : std::uint8_t {
  NoSuchOverload,       // no implementation for these argument kinds
  ArgumentCount,        // a function called with the wrong number of arguments
  MissingKey,           // a map read with a key it lacks; Error::key names it
  UnboundIdentifier,    // a name bound to nothing
  UnknownFunction,      // a function name the environment does not define
  Overflow,             // integer arithmetic out of range
  DivideByZero,
  ModulusByZero,
  Range,                // a conversion or time value out of range
  InvalidArgument,      // index out of bounds, bad text for a conversion, ...
  DuplicateKey,         // a map literal repeating a key
  Function,             // a registered function's own failure; Error::function names it
  Limit,                // an evaluation limit was reached
};

struct Error {
  ErrorCode code = ErrorCode::InvalidArgument;
  std::string message;   // what failed, without the function name
  std::string function;  // the function that raised it, when one did
  std::string key;       // MissingKey: the key, as text
  NodeId node = 0;       // the syntax-tree node being evaluated, when known

  // The display text:
  //   Function:        "{function}: {message}"
  //   MissingKey:      "no such key: {key}"
  //   everything else: message
  std::string text() const;
};

class Value;
class List;
class Map;
class ListSource;
class MapSource;

// A list's or map's contents as read by Value::read_list and read_map:
// the container itself, or contents built for one reader.
template <typename Container>
class Contents {
 public:
  explicit Contents(const Container& built) : container_(&built) {}
  explicit Contents(std::unique_ptr<Container> once) : container_(once.get()), once_(std::move(once)) {}
  const Container& operator*() const { return *container_; }
  const Container* operator->() const { return container_; }

 private:
  const Container* container_;
  std::unique_ptr<Container> once_;
};

namespace detail {
class ListIndex;
// `needle in list` by CEL equality: a bool, or the Limit error once the
// evaluation running on this thread cannot pay for the search (see List).
Value list_contains(const List& list, const Value& needle);
}  // namespace detail

class Value {
 public:
  Value() noexcept {}  // null
  Value(const Value& other) : kind_(other.kind_), json_form_(other.json_form_), from_json_(other.from_json_) {
    if (counted(kind_)) {
      copy_counted(other);
    } else {
      payload_.scalar = other.payload_.scalar;
    }
  }
  // A counted `other` (text, list, map, error) is left null.
  Value(Value&& other) noexcept : kind_(other.kind_), json_form_(other.json_form_), from_json_(other.from_json_) {
    if (counted(kind_)) {
      move_counted(other);
    } else {
      payload_.scalar = other.payload_.scalar;
    }
  }
  Value& operator=(const Value& other) {
    if (this == &other) return *this;
    if (!counted(kind_) && !counted(other.kind_)) {
      kind_ = other.kind_;
      payload_.scalar = other.payload_.scalar;
      return *this;
    }
    // Copied first: `other` may live inside what this value releases.
    Value copy(other);
    release();
    adopt(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    if (!counted(kind_) && !counted(other.kind_)) {
      kind_ = other.kind_;
      payload_.scalar = other.payload_.scalar;
      return *this;
    }
    Value moved(std::move(other));
    release();
    adopt(moved);
    return *this;
  }
  ~Value() {
    if (counted(kind_)) destroy_counted();
  }

  static Value null() { return Value(); }
  static Value boolean(bool v) {
    Value out(Kind::Bool);
    out.payload_.scalar.boolean = v;
    return out;
  }
  static Value integer(std::int64_t v) {
    Value out(Kind::Int);
    out.payload_.scalar.integer = v;
    return out;
  }
  static Value uinteger(std::uint64_t v) {
    Value out(Kind::Uint);
    out.payload_.scalar.uinteger = v;
    return out;
  }
  static Value dbl(double v) {
    Value out(Kind::Double);
    out.payload_.scalar.dbl = v;
    return out;
  }
  static Value string(std::string v);
  // A string value that refers to `text` instead of copying it. The caller
  // keeps `text` alive and unchanged for as long as this value or any copy
  // of it (in a list, a map, a result) is in use.
  static Value borrowed_string(const std::string& text);
  static Value bytes(std::string v);
  static Value list(List items);
  static Value list(std::shared_ptr<const List> items);
  static Value map(Map m);
  static Value map(std::shared_ptr<const Map> m);
  // A list or map whose contents `source` builds on first read (see above).
  static Value deferred_list(std::unique_ptr<ListSource> source);
  static Value deferred_map(std::unique_ptr<MapSource> source);
  static Value timestamp(Timestamp t) {
    Value out(Kind::Timestamp);
    out.payload_.scalar.timestamp = t;
    return out;
  }
  static Value duration(Duration d) {
    Value out(Kind::Duration);
    out.payload_.scalar.duration = d;
    return out;
  }
  // A type value: the kind it denotes (type(1) is the type `int`).
  static Value type(Kind k) {
    Value out(Kind::Type);
    out.payload_.scalar.type = k;
    return out;
  }
  static Value error(Error e);
  static Value error(ErrorCode code, std::string message);

  Kind kind() const { return kind_; }
  // Marks a list or map as having a JSON form (see above); the caller
  // vouches for it. Other kinds stay unmarked.
  Value& mark_json_form() {
    json_form_ = kind_ == Kind::List || kind_ == Kind::Map;
    return *this;
  }
  bool json_form_marked() const { return json_form_; }
  // Marks a list or map as made from JSON (see above), which implies it has
  // a JSON form; the caller vouches for it. Other kinds stay unmarked.
  Value& mark_from_json() {
    mark_json_form();
    from_json_ = json_form_;
    return *this;
  }
  bool from_json_marked() const { return from_json_; }
  bool is_error() const { return kind_ == Kind::Error; }
  bool is_null() const { return kind_ == Kind::Null; }

  // Accessors: each requires the matching kind; a wrong kind is a caller
  // bug and throws std::bad_variant_access.
  bool as_bool() const { return expect(Kind::Bool).scalar.boolean; }
  std::int64_t as_int() const { return expect(Kind::Int).scalar.integer; }
  std::uint64_t as_uint() const { return expect(Kind::Uint).scalar.uinteger; }
  double as_double() const { return expect(Kind::Double).scalar.dbl; }
  const std::string& as_string() const { return *expect(Kind::String).text; }
  const std::string& as_bytes() const { return *expect(Kind::Bytes).text; }
  // A list or map with deferred contents is built here first.
  const List& as_list() const { return built(*expect(Kind::List).list); }
  const Map& as_map() const { return built(*expect(Kind::Map).map); }
  Timestamp as_timestamp() const { return expect(Kind::Timestamp).scalar.timestamp; }
  Duration as_duration() const { return expect(Kind::Duration).scalar.duration; }
  Kind as_type() const { return expect(Kind::Type).scalar.type; }
  const Error& as_error() const { return *expect(Kind::Error).error; }

  // For a reader that looks at a list's elements (a map's entries) once
  // and keeps none of them, such as a conversion: the contents, for as long
  // as the result lives. A deferred container not built yet is built for
  // this reader alone, so that what it holds is released with the result
  // instead of staying with the container (a later reader builds it again):
  // reading a large hydrated value through keeps only the part on the way
  // down.
  Contents<List> read_list() const;
  Contents<Map> read_map() const;
  // Whether this list or map and `other` share one container; nothing is
  // built.
  bool same_container(const Value& other) const {
    if (kind_ != other.kind_) return false;
    if (kind_ == Kind::List) return payload_.list == other.payload_.list;
    return kind_ == Kind::Map && payload_.map == other.payload_.map;
  }
  // Whether this list or map and `other` were made deferred from sources of
  // one identity (ListSource::identity), and so hold equal contents;
  // nothing is built.
  bool same_identity(const Value& other) const;

  // The number of elements of a list, asked of its source when it is not
  // built yet and knows (ListSource::known_size), else built as as_list.
  std::size_t list_size() const;
  // Whether a map has a member under the string `key`, as
  // as_map().find(key) says, asked of its source when it is not built yet
  // and knows (MapSource::has_member): nothing is made then.
  bool has_member(std::string_view key) const;

  // The member of a map under `key` (null when absent), as
  // as_map().find(key) finds it; a deferred map whose source makes members
  // one at a time (MapSource::member) makes that one alone, and a key that
  // is not a string finds nothing in it.
  const Value* find_member(std::string_view key) const;
  const Value* find_member(const Value& key) const;

  // Shared handles, to build derived values without copying contents;
  // built like as_list and as_map.
  const std::shared_ptr<const List>& list_ptr() const {
    const auto& list = expect(Kind::List).list;
    built(*list);
    return list;
  }
  const std::shared_ptr<const Map>& map_ptr() const {
    const auto& map = expect(Kind::Map).map;
    built(*map);
    return map;
  }

 private:
  // The plain kinds' data, copied as bytes.
  union Scalar {
    bool boolean;
    std::int64_t integer;
    std::uint64_t uinteger;
    double dbl;
    Timestamp timestamp;
    Duration duration;
    Kind type;
  };
  // What kind_ says: `scalar` for the plain kinds (and null), a counted
  // handle for texts, lists, maps and errors.
  union Payload {
    Payload() noexcept : scalar{} {}
    ~Payload() {}
    Scalar scalar;
    std::shared_ptr<const std::string> text;  // String, Bytes
    std::shared_ptr<const List> list;
    std::shared_ptr<const Map> map;
    std::shared_ptr<const Error> error;
  };

  explicit Value(Kind kind) noexcept : kind_(kind) {}
  // A value of a counted kind holding `handle`.
  static Value text(Kind kind, std::shared_ptr<const std::string> handle);

  static constexpr bool counted(Kind k) {
    constexpr unsigned kCounted = 1u << static_cast<unsigned>(Kind::String) | 1u << static_cast<unsigned>(Kind::Bytes) |
                                  1u << static_cast<unsigned>(Kind::List) | 1u << static_cast<unsigned>(Kind::Map) |
                                  1u << static_cast<unsigned>(Kind::Error);
    return (kCounted >> static_cast<unsigned>(k)) & 1u;
  }
  const Payload& expect(Kind k) const {
    if (kind_ != k) throw std::bad_variant_access();
    return payload_;
  }
  // The container, its deferred contents built (defined below List and Map).
  static const List& built(const List& list);
  static const Map& built(const Map& map);
  // The container's contents, built for this reader alone when deferred and
  // not built yet (read_list, read_map).
  template <typename Container>
  static Contents<Container> read_contents(const Container& container);
  void copy_counted(const Value& other);  // kind_ already set
  void move_counted(Value& other);        // likewise; leaves `other` null
  void destroy_counted();
  void release() {
    if (counted(kind_)) destroy_counted();
    kind_ = Kind::Null;
    json_form_ = false;
    from_json_ = false;
  }
  // Takes over `other`'s value; this value holds nothing counted.
  void adopt(Value& other) {
    kind_ = other.kind_;
    json_form_ = other.json_form_;
    from_json_ = other.from_json_;
    if (counted(kind_)) {
      move_counted(other);
    } else {
      payload_.scalar = other.payload_.scalar;
    }
  }

  Kind kind_ = Kind::Null;
  bool json_form_ = false;  // only ever set on a list or map
  bool from_json_ = false;  // likewise
  Payload payload_;
};

// The source of a list's or map's deferred contents.
class ListSource {
 public:
  virtual ~ListSource() = default;
  // The elements, asked for once.
  virtual std::vector<Value> build_list() = 0;
  // How many elements build_list makes, when the source knows without
  // making them; nothing otherwise.
  virtual std::optional<std::size_t> known_size() { return std::nullopt; }
  // What the contents stand for, or null: two sources of one identity
  // build equal contents (see Value::same_identity). Asked once, when the
  // container is made.
  virtual const void* identity() const { return nullptr; }
  // Whether the list keeps the source once the elements are built, and
  // releases it with itself: a source that answers for what it built as
  // long as the list holds it. Otherwise the source goes once it has built
  // them.
  virtual bool kept_while_built() const { return false; }
};

class MapSource {
 public:
  virtual ~MapSource() = default;
  // The map, asked for once.
  virtual Map build_map() = 0;
  // The member whose key is the string `name`, made alone, for a source
  // that makes members one at a time: its value (kept by the source for as
  // long as the map lives, so the pointer stays good), or null when the map
  // has no such member. Nothing when the source makes its members all at
  // once (one_at_a_time() false).
  virtual std::optional<const Value*> member(std::string_view name) {
    (void)name;
    return std::nullopt;
  }
  // Whether member() answers; such a source holds string keys only.
  virtual bool one_at_a_time() const { return false; }
  // Whether the map has a member whose key is the string `name`, when the
  // source knows without making it; nothing otherwise.
  virtual std::optional<bool> has_member(std::string_view name) {
    (void)name;
    return std::nullopt;
  }
  // As ListSource::identity.
  virtual const void* identity() const { return nullptr; }
};

namespace detail {

// Whether a container keeps its source once built: one that made members
// alone keeps them, and they may still be read; a list's source when it
// asks to be kept.
inline bool keeps_source(const MapSource& source) { return source.one_at_a_time(); }
inline bool keeps_source(const ListSource& source) { return source.kept_while_built(); }

// The source of a container's deferred contents, until they are built: null
// once built (or for a container made whole), a sentinel while a reader
// builds them. Copies and moves of a container start without one: they copy
// built contents, and a container is copied only through a reader.
template <typename Source>
class Pending {
 public:
  Pending() noexcept = default;
  Pending(const Pending&) noexcept {}
  Pending& operator=(const Pending&) noexcept { return *this; }
  ~Pending() {
    Source* source = source_.load(std::memory_order_relaxed);
    if (source != building() && source != awaited()) delete source;
    delete retired_;
  }

  bool pending() const noexcept { return source_.load(std::memory_order_acquire) != nullptr; }
  // Runs `use` with the source while the contents are not built yet; false,
  // and nothing run, once they are.
  template <typename Use>
  bool while_pending(Use&& use) const {
    return pending() && borrow(std::forward<Use>(use));
  }
  // Whether the container was made from a source (built or not).
  bool deferred() const noexcept { return deferred_; }
  // The source's identity (ListSource::identity), or null.
  const void* identity() const noexcept { return identity_; }
  void set(std::unique_ptr<Source> source) noexcept {
    deferred_ = true;
    identity_ = source->identity();
    source_.store(source.release(), std::memory_order_release);
  }
  // Runs `build` with the source once, whichever thread comes first; the
  // others wait until it is done. `build` stores the contents.
  template <typename Build>
  void build_once(Build&& build) const;
  // Runs `use` with the source and keeps it for later readers; false, and
  // nothing run, once the contents are built. Other readers wait meanwhile.
  template <typename Use>
  bool borrow(Use&& use) const;

 private:
  // Sentinels while a reader uses the source: `awaited` once another reader
  // waits for it, so that handing the source back wakes waiters only when
  // there are some (a wake-up costs every thread an atomic add on a
  // counter the whole process shares).
  static Source* building() noexcept { return reinterpret_cast<Source*>(alignof(std::max_align_t)); }
  static Source* awaited() noexcept { return reinterpret_cast<Source*>(2 * alignof(std::max_align_t)); }
  // The source, this thread then the one using it (others wait), or null
  // once the contents are built.
  Source* take() const;
  // Ends a use: `source` back for later readers, or null once built.
  void put(Source* source) const;
  mutable std::atomic<Source*> source_{nullptr};
  // The source once the contents are built, when it keeps what it handed
  // out alone (MapSource::member, which may still be read).
  mutable Source* retired_ = nullptr;
  const void* identity_ = nullptr;
  bool deferred_ = false;
};

// Releases the values of a deferred container being destroyed: the
// outermost release on a thread releases them, and those they hold, one
// after the other; a release inside it only hands its values over.
void release_deferred(std::vector<Value>& values);
void release_deferred(std::vector<std::pair<Value, Value>>& entries);

template <typename Source>
Source* Pending<Source>::take() const {
  Source* source = source_.load(std::memory_order_acquire);
  while (source != nullptr) {
    if (source == building()) {
      // Says it waits; a failed mark means the source came back first.
      if (!source_.compare_exchange_weak(source, awaited(), std::memory_order_acquire)) continue;
      source = awaited();
    }
    if (source == awaited()) {
      source_.wait(source, std::memory_order_acquire);
      source = source_.load(std::memory_order_acquire);
      continue;
    }
    if (source_.compare_exchange_weak(source, building(), std::memory_order_acquire)) return source;
  }
  return nullptr;
}

template <typename Source>
void Pending<Source>::put(Source* source) const {
  if (source_.exchange(source, std::memory_order_acq_rel) == awaited()) source_.notify_all();
}

template <typename Source>
template <typename Build>
void Pending<Source>::build_once(Build&& build) const {
  Source* source = take();
  if (source == nullptr) return;
  try {
    build(*source);
  } catch (...) {
    put(source);  // left for the next reader to try again
    throw;
  }
  if (keeps_source(*source)) {
    retired_ = source;
  } else {
    delete source;
  }
  put(nullptr);
}

template <typename Source>
template <typename Use>
bool Pending<Source>::borrow(Use&& use) const {
  Source* source = take();
  if (source == nullptr) return false;
  try {
    use(*source);
  } catch (...) {
    put(source);
    throw;
  }
  put(source);
  return true;
}

}  // namespace detail

// A list's elements: a std::vector<Value> that can also hold a hash index
// of itself for `in`. The first `in` over a list of more than
// kIndexThreshold elements, all scalars (null, bool, numbers, strings,
// bytes, timestamps, durations, types), builds the index, which stays with
// the list's shared storage, so that a package's allow list probed once per
// entry of a large query is hashed once, not scanned each time; a list
// holding a list or map is scanned. The index hashes with the process's
// keyed hash (platform/hash), so no caller or package can choose elements
// that share a bucket. Threads racing for the first `in` may
// each build an index, one is kept. A list is indexed only through a Value
// (its storage is then immutable); a copied or moved List starts without.
//
// Inside an evaluation, `in` over a longer list charges the evaluation
// (env.h) a step per element its index holds and the bytes of texts it
// hashes when it builds the index, then a step per element a scan looks
// at, or a step and the needle's text hashed for a probe of the index
// (whose walk of its bucket follows the process's key: charging its length
// would make one call pass in one process and fail in another); the
// operator's own step covers scanning a list of up to kIndexThreshold
// elements. Comparisons charge as equals() does.
class List : public std::vector<Value> {
 public:
  static constexpr std::size_t kIndexThreshold = 16;

  using std::vector<Value>::vector;
  List() = default;
  List(std::vector<Value> items) noexcept : std::vector<Value>(std::move(items)) {}
  List(const List& other) : std::vector<Value>(other) {}
  List(List&& other) noexcept : std::vector<Value>(std::move(other)) { other.drop_index(); }
  List& operator=(const List& other) {
    std::vector<Value>::operator=(other);
    drop_index();
    return *this;
  }
  List& operator=(List&& other) noexcept {
    std::vector<Value>::operator=(std::move(other));
    drop_index();
    other.drop_index();
    return *this;
  }
  ~List() {
    drop_index();
    if (pending_.deferred()) detail::release_deferred(*this);
  }

  // Forgets the index an `in` built; whoever changes a list in place (its
  // sole owner) calls it first.
  void drop_index() noexcept;

 private:
  friend class Value;
  friend Value detail::list_contains(const List& list, const Value& needle);
  void build_deferred() const;
  detail::Pending<ListSource> pending_;
  // nullptr until the first `in` over the list looks.
  mutable std::atomic<const detail::ListIndex*> index_{nullptr};
};

// CEL equality (`==`): numbers by numeric value across int, uint and double
// (NaN equals nothing), lists element-wise, maps by key set and values, other
// kinds by content; values of different kinds are unequal. Neither operand
// may be an error (asserted); comparing with an error is the caller's case.
// A list or map marked as having a JSON form is equal to itself without a
// look inside, and so are two made from sources of one identity
// (Value::same_identity) when both are marked; an unmarked one is compared
// element by element even with itself, as it may hold a NaN.
//
// Inside an evaluation, equality and ordering charge what they look at to
// the evaluation's budget (env.h): a step per list element and map entry
// visited, and a step per kBytesPerStep bytes of texts compared beyond the
// first kBytesPerStep, which the operator's own step covers (so comparing
// scalars and short texts charges nothing more). Once the budget is spent a
// comparison stops early with a meaningless answer: the evaluation yields
// its Limit error whatever the answer was.
bool equals(const Value& a, const Value& b);

// CEL ordering for `<` and friends: numbers across kinds, strings and bytes
// bytewise, bools (false < true), timestamps, durations. Returns nullopt when
// the two kinds have no ordering (lists, maps, null, mixed kinds) and
// std::partial_ordering::unordered for NaN.
std::optional<std::partial_ordering> compare(const Value& a, const Value& b);

// An immutable map. Keys are bool, int, uint or string; numeric keys find
// each other by exact value (a uint key 1 is found by int 1 and double 1.0;
// a double with a fraction finds nothing).
// Iteration follows insertion order. Lookup is linear for small maps and
// hashed beyond kIndexThreshold entries, with the process's keyed hash
// (platform/hash), so that no caller or package can choose keys that share
// a bucket. A lookup charges nothing itself (the operation that asks for it
// does): how long a walk of its bucket is follows the process's key, and
// what a call is charged must not.
class Map {
 public:
  static constexpr std::size_t kIndexThreshold = 8;

  Map() = default;
  Map(const Map&) = default;
  Map(Map&&) = default;
  Map& operator=(const Map&) = default;
  Map& operator=(Map&&) = default;
  ~Map() {
    if (pending_.deferred()) detail::release_deferred(entries_);
  }
  // Fails (returns the key's text) when a key repeats or is not of a key kind.
  static std::optional<Map> from_entries(std::vector<std::pair<Value, Value>> entries, std::string* bad_key);
  // Entries whose keys the caller knows to be of key kinds and distinct
  // (the member names of a JSON object): no key is searched for.
  static Map from_distinct_entries(std::vector<std::pair<Value, Value>> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // nullptr when absent.
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }

 private:
  friend class Value;
  // Sizes the hash index for a map of `entries` (none up to the threshold).
  void size_index(std::size_t entries);
  // Links entry `i` into its bucket (the index exists).
  void link(std::size_t i);
  // Links the entry just appended into its bucket, when indexed.
  void index_last();
  // Links every entry into its bucket, in order, when indexed.
  void index_all();
  // The value of the first entry of the bucket of `hash` whose key
  // `matches`; only when indexed.
  template <typename Matches>
  const Value* find_in_bucket(std::uint64_t hash, Matches matches) const;
  void build_deferred() const;

  detail::Pending<MapSource> pending_;
  std::vector<std::pair<Value, Value>> entries_;
  // Hash of key -> entry positions, only for maps above the threshold.
  std::vector<std::uint32_t> buckets_;
  std::vector<std::uint32_t> chain_;
};

inline const List& Value::built(const List& list) {
  if (list.pending_.pending()) list.build_deferred();
  return list;
}

inline const Map& Value::built(const Map& map) {
  if (map.pending_.pending()) map.build_deferred();
  return map;
}

namespace detail {
// A container made whole from a source's contents.
inline List contents_of(ListSource& source) { return List(source.build_list()); }
inline Map contents_of(MapSource& source) { return source.build_map(); }
}  // namespace detail

template <typename Container>
Contents<Container> Value::read_contents(const Container& container) {
  std::unique_ptr<Container> once;
  if (container.pending_.pending() &&
      container.pending_.borrow([&](auto& source) { once = std::make_unique<Container>(detail::contents_of(source)); })) {
    return Contents<Container>(std::move(once));
  }
  return Contents<Container>(built(container));
}

inline const Value* Value::find_member(std::string_view key) const {
  const Map& map = *expect(Kind::Map).map;
  std::optional<const Value*> found;
  if (map.pending_.while_pending([&](MapSource& source) { found = source.member(key); }) && found) return *found;
  return built(map).find(key);
}

inline const Value* Value::find_member(const Value& key) const {
  if (key.kind() == Kind::String) return find_member(std::string_view(key.as_string()));
  const Map& map = *expect(Kind::Map).map;
  bool alone = false;
  if (map.pending_.while_pending([&](MapSource& source) { alone = source.one_at_a_time(); }) && alone) return nullptr;
  return built(map).find(key);
}

inline bool Value::same_identity(const Value& other) const {
  if (kind_ != other.kind_) return false;
  const void* mine = nullptr;
  const void* theirs = nullptr;
  if (kind_ == Kind::List) {
    mine = payload_.list->pending_.identity();
    theirs = other.payload_.list->pending_.identity();
  } else if (kind_ == Kind::Map) {
    mine = payload_.map->pending_.identity();
    theirs = other.payload_.map->pending_.identity();
  }
  return mine != nullptr && mine == theirs;
}

inline std::size_t Value::list_size() const {
  const List& list = *expect(Kind::List).list;
  std::optional<std::size_t> known;
  if (list.pending_.while_pending([&](ListSource& source) { known = source.known_size(); }) && known) return *known;
  return built(list).size();
}

inline bool Value::has_member(std::string_view key) const {
  const Map& map = *expect(Kind::Map).map;
  std::optional<bool> known;
  if (map.pending_.while_pending([&](MapSource& source) { known = source.has_member(key); }) && known) return *known;
  return built(map).find(key) != nullptr;
}

inline Contents<List> Value::read_list() const { return read_contents(*expect(Kind::List).list); }
inline Contents<Map> Value::read_map() const { return read_contents(*expect(Kind::Map).map); }

// A key's display text: a string as is, numbers in decimal, bools as
// true/false.
std::string key_text(const Value& key);

// Text of a value for messages (strings quoted, lists and maps spelled out).
std::string debug_string(const Value& value);

}  // namespace vesnar::platform::cel
