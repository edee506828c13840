// string.find, string.match, string.gmatch, string.gsub and the wrapped
// string.rep of the bounded library. Arguments are checked in the stock
// order through the auxiliary library, so argument errors read the same.
#include <climits>
#include <cstring>

#include "lua_lint/bounded_internal.h"
#include "lua_lint/instruction_price.h"

namespace vesnar::lua_lint::bounded {
namespace {

constexpr char kSpecials[] = "^$*+?.([%-";

// True when p holds no character that makes it a pattern ("\0" included
// anywhere, hence no strpbrk).
bool no_specials(const char* p, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (std::memchr(kSpecials, p[i], sizeof kSpecials - 1) != nullptr) return false;
  }
  return true;
}

// Needles up to this length are searched by their first byte and a compare,
// at most this many bytes per haystack byte; longer ones by glibc's two-way
// memmem. Both are linear in the haystack.
constexpr std::size_t kShortNeedle = 32;

// Positions a short needle's search compares with the needle for one step:
// each is a call of its own.
constexpr std::size_t kCandidatesPerStep = 4;

// Counts `candidates`: the positions whose first byte matched.
const char* search(const char* hay, std::size_t hay_len, const char* p, std::size_t lp, std::size_t& candidates) {
  if (lp == 0) return hay;
  if (lp > hay_len) return nullptr;
  if (lp > kShortNeedle) return static_cast<const char*>(memmem(hay, hay_len, p, lp));
  const char* const last = hay + (hay_len - lp);  // last possible start
  const char* at = hay;
  while (at <= last) {
    at = static_cast<const char*>(std::memchr(at, p[0], static_cast<std::size_t>(last - at) + 1));
    if (at == nullptr) return nullptr;
    ++candidates;
    if (std::memcmp(at + 1, p + 1, lp - 1) == 0) return at;
    ++at;
  }
  return nullptr;
}

// Plain search from init; pushes start and end, or nil.
int plain_find(lua_State* L, Meter& meter, const char* s, std::size_t ls, std::size_t init,
               const char* p, std::size_t lp) {
  const char* hay = s + init - 1;
  const std::size_t hay_len = ls - (init - 1);
  std::size_t candidates = 0;
  const char* found = search(hay, hay_len, p, lp, candidates);
  meter.charge(candidates / kCandidatesPerStep);
  if (found == nullptr) {
    meter.charge_bytes(hay_len);
    lua_pushnil(L);
    return 1;
  }
  const std::size_t at = static_cast<std::size_t>(found - s);
  meter.charge_bytes(at - (init - 1) + lp);
  lua_pushinteger(L, static_cast<lua_Integer>(at) + 1);
  lua_pushinteger(L, static_cast<lua_Integer>(at + lp));
  return 2;
}

int find_or_match(lua_State* L, bool find) {
  Meter meter(L, control_of(L));
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls);
  if (init > ls + 1) {
    lua_pushnil(L);
    return 1;
  }
  if (find && lua_toboolean(L, 4)) return plain_find(L, meter, s, ls, init, p, lp);
  if (find) {
    // Looking the needle over for magic characters decodes it byte by byte,
    // however short the text searched is.
    meter.charge(lp / kDecodedBytesPerStep);
    if (no_specials(p, lp)) return plain_find(L, meter, s, ls, init, p, lp);
  }
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  lua_pushnil(L);  // slot for the matcher's stack
  PatternMatcher matcher(L, meter, s, ls, p, lp, lua_gettop(L));
  for (std::size_t at = init - 1;; ++at) {
    const char* s1 = s + at;
    const char* e = matcher.match(s1, p);
    if (e != nullptr) {
      if (find) {
        lua_pushinteger(L, static_cast<lua_Integer>(at) + 1);
        lua_pushinteger(L, static_cast<lua_Integer>(e - s));
        return matcher.push_captures(nullptr, nullptr) + 2;
      }
      return matcher.push_captures(s1, e);
    }
    if (anchor || at == ls) break;
  }
  lua_pushnil(L);
  return 1;
}

// Where a gmatch iterator stands: offsets into its subject.
struct GmatchState {
  std::size_t next;        // where the next search starts
  std::size_t last_match;  // end of the previous match, or kNoMatch
};
constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

// Upvalues: 1 control, 2 subject, 3 pattern, 4 GmatchState.
int gmatch_step(lua_State* L) {
  Meter meter(L, control_of(L));
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(2), &ls);
  const char* p = lua_tolstring(L, lua_upvalueindex(3), &lp);
  auto* state = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(4)));
  lua_pushnil(L);  // slot for the matcher's stack
  PatternMatcher matcher(L, meter, s, ls, p, lp, lua_gettop(L));
  const char* last = state->last_match == kNoMatch ? nullptr : s + state->last_match;
  for (std::size_t at = state->next; at <= ls; ++at) {
    const char* src = s + at;
    const char* e = matcher.match(src, p);
    // An empty match right where the previous one ended is skipped.
    if (e != nullptr && e != last) {
      state->next = state->last_match = static_cast<std::size_t>(e - s);
      return matcher.push_captures(src, e);
    }
  }
  return 0;
}

// Appends the replacement string (argument 3) for the match s..e.
void add_replacement_string(lua_State* L, PatternMatcher& matcher, luaL_Buffer* b, const char* s,
                            const char* e) {
  std::size_t l = 0;
  const char* r = lua_tolstring(L, 3, &l);
  const char* const end = r + l;
  const char* q;
  while ((q = static_cast<const char*>(std::memchr(r, '%', static_cast<std::size_t>(end - r)))) != nullptr) {
    luaL_addlstring(b, r, static_cast<std::size_t>(q - r));
    ++q;
    const char c = q < end ? *q : '\0';
    if (c == '%') {
      luaL_addchar(b, '%');
    } else if (c == '0') {
      luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    } else if (c >= '1' && c <= '9') {
      const Capture cap = matcher.capture(c - '1', s, e);
      if (cap.len == kCapturePosition) {
        lua_pushinteger(L, static_cast<lua_Integer>(cap.init - lua_tostring(L, 1)) + 1);
        luaL_addvalue(b);
      } else {
        luaL_addlstring(b, cap.init, static_cast<std::size_t>(cap.len));
      }
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", '%');
    }
    r = q + 1;
  }
  luaL_addlstring(b, r, static_cast<std::size_t>(end - r));
}

// Appends what replaces the match s..e: the replacement string expanded, or
// the value the table or function gives (false or nil keeps the match).
void add_replacement(lua_State* L, Meter& meter, PatternMatcher& matcher, luaL_Buffer* b, const char* s,
                     const char* e, int repl_type) {
  if (repl_type == LUA_TFUNCTION) {
    lua_pushvalue(L, 3);
    const int n = matcher.push_captures(s, e);
    lua_call(L, n, 1);
  } else if (repl_type == LUA_TTABLE) {
    matcher.push_capture(0, s, e);
    // Looked up with metamethods: along an `__index` chain, say.
    if (lua_getmetatable(L, 3)) {
      lua_pop(L, 1);
      meter.charge(lookup_steps(LookupContext::read(L), copy_slot(L, 3).slot(), copy_slot(L, -1).slot(), false));
    }
    lua_gettable(L, 3);
  } else {
    add_replacement_string(L, matcher, b, s, e);
    return;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  } else {
    luaL_addvalue(b);
  }
}

}  // namespace

int string_find(lua_State* L) { return find_or_match(L, true); }

int string_match(lua_State* L) { return find_or_match(L, false); }

int string_gmatch(lua_State* L) {
  std::size_t ls = 0;
  luaL_checklstring(L, 1, &ls);
  luaL_checklstring(L, 2, nullptr);
  // A start past the end leaves nothing to match, not even the empty string.
  std::size_t next = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  if (next > ls) next = ls + 1;
  lua_settop(L, 2);
  auto* state = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  state->next = next;
  state->last_match = kNoMatch;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_rotate(L, 1, 1);  // control, subject, pattern, state
  lua_pushcclosure(L, gmatch_step, 4);
  return 1;
}

int string_gsub(lua_State* L) {
  Meter meter(L, control_of(L));
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* src = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const int repl_type = lua_type(L, 3);
  const lua_Integer max_replacements = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
  luaL_argexpected(L,
                   repl_type == LUA_TNUMBER || repl_type == LUA_TSTRING || repl_type == LUA_TFUNCTION ||
                       repl_type == LUA_TTABLE,
                   3, "string/function/table");
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  lua_pushnil(L);  // slot for the matcher's stack, below the buffer
  PatternMatcher matcher(L, meter, src, ls, p, lp, lua_gettop(L));
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  const char* const end = src + ls;
  const char* last = nullptr;
  const char* copied = src;  // start of subject text not yet appended
  lua_Integer n = 0;
  while (n < max_replacements) {
    const char* e = matcher.match(src, p);
    if (e != nullptr && e != last) {
      ++n;
      luaL_addlstring(&b, copied, static_cast<std::size_t>(src - copied));
      add_replacement(L, meter, matcher, &b, src, e, repl_type);
      src = last = copied = e;
    } else if (src < end) {
      ++src;  // kept, appended with the next run of kept text
    } else {
      break;
    }
    if (anchor) break;
  }
  luaL_addlstring(&b, copied, static_cast<std::size_t>(end - copied));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

int string_rep(lua_State* L) {
  Meter meter(L, control_of(L));
  std::size_t l = 0;
  std::size_t lsep = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  const lua_Integer n = luaL_checkinteger(L, 2);
  const char* sep = luaL_optlstring(L, 3, "", &lsep);
  if (n <= 0 || l + lsep == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  // The string library's size limit, as the stock function checks it.
  constexpr auto kMaxSize = static_cast<std::size_t>(INT_MAX);
  const auto count = static_cast<std::size_t>(n);
  if (l + lsep < l || l + lsep > kMaxSize / count) {
    return luaL_error(L, "resulting string too large");
  }
  // n - 1 units of the text and the separator, then the text once more. The
  // units are copied by doubling what is already written, so a short text
  // repeated millions of times costs a few large copies, not a copy per
  // repetition; the result is charged by the state's allocator.
  const std::size_t unit = l + lsep;
  const std::size_t units = (count - 1) * unit;
  luaL_Buffer b;
  char* p = luaL_buffinitsize(L, &b, units + l);
  if (units > 0) {
    std::memcpy(p, s, l);
    std::memcpy(p + l, sep, lsep);
    for (std::size_t filled = unit; filled < units;) {
      const std::size_t more = filled < units - filled ? filled : units - filled;
      std::memcpy(p + filled, p, more);
      filled += more;
    }
  }
  std::memcpy(p + units, s, l);
  luaL_pushresultsize(&b, units + l);
  return 1;
}

}  // namespace vesnar::lua_lint::bounded
