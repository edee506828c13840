// The pattern matcher of the bounded string library.
//
// A depth-first search over the pattern with an explicit stack of choice
// points (no native recursion, so no depth limit): an optional item leaves one
// choice point, a greedy repetition one that gives back a character at a time,
// a lazy repetition one that takes one more. Captures are undone on
// backtracking from the level and the trail of closed captures each choice
// point records. Every item tried at a subject position is one step, and a
// set ("[...]") costs as well one step per kBytesPerStep bytes of it each
// time it is read.
#include <array>
#include <cstring>

#include "lua_lint/bounded_internal.h"

namespace vesnar::lua_lint::bounded {
namespace {

// Character classes of the C locale, whatever the process locale is.
enum ClassBit : std::uint16_t {
  kAlpha = 1 << 0,
  kCntrl = 1 << 1,
  kDigit = 1 << 2,
  kGraph = 1 << 3,
  kLower = 1 << 4,
  kPunct = 1 << 5,
  kSpace = 1 << 6,
  kUpper = 1 << 7,
  kAlnum = 1 << 8,
  kXdigit = 1 << 9,
  kZero = 1 << 10,  // %z: the byte 0, a deprecated class Lua 5.4 still accepts
};

constexpr std::array<std::uint16_t, 256> make_class_bits() {
  std::array<std::uint16_t, 256> bits{};
  for (int c = 0; c < 256; ++c) {
    std::uint16_t b = 0;
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (upper) b |= kUpper | kAlpha | kAlnum;
    if (lower) b |= kLower | kAlpha | kAlnum;
    if (digit) b |= kDigit | kAlnum | kXdigit;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) b |= kXdigit;
    if (c < 32 || c == 127) b |= kCntrl;
    if (c == ' ' || (c >= '\t' && c <= '\r')) b |= kSpace;
    if (c == 0) b |= kZero;
    if (c >= 33 && c <= 126) {
      b |= kGraph;
      if (!upper && !lower && !digit) b |= kPunct;
    }
    bits[c] = b;
  }
  return bits;
}

// For a class letter (either case) the bit it tests; 0 for anything else.
constexpr std::array<std::uint16_t, 256> make_class_letters() {
  std::array<std::uint16_t, 256> letters{};
  const struct {
    char letter;
    std::uint16_t bit;
  } table[] = {{'a', kAlpha}, {'c', kCntrl}, {'d', kDigit}, {'g', kGraph}, {'l', kLower},
               {'p', kPunct}, {'s', kSpace}, {'u', kUpper}, {'w', kAlnum}, {'x', kXdigit}, {'z', kZero}};
  for (const auto& entry : table) {
    letters[static_cast<unsigned char>(entry.letter)] = entry.bit;
    letters[static_cast<unsigned char>(entry.letter - 'a' + 'A')] = entry.bit;
  }
  return letters;
}

constexpr std::array<std::uint16_t, 256> kClassBits = make_class_bits();
constexpr std::array<std::uint16_t, 256> kClassLetters = make_class_letters();

inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }

// Does c belong to class %cl? A non-class character stands for itself;
// an upper-case class letter is the complement.
inline bool class_match(unsigned char c, unsigned char cl) {
  const std::uint16_t bit = kClassLetters[cl];
  if (bit == 0) return cl == c;
  const bool in = (kClassBits[c] & bit) != 0;
  return (cl >= 'A' && cl <= 'Z') ? !in : in;
}

// Does c belong to the set p..ec, where p is at '[' and ec at its ']'?
inline bool set_match(unsigned char c, const char* p, const char* ec) {
  bool found = true;
  ++p;
  if (*p == '^') {
    found = false;
    ++p;
  }
  for (; p < ec; ++p) {
    if (*p == '%') {
      ++p;
      if (class_match(c, uc(*p))) return found;
    } else if (p[1] == '-' && p + 2 < ec) {
      if (uc(p[0]) <= c && c <= uc(p[2])) return found;
      p += 2;
    } else if (uc(*p) == c) {
      return found;
    }
  }
  return !found;
}

enum FrameKind : std::uint8_t { kOption, kGreedy, kLazy };

}  // namespace

PatternMatcher::PatternMatcher(lua_State* L, Meter& meter, const char* src, std::size_t src_len,
                               const char* pat, std::size_t pat_len, int slot)
    : L_(L),
      meter_(meter),
      src_(src),
      src_end_(src + src_len),
      pat_end_(pat + pat_len),
      slot_(slot),
      capacity_(kInlineFrames),
      frames_(inline_frames_) {}

// The end of the single-character class starting at p (one past it).
const char* PatternMatcher::class_end(const char* p) {
  const char* const start = p;
  const char c = *p++;
  if (c == '%') {
    if (p == pat_end_) luaL_error(L_, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (c == '[') {
    if (p < pat_end_ && *p == '^') ++p;
    // The first character is a member even when it is ']'.
    do {
      if (p == pat_end_) luaL_error(L_, "malformed pattern (missing ']')");
      const char d = *p++;
      if (d == '%' && p < pat_end_) ++p;
    } while (p == pat_end_ || *p != ']');
    charge_set(start, p + 1, 1);
    return p + 1;
  }
  return p;
}

void PatternMatcher::charge_set(const char* p, const char* ep, std::size_t scans) {
  meter_.charge(static_cast<std::size_t>(ep - p) / kBytesPerStep * scans);
}

inline bool PatternMatcher::single(const char* s, const char* p, const char* ep) {
  if (s >= src_end_) return false;
  const unsigned char c = uc(*s);
  switch (*p) {
    case '.':
      return true;
    case '%':
      return class_match(c, uc(p[1]));
    case '[':
      charge_set(p, ep, 1);
      return set_match(c, p, ep - 1);
    default:
      return uc(*p) == c;
  }
}

// How many characters from s on match the item p..ep, as many as possible.
std::size_t PatternMatcher::count_repeats(const char* s, const char* p, const char* ep) {
  const char* q = s;
  switch (*p) {
    case '.':
      q = src_end_;
      break;
    case '%': {
      const unsigned char cl = uc(p[1]);
      while (q < src_end_ && class_match(uc(*q), cl)) ++q;
      break;
    }
    case '[':
      for (; q < src_end_; ++q) {
        charge_set(p, ep, 1);
        if (!set_match(uc(*q), p, ep - 1)) break;
      }
      break;
    default: {
      const char c = *p;
      while (q < src_end_ && *q == c) ++q;
      break;
    }
  }
  return static_cast<std::size_t>(q - s);
}

// %bxy with p just after "%b".
const char* PatternMatcher::match_balance(const char* s, const char* p) {
  if (p + 1 >= pat_end_) luaL_error(L_, "malformed pattern (missing arguments to '%%b')");
  if (s >= src_end_ || *s != p[0]) return nullptr;
  const char open = p[0];
  const char close = p[1];
  const char* start = s;
  std::size_t depth = 1;
  const char* found = nullptr;
  while (++s < src_end_) {
    if (*s == close) {
      if (--depth == 0) {
        found = s + 1;
        break;
      }
    } else if (*s == open) {
      ++depth;
    }
  }
  meter_.charge(static_cast<std::size_t>(s - start));
  return found;
}

const char* PatternMatcher::match_back_reference(const char* s, char digit) {
  const int l = digit - '1';
  if (l < 0 || l >= level_ || captures_[l].len == kCaptureUnfinished) {
    luaL_error(L_, "invalid capture index %%%d", l + 1);
  }
  const std::ptrdiff_t len = captures_[l].len;
  if (len == kCapturePosition) return nullptr;  // never equal to subject text
  meter_.charge_bytes(static_cast<std::size_t>(len));
  if (src_end_ - s >= len && std::memcmp(captures_[l].init, s, static_cast<std::size_t>(len)) == 0) {
    return s + len;
  }
  return nullptr;
}

void PatternMatcher::open_capture(const char* s, std::ptrdiff_t what) {
  if (level_ >= kMaxCaptures) luaL_error(L_, "too many captures");
  captures_[level_].init = s;
  captures_[level_].len = what;
  ++level_;
}

void PatternMatcher::close_capture(const char* s) {
  int l = level_ - 1;
  while (l >= 0 && captures_[l].len != kCaptureUnfinished) --l;
  if (l < 0) luaL_error(L_, "invalid pattern capture");
  captures_[l].len = s - captures_[l].init;
  // Each capture closes at most once on a path, so the trail never exceeds
  // the number of captures.
  trail_[trail_top_++] = static_cast<std::uint8_t>(l);
}

void PatternMatcher::grow() {
  // Doubling keeps the copies linear; the userdata lives in the reserved slot
  // until the call returns.
  const std::size_t limit = static_cast<std::size_t>(-1) / (2 * sizeof(Frame));
  if (capacity_ >= limit) luaL_error(L_, "not enough memory");
  const std::size_t capacity = capacity_ * 2;
  void* block = lua_newuserdatauv(L_, capacity * sizeof(Frame), 0);
  std::memcpy(block, frames_, top_ * sizeof(Frame));
  lua_replace(L_, slot_);
  frames_ = static_cast<Frame*>(block);
  capacity_ = capacity;
}

inline Frame& PatternMatcher::push_frame() {
  if (top_ == capacity_) [[unlikely]] {
    grow();
  }
  Frame& f = frames_[top_++];
  f.level = static_cast<std::uint8_t>(level_);
  f.trail = static_cast<std::uint8_t>(trail_top_);
  return f;
}

const char* PatternMatcher::match(const char* s, const char* p) {
  level_ = 0;
  trail_top_ = 0;
  top_ = 0;
  meter_.charge(1);
  for (;;) {
    if (p == pat_end_) return s;
    meter_.charge(1);
    switch (*p) {
      case '(':
        if (p + 1 < pat_end_ && p[1] == ')') {
          open_capture(s, kCapturePosition);
          p += 2;
        } else {
          open_capture(s, kCaptureUnfinished);
          p += 1;
        }
        continue;
      case ')':
        close_capture(s);
        ++p;
        continue;
      case '$':
        if (p + 1 == pat_end_) {
          if (s == src_end_) return s;
          goto backtrack;
        }
        break;  // a '$' elsewhere is an ordinary character
      case '%':
        if (p + 1 < pat_end_) {
          const char next = p[1];
          if (next == 'b') {
            s = match_balance(s, p + 2);
            if (s == nullptr) goto backtrack;
            p += 4;
            continue;
          }
          if (next == 'f') {
            p += 2;
            if (p == pat_end_ || *p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
            const char* ep = class_end(p);
            // The subject's ends count as "\0".
            const unsigned char prev = s == src_ ? 0 : uc(s[-1]);
            const unsigned char cur = s < src_end_ ? uc(*s) : 0;
            charge_set(p, ep, 2);
            if (set_match(prev, p, ep - 1) || !set_match(cur, p, ep - 1)) goto backtrack;
            p = ep;
            continue;
          }
          if (next >= '0' && next <= '9') {
            s = match_back_reference(s, next);
            if (s == nullptr) goto backtrack;
            p += 2;
            continue;
          }
        }
        break;
      default:
        break;
    }
    {
      // A single-character class, maybe with a repetition suffix.
      const char* ep = class_end(p);
      const char suffix = ep < pat_end_ ? *ep : '\0';
      switch (suffix) {
        case '?':
          if (single(s, p, ep)) {
            Frame& f = push_frame();
            f.kind = kOption;
            f.s = s;
            f.p = ep + 1;
            ++s;
          }
          p = ep + 1;
          continue;
        case '+':
          if (!single(s, p, ep)) goto backtrack;
          ++s;
          [[fallthrough]];
        case '*': {
          const std::size_t n = count_repeats(s, p, ep);
          meter_.charge(n);
          if (n > 0) {
            Frame& f = push_frame();
            f.kind = kGreedy;
            f.s = s;
            f.p = ep + 1;
            f.count = n;
            s += n;
          }
          p = ep + 1;
          continue;
        }
        case '-': {
          Frame& f = push_frame();
          f.kind = kLazy;
          f.s = s;
          f.p = p;
          f.ep = ep;
          p = ep + 1;
          continue;
        }
        default:
          if (!single(s, p, ep)) goto backtrack;
          ++s;
          p = ep;
          continue;
      }
    }
  backtrack:
    for (;;) {
      if (top_ == 0) return nullptr;
      Frame& f = frames_[top_ - 1];
      while (trail_top_ > f.trail) captures_[trail_[--trail_top_]].len = kCaptureUnfinished;
      level_ = f.level;
      meter_.charge(1);
      if (f.kind == kOption) {
        s = f.s;
        p = f.p;
        --top_;
        break;
      }
      if (f.kind == kGreedy) {
        --f.count;
        s = f.s + f.count;
        p = f.p;
        if (f.count == 0) --top_;
        break;
      }
      // Lazy: take one more character if the item matches it.
      if (single(f.s, f.p, f.ep)) {
        ++f.s;
        s = f.s;
        p = f.ep + 1;
        break;
      }
      --top_;
    }
  }
}

Capture PatternMatcher::capture(int i, const char* s, const char* e) {
  if (i >= level_) {
    if (i != 0) luaL_error(L_, "invalid capture index %%%d", i + 1);
    return Capture{s, e - s};
  }
  const Capture& c = captures_[i];
  if (c.len == kCaptureUnfinished) luaL_error(L_, "unfinished capture");
  return c;
}

void PatternMatcher::push_capture(int i, const char* s, const char* e) {
  const Capture c = capture(i, s, e);
  if (c.len == kCapturePosition) {
    lua_pushinteger(L_, static_cast<lua_Integer>(c.init - src_) + 1);
  } else {
    lua_pushlstring(L_, c.init, static_cast<std::size_t>(c.len));
  }
}

int PatternMatcher::push_captures(const char* s, const char* e) {
  const int n = (level_ == 0 && s != nullptr) ? 1 : level_;
  luaL_checkstack(L_, n, "too many captures");
  for (int i = 0; i < n; ++i) push_capture(i, s, e);
  return n;
}

}  // namespace vesnar::lua_lint::bounded
