// platform/cel: bounded excerpts of values for messages. The writer stops
// once it has written more than the excerpt shows; value_excerpt then cuts
// it and marks the cut.
#include "platform/cel/excerpt.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/cel/json.h"
#include "platform/cel/time.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace vesnar::platform::cel {

namespace {

// Writes a value's compact JSON form into `out` until `out` holds more than
// `max_bytes` bytes; whatever the value holds beyond is never read.
class ExcerptWriter {
 public:
  ExcerptWriter(EvalBudget* budget, std::size_t max_bytes) : budget_(budget), max_bytes_(max_bytes) {}

  std::string write(const Value& value) {
    value_or_open(value);
    while (!stack_.empty() && !done()) {
      Frame& frame = stack_.back();
      const std::size_t size = frame.list ? (*frame.list)->size() : frame.order.size();
      if (frame.next == size) {
        out_ += frame.list ? ']' : '}';
        stack_.pop_back();
        continue;
      }
      if (frame.next > 0) out_ += ',';
      const std::size_t at = frame.next++;
      if (frame.list) {
        // A copy: opening it may push a frame, which moves this one.
        const Value item = (**frame.list)[at];
        value_or_open(item);
        continue;
      }
      const auto& [name, index] = frame.order[at];
      text(name);
      out_ += ':';
      const Value item = (*frame.map)->entries()[index].second;
      value_or_open(item);
    }
    return std::move(out_);
  }

 private:
  // An open list or map: its contents as read for this excerpt, and the
  // next element or member to write. A map's members come in name order.
  struct Frame {
    std::optional<Contents<List>> list;
    std::optional<Contents<Map>> map;
    std::deque<std::string> names;  // the names of keys that are no texts
    std::vector<std::pair<std::string_view, std::size_t>> order;
    std::size_t next = 0;
  };

  // Written past what the excerpt shows, or the budget is spent.
  bool done() const { return out_.size() > max_bytes_ || (budget_ != nullptr && !budget_->exhausted.empty()); }
  // Bytes still worth writing: a few more than the excerpt shows, so that
  // a text cut back to a character's start still runs past it.
  std::size_t room() const { return max_bytes_ + 4 - std::min(out_.size(), max_bytes_); }

  // Charges `steps` to the budget; false once it is spent.
  bool charge(std::uint64_t steps) {
    if (budget_ == nullptr) return true;
    return budget_->exhausted.empty() && !charge_steps(*budget_, steps);
  }

  // A JSON string of `bytes`, of which only what fits is escaped: a longer
  // text is cut back to the start of a character (its end is never seen).
  void text(std::string_view bytes) {
    if (bytes.size() > room()) bytes = bytes.substr(0, text::floor_char_boundary(bytes, room()));
    json::write_string(bytes, out_);
  }

  // Text written as it is, as far as it fits (a cut character lies past
  // what the excerpt shows).
  void raw(std::string_view bytes) { out_.append(bytes.substr(0, room())); }

  void value_or_open(const Value& value) {
    if (!charge(kConversionSteps)) return;
    switch (value.kind()) {
      case Kind::Null: out_ += "null"; return;
      case Kind::Bool: out_ += value.as_bool() ? "true" : "false"; return;
      case Kind::Int: out_ += std::to_string(value.as_int()); return;
      case Kind::Uint: out_ += std::to_string(value.as_uint()); return;
      case Kind::Double:
        if (std::isfinite(value.as_double())) {
          json::write_double(value.as_double(), out_);
        } else {
          raw(debug_string(value));
        }
        return;
      case Kind::String: text(value.as_string()); return;
      case Kind::Bytes: {
        // Three bytes make four characters: the form of the bytes that fit.
        const std::string_view bytes = value.as_bytes();
        const std::size_t shown = std::min(bytes.size(), (room() / 4 + 1) * 3);
        const auto form = to_json(Value::bytes(std::string(bytes.substr(0, shown))));
        text(form->get_ref<const std::string&>());
        return;
      }
      case Kind::Timestamp: text(detail::format_timestamp(value.as_timestamp())); return;
      case Kind::Duration: text(detail::format_duration(value.as_duration())); return;
      case Kind::Type: text(kind_name(value.as_type())); return;
      case Kind::Error: raw(debug_string(value)); return;
      case Kind::List: {
        out_ += '[';
        Frame frame;
        frame.list.emplace(value.read_list());
        stack_.push_back(std::move(frame));
        return;
      }
      case Kind::Map: open_map(value); return;
    }
  }

  // A map's members in name order, as far as the excerpt can reach: each
  // member writes at least four bytes ("":0 and a comma), so no more than
  // room() / 4 + 1 of them come first.
  void open_map(const Value& value) {
    out_ += '{';
    Frame frame;
    frame.map.emplace(value.read_map());
    const auto& entries = (*frame.map)->entries();
    std::uint64_t name_bytes = 0;
    frame.order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Value& key = entries[i].first;
      std::string_view name;
      if (key.kind() == Kind::String) {
        name = key.as_string();
      } else {
        name = frame.names.emplace_back(key_text(key));
      }
      name_bytes += name.size();
      frame.order.emplace_back(name, i);
    }
    const std::size_t shown = std::min(frame.order.size(), room() / 4 + 1);
    // Each name looked at, and compared about log2(shown) times.
    const auto compares = static_cast<std::uint64_t>(std::bit_width(shown));
    if (!charge(entries.size() * kConversionSteps + steps_for_bytes(name_bytes) * compares)) return;
    // By name, then by position, so that names written alike keep their order.
    std::partial_sort(frame.order.begin(), frame.order.begin() + static_cast<std::ptrdiff_t>(shown), frame.order.end());
    // The members shown: the excerpt ends before a later one is reached.
    frame.order.resize(shown);
    stack_.push_back(std::move(frame));
  }

  EvalBudget* budget_;
  std::size_t max_bytes_;
  std::string out_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string json_excerpt(const Value& value, EvalBudget* budget, std::size_t max_bytes) {
  return text::value_excerpt(ExcerptWriter(budget, max_bytes).write(value), max_bytes);
}

std::string key_excerpt(const Value& key) {
  switch (key.kind()) {
    case Kind::String: return text::value_excerpt(key.as_string());
    case Kind::Bool:
    case Kind::Int:
    case Kind::Uint: return key_text(key);
    default: return json_excerpt(key);
  }
}

}  // namespace vesnar::platform::cel
