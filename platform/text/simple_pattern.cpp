// Parses the anchored ASCII shape into a list of byte sets with counts and
// matches it greedily.
#include "platform/text/simple_pattern.h"

#include <cctype>
#include <cstdint>
#include <string_view>

namespace vesnar::platform::text {

// Walks the atoms in order, each taking as many bytes as its set and maximum allow, and never
// backs up. This is correct only because parse refuses patterns where a shorter run of one atom
// could let a later one match, so a failed minimum settles the answer.
bool SimplePattern::search(std::string_view text) const {
  std::size_t pos = 0;
  for (const Atom& a : atoms_) {
    std::uint32_t count = 0;
    while (count < a.max && pos < text.size()) {
      auto c = static_cast<unsigned char>(text[pos]);
      // Bytes from 128 up must stop the run before the lookup, since c >> 6 would index past the
      // two words of the set. For '_' (95) the lookup reads word 1, bit 31.
      if (c >= 128 || !((a.set[c >> 6] >> (c & 63)) & 1)) break;
      ++pos;
      ++count;
    }
    if (count < a.min) return false;
  }
  // Without "$" the leftover text is ignored, so a prefix match is enough.
  return !anchored_end_ || pos == text.size();
}

std::optional<SimplePattern> SimplePattern::parse(std::string_view p, Syntax syntax) {
  // search tries position 0 alone, so an unanchored pattern cannot be represented.
  if (!p.starts_with("^")) return std::nullopt;
  SimplePattern out;
  std::vector<Atom>& atoms = out.atoms_;
  auto add = [](Atom& a, unsigned c) { a.set[c >> 6] |= std::uint64_t{1} << (c & 63); };
  auto add_range = [&](Atom& a, unsigned lo, unsigned hi) {
    for (unsigned c = lo; c <= hi; ++c) add(a, c);
  };
  auto is_ascii_punct = [syntax](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 128 && u > 32 && !std::isalnum(u) && !(syntax == Syntax::kRe2 && c == '_');
  };
  // One class member or atom escape; false when not simple.
  auto escape = [&](char e, Atom& a) {
    if (e == 'd') {
      add_range(a, '0', '9');
    } else if (e == 'w') {
      add_range(a, '0', '9');
      add_range(a, 'a', 'z');
      add_range(a, 'A', 'Z');
      add(a, '_');
    } else if (is_ascii_punct(e)) {
      add(a, static_cast<unsigned char>(e));
    } else {
      return false;
    }
    return true;
  };
  // RE2 reads a count written with a leading zero ("{01}", "{2,03}") as
  // literal text, ECMA-262 as the count: such a brace is left to the engine
  // of the syntax.
  auto number = [&](std::size_t& i, std::uint32_t& value) {
    std::size_t start = i;
    if (syntax == Syntax::kRe2 && i + 1 < p.size() && p[i] == '0' && p[i + 1] >= '0' && p[i + 1] <= '9') return false;
    value = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9' && i - start < 4) value = value * 10 + (p[i++] - '0');
    // Fails on no digits or on a fifth one; the four-digit cap keeps the value at 9999 or less, so
    // it cannot overflow before the caller's limit of 1000 is tested.
    return i > start && !(i < p.size() && p[i] >= '0' && p[i] <= '9');
  };
  std::size_t i = 1;
  while (i < p.size()) {
    char c = p[i];
    if (c == '$') {
      if (i + 1 != p.size()) return std::nullopt;
      out.anchored_end_ = true;
      break;
    }
    Atom a;
    if (c == '[') {
      ++i;
      // Negated classes are refused, and so is a leading "]", which the two syntaxes read
      // differently.
      if (i >= p.size() || p[i] == '^' || p[i] == ']') return std::nullopt;
      while (i < p.size() && p[i] != ']') {
        unsigned lo;
        if (p[i] == '\\') {
          if (i + 1 >= p.size()) return std::nullopt;
          char e = p[i + 1];
          i += 2;
          if (e == 'd' || e == 'w') {
            escape(e, a);
            continue;
          }
          if (!is_ascii_punct(e)) return std::nullopt;
          lo = static_cast<unsigned char>(e);
        } else {
          // A bare "[" inside a class could open a POSIX class such as [:alpha:] in RE2 but is a
          // literal in ECMA-262.
          if (static_cast<unsigned char>(p[i]) >= 128 || p[i] == '[') return std::nullopt;
          lo = static_cast<unsigned char>(p[i++]);
        }
        // A "-" just before "]" is not a range: in [a-] this adds 'a', and the next pass adds '-'.
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
          char h = p[i + 1];
          if (h == '\\' || h == '[' || static_cast<unsigned char>(h) >= 128) return std::nullopt;
          unsigned hi = static_cast<unsigned char>(h);
          if (hi < lo) return std::nullopt;
          add_range(a, lo, hi);
          i += 2;
        } else {
          add(a, lo);
        }
      }
      if (i >= p.size()) return std::nullopt;
      ++i;  // "]"
    } else if (c == '\\') {
      if (i + 1 >= p.size() || !escape(p[i + 1], a)) return std::nullopt;
      i += 2;
    } else {
      auto u = static_cast<unsigned char>(c);
      if (u >= 128 || u < 32 || std::string_view(".^$|()[]{}*+?").find(c) != std::string_view::npos) {
        return std::nullopt;
      }
      add(a, u);
      ++i;
    }
    if (i < p.size()) {
      char q = p[i];
      if (q == '?') {
        a.min = 0, a.max = 1, ++i;
      } else if (q == '*') {
        a.min = 0, a.max = UINT32_MAX, ++i;
      } else if (q == '+') {
        a.min = 1, a.max = UINT32_MAX, ++i;
      } else if (q == '{') {
        ++i;
        if (!number(i, a.min)) return std::nullopt;
        // "{3}" keeps both bounds at 3, "{2,}" lifts the maximum to UINT32_MAX, and "{2,31}" reads
        // a second number.
        a.max = a.min;
        if (i < p.size() && p[i] == ',') {
          ++i;
          if (i < p.size() && p[i] == '}') {
            a.max = UINT32_MAX;
          } else if (!number(i, a.max)) {
            return std::nullopt;
          }
        }
        if (i >= p.size() || p[i] != '}' || a.max < a.min || a.min > 1000 || (a.max != UINT32_MAX && a.max > 1000)) {
          return std::nullopt;
        }
        ++i;
      }
      // A second quantifier, as in "a+?" or "a{2}{3}", is refused because an atom holds just one
      // pair of bounds.
      if (i < p.size() && (p[i] == '?' || p[i] == '*' || p[i] == '+' || p[i] == '{')) return std::nullopt;
    }
    atoms.push_back(a);
  }
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    // A fixed count leaves the greedy loop no choice, so overlap with later atoms is harmless: in
    // ^[a-z][a-z0-9_]{2,31}$ the first atom is skipped here.
    if (atoms[k].min == atoms[k].max) continue;
    for (std::size_t f = k + 1; f < atoms.size(); ++f) {
      if ((atoms[k].set[0] & atoms[f].set[0]) || (atoms[k].set[1] & atoms[f].set[1])) return std::nullopt;
      // An atom that must take a byte ends the set of possible direct followers. ^a*b?a is refused
      // because b may be absent, while ^a*b+a passes.
      if (atoms[f].min > 0) break;
    }
  }
  return out;
}

}  // namespace vesnar::platform::text
