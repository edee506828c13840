// One pass over an RE2 pattern with a stack of open groups, each adding up
// its alternatives. Every figure only grows and saturates at limit + 1, so
// the scan may stop as soon as one of them gets there.
#include "platform/text/regex_size.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text/digits.h"
#include "platform/text/hex.h"

namespace vesnar::platform::text {

namespace {

// Fixed costs, at or a little above what RE2 makes of each.
constexpr std::uint64_t kPerlClass = 4;          // \d \w \s
constexpr std::uint64_t kNegatedPerlClass = 16;  // \D \W \S and ".": most of Unicode
constexpr std::uint64_t kPosixClass = 16;        // [:alpha:] and the like, ASCII
constexpr std::uint64_t kComplement = 24;        // what a negated class adds: all of Unicode
constexpr std::uint64_t kCaseFolding = 8;        // (?i): every letter with its other cases
constexpr std::uint64_t kProgramOverhead = 8;    // what RE2 adds to every program

// Instructions of the code points lo..hi in UTF-8, per encoded length n it
// spans: all code points of that length take RE2 a few byte sequences (so
// all of Unicode 21 instructions), part of them at most 2n - 1 sequences of
// n bytes.
std::uint64_t range_size(char32_t lo, char32_t hi) {
  constexpr char32_t kStarts[] = {0, 0x80, 0x800, 0x10000, 0x110000};
  constexpr std::uint64_t kWhole[] = {1, 2, 6, 12};
  if (lo > hi) return 1;
  std::uint64_t size = 0;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    const char32_t first = std::max(lo, kStarts[n - 1]);
    const char32_t last = std::min<char32_t>(hi, kStarts[n] - 1);
    if (first > last) continue;
    const bool whole = first == kStarts[n - 1] && last == kStarts[n] - 1;
    size += whole ? kWhole[n - 1] : (2 * n - 1) * n;
  }
  return size;
}

std::uint64_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// One element of a pattern or of a class: what it costs and, for a single
// character, its code point (the end of a range).
struct Item {
  std::uint64_t size = 1;
  std::optional<char32_t> code_point;
};

class Scanner {
 public:
  Scanner(std::string_view pattern, std::uint64_t limit) : p_(pattern), over_(limit + 1) {}

  std::uint64_t run() {
    std::vector<Frame> frames(1);
    bool folding = false;
    for (i_ = 0; i_ < p_.size(); ++i_) {
      Frame& frame = frames.back();
      const char c = p_[i_];
      switch (c) {
        case '\\':
          atom(frame, escape().size);
          break;
        case '[':
          atom(frame, character_class());
          break;
        case '(':
          if (open_group(folding)) frames.emplace_back();
          break;
        case ')':
          if (frames.size() > 1) {
            const std::uint64_t group = add(frame.alternatives, frame.current);
            frames.pop_back();
            atom(frames.back(), group);
          }
          break;
        case '|':
          frame.alternatives = add(frame.alternatives, add(frame.current, 1));
          frame.current = 0;
          frame.last = 0;
          break;
        case '*':
        case '+':
        case '?':
          repeat(frame, 1);
          break;
        case '{':
          if (auto copies = counted()) {
            repeat(frame, *copies);
          } else {
            atom(frame, 1);
          }
          break;
        case '.':
          atom(frame, kNegatedPerlClass);
          break;
        default:
          atom(frame, literal().size);
          break;
      }
      if (frame_over(frames.back())) return over_;
    }
    while (frames.size() > 1) {
      const std::uint64_t group = add(frames.back().alternatives, frames.back().current);
      frames.pop_back();
      atom(frames.back(), group);
    }
    const std::uint64_t total = add(add(frames[0].alternatives, frames[0].current), kProgramOverhead);
    return folding ? multiply(total, kCaseFolding) : total;
  }

 private:
  struct Frame {
    std::uint64_t alternatives = 0;  // the alternatives before the current one
    std::uint64_t current = 0;       // the current alternative so far
    std::uint64_t last = 0;          // its last atom, which a quantifier repeats
  };

  std::uint64_t add(std::uint64_t a, std::uint64_t b) const { return a + b >= over_ ? over_ : a + b; }
  std::uint64_t multiply(std::uint64_t a, std::uint64_t b) const {
    if (a == 0 || b == 0) return 0;
    return a >= over_ || b >= over_ || a > (over_ - 1) / b ? over_ : a * b;
  }
  bool frame_over(const Frame& frame) const { return frame.current >= over_ || frame.alternatives >= over_; }

  void atom(Frame& frame, std::uint64_t size) {
    frame.current = add(frame.current, size);
    frame.last = size;
  }

  // The last atom written out `copies` times, each copy an instruction more.
  void repeat(Frame& frame, std::uint64_t copies) {
    const std::uint64_t repeated = multiply(add(frame.last, 1), std::max<std::uint64_t>(copies, 1));
    frame.current = add(frame.current - std::min(frame.current, frame.last), repeated);
    frame.last = repeated;
    // A non-greedy mark belongs to the quantifier.
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '?') ++i_;
  }

  // At "(": whether a group opens; "(?flags)" only sets flags.
  bool open_group(bool& folding) {
    if (i_ + 1 >= p_.size() || p_[i_ + 1] != '?') return true;
    std::size_t j = i_ + 2;
    if (j < p_.size() && p_[j] == 'P') {
      const std::size_t close = p_.find('>', j);
      i_ = close == std::string_view::npos ? p_.size() - 1 : close;
      return true;
    }
    bool case_folding = false;
    while (j < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[j])) || p_[j] == '-')) {
      case_folding |= p_[j] == 'i';
      ++j;
    }
    folding |= case_folding;
    if (j >= p_.size()) {
      i_ = p_.size() - 1;
      return false;
    }
    i_ = j;
    return p_[j] != ')';
  }

  // At "{": the copies of a counted repetition ({n}, {n,}, {n,m}), or
  // nothing when the brace is a literal.
  std::optional<std::uint64_t> counted() {
    auto number = [&](std::size_t& j) {
      std::uint64_t value = 0;
      const std::size_t start = j;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
        value = std::min(add(multiply(value, 10), static_cast<std::uint64_t>(p_[j] - '0')), over_);
        ++j;
      }
      return j > start ? std::optional<std::uint64_t>(value) : std::nullopt;
    };
    std::size_t j = i_ + 1;
    const auto min = number(j);
    if (!min || j >= p_.size()) return std::nullopt;
    std::uint64_t copies = *min;
    if (p_[j] == ',') {
      ++j;
      if (const auto max = number(j)) {
        copies = std::max(*max, *min);
      } else {
        copies = add(*min, 1);
      }
    }
    if (j >= p_.size() || p_[j] != '}') return std::nullopt;
    i_ = j;
    return copies;
  }

  // At a character that stands for itself: its UTF-8 bytes.
  Item literal() {
    const auto lead = static_cast<unsigned char>(p_[i_]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    std::size_t read = 1;
    for (; read < length && i_ + read < p_.size(); ++read) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(p_[i_ + read]) & 0x3F);
    }
    i_ += read - 1;
    return {read, code_point};
  }

  // At "\": one escape.
  Item escape() {
    const std::size_t start = i_;
    if (i_ + 1 >= p_.size()) return {};
    const char e = p_[++i_];
    switch (e) {
      case 'd':
      case 'w':
      case 's':
        return {kPerlClass, std::nullopt};
      case 'D':
      case 'W':
      case 'S':
        return {kNegatedPerlClass, std::nullopt};
      case 'p':
      case 'P': {
        std::size_t end = i_ + 1;
        if (end < p_.size() && p_[end] == '{') end = p_.find('}', end);
        if (end >= p_.size()) {
          i_ = p_.size() - 1;
          return {};
        }
        i_ = end;
        return {std::max<std::uint64_t>(re2_property_size(p_.substr(start, end + 1 - start)), 1), std::nullopt};
      }
      case 'x': {
        char32_t code_point = 0;
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '{') {
          const std::size_t close = p_.find('}', i_);
          const std::size_t end = close == std::string_view::npos ? p_.size() : close;
          for (std::size_t j = i_ + 2; j < end; ++j) {
            const int digit = hex_digit_value(p_[j]);
            if (digit >= 0) code_point = std::min<char32_t>(code_point * 16 + digit, 0x110000);
          }
          i_ = end == p_.size() ? p_.size() - 1 : end;
        } else {
          for (int k = 0; k < 2 && i_ + 1 < p_.size() && hex_digit_value(p_[i_ + 1]) >= 0; ++k) {
            code_point = code_point * 16 + hex_digit_value(p_[++i_]);
          }
        }
        return {utf8_length(code_point), code_point};
      }
      case 'Q': {
        // Literal text up to \E.
        const std::size_t end = p_.find("\\E", i_ + 1);
        const std::size_t stop = end == std::string_view::npos ? p_.size() : end;
        const std::uint64_t bytes = stop - (i_ + 1);
        i_ = end == std::string_view::npos ? p_.size() - 1 : end + 1;
        return {std::max<std::uint64_t>(bytes, 1), std::nullopt};
      }
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      char32_t code_point = static_cast<char32_t>(e - '0');
      for (int k = 0; k < 2 && i_ + 1 < p_.size() && p_[i_ + 1] >= '0' && p_[i_ + 1] <= '7'; ++k) {
        code_point = code_point * 8 + static_cast<char32_t>(p_[++i_] - '0');
      }
      return {utf8_length(code_point), code_point};
    }
    if (static_cast<unsigned char>(e) >= 0x80) return literal();
    return {1, static_cast<char32_t>(static_cast<unsigned char>(e))};
  }

  // At "[": a class, up to its "]".
  std::uint64_t character_class() {
    ++i_;
    std::uint64_t size = 1;
    if (i_ < p_.size() && p_[i_] == '^') {
      size = add(size, kComplement);
      ++i_;
    }
    // A "]" first is a member.
    bool first = true;
    for (; i_ < p_.size() && (p_[i_] != ']' || first); ++i_) {
      first = false;
      if (p_.substr(i_).starts_with("[:")) {
        const std::size_t close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          size = add(size, kPosixClass);
          i_ = close + 1;
          continue;
        }
      }
      const Item low = member();
      if (i_ + 2 < p_.size() && p_[i_ + 1] == '-' && p_[i_ + 2] != ']') {
        i_ += 2;
        const Item high = member();
        if (low.code_point && high.code_point) {
          size = add(size, range_size(*low.code_point, *high.code_point));
        } else {
          size = add(size, add(low.size, add(1, high.size)));
        }
        continue;
      }
      size = add(size, low.size);
    }
    if (i_ >= p_.size()) i_ = p_.size() - 1;
    return size;
  }

  Item member() { return p_[i_] == '\\' ? escape() : literal(); }

  std::string_view p_;
  std::uint64_t over_;
  std::size_t i_ = 0;
};

}  // namespace

std::uint64_t re2_program_estimate(std::string_view pattern, std::uint64_t limit) {
  return Scanner(pattern, limit).run();
}

std::optional<std::string> program_over_limit(std::string_view pattern, std::uint64_t limit) {
  if (re2_program_estimate(pattern, limit) <= limit) return std::nullopt;
  return fmt::format("pattern would compile to more than the limit of {} instructions (a count writes its atom out "
                     "that many times)",
                     group_digits(limit));
}

std::uint64_t re2_property_size(std::string_view escape) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::uint64_t> known;
  const std::string key(escape);
  {
    std::lock_guard lock(mutex);
    if (const auto found = known.find(key); found != known.end()) return found->second;
  }
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  const RE2 alone(key, options);
  if (!alone.ok()) return 0;
  const auto size = static_cast<std::uint64_t>(alone.ProgramSize());
  std::lock_guard lock(mutex);
  known.emplace(key, size);
  return size;
}

}  // namespace vesnar::platform::text
