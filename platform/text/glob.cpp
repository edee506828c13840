// Glob compilation into star-separated segments of atoms, and segment-wise
// matching with leftmost placement (see the header for why that is enough).
#include "platform/text/glob.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace vesnar::platform::text {

std::string GlobError::display() const { return fmt::format("{} at byte {} of glob pattern", message, offset); }

namespace {

// A cursor over the pattern's bytes. peek() looks at one byte, which is enough to spot syntax
// because no byte of a multi-byte UTF-8 character is ASCII; take() steps over a whole character.
// Neither checks for the end, so done() must be false before either is called.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const noexcept { return pos >= text.size(); }
  char peek() const noexcept { return text[pos]; }
  char32_t take() noexcept {
    const Decoded d = decode_utf8(text, pos);
    pos += d.length;
    return d.scalar;
  }
};

// One element per character, so that positions and lengths in matching count characters and "?"
// takes a whole one. A character has at least one byte, so the byte count reserves enough.
std::u32string decode_all(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    out.push_back(d.scalar);
    i += d.length;
  }
  return out;
}

}  // namespace

std::expected<Glob, GlobError> Glob::compile(std::string_view pattern) {
  if (std::size_t bad = first_invalid_utf8(pattern); bad != pattern.size()) {
    return std::unexpected(GlobError{bad, "invalid UTF-8"});
  }
  Glob g;
  g.pattern_ = std::string(pattern);
  // The head segment exists from the start, so back() is valid below and a pattern that opens with
  // a star keeps an empty head.
  g.segments_.emplace_back();
  Reader r{pattern};
  while (!r.done()) {
    const std::size_t start = r.pos;
    const char c = r.peek();
    if (c == '*') {
      ++r.pos;
      // A star opens a segment unless the last one is still empty, but the empty head never stands
      // in for it: "*a" gives {"", "a"}, "a**b" gives {"a", "b"} and "**" gives {"", ""}.
      // matches() relies on a head and a tail whenever has_star_ is set.
      g.has_star_ = true;
      // Consecutive stars are one star.
      if (!g.segments_.back().empty() || g.segments_.size() == 1) g.segments_.emplace_back();
      continue;
    }
    if (c == '?') {
      ++r.pos;
      g.segments_.back().push_back(Atom{Atom::Kind::Any});
      continue;
    }
    if (c == '\\') {
      ++r.pos;
      if (r.done()) return std::unexpected(GlobError{start, "dangling escape"});
      g.segments_.back().push_back(Atom{Atom::Kind::Char, r.take()});
      continue;
    }
    if (c != '[') {
      g.segments_.back().push_back(Atom{Atom::Kind::Char, r.take()});
      continue;
    }
    // Character class.
    ++r.pos;
    Class klass;
    if (!r.done() && r.peek() == '!') {
      klass.negated = true;
      ++r.pos;
    }
    // Keeps a "]" in first place from closing the class, so a closed class has at least one
    // member, and "[]" runs to the end and is reported as unclosed.
    bool first = true;
    bool closed = false;
    while (!r.done()) {
      if (r.peek() == ']' && !first) {
        ++r.pos;
        closed = true;
        break;
      }
      first = false;
      const std::size_t item_start = r.pos;
      // Needs at least one byte left. An escaped "-" is taken here as a member and so never
      // reaches the range test below: "[a\-z]" holds "a", "-" and "z".
      auto take_member = [&]() -> std::expected<char32_t, GlobError> {
        if (r.peek() == '\\') {
          ++r.pos;
          if (r.done()) return std::unexpected(GlobError{r.pos - 1, "dangling escape"});
        }
        return r.take();
      };
      auto lo = take_member();
      if (!lo) return std::unexpected(lo.error());
      // A lone member is stored as the range from itself to itself, so atom_matches has only
      // ranges to test.
      char32_t hi = *lo;
      // "a-z" is a range unless the "-" is the last member ("[a-]").
      if (r.pos + 1 < pattern.size() && r.peek() == '-' && pattern[r.pos + 1] != ']') {
        ++r.pos;
        auto end = take_member();
        if (!end) return std::unexpected(end.error());
        hi = *end;
        if (hi < *lo) return std::unexpected(GlobError{item_start, "character range is out of order"});
      }
      klass.ranges.push_back(Range{*lo, hi});
    }
    if (!closed) return std::unexpected(GlobError{start, "unclosed character class"});
    g.classes_.push_back(std::move(klass));
    g.segments_.back().push_back(Atom{Atom::Kind::Class, 0, g.classes_.size() - 1});
  }
  return g;
}

bool Glob::atom_matches(const Atom& atom, char32_t c) const noexcept {
  switch (atom.kind) {
    case Atom::Kind::Char:
      return atom.ch == c;
    case Atom::Kind::Any:
      return true;
    case Atom::Kind::Class: {
      const Class& k = classes_[atom.klass];
      bool in = false;
      for (const Range& r : k.ranges) {
        if (c >= r.lo && c <= r.hi) {
          in = true;
          break;
        }
      }
      // For "[!a-c]", "b" is in and negated, which gives false; "d" is not in, which gives true.
      return in != k.negated;
    }
  }
  return false;
}

bool Glob::segment_at(const std::vector<Atom>& seg, const std::u32string& text, std::size_t pos) const noexcept {
  // An empty segment passes at any position up to the text's end, which is how an empty head or
  // tail matches.
  if (pos + seg.size() > text.size()) return false;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (!atom_matches(seg[i], text[pos + i])) return false;
  }
  return true;
}

bool Glob::matches(std::string_view text_bytes) const {
  const std::u32string text = decode_all(text_bytes);
  if (!has_star_) {
    const auto& seg = segments_.front();
    // segment_at ignores what follows the segment, so the lengths must be equal for the whole text
    // to be covered.
    return seg.size() == text.size() && segment_at(seg, text, 0);
  }
  // segments_: [head, middle..., tail] with at least head and tail.
  const auto& head = segments_.front();
  const auto& tail = segments_.back();
  // Head and tail may not share characters: "ab*ba" must not match "aba", as 2 + 2 > 3. This also
  // keeps the subtraction for tail_start from wrapping around.
  if (head.size() + tail.size() > text.size()) return false;
  if (!segment_at(head, text, 0)) return false;
  const std::size_t tail_start = text.size() - tail.size();
  if (!segment_at(tail, text, tail_start)) return false;
  std::size_t pos = head.size();
  for (std::size_t s = 1; s + 1 < segments_.size(); ++s) {
    const auto& seg = segments_[s];
    bool found = false;
    // A middle segment must end before the tail begins.
    while (pos + seg.size() <= tail_start) {
      if (segment_at(seg, text, pos)) {
        found = true;
        break;
      }
      ++pos;
    }
    if (!found) return false;
    // The next segment starts after this one, so no character serves twice: "*a*a*" fails on "ba",
    // where the first "a" leaves pos at the end.
    pos += seg.size();
  }
  return true;
}

std::expected<bool, GlobError> glob_match(std::string_view pattern, std::string_view text) {
  auto g = Glob::compile(pattern);
  if (!g) return std::unexpected(g.error());
  return g->matches(text);
}

}  // namespace vesnar::platform::text
