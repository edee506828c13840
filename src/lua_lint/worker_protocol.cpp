// Frames between the engine and a Lua worker (worker_protocol.h).
#include "lua_lint/worker_protocol.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace vesnar::lua_lint::protocol {

namespace {

using platform::json::Value;

// Encodes run requests and results as length-prefixed byte frames and decodes them again. A Writer
// appends fields to one growing string and patches the length in at the end; split_frame cuts a
// frame off a byte stream, and a Reader walks its payload. A Reader's failure is sticky, so the
// read functions decode field after field unchecked and let finished() decide once at the end.
// Payloads don't name their fields, so each frame function and its reader must keep the same
// order. The tag numbers below are wire format too: changing one changes what the other side
// reads.
enum class Tag : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kSigned = 3,
  kUnsigned = 4,
  kFloat = 5,
  kText = 6,
  kArray = 7,
  kObject = 8,
};

// Every number on the wire is 8 bytes, least significant first.
void store_u64(char* bytes, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
// higher bits. Bytes 2C 01 followed by six zeros give 0x2C + (1 << 8) = 300.
std::uint64_t load_u64(const char* bytes) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

// Appends to one frame; finish() fills in its length.
class Writer {
 public:
  explicit Writer(FrameKind kind) {
    // Leaves room for the length, which is unknown until the payload is complete; only the kind
    // byte can be set now.
    out_.resize(kFrameHeader);
    out_[8] = static_cast<char>(kind);
  }

  void byte(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void u64(std::uint64_t value) {
    char bytes[8];
    store_u64(bytes, value);
    out_.append(bytes, 8);
  }
  void text(std::string_view value) {
    u64(value.size());
    out_.append(value);
  }
  void optional_text(const std::optional<std::string>& value) {
    byte(value ? 1 : 0);
    if (value) text(*value);
  }

  // Walks the tree depth first with a stack on the heap, so deep nesting can't exhaust the call
  // stack. The stack holds pointers into `root`, which must stay unchanged meanwhile.
  void json(const Value& root) {
    // Pending values, the last one next; a member carries its key.
    struct Item {
      const Value* value;
      const std::string* key;
    };
    std::vector<Item> pending{{&root, nullptr}};
    while (!pending.empty()) {
      const Item item = pending.back();
      pending.pop_back();
      // The key goes out before its value's tag, the order in which Reader::json() expects them.
      if (item.key != nullptr) text(*item.key);
      const Value& value = *item.value;
      switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
        case Value::value_t::binary:  // converted to null in Lua as well
          byte(static_cast<std::uint8_t>(Tag::kNull));
          break;
        case Value::value_t::boolean:
          byte(static_cast<std::uint8_t>(value.get<bool>() ? Tag::kTrue : Tag::kFalse));
          break;
        case Value::value_t::number_integer:
          byte(static_cast<std::uint8_t>(Tag::kSigned));
          // A negative number travels as its two's complement bits: -1 becomes eight FF bytes, and
          // the cast back in fill() restores it.
          u64(static_cast<std::uint64_t>(value.get<std::int64_t>()));
          break;
        case Value::value_t::number_unsigned:
          byte(static_cast<std::uint8_t>(Tag::kUnsigned));
          u64(value.get<std::uint64_t>());
          break;
        case Value::value_t::number_float:
          byte(static_cast<std::uint8_t>(Tag::kFloat));
          // Sending the bits instead of decimal text keeps the value exact, including -0.0 and
          // NaN.
          u64(std::bit_cast<std::uint64_t>(value.get<double>()));
          break;
        case Value::value_t::string:
          byte(static_cast<std::uint8_t>(Tag::kText));
          text(value.get_ref<const std::string&>());
          break;
        case Value::value_t::array: {
          const auto& items = value.get_ref<const Value::array_t&>();
          byte(static_cast<std::uint8_t>(Tag::kArray));
          u64(items.size());
          // Pushed in reverse because the stack pops its last item first: for [1, 2] it pushes 2,
          // then 1, and so writes 1 before 2. A nested container's elements are all written before
          // its next sibling.
          for (auto it = items.rbegin(); it != items.rend(); ++it) pending.push_back({&*it, nullptr});
          break;
        }
        case Value::value_t::object: {
          const auto& members = value.get_ref<const Value::object_t&>();
          byte(static_cast<std::uint8_t>(Tag::kObject));
          u64(members.size());
          for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back({&it->second, &it->first});
          break;
        }
      }
    }
  }

  // The length counts the kind byte and the payload but not itself. For the text "hi" the payload
  // is 8 + 2 bytes, the frame 19, and the stored length 11. Callable only on an rvalue, since it
  // moves the buffer out.
  std::string finish() && {
    store_u64(out_.data(), out_.size() - 8);
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Reads one payload; any read past its end fails the whole payload.
class Reader {
 public:
  explicit Reader(std::string_view payload) : rest_(payload) {}

  bool ok() const noexcept { return ok_; }
  // Whether everything was read, and nothing failed.
  bool done() const noexcept { return ok_ && rest_.empty(); }
  std::size_t left() const noexcept { return rest_.size(); }

  // Returns 0 on failure, which is also a valid byte; only ok() tells the two apart. The same
  // holds for u64().
  std::uint8_t byte() {
    if (!take(1)) return 0;
    return static_cast<std::uint8_t>(taken_[0]);
  }
  std::uint64_t u64() {
    if (!take(8)) return 0;
    return load_u64(taken_.data());
  }
  // Accepts just 0 and 1, so a stray byte fails the payload instead of passing as true.
  bool flag() {
    const std::uint8_t value = byte();
    if (value > 1) ok_ = false;
    return value == 1;
  }
  std::string text() {
    const std::uint64_t size = u64();
    // The size is compared as 64 bits before it is narrowed to size_t, so a huge value can't be
    // cut down to one that seems to fit.
    if (!ok_ || size > rest_.size() || !take(static_cast<std::size_t>(size))) {
      ok_ = false;
      return {};
    }
    return std::string(taken_);
  }
  std::optional<std::string> optional_text() {
    // A failed flag also yields nullopt, like an absent text; the failure survives in ok_.
    if (!flag()) return std::nullopt;
    return text();
  }
  // A count of things each taking at least one byte: never more than the
  // bytes left, so whatever is reserved for them is bounded by the payload.
  std::size_t count() {
    const std::uint64_t value = u64();
    if (value > rest_.size()) ok_ = false;
    return ok_ ? static_cast<std::size_t>(value) : 0;
  }

  // Rebuilds the tree without recursion: `slot` is where the next value goes, and `open` holds the
  // unfinished containers, innermost last. After a failure it returns whatever was built so far,
  // so the caller has to check done().
  Value json() {
    Value root;
    struct Open {
      Value* container;
      std::size_t remaining;
    };
    std::vector<Open> open;
    Value* slot = &root;
    while (ok_) {
      fill(*slot, open);
      // Close every container that is complete, then make the next slot.
      while (!open.empty() && open.back().remaining == 0) open.pop_back();
      if (open.empty() || !ok_) break;
      Open& parent = open.back();
      // Counted when the element starts, not when it ends. The parent still stays open while a
      // nested container is read, because only the innermost entry is checked for completion.
      --parent.remaining;
      if (parent.container->is_array()) {
        // Growing this array can't invalidate a pointer still in use: any container inside it was
        // completed and popped before the parent became innermost again.
        slot = &parent.container->get_ref<Value::array_t&>().emplace_back();
      } else {
        // Members come in the object's order, so each goes at the end; one
        // out of order (or twice) was never written so.
        auto& members = parent.container->get_ref<Value::object_t&>();
        std::string key = text();
        // Keys must strictly ascend: "b" after "a" passes, while "a" after "a" or after "b" fails
        // the payload.
        if (!members.empty() && !(members.rbegin()->first < key)) ok_ = false;
        slot = &members.emplace_hint(members.end(), std::move(key), Value())->second;
      }
    }
    return root;
  }

 private:
  // All reads pass through here. Once ok_ is false nothing more is consumed, and `taken_` is valid
  // only until the next successful take.
  bool take(std::size_t size) {
    if (!ok_ || size > rest_.size()) {
      ok_ = false;
      return false;
    }
    taken_ = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }

  // Reads one value's tag and scalar into `slot`; a container is left empty
  // and opened for its elements.
  template <typename OpenStack>
  void fill(Value& slot, OpenStack& open) {
    switch (static_cast<Tag>(byte())) {
      case Tag::kNull:
        slot = nullptr;
        return;
      case Tag::kFalse:
        slot = false;
        return;
      case Tag::kTrue:
        slot = true;
        return;
      case Tag::kSigned:
        slot = static_cast<std::int64_t>(u64());
        return;
      case Tag::kUnsigned:
        slot = u64();
        return;
      case Tag::kFloat:
        slot = std::bit_cast<double>(u64());
        return;
      case Tag::kText:
        slot = text();
        return;
      case Tag::kArray: {
        const std::size_t items = count();
        slot = Value::array();
        slot.get_ref<Value::array_t&>().reserve(items);
        // An empty container is complete already; opening only non-empty ones means each entry on
        // the stack starts with at least one element to read.
        if (items > 0) open.push_back({&slot, items});
        return;
      }
      case Tag::kObject: {
        const std::size_t members = count();
        slot = Value::object();
        if (members > 0) open.push_back({&slot, members});
        return;
      }
    }
    // Reached only for a byte that matches no tag.
    ok_ = false;
  }

  std::string_view rest_;
  std::string_view taken_;
  bool ok_ = true;
};

// Also refuses leftover bytes: a payload that decodes well but has one byte too many yields
// nullopt.
template <typename T>
std::optional<T> finished(const Reader& reader, T value) {
  if (!reader.done()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view clocks_argument(WorkerClocks clocks) noexcept {
  switch (clocks) {
    case WorkerClocks::kStill:
      return "still-clocks";
    case WorkerClocks::kStillTimed:
      return "still-clocks-timed";
    case WorkerClocks::kReal:
      break;
  }
  return "real-clocks";
}

// Searches the spellings of clocks_argument(), so both directions share one set of strings. A new
// WorkerClocks value has to be added to this list to be recognised.
std::optional<WorkerClocks> clocks_from_argument(std::string_view argument) noexcept {
  for (WorkerClocks clocks : {WorkerClocks::kReal, WorkerClocks::kStill, WorkerClocks::kStillTimed}) {
    if (argument == clocks_argument(clocks)) return clocks;
  }
  return std::nullopt;
}

// The returned payload is a view into `bytes`, which must outlive it. The kind byte is cast
// unchecked, so a caller may meet a value outside FrameKind.
FrameStart split_frame(std::string_view bytes) noexcept {
  FrameStart start;
  if (bytes.size() < kFrameHeader) return start;
  const std::uint64_t length = load_u64(bytes.data());
  start.declared = length;
  // A length of 0 would lack even the kind byte. Subtracting 8 from the size, instead of adding it
  // to the length, avoids overflow for a huge declared length; the size is at least 9 here.
  if (length < 1 || length > bytes.size() - 8) return start;
  start.size = static_cast<std::size_t>(length) + 8;
  start.frame = Frame{static_cast<FrameKind>(bytes[8]), bytes.substr(kFrameHeader, start.size - kFrameHeader)};
  return start;
}

std::string image_frame(const platform::json::Value& package) {
  Writer w(FrameKind::kImage);
  w.json(package);
  return std::move(w).finish();
}

std::string registration_frame(const RegisterLintInput& input) {
  Writer w(FrameKind::kRegistration);
  w.text(input.path);
  w.text(input.source);
  return std::move(w).finish();
}

std::string handler_frame(const RegisteredLintInput& input, bool with_image) {
  Writer w(FrameKind::kHandler);
  w.text(input.path);
  w.text(input.source);
  w.text(input.handler);
  w.u64(input.help_size);
  w.u64(input.findings_limit);
  w.byte(with_image ? 1 : 0);
  w.json(input.context);
  return std::move(w).finish();
}

std::optional<platform::json::Value> read_image(std::string_view payload) {
  Reader r(payload);
  Value value = r.json();
  return finished(r, std::move(value));
}

std::optional<RegisterLintInput> read_registration(std::string_view payload) {
  Reader r(payload);
  RegisterLintInput input;
  // Separate statements fix the order of the reads, which has to match the writer's.
  input.path = r.text();
  input.source = r.text();
  return finished(r, std::move(input));
}

std::optional<HandlerRequest> read_handler(std::string_view payload) {
  Reader r(payload);
  HandlerRequest request;
  request.input.path = r.text();
  request.input.source = r.text();
  request.input.handler = r.text();
  request.input.help_size = static_cast<std::size_t>(r.u64());
  request.input.findings_limit = static_cast<std::size_t>(r.u64());
  request.with_image = r.flag();
  // If an earlier field failed, json() returns null at once, and finished() refuses the request.
  request.input.context = r.json();
  return finished(r, std::move(request));
}

std::string registrations_frame(const std::vector<RawCustomLintRegistration>& registrations) {
  Writer w(FrameKind::kRegistrations);
  // Reader::count() requires at least one byte per entry; a registration takes at least 42, even
  // with empty texts and no severity.
  w.u64(registrations.size());
  for (const RawCustomLintRegistration& r : registrations) {
    w.text(r.target);
    w.text(r.id);
    w.text(r.title);
    w.text(r.help);
    w.optional_text(r.severity);
    w.text(r.handler);
    w.byte(r.handler_callable ? 1 : 0);
  }
  return std::move(w).finish();
}

std::string findings_frame(const RegisteredLintOutputs& outputs) {
  Writer w(FrameKind::kFindings);
  w.u64(outputs.findings.size());
  for (const RegisteredCustomLintOutput& finding : outputs.findings) {
    w.text(finding.message);
    w.optional_text(finding.path);
  }
  w.u64(outputs.left_out);
  return std::move(w).finish();
}

std::string failure_frame(std::string_view message) {
  Writer w(FrameKind::kFailure);
  w.text(message);
  return std::move(w).finish();
}

std::string threw_frame(std::string_view what) {
  Writer w(FrameKind::kThrew);
  w.text(what);
  return std::move(w).finish();
}

std::optional<std::vector<RawCustomLintRegistration>> read_registrations(std::string_view payload) {
  Reader r(payload);
  std::vector<RawCustomLintRegistration> registrations;
  // Grown as they are read: a count alone reserves nothing.
  for (std::size_t n = r.count(); n > 0 && r.ok(); --n) {
    RawCustomLintRegistration& registration = registrations.emplace_back();
    registration.target = r.text();
    registration.id = r.text();
    registration.title = r.text();
    registration.help = r.text();
    registration.severity = r.optional_text();
    registration.handler = r.text();
    registration.handler_callable = r.flag();
  }
  return finished(r, std::move(registrations));
}

std::optional<RegisteredLintOutputs> read_findings(std::string_view payload) {
  Reader r(payload);
  RegisteredLintOutputs outputs;
  for (std::size_t n = r.count(); n > 0 && r.ok(); --n) {
    RegisteredCustomLintOutput& finding = outputs.findings.emplace_back();
    finding.message = r.text();
    finding.path = r.optional_text();
  }
  outputs.left_out = static_cast<std::size_t>(r.u64());
  return finished(r, std::move(outputs));
}

std::optional<std::string> read_text(std::string_view payload) {
  Reader r(payload);
  std::string message = r.text();
  return finished(r, std::move(message));
}

// Builds the frame in the caller's buffer, because a Writer's string may allocate. `step` must be
// NUL-terminated. Below 17 bytes of room it writes nothing and returns 0.
std::size_t write_stopped_frame(const char* step, char* buffer, std::size_t size) noexcept {
  constexpr std::size_t kBefore = kFrameHeader + 8;  // header, then the step's length
  if (size < kBefore) return 0;
  // With room for 20 bytes, the step "load" is cut to "loa": 20 - 17 = 3. The frame length is then
  // 1 + 8 + 3 = 12 and the result 20.
  const std::size_t length = std::min(std::strlen(step), size - kBefore);
  const std::uint64_t frame_length = 1 + 8 + length;
  store_u64(buffer, frame_length);
  buffer[8] = static_cast<char>(FrameKind::kStopped);
  store_u64(buffer + kFrameHeader, length);
  std::memcpy(buffer + kBefore, step, length);
  return kBefore + length;
}

}  // namespace vesnar::lua_lint::protocol
