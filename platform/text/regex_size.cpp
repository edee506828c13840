// One pass over an RE2 pattern with a stack of open groups, each adding up
// its alternatives and keeping the positions it holds with the character
// offsets at which the text can reach them. Program figures only grow and
// saturate at limit + 1, so the scan may stop as soon as one gets there.
#include "platform/text/regex_size.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/hash/keyed_hash.h"
#include "platform/text/digits.h"
#include "platform/text/hex.h"

namespace vesnar::platform::text {

namespace {

// Fixed costs, at or a little above what RE2 compiles of each.
constexpr std::uint64_t kPerlClass = 8;          // \d \w \s: up to four ASCII ranges
constexpr std::uint64_t kNegatedPerlClass = 24;  // \D \W \S and ".": most of Unicode
constexpr std::uint64_t kPosixClass = 10;        // [:alpha:] and the like, ASCII
constexpr std::uint64_t kNegatedPosixClass = 30;
constexpr std::uint64_t kComplement = 24;        // what a negated class adds: all of Unicode
constexpr std::uint64_t kFoldedSpecial = 8;      // (?i)k: k, K and the Kelvin sign
constexpr std::uint64_t kProgramOverhead = 8;    // what RE2 adds to every program
// A position of a class compiled to more instructions than this weighs one
// more per such share in a search's width: a live thread at its start
// tries each of the UTF-8 lead ranges.
constexpr std::uint64_t kInstructionsPerWeight = 1024;
// The most moves and copies of places one scan makes (honest patterns make
// a few thousand; groups nested thousands deep around thousands of
// positions would make billions).
constexpr std::uint64_t kMaxPlaceMoves = 64 * kMaxTrackedPositions;

constexpr std::uint64_t kInf = std::numeric_limits<std::uint64_t>::max();
std::uint64_t add_inf(std::uint64_t a, std::uint64_t b) { return a > kInf - b ? kInf : a + b; }
std::uint64_t mul_inf(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kInf / b ? kInf : a * b;
}

// Instructions of the code points lo..hi in UTF-8, per encoded length n it
// spans: all code points of that length take RE2 a few byte sequences,
// part of them at most 2n - 1 sequences of n bytes, each an alternative.
std::uint64_t range_size(char32_t lo, char32_t hi) {
  constexpr char32_t kStarts[] = {0, 0x80, 0x800, 0x10000, 0x110000};
  constexpr std::uint64_t kWhole[] = {2, 4, 12, 16};
  if (lo > hi) return 1;
  std::uint64_t size = 0;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    const char32_t first = std::max(lo, kStarts[n - 1]);
    const char32_t last = std::min<char32_t>(hi, kStarts[n] - 1);
    if (first > last) continue;
    const bool whole = first == kStarts[n - 1] && last == kStarts[n] - 1;
    size += whole ? kWhole[n - 1] : (2 * n - 1) * (n + 1);
  }
  return size;
}

// The code points outside lo..hi.
std::uint64_t complement_size(char32_t lo, char32_t hi) {
  std::uint64_t size = 1;
  if (lo > 0) size += range_size(0, lo - 1);
  if (hi < 0x10FFFF) size += range_size(hi + 1, 0x10FFFF);
  return size;
}

std::uint64_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Under (?i) RE2 adds a letter's other cases: an ASCII letter is one
// case-folding byte range, but for k and s (whose other cases include
// the Kelvin sign and the long s); any other character at most three more
// characters of up to its length.
std::uint64_t folded_literal_size(char32_t c) {
  if (c < 0x80) {
    const char lower = static_cast<char>(std::tolower(static_cast<int>(c)));
    return lower == 'k' || lower == 's' ? kFoldedSpecial : 1;
  }
  return 4 * utf8_length(c) + 4;
}

// Under (?i) \w holds the Kelvin sign and the long s too, and \W loses
// them, each a few more ranges.
std::uint64_t perl_size(std::uint64_t size, bool fold) { return fold ? 2 * size : size; }

// A folded class holds each explicit range's other cases too.
std::uint64_t folded_range_size(char32_t lo, char32_t hi) { return 3 * range_size(lo, hi) + kFoldedSpecial; }

// "^" or "\A" first, after flag groups that do not set "m", and no
// quantifier after it (a "|" outside groups the scan finds).
bool starts_anchored(std::string_view p) {
  std::size_t j = 0;
  while (p.substr(j).starts_with("(?")) {
    std::size_t k = j + 2;
    while (k < p.size() && (std::isalpha(static_cast<unsigned char>(p[k])) || p[k] == '-')) {
      if (p[k] == 'm') return false;
      ++k;
    }
    if (k >= p.size() || p[k] != ')') return false;
    j = k + 1;
  }
  std::size_t after = 0;
  if (p.substr(j).starts_with("^")) {
    after = j + 1;
  } else if (p.substr(j).starts_with("\\A")) {
    after = j + 2;
  } else {
    return false;
  }
  return after >= p.size() || std::string_view("*+?{").find(p[after]) == std::string_view::npos;
}

// One position of the pattern: the range of character offsets at which a
// search anchored at the start can be there, and its weight.
struct Place {
  std::uint64_t lo;
  std::uint64_t hi;  // kInf: any offset from lo on
  std::uint64_t weight;
};

// Character lengths a part of the pattern can match.
struct Span {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

Span add(Span a, Span b) { return {add_inf(a.lo, b.lo), add_inf(a.hi, b.hi)}; }

// An atom: its instructions, its weight as a position, and the characters
// it consumes (assertions none).
struct Atom {
  std::uint64_t size = 1;
  std::uint64_t weight = 1;
  std::uint64_t length = 1;
  bool is_class = false;  // a class, a property or a class escape, ".": RE2 builds its ranges
};

std::uint64_t weight_of(std::uint64_t size) { return 1 + size / kInstructionsPerWeight; }

class Scanner {
 public:
  Scanner(std::string_view pattern, std::uint64_t limit, Captures captures, ClassQuestions questions)
      : p_(pattern),
        over_(limit + 1),
        captures_(captures == Captures::kKept),
        questions_left_(questions == ClassQuestions::kAsked ? kClassQuestionsPerScan : 0) {}

  // The program estimate (saturated at limit + 1) and the other figures
  // of the scan.
  RegexFigures figures() {
    scan();
    return {program_, class_instructions_, count_copies_, asked_};
  }

  // Whether a "|" stands outside every group.
  bool alternates_at_top() {
    scan();
    return top_level_alternation_;
  }

  // The search width.
  std::uint64_t width() {
    scan();
    if (!starts_anchored(p_) || top_level_alternation_ || any_byte_ || !tracking_) return std::max<std::uint64_t>(weight_, 1);
    // The most weight live at one offset: sweep the places' intervals,
    // ends before starts at the same offset.
    std::vector<std::pair<std::uint64_t, std::int64_t>> events;
    events.reserve(places_.size() * 2);
    for (const Place& place : places_) {
      events.emplace_back(place.lo, static_cast<std::int64_t>(place.weight));
      if (place.hi != kInf) events.emplace_back(place.hi + 1, -static_cast<std::int64_t>(place.weight));
    }
    std::sort(events.begin(), events.end());
    std::int64_t live = 0;
    std::int64_t most = 1;
    for (const auto& [offset, change] : events) {
      live += change;
      most = std::max(most, live);
    }
    return static_cast<std::uint64_t>(most);
  }

 private:
  struct Frame {
    std::uint64_t alternatives = 0;  // instructions of the alternatives before the current one
    std::uint64_t current = 0;       // of the current alternative so far
    std::uint64_t last = 0;          // of its last atom, which a quantifier repeats
    bool fold = false;               // under (?i)
    bool capture = false;            // a capturing group
    std::uint64_t weight = 0;        // weights of every position so far, counts multiplied
    std::uint64_t last_weight = 0;
    Span length;                     // of the current alternative so far
    std::optional<Span> alternatives_length;
    Span before_last;                // of the current alternative before its last atom
    Span last_length;
    std::size_t places_begin = 0;    // the frame's places start here in places_
    std::size_t last_begin = 0;      // the last atom's places start here
  };

  std::uint64_t sum(std::uint64_t a, std::uint64_t b) const { return a + b >= over_ ? over_ : a + b; }
  std::uint64_t product(std::uint64_t a, std::uint64_t b) const {
    if (a == 0 || b == 0) return 0;
    return a >= over_ || b >= over_ || a > (over_ - 1) / b ? over_ : a * b;
  }
  bool frame_over(const Frame& frame) const { return frame.current >= over_ || frame.alternatives >= over_; }

  void scan() {
    if (scanned_) return;
    scanned_ = true;
    std::vector<Frame> frames(1);
    for (i_ = 0; i_ < p_.size(); ++i_) {
      Frame& frame = frames.back();
      const char c = p_[i_];
      switch (c) {
        case '\\':
          if (i_ + 1 < p_.size() && p_[i_ + 1] == 'Q') {
            quoted(frame);
          } else {
            atom(frame, escape(frame.fold));
          }
          break;
        case '[':
          atom(frame, character_class(frame.fold));
          break;
        case '(':
          open_group(frames);
          break;
        case ')':
          if (frames.size() > 1) close_group(frames);
          break;
        case '|':
          if (frames.size() == 1) top_level_alternation_ = true;
          frame.alternatives = sum(frame.alternatives, sum(frame.current, 1));
          frame.current = 0;
          frame.last = 0;
          frame.alternatives_length = frame.alternatives_length
                                          ? Span{std::min(frame.alternatives_length->lo, frame.length.lo),
                                                 std::max(frame.alternatives_length->hi, frame.length.hi)}
                                          : frame.length;
          frame.length = {};
          frame.before_last = {};
          frame.last_length = {};
          frame.last_weight = 0;
          frame.last_begin = places_.size();
          break;
        case '*':
          repeat(frame, 0, kInf);
          break;
        case '+':
          repeat(frame, 1, kInf);
          break;
        case '?':
          repeat(frame, 0, 1);
          break;
        case '{':
          if (auto count = counted()) {
            repeat(frame, count->first, count->second);
          } else {
            atom(frame, {1, 1, 1});
          }
          break;
        case '.':
          atom(frame, {kNegatedPerlClass, 1, 1, true});
          break;
        case '^':
        case '$':
          atom(frame, {1, 1, 0});
          break;
        default: {
          const auto [bytes, code_point] = literal();
          atom(frame, {frame.fold ? folded_literal_size(code_point) : bytes, 1, 1});
          break;
        }
      }
      if (frame_over(frames.back())) {
        program_ = over_;
        return;
      }
    }
    while (frames.size() > 1) close_group(frames);
    const Frame& top = frames[0];
    program_ = sum(sum(sum(top.alternatives, top.current), top.alternatives ? 1 : 0), kProgramOverhead);
    weight_ = top.weight;
  }

  void atom(Frame& frame, Atom a) {
    if (a.is_class) class_instructions_ = sum(class_instructions_, a.size);
    frame.current = sum(frame.current, a.size);
    frame.last = a.size;
    frame.before_last = frame.length;
    frame.last_length = {a.length, a.length};
    frame.length = add(frame.length, frame.last_length);
    frame.weight = add_inf(frame.weight, a.weight);
    frame.last_weight = a.weight;
    frame.last_begin = places_.size();
    if (tracking_) place({frame.before_last.lo, frame.before_last.hi, a.weight});
  }

  void place(Place p) {
    if (places_.size() >= kMaxTrackedPositions) {
      stop_tracking();
      return;
    }
    places_.push_back(p);
  }

  // Every position counts as live from now on.
  void stop_tracking() {
    tracking_ = false;
    places_.clear();
    places_.shrink_to_fit();
  }

  // Whether the places may still be moved or copied `n` more times: past
  // kMaxPlaceMoves in all, tracking stops, so that deep groups around many
  // positions keep the scan linear in the text.
  bool may_move_places(std::uint64_t n) {
    place_moves_ = add_inf(place_moves_, n);
    if (place_moves_ <= kMaxPlaceMoves) return true;
    stop_tracking();
    return false;
  }

  // The last atom repeated at least `min` and at most `max` times (kInf:
  // unbounded), as RE2 writes it out: `max` copies, the optional ones each
  // behind an alternative (unbounded: `min` copies, the last one looping).
  void repeat(Frame& frame, std::uint64_t min, std::uint64_t max) {
    // A non-greedy mark belongs to the quantifier.
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '?') ++i_;
    const bool unbounded = max == kInf;
    const std::uint64_t copies = unbounded ? std::max<std::uint64_t>(min, 1) : max;
    const std::uint64_t extra = unbounded ? 2 : max - std::min(min, max) + 1;
    const std::uint64_t repeated = sum(product(frame.last, copies), extra);
    count_copies_ = sum(count_copies_, copies);
    frame.current = sum(frame.current - std::min(frame.current, frame.last), repeated);
    frame.last = repeated;

    const std::uint64_t atom_weight = frame.last_weight;
    frame.weight = add_inf(frame.weight - std::min(frame.weight, atom_weight), mul_inf(atom_weight, copies));
    frame.last_weight = mul_inf(atom_weight, copies);

    const Span one = frame.last_length;
    if (tracking_) {
      const std::size_t begin = frame.last_begin;
      const std::size_t end = places_.size();
      if (copies == 0) {
        places_.resize(begin);
      } else if (end == begin) {
        // Nothing to copy (an empty group).
      } else if (mul_inf(end - begin, copies) + begin > kMaxTrackedPositions ||
                 !may_move_places(mul_inf(end - begin, copies))) {
        stop_tracking();
      } else {
        for (std::uint64_t copy = 1; copy < copies; ++copy) {
          for (std::size_t k = begin; k < end; ++k) {
            const Place& first = places_[k];
            places_.push_back({add_inf(first.lo, mul_inf(copy, one.lo)), add_inf(first.hi, mul_inf(copy, one.hi)),
                               first.weight});
          }
        }
        if (unbounded) {
          // The last copy loops: it can be reached at any later offset.
          for (std::size_t k = places_.size() - (end - begin); k < places_.size(); ++k) places_[k].hi = kInf;
        }
      }
    }
    frame.last_length = {mul_inf(one.lo, min), unbounded ? kInf : mul_inf(one.hi, max)};
    frame.length = add(frame.before_last, frame.last_length);
  }

  // At "(": a group opens, or "(?flags)" sets flags for the rest of the
  // current one.
  void open_group(std::vector<Frame>& frames) {
    bool fold = frames.back().fold;
    bool capture = true;
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '?') {
      std::size_t j = i_ + 2;
      if (j < p_.size() && p_[j] == 'P') {
        const std::size_t close = p_.find('>', j);
        i_ = close == std::string_view::npos ? p_.size() - 1 : close;
        push_group(frames, fold, true);
        return;
      }
      bool negate = false;
      while (j < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[j])) || p_[j] == '-')) {
        if (p_[j] == '-') negate = true;
        if (p_[j] == 'i') fold = !negate;
        ++j;
      }
      if (j >= p_.size()) {
        i_ = p_.size() - 1;
        return;
      }
      i_ = j;
      if (p_[j] == ')') {
        frames.back().fold = fold;
        return;
      }
      capture = false;
    }
    push_group(frames, fold, capture);
  }

  void push_group(std::vector<Frame>& frames, bool fold, bool capture) {
    Frame group;
    group.fold = fold;
    group.capture = capture;
    group.places_begin = places_.size();
    group.last_begin = places_.size();
    frames.push_back(group);
  }

  // The innermost group closes and becomes the last atom of its parent,
  // its places moved to where the parent's text has got to.
  void close_group(std::vector<Frame>& frames) {
    const Frame group = frames.back();
    frames.pop_back();
    Frame& parent = frames.back();
    Span length = group.length;
    if (group.alternatives_length) {
      length = {std::min(length.lo, group.alternatives_length->lo), std::max(length.hi, group.alternatives_length->hi)};
    }
    // An alternative or a capture adds instructions; an empty group a no-op.
    std::uint64_t size = sum(group.alternatives, group.current);
    size = sum(size, group.alternatives ? 1 : 0);
    size = sum(size, group.capture && captures_ ? 2 : 1);

    parent.current = sum(parent.current, size);
    parent.last = size;
    parent.before_last = parent.length;
    parent.last_length = length;
    parent.length = add(parent.length, length);
    parent.weight = add_inf(parent.weight, group.weight);
    parent.last_weight = group.weight;
    parent.last_begin = group.places_begin;
    if (tracking_ && may_move_places(places_.size() - group.places_begin)) {
      for (std::size_t k = group.places_begin; k < places_.size(); ++k) {
        places_[k].lo = add_inf(places_[k].lo, parent.before_last.lo);
        places_[k].hi = add_inf(places_[k].hi, parent.before_last.hi);
      }
    }
  }

  // At "{": the counts of a counted repetition ({n}, {n,}, {n,m}), or
  // nothing when the brace is a literal.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counted() {
    // RE2 reads a count written with a leading zero ("{01}") as literal text.
    auto number = [&](std::size_t& j) -> std::optional<std::uint64_t> {
      std::uint64_t value = 0;
      const std::size_t start = j;
      if (j + 1 < p_.size() && p_[j] == '0' && p_[j + 1] >= '0' && p_[j + 1] <= '9') return std::nullopt;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
        value = std::min(sum(product(value, 10), static_cast<std::uint64_t>(p_[j] - '0')), over_);
        ++j;
      }
      return j > start ? std::optional<std::uint64_t>(value) : std::nullopt;
    };
    std::size_t j = i_ + 1;
    const auto min = number(j);
    if (!min || j >= p_.size()) return std::nullopt;
    std::uint64_t max = *min;
    if (p_[j] == ',') {
      ++j;
      if (const auto given = number(j)) {
        max = std::max(*given, *min);
      } else {
        max = kInf;
      }
    }
    if (j >= p_.size() || p_[j] != '}') return std::nullopt;
    i_ = j;
    return std::pair{*min, max};
  }

  // At a character that stands for itself: its UTF-8 bytes and code point.
  std::pair<std::uint64_t, char32_t> literal() {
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

  // At "\Q": literal characters up to "\E", each a position.
  void quoted(Frame& frame) {
    const std::size_t end = p_.find("\\E", i_ + 2);
    const std::size_t stop = end == std::string_view::npos ? p_.size() : end;
    for (i_ += 2; i_ < stop; ++i_) {
      const auto [bytes, code_point] = literal();
      atom(frame, {frame.fold ? folded_literal_size(code_point) : bytes, 1, 1});
    }
    i_ = end == std::string_view::npos ? p_.size() - 1 : end + 1;
  }

  // One escape, inside a class or out: what it stands for.
  struct Escape {
    enum Kind { kCodePoint, kPerl, kNegatedPerl, kProperty, kAssertion, kAnyByte } kind = kCodePoint;
    char32_t code_point = 0;
    std::string_view text;  // a property escape as written
  };

  Escape read_escape() {
    const std::size_t start = i_;
    if (i_ + 1 >= p_.size()) return {};
    const char e = p_[++i_];
    switch (e) {
      case 'd':
      case 'w':
      case 's':
        return {Escape::kPerl};
      case 'D':
      case 'W':
      case 'S':
        return {Escape::kNegatedPerl};
      case 'b':
      case 'B':
      case 'A':
      case 'z':
        return {Escape::kAssertion};
      case 'C':
        return {Escape::kAnyByte};
      case 'p':
      case 'P': {
        std::size_t end = i_ + 1;
        if (end < p_.size() && p_[end] == '{') end = p_.find('}', end);
        if (end >= p_.size()) {
          i_ = p_.size() - 1;
          return {};
        }
        i_ = end;
        return {Escape::kProperty, 0, p_.substr(start, end + 1 - start)};
      }
      case 'x': {
        char32_t code_point = 0;
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '{') {
          const std::size_t close = p_.find('}', i_);
          const std::size_t end = close == std::string_view::npos ? p_.size() : close;
          for (std::size_t j = i_ + 2; j < end; ++j) {
            const int digit = hex_digit_value(p_[j]);
            if (digit >= 0) code_point = std::min<char32_t>(code_point * 16 + digit, 0x10FFFF);
          }
          i_ = end == p_.size() ? p_.size() - 1 : end;
        } else {
          for (int k = 0; k < 2 && i_ + 1 < p_.size() && hex_digit_value(p_[i_ + 1]) >= 0; ++k) {
            code_point = code_point * 16 + hex_digit_value(p_[++i_]);
          }
        }
        return {Escape::kCodePoint, code_point};
      }
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      char32_t code_point = static_cast<char32_t>(e - '0');
      for (int k = 0; k < 2 && i_ + 1 < p_.size() && p_[i_ + 1] >= '0' && p_[i_ + 1] <= '7'; ++k) {
        code_point = code_point * 8 + static_cast<char32_t>(p_[++i_] - '0');
      }
      return {Escape::kCodePoint, code_point};
    }
    if (static_cast<unsigned char>(e) >= 0x80) return {Escape::kCodePoint, literal().second};
    return {Escape::kCodePoint, static_cast<char32_t>(static_cast<unsigned char>(e))};
  }

  // What RE2 compiles of a property, folded and negated as asked.
  static std::uint64_t property_size(std::string_view escape, bool fold, bool negated) {
    std::string text = fold ? "(?i)" : "";
    if (negated) {
      text.append("[^").append(escape).append("]");
    } else {
      text.append(escape);
    }
    return std::max<std::uint64_t>(re2_property_size(text), 1);
  }

  // At "\" outside a class.
  Atom escape(bool fold) {
    const Escape e = read_escape();
    switch (e.kind) {
      case Escape::kPerl:
        return {perl_size(kPerlClass, fold), 1, 1, true};
      case Escape::kNegatedPerl:
        return {perl_size(kNegatedPerlClass, fold), 1, 1, true};
      case Escape::kAssertion:
        return {1, 1, 0};
      case Escape::kAnyByte:
        any_byte_ = true;
        return {1, 1, 1};
      case Escape::kProperty: {
        const std::uint64_t size = property_size(e.text, fold, false);
        return {size, weight_of(size), 1, true};
      }
      case Escape::kCodePoint:
        break;
    }
    return {fold ? folded_literal_size(e.code_point) : utf8_length(e.code_point), 1, 1};
  }

  // At "[": a class, up to its "]".
  Atom character_class(bool fold) {
    const std::size_t start = i_;
    ++i_;
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    // Members other than explicit ranges cost what they cost (negated:
    // what their complements cost); explicit ranges are gathered, so that
    // a negated class of them alone is costed by its complement.
    std::uint64_t others = 0;
    std::uint64_t members = 0;
    bool plain_ascii = !negated;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    // A "]" first is a member.
    bool first = true;
    for (; i_ < p_.size() && (p_[i_] != ']' || first); ++i_) {
      first = false;
      ++members;
      if (p_.substr(i_).starts_with("[:")) {
        const std::size_t close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          const bool posix_negated = p_.substr(i_ + 2).starts_with("^");
          others = sum(others, negated != posix_negated ? kNegatedPosixClass : kPosixClass);
          if (posix_negated) plain_ascii = false;
          i_ = close + 1;
          continue;
        }
      }
      const std::optional<char32_t> low = member(fold, negated, others, plain_ascii);
      if (i_ + 2 < p_.size() && p_[i_ + 1] == '-' && p_[i_ + 2] != ']') {
        i_ += 2;
        const std::optional<char32_t> high = member(fold, negated, others, plain_ascii);
        if (low && high) {
          ranges.emplace_back(*low, *high);
        } else {
          if (low) ranges.emplace_back(*low, *low);
          if (high) ranges.emplace_back(*high, *high);
        }
        continue;
      }
      if (low) ranges.emplace_back(*low, *low);
    }
    if (i_ >= p_.size()) i_ = p_.size() - 1;

    std::uint64_t size = sum(1, sum(others, members));
    for (const auto& [lo, hi] : ranges) {
      if (hi >= 0x80) plain_ascii = false;
    }
    const bool union_with_property = members > 1 && p_.substr(start, i_ + 1 - start).find("\\p") != std::string_view::npos;
    if (!negated) {
      for (const auto& [lo, hi] : ranges) size = sum(size, fold ? folded_range_size(lo, hi) : range_size(lo, hi));
    } else if (others == 0) {
      size = sum(size, complement_of(ranges, fold));
    } else {
      size = sum(size, kComplement);
      for (const auto& [lo, hi] : ranges) {
        size = sum(size, fold ? sum(product(complement_size(lo, hi), 3), kFoldedSpecial) : complement_size(lo, hi));
      }
    }
    // A class of several members with a Unicode property among them costs
    // less than its members apart, since RE2 merges their ranges: for the
    // first kClassQuestionsPerScan such classes of a pattern, whether or
    // not the process knows them already (so that the estimate is the
    // pattern's alone), RE2 is asked what the whole class compiles to (a
    // millisecond or a few for the largest, once per process).
    if ((union_with_property || (negated && others > 0)) && questions_left_ > 0) {
      --questions_left_;
      ++asked_;
      std::string text = fold ? "(?i)" : "";
      text.append(p_.substr(start, i_ + 1 - start));
      if (const std::uint64_t asked = re2_class_size(text); asked > 0) size = std::min(size, asked);
    }
    return {size, plain_ascii ? 1 : weight_of(size), 1, true};
  }

  // The code points no explicit range holds, as UTF-8 sequences.
  std::uint64_t complement_of(std::vector<std::pair<char32_t, char32_t>> ranges, bool fold) const {
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t size = 0;
    char32_t next = 0;  // the first code point not yet covered
    bool done = false;
    for (const auto& [lo, hi] : ranges) {
      if (lo > hi) continue;
      if (lo > next) size = sum(size, range_size(next, lo - 1) + 1);
      if (hi >= 0x10FFFF) {
        done = true;
        break;
      }
      next = std::max<char32_t>(next, hi + 1);
    }
    if (!done) size = sum(size, range_size(next, 0x10FFFF) + 1);
    return fold ? sum(product(size, 3), 2 * kFoldedSpecial) : size;
  }

  // One member of a class: its code point when it is a single character;
  // otherwise what it costs is added to `others` (negated: its complement).
  std::optional<char32_t> member(bool fold, bool negated, std::uint64_t& others, bool& plain_ascii) {
    if (p_[i_] != '\\') return literal().second;
    const Escape e = read_escape();
    switch (e.kind) {
      case Escape::kCodePoint:
        return e.code_point;
      case Escape::kPerl:
        others = sum(others, perl_size(negated ? kNegatedPerlClass : kPerlClass, fold));
        return std::nullopt;
      case Escape::kNegatedPerl:
        others = sum(others, perl_size(negated ? kPerlClass : kNegatedPerlClass, fold));
        plain_ascii = false;
        return std::nullopt;
      case Escape::kProperty:
        others = sum(others, property_size(e.text, fold, negated));
        plain_ascii = false;
        return std::nullopt;
      case Escape::kAssertion:
      case Escape::kAnyByte:
        break;
    }
    // Not valid in a class: RE2 will say so.
    others = sum(others, 1);
    return std::nullopt;
  }

  std::string_view p_;
  std::uint64_t over_;
  bool captures_;
  std::size_t i_ = 0;
  bool scanned_ = false;
  std::uint64_t program_ = 0;
  std::uint64_t weight_ = 0;
  std::uint64_t class_instructions_ = 0;
  std::uint64_t count_copies_ = 0;
  std::vector<Place> places_;
  bool tracking_ = true;
  std::uint64_t place_moves_ = 0;
  int questions_left_;
  std::uint64_t asked_ = 0;
  bool top_level_alternation_ = false;
  bool any_byte_ = false;
};

// RE2's compiler refuses a program past max_mem * 2/3 less its header, in
// instructions of 8 bytes, before flattening. A budget of 12 n + 12 bytes
// lets it compile n + 1 less the header's share; what it compiles of a text
// is found as the least such n, less that of "a" (fail, byte, match and
// the two of the unanchored loop), bisected to within a 32nd.
bool compiles_within(const std::string& text, std::uint64_t n) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  options.set_max_mem(static_cast<std::int64_t>(12 * n + 12));
  return RE2(text, options).ok();
}

std::uint64_t least_within(const std::string& text, std::uint64_t fails, std::uint64_t compiles,
                           std::uint64_t precision) {
  while (fails + precision < compiles) {
    const std::uint64_t middle = fails + (compiles - fails) / 2;
    if (compiles_within(text, middle)) {
      compiles = middle;
    } else {
      fails = middle;
    }
  }
  return compiles;
}

std::uint64_t compiled_size(const std::string& text) {
  static const std::uint64_t baseline = least_within("a", 0, 1 << 12, 1);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  const RE2 alone(text, options);
  if (!alone.ok()) return 0;
  // Flattening takes out about a quarter of a class's instructions (the
  // alternatives between its byte sequences), never more than half.
  const auto flattened = static_cast<std::uint64_t>(alone.ProgramSize());
  std::uint64_t compiles = 2 * flattened + baseline + 64;
  if (!compiles_within(text, compiles)) return compiles;
  const std::uint64_t fails = flattened + baseline > 16 ? flattened + baseline - 16 : 0;
  const std::uint64_t least = least_within(text, fails, compiles, std::max<std::uint64_t>(flattened / 32, 1));
  return least - std::min(least, baseline) + 2;
}

// Answers RE2 gave about class texts, up to a bound: the process keeps
// them only while there is room.
class AskedSizes {
 public:
  std::uint64_t size_of(std::string_view class_text) {
    constexpr std::size_t kMaxKnown = 4096;
    {
      std::lock_guard lock(mutex_);
      if (const auto found = known_.find(class_text); found != known_.end()) return found->second;
    }
    const std::string key(class_text);
    const std::uint64_t size = compiled_size(key);
    if (size == 0) return 0;
    std::lock_guard lock(mutex_);
    if (known_.size() < kMaxKnown) known_.emplace(key, size);
    return size;
  }

 private:
  std::mutex mutex_;
  hash::TextMap<std::uint64_t> known_;
};

}  // namespace

RegexFigures re2_program_figures(std::string_view pattern, std::uint64_t limit, Captures captures,
                                 ClassQuestions questions) {
  return Scanner(pattern, limit, captures, questions).figures();
}

std::uint64_t re2_program_estimate(std::string_view pattern, std::uint64_t limit, Captures captures,
                                   ClassQuestions questions, std::uint64_t* classes_asked) {
  const RegexFigures figures = re2_program_figures(pattern, limit, captures, questions);
  if (classes_asked != nullptr) *classes_asked = figures.classes_asked;
  return figures.program;
}

std::string program_limit_message(std::uint64_t limit) {
  return fmt::format("pattern would compile to more than the limit of {} instructions (a count writes its atom out "
                     "that many times)",
                     group_digits(limit));
}

std::optional<std::string> program_over_limit(std::string_view pattern, std::uint64_t limit, Captures captures,
                                              ClassQuestions questions) {
  if (re2_program_estimate(pattern, limit, captures, questions) <= limit) return std::nullopt;
  return program_limit_message(limit);
}

std::uint64_t re2_search_width(std::string_view pattern, ClassQuestions questions) {
  return Scanner(pattern, std::numeric_limits<std::uint64_t>::max() - 1, Captures::kDropped, questions).width();
}

bool re2_anchored_start(std::string_view pattern) {
  // Where the pattern anchors needs no class's size.
  Scanner scanner(pattern, std::numeric_limits<std::uint64_t>::max() - 1, Captures::kDropped, ClassQuestions::kSummed);
  return starts_anchored(pattern) && !scanner.alternates_at_top();
}

std::uint64_t re2_class_size(std::string_view class_text) {
  static AskedSizes classes;
  return classes.size_of(class_text);
}

std::uint64_t re2_property_size(std::string_view property_text) {
  static AskedSizes properties;
  return properties.size_of(property_text);
}

}  // namespace vesnar::platform::text
