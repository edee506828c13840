// The bounded string and table functions against the stock ones of the same
// Lua, run side by side in a plain state: same values, same types, same
// counts, same error texts. Patterns, subjects and arguments are generated
// from a fixed seed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/lua_lint/bounded_test_control.h"

namespace vesnar::lua_lint {
namespace {

using testing::new_state;
using testing::StatePtr;
using testing::TestControl;

// Each operation runs in a Lua function of its own so errors carry the
// calling line, and results come back serialised with their types.
constexpr char kDriver[] = R"lua(
local function ser(...)
  local n = select('#', ...)
  local out = {tostring(n)}
  for i = 1, n do
    local v = select(i, ...)
    local t = math.type(v) or type(v)
    if t == 'float' then v = string.format('%.17g', v) end
    if t == 'table' or t == 'function' then v = '' end
    out[#out + 1] = t .. ':' .. tostring(v)
  end
  return table.concat(out, '|')
end
local function run(f, ...)
  local r = table.pack(pcall(f, ...))
  if not r[1] then return 'ERR:' .. ser(r[2]) end
  return ser(table.unpack(r, 2, r.n))
end
local TABLE = {a = 'A', b = 7, c = false, ab = 2.5, ['1'] = 'one', [1] = 'p1', [2] = true,
               x = {}, ['\0'] = 'nul', ['\200'] = -3, bb = 'BB'}
local function REPLACE(...)
  local a = ...
  local k = #tostring(a) + select('#', ...)
  local m = k % 7
  if m == 0 then return table.concat({...}, '-') end
  if m == 1 then return k * 10 end
  if m == 2 then return false end
  if m == 3 then return nil end
  if m == 4 and k > 12 then return {} end
  if m == 5 then return 1.5 end
  return '<' .. tostring(a) .. '>'
end
local R = {}
function R.find(s, p, i, plain) return string.find(s, p, i, plain) end
function R.find3(s, p, i) return string.find(s, p, i) end
function R.find2(s, p) return string.find(s, p) end
function R.match(s, p, i) return string.match(s, p, i) end
function R.match2(s, p) return string.match(s, p) end
function R.mfind(s, p, i) return s:find(p, i) end
function R.mmatch(s, p) return s:match(p) end
function R.gsub(s, p, r, n) return string.gsub(s, p, r, n) end
function R.gsub3(s, p, r) return string.gsub(s, p, r) end
function R.gsubt(s, p, n) return string.gsub(s, p, TABLE, n) end
function R.gsubf(s, p, n) return string.gsub(s, p, REPLACE, n) end
function R.mgsub(s, p, r) return s:gsub(p, r) end
function R.gmatch(s, p, i)
  local out, it = {}, string.gmatch(s, p, i)
  for _ = 1, 200 do
    local r = table.pack(it())
    if r.n == 0 or r[1] == nil then break end
    out[#out + 1] = ser(table.unpack(r, 1, r.n))
  end
  return table.concat(out, ';')
end
function R.rep(s, n, sep) return string.rep(s, n, sep) end
function R.move(a, f, e, t, b)
  local src = {10, 20, 30, 40, 50, 60}
  local dst = b and {'a', 'b', 'c'} or nil
  if a == 'str' then src = 'abc' end
  local r = table.move(src, f, e, t, dst)
  local out = {}
  for k = -2, 10 do out[#out + 1] = tostring(r[k]) end
  return (r == src and 'same' or 'other') .. ':' .. table.concat(out, ',')
end
function R.sort(list, how)
  local t = {}
  for k = 1, #list do t[k] = list:sub(k, k) end
  if how == 1 then table.sort(t, function(a, b) return a > b end)
  elseif how == 2 then table.sort(t, 5)
  elseif how == 3 then t[2] = {}; table.sort(t)
  elseif how == 4 then table.sort(t, function() return true end)
  else table.sort(t) end
  return table.concat(t)
end
SER = ser
return function(op, ...) return run(R[op], ...) end
)lua";

// A Lua value handed to the driver.
struct Arg {
  // Says which one of the fields below holds the value; the rest keep their defaults and are not
  // read. Integers and floats are separate kinds because Lua keeps them apart, and the driver's
  // results show which of the two came back.
  enum Kind { kNil, kString, kInteger, kFloat, kBoolean } kind = kNil;
  std::string text;
  lua_Integer integer = 0;
  double number = 0;
  bool boolean = false;

  static Arg nil() { return {}; }
  static Arg str(std::string s) { Arg a; a.kind = kString; a.text = std::move(s); return a; }
  static Arg num(lua_Integer i) { Arg a; a.kind = kInteger; a.integer = i; return a; }
  static Arg real(double d) { Arg a; a.kind = kFloat; a.number = d; return a; }
  static Arg flag(bool b) { Arg a; a.kind = kBoolean; a.boolean = b; return a; }
};

void push(lua_State* L, const Arg& a) {
  switch (a.kind) {
    // A nil is pushed like other values and takes its place in the argument list, so the arguments
    // after it keep their positions.
    case Arg::kNil: lua_pushnil(L); break;
    // The length is passed because subjects and patterns can contain zero bytes, which would end a
    // C string early.
    case Arg::kString: lua_pushlstring(L, a.text.data(), a.text.size()); break;
    case Arg::kInteger: lua_pushinteger(L, a.integer); break;
    case Arg::kFloat: lua_pushnumber(L, a.number); break;
    case Arg::kBoolean: lua_pushboolean(L, a.boolean); break;
  }
}

std::string printable(const std::string& s) {
  std::string out;
  // Reading the bytes as unsigned keeps those from 0x80 up positive, so 0xff prints as two hex
  // digits; a signed char would widen to eight and be cut off by the buffer. A backslash is
  // printed as it is, so the output is for reading, not for parsing back.
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Used for failure messages and not compared, so it does not matter that a separator follows the
// last argument too, or that floats are shown with six decimals.
std::string describe(const std::string& op, const std::vector<Arg>& args) {
  std::string out = op + "(";
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::kNil: out += "nil"; break;
      case Arg::kString: out += "\"" + printable(a.text) + "\""; break;
      case Arg::kInteger: out += std::to_string(a.integer); break;
      case Arg::kFloat: out += std::to_string(a.number); break;
      case Arg::kBoolean: out += a.boolean ? "true" : "false"; break;
    }
    out += ", ";
  }
  return out + ")";
}

// The stock state and the bounded one, each with the driver loaded.
class Differential {
 public:
  // The control gets the largest 64-bit value and a full hour, amounts meant to be out of reach
  // here, so that a disagreement comes from behaviour and not from a limit.
  Differential() : stock_(new_state()), ours_(new_state()), control_(~std::uint64_t{0}, std::chrono::hours(1)) {
    // The library goes into one state only. The driver looks up string.find and the others by name
    // on each call, so the same driver source exercises the stock functions in one state and the
    // installed ones in the other.
    if (!install_bounded_library(ours_.get(), control_)) throw std::runtime_error("install failed");
    load(stock_.get());
    load(ours_.get());
  }

  // Runs op in both states; returns the two serialised outcomes.
  std::pair<std::string, std::string> run(const std::string& op, const std::vector<Arg>& args) {
    return {call(stock_.get(), op, args), call(ours_.get(), op, args)};
  }

  // Runs a chunk in both states; returns the two serialised outcomes.
  std::pair<std::string, std::string> run_code(const std::string& code) {
    // Here the case is a whole chunk, so the names and positions in its error texts come from the
    // case's own calls and not from a driver function.
    return {eval(stock_.get(), code), eval(ours_.get(), code)};
  }

 private:
  static void load(lua_State* L) {
    // The size leaves out the terminating zero byte. The call runs only if loading succeeded, and
    // either failure leaves its message on top of the stack for the throw. The equals sign makes
    // Lua use the chunk name as it stands, so both states report the same positions.
    if (luaL_loadbuffer(L, kDriver, sizeof kDriver - 1, "=driver") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
      throw std::runtime_error(lua_tostring(L, -1));
    }
    // The chunk's one result is the dispatcher function. The serialiser is not returned: the chunk
    // sets it as the global SER while it runs, so eval depends on load having been called on the
    // same state.
    lua_setglobal(L, "DRIVER");
  }

  static std::string eval(lua_State* L, const std::string& code) {
    // The serialiser is pushed before the chunk, so that after the chunk has run its results
    // already lie above it as arguments. This needs an empty stack on entry, which is why each way
    // out of this function resets the stack to 0.
    lua_getglobal(L, "SER");
    if (luaL_loadbuffer(L, code.data(), code.size(), "=case") != LUA_OK) {
      std::string e = std::string("LOAD FAILED: ") + lua_tostring(L, -1);
      lua_settop(L, 0);
      return e;
    }
    if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
      // An error value that is not a string is reduced to a question mark, so two such errors
      // count as equal whatever they hold.
      std::string e = std::string("ERR:") + (lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?");
      lua_settop(L, 0);
      return e;
    }
    // The stack holds the serialiser and the results, so the argument count is one less than the
    // top: three results make a top of 4 and a count of 3. Tables and functions are serialised by
    // type alone, since their addresses would differ between the two states.
    lua_call(L, lua_gettop(L) - 1, 1);
    std::string out = lua_tostring(L, -1);
    lua_settop(L, 0);
    return out;
  }

  static std::string call(lua_State* L, const std::string& op, const std::vector<Arg>& args) {
    // A new op needs a function of that name in the driver's R table first. An unknown name makes
    // both states report the same error about calling a nil value, which counts as agreement.
    lua_getglobal(L, "DRIVER");
    lua_pushstring(L, op.c_str());
    for (const Arg& a : args) push(L, a);
    // One argument more than args holds, for the op name. The driver catches errors of the
    // operation itself and returns them as ERR text, so a failure here comes from the driver's own
    // code, such as the serialising.
    if (lua_pcall(L, static_cast<int>(args.size()) + 1, 1, 0) != LUA_OK) {
      std::string e = std::string("DRIVER FAILED: ") + lua_tostring(L, -1);
      lua_pop(L, 1);
      return e;
    }
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    // Copied by length because results can hold zero bytes, and before the pop, after which Lua is
    // free to collect the string.
    std::string out(s, n);
    lua_pop(L, 1);
    // Moves the collector on after each call, so that collection keeps taking place throughout a
    // run of many thousand cases in both states.
    lua_gc(L, LUA_GCSTEP, 0);
    return out;
  }

  StatePtr stock_;
  StatePtr ours_;
  TestControl control_;
};

// Builds random patterns from the pieces Lua patterns are made of, with
// malformed ones mixed in, and subjects over a matching alphabet.
class Generator {
 public:
  // The same seed gives the same cases with the same standard library; the distribution's
  // algorithm is left to the implementation, so another library may give others. Adding or
  // removing a draw anywhere shifts the cases that follow it.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Returns 0 to n - 1. n must be at least 1, as the distribution needs a range that is not empty.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // True for draws below percent: chance(30) holds for 0 to 29.
  bool chance(int percent) { return pick(100) < percent; }
  // The array length is deduced, so a table can grow without other changes. Repeating an entry
  // raises its weight: a stands twice among the 24 characters of literal(), so it comes up twice
  // as often as c.
  template <typename T, std::size_t N>
  const T& one_of(const T (&items)[N]) { return items[pick(N)]; }

  char literal() {
    static const char kChars[] = {'a', 'b', 'c', 'x', 'y', 'a', 'b', ' ', '1', '9', '\0', '\x80', '\xff', '\xe9',
                                  '=', ',', '_', 'A', 'Z', '\n', ']', '^', '$', '-'};
    return one_of(kChars);
  }

  std::string single_class() {
    // Out of nine draws, one gives the dot, two an escaped class, two a set and four a plain
    // character.
    switch (pick(9)) {
      case 0: return ".";
      case 1:
      case 2: {
        static const char* kClasses[] = {"%a", "%c", "%d", "%g", "%l", "%p", "%s", "%u", "%w", "%x",
                                         "%A", "%C", "%D", "%G", "%L", "%P", "%S", "%U", "%W", "%X",
                                         "%.", "%%", "%]", "%[", "%(", "%z", "%-", "%^", "%$", "%\x80"};
        return one_of(kClasses);
      }
      case 3:
      case 4: return set();
      default: {
        char c = literal();
        // Outside a set, a minus after another item would be read as a quantifier, and ^ and $ can
        // act as anchors. They are swapped for a here, and item() and pattern() add them on
        // purpose instead.
        if (c == ']' || c == '^' || c == '$' || c == '-') c = 'a';
        return std::string(1, c);
      }
    }
  }

  std::string set() {
    std::string s = "[";
    if (chance(30)) s += '^';
    // Directly after the opening bracket or the ^, Lua takes a closing bracket as a member of the
    // set and not as its end, so this tests that rule and does not produce an empty set.
    if (chance(10)) s += ']';
    if (chance(10)) s += '-';
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      switch (pick(5)) {
        case 0: {
          // The range c-a runs backwards and so matches no character, which both matchers have to
          // agree on.
          static const char* kRanges[] = {"a-c", "0-9", "x-z", "\x80-\xff", "c-a", "A-Z"};
          s += one_of(kRanges);
          break;
        }
        case 1: {
          static const char* kClasses[] = {"%d", "%a", "%s", "%W", "%]", "%%", "%-", "%p"};
          s += one_of(kClasses);
          break;
        }
        default: {
          char c = literal();
          // In this place a closing bracket would end the set early and leave the rest outside it.
          if (c == ']') c = 'b';
          s += c;
        }
      }
    }
    if (chance(10)) s += '-';
    // Without the bracket the matcher reads on through the rest of the pattern, and reports a
    // malformed pattern if it finds no end there.
    if (!chance(3)) s += ']';  // sometimes left open
    return s;
  }

  std::string item(int depth, int& captures) {
    // Cases 8 to 10 open a group and can be drawn only while depth is at most 2. Groups therefore
    // nest at most three deep, and the recursion through sequence() ends.
    switch (pick(depth > 2 ? 8 : 11)) {
      case 0:
        // Of the draws, 70 percent use parentheses, and the rest are split evenly between ab and
        // xx. With xx the opening and closing characters are the same, so the nesting cannot go
        // deeper.
        return "%b" + std::string(chance(70) ? "()" : (chance(50) ? "ab" : "xx"));
      case 1:
        // The frontier item needs a set after it. The second form may put something else there,
        // which reaches the error for a missing bracket.
        return chance(80) ? "%f" + set() : "%f" + single_class();
      case 2:
        // Back references reach one past the groups counted so far: after two groups the digit is
        // 1, 2 or 3, and 3 names a capture that has not been opened through the count. With no
        // groups it is 1 or 2.
        return "%" + std::string(1, static_cast<char>('1' + pick(captures > 0 ? captures + 1 : 2)));
      case 3: {
        // Fragments that are incomplete or misplaced in most positions. Parentheses from this list
        // are not added to captures, so that count guides the back references but is not exact.
        static const char* kOdd[] = {"$", "^", "%0", "%b", "%ba", "()", "(", ")", "%", "%q", "%Q", "%f"};
        return one_of(kOdd);
      }
      case 8:
      case 9:
      case 10: {
        // Counted before the contents are built, because Lua numbers captures by their opening
        // parenthesis. A back reference inside can thus name the group that is still open, an
        // error case such as (a%1).
        ++captures;
        if (chance(15)) return "()";
        return "(" + sequence(depth + 1, captures, 1 + pick(3)) + ")";
      }
      default: {
        std::string s = single_class();
        if (chance(55)) {
          static const char kQuantifiers[] = {'*', '+', '-', '?'};
          s += one_of(kQuantifiers);
        }
        return s;
      }
    }
  }

  std::string sequence(int depth, int& captures, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += item(depth, captures);
    return s;
  }

  std::string pattern() {
    // Starts again for each pattern and is shared by reference through the nested groups, so back
    // references see the groups opened at other depths.
    int captures = 0;
    std::string p;
    if (chance(20)) p += '^';
    p += sequence(0, captures, pick(5));
    if (chance(15)) p += '$';
    // A single percent sign at the end is an error, unless the item before it also ended in one,
    // in which case the two form an escape.
    if (chance(3)) p += '%';
    return p;
  }

  // A subject over a few literals and, when given, the pattern's own bytes,
  // so that matches are common.
  std::string subject(const std::string& pattern = {}) {
    std::string s;
    // Length 0 in one case out of ten, otherwise mostly up to 11 and at times up to 39. The small
    // sizes keep backtracking cheap.
    const int n = chance(10) ? 0 : pick(chance(20) ? 40 : 12);
    static const char kExtra[] = {'(', ')', '[', ']', '%', '.', 'a', 'b', 'x', ' '};
    // The check for an empty pattern also protects the pick below, which needs at least one byte
    // to choose from.
    const bool from_pattern = !pattern.empty() && chance(60);
    for (int i = 0; i < n; ++i) {
      if (from_pattern && chance(70)) {
        s += pattern[pick(static_cast<int>(pattern.size()))];
      } else {
        s += chance(75) ? literal() : one_of(kExtra);
      }
    }
    return s;
  }

  // Start positions around the edges of the subject. For length 5 these are 0, -1, -8, 5, 6, 7, -5
  // and a random one from 1 to 6. Position 6, just past the end, can still match an empty pattern,
  // while 7 is beyond it. The float 2.0 is accepted because it has an integer value; a quarter of
  // the draws give nil.
  Arg init(std::size_t len) {
    const lua_Integer l = static_cast<lua_Integer>(len);
    switch (pick(12)) {
      case 0: return Arg::num(0);
      case 1: return Arg::num(-1);
      case 2: return Arg::num(-l - 3);
      case 3: return Arg::num(l);
      case 4: return Arg::num(l + 1);
      case 5: return Arg::num(l + 2);
      case 6: return Arg::num(-l);
      case 7: return Arg::num(1 + pick(static_cast<int>(len) + 1));
      case 8: return Arg::real(2.0);
      default: return Arg::nil();
    }
  }

  std::string replacement() {
    static const char* kPieces[] = {"%0", "%1", "%2", "%3", "%%", "-", "<", ">", "x", "%9", "", "\0"};
    std::string r;
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      std::string piece = one_of(kPieces);
      // A string built from a C string stops at the first zero byte, so the piece written as \0
      // arrives empty. This puts the zero byte back.
      if (piece.empty()) piece = std::string(1, '\0');
      r += piece;
    }
    // Both endings are invalid in a replacement string: a percent sign has to be followed by a
    // digit or another percent sign.
    if (chance(3)) r += "%";
    if (chance(3)) r += "%q";
    return r;
  }

  // Covers the limits that replace nothing, 0 and -1, a string that converts to a number, and 1.5,
  // which has no integer value and raises an error. Four draws in ten leave the limit out.
  Arg count() {
    switch (pick(10)) {
      case 0: return Arg::num(0);
      case 1: return Arg::num(1);
      case 2: return Arg::num(2);
      case 3: return Arg::num(-1);
      case 4: return Arg::real(1.5);
      case 5: return Arg::str("2");
      default: return Arg::nil();
    }
  }

 private:
  std::mt19937_64 rng_;
};

// The stock matcher recurses and gives up with this message at a fixed depth. The other one keeps
// its choice points on a stack that grows, so such a case has no stock answer to compare with.
bool too_complex(const std::string& stock) { return stock.find("pattern too complex") != std::string::npos; }

// One generated family: runs `cases` calls built by `make` and reports every
// disagreement (the first ten in detail).
template <typename Make>
void run_family(std::uint64_t seed, int cases, Make make, bool reaches_errors = true) {
  // Each family gets new states and its own generator, so its cases do not depend on which other
  // tests ran before it.
  Differential d;
  Generator g(seed);
  int failures = 0;
  int errors = 0;
  int found = 0;
  for (int i = 0; i < cases; ++i) {
    auto [op, args] = make(g);
    auto [stock, ours] = d.run(op, args);
    // Skipped before the counters, so a case without a stock answer adds neither to the errors nor
    // to the results.
    if (too_complex(stock)) continue;
    // Outcomes read as a count and then typed values: a find hit is 2|integer:1|integer:1 and a
    // miss is 1|nil:nil. The else branch leaves out misses and the lone empty string that gmatch
    // gives without matches. It is a rough count, used only to show that the cases reach real
    // results.
    if (stock.rfind("ERR:", 0) == 0) ++errors;
    else if (stock.find("nil:") == std::string::npos && stock != "1|string:") ++found;
    if (stock != ours) {
      // The counter rises with each disagreement, while only the first ten are printed.
      if (++failures <= 10) {
        ADD_FAILURE() << describe(op, args) << "\n  stock: " << printable(stock) << "\n  ours:  " << printable(ours);
      }
    }
  }
  EXPECT_EQ(failures, 0);
  // The generators must reach the error paths too, not only matches.
  if (reaches_errors) {
    EXPECT_GT(errors, 0);
  }
  // Two matchers that find nothing would agree on everything, so at least one case must have
  // produced a result.
  EXPECT_GT(found, 0);
  std::printf("%d cases: %d errors, %d with results\n", cases, errors, found);
}

TEST(BoundedDifferential, FindAndMatchAgreeWithStock) {
  run_family(20240601, 40000, [](Generator& g) {
    std::string p = g.pattern();
    std::string s = g.subject(p);
    // The order matters: the subject borrows bytes from the pattern, and the start position
    // depends on the subject's length. It is drawn even for operations that do not take it.
    Arg init = g.init(s.size());
    // The entries mfind and mmatch use the s:find(p) form, where Lua numbers the arguments without
    // the subject, so argument errors read differently from those of a direct call.
    static const char* kOps[] = {"find", "find", "match", "match", "find3", "mfind", "mmatch", "find2", "match2"};
    std::string op = g.one_of(kOps);
    std::vector<Arg> args{Arg::str(s), Arg::str(p)};
    if (op == "find") {
      args.push_back(init);
      const int plain = g.pick(4);
      // In Lua the number 0 counts as true, so it asks for a plain search just as true does; false
      // and nil leave pattern matching on.
      args.push_back(plain == 0 ? Arg::flag(true) : plain == 1 ? Arg::flag(false) : plain == 2 ? Arg::num(0) : Arg::nil());
    } else if (op == "match" || op == "find3" || op == "mfind") {
      args.push_back(init);
    }
    return std::pair{op, args};
  });
}

TEST(BoundedDifferential, PlainFindAgreesWithStock) {
  run_family(77, 10000, [](Generator& g) {
    std::string s = g.subject();
    std::string p;
    // Half the time the needle is cut from the subject, up to four bytes and fewer near its end,
    // so that hits are common. It can also come out empty, which matches at the start position.
    if (g.chance(50) && !s.empty()) {
      const int from = g.pick(static_cast<int>(s.size()));
      p = s.substr(from, g.pick(5));
    } else {
      const int n = g.pick(4);
      for (int i = 0; i < n; ++i) p += g.literal();
    }
    // In a plain search these are ordinary bytes. In the 30 percent of calls that pass nil they
    // are pattern syntax, and a percent sign at the end can raise an error.
    if (g.chance(30)) p += g.chance(50) ? "." : "%";
    std::vector<Arg> args{Arg::str(s), Arg::str(p), g.init(s.size()), g.chance(70) ? Arg::flag(true) : Arg::nil()};
    // A number is accepted as a string and searched as 12345, whereas the boolean on the next line
    // is refused.
    if (g.chance(2)) args[0] = Arg::num(12345);
    if (g.chance(2)) args[1] = Arg::flag(true);
    return std::pair{std::string("find"), args};
  });
}

TEST(BoundedDifferential, GsubAgreesWithStock) {
  run_family(4242, 30000, [](Generator& g) {
    std::string p = g.pattern();
    std::string s = g.subject(p);
    std::vector<Arg> args{Arg::str(s), Arg::str(p)};
    switch (g.pick(7)) {
      case 0:
      case 1:
        args.push_back(Arg::str(g.replacement()));
        args.push_back(g.count());
        return std::pair{std::string("gsub"), args};
      case 2:
        args.push_back(g.chance(50) ? Arg::num(42) : Arg::real(0.5));
        return std::pair{std::string("gsub3"), args};
      case 3:
        // The driver supplies the replacement table itself, so the limit is the third argument
        // here. In that table c is false, which keeps the match, and x is a table, which is an
        // invalid replacement and raises an error.
        args.push_back(g.count());
        return std::pair{std::string("gsubt"), args};
      case 4:
        // The driver's callback picks its answer from k, the length of its first argument plus the
        // number of arguments, so both states get the same answers. A match of one byte gives k =
        // 2 and false, abc gives k = 4 and the text in angle brackets, and 17 bytes give k = 18
        // and a table, which is an error.
        args.push_back(g.count());
        return std::pair{std::string("gsubf"), args};
      case 5:
        args.push_back(g.chance(50) ? Arg::str(g.replacement()) : Arg::flag(true));
        return std::pair{std::string("mgsub"), args};
      default:
        args.push_back(g.chance(50) ? Arg::nil() : Arg::str(g.replacement()));
        // The replacement and the limit can both be wrong in one call, so the two functions must
        // also agree on which argument they report.
        args.push_back(g.chance(50) ? Arg::str("x") : g.count());
        return std::pair{std::string("gsub"), args};
    }
  });
}

// Many repetition items at once: more choice points than the matcher keeps
// inline, so its stack grows while captures are undone across the growth.
// Subjects stay short so the stock search stays small.
TEST(BoundedDifferential, LongPatternsAgreeWithStock) {
  run_family(31337, 4000, [](Generator& g) {
    std::string p;
    int captures = 0;
    // From 10 to 39 items, each followed by a quantifier and so each a possible choice point.
    const int n = 10 + g.pick(30);
    static const char* kItems[] = {"a", "b", "%a", "%d", "[ab]", "[^b]", "x", "%s"};
    static const char kQuantifiers[] = {'*', '+', '-', '?', '?', '?'};
    int open = 0;
    for (int i = 0; i < n; ++i) {
      // Stays below the 32 captures that Lua allows by default. A position capture closes itself
      // and is not added to open.
      if (g.chance(10) && captures < 30) {
        ++captures;
        if (g.chance(30)) {
          p += "()";
        } else {
          p += "(";
          ++open;
        }
      }
      p += g.one_of(kItems);
      p += g.one_of(kQuantifiers);
      if (open > 0 && g.chance(15)) {
        p += ")";
        --open;
      }
    }
    // Closing what is left open keeps the patterns well formed, which is why this family passes
    // false and does not ask for errors.
    for (; open > 0; --open) p += ")";
    // A tail that often fails to match sends the matcher back through the choices it has recorded.
    if (g.chance(30)) p += g.chance(50) ? "$" : "x";
    std::string s;
    const int len = g.pick(12);
    static const char kSubject[] = {'a', 'b', 'x', '1', ' '};
    for (int i = 0; i < len; ++i) s += g.one_of(kSubject);
    static const char* kOps[] = {"match2", "find2", "gmatch"};
    std::string op = g.one_of(kOps);
    std::vector<Arg> args{Arg::str(s), Arg::str(p)};
    if (op == "gmatch") args.push_back(Arg::nil());
    if (g.chance(20)) {
      op = "gsubf";
      // The arguments are replaced together with the op, since here the third one is the limit on
      // replacements.
      args = {Arg::str(s), Arg::str(p), Arg::nil()};
    }
    return std::pair{op, args};
  }, false);
}

TEST(BoundedDifferential, GmatchSequencesAgreeWithStock) {
  run_family(99, 20000, [](Generator& g) {
    std::string p = g.pattern();
    std::string s = g.subject(p);
    // The driver stops after 200 steps, which these cases do not reach: a subject of at most 39
    // bytes has at most 40 matches, counting the empty one at its end. A leading ^ from pattern()
    // is not an anchor in gmatch.
    return std::pair{std::string("gmatch"), std::vector<Arg>{Arg::str(s), Arg::str(p), g.init(s.size())}};
  });
}

TEST(BoundedDifferential, RepMoveAndSortAgreeWithStock) {
  run_family(7, 6000, [](Generator& g) {
    switch (g.pick(3)) {
      case 0: {
        static const char* kStrings[] = {"", "ab", "x", "\0z"};
        // From -2 to 3; zero and negative counts give an empty string and no error.
        const int n = g.pick(6) - 2;
        std::vector<Arg> args{Arg::str(g.one_of(kStrings)), g.chance(10) ? Arg::real(1.5) : Arg::num(n)};
        if (g.chance(50)) args.push_back(g.chance(80) ? Arg::str(g.one_of(kStrings)) : Arg::flag(true));
        if (g.chance(5)) args[0] = Arg::nil();
        return std::pair{std::string("rep"), args};
      }
      case 1: {
        // Four draws in ten give an edge value: the largest and smallest integers, where the range
        // arithmetic could overflow, then nil and 1.5, which are argument errors. The others lie
        // from -2 to 6, within the keys the driver prints.
        auto index = [&g]() -> Arg {
          switch (g.pick(10)) {
            case 0: return Arg::num(LUA_MAXINTEGER);
            case 1: return Arg::num(LUA_MININTEGER);
            case 2: return Arg::nil();
            case 3: return Arg::real(1.5);
            default: return Arg::num(g.pick(9) - 2);
          }
        };
        // A braced list is evaluated from left to right, so the three index draws fall in the same
        // order on any compiler.
        std::vector<Arg> args{g.chance(10) ? Arg::str("str") : Arg::nil(), index(), index(), index(),
                              Arg::flag(g.chance(50))};
        // Long valid ranges never end in the stock function; keep them short.
        if (args[1].kind == Arg::kInteger && args[2].kind == Arg::kInteger && args[3].kind == Arg::kInteger) {
          const lua_Integer f = args[1].integer;
          const lua_Integer e = args[2].integer;
          const lua_Integer t = args[3].integer;
          // Picks out the ranges that table.move accepts, because those it refuses must reach
          // their error unchanged. The check also keeps e - f + 1 from overflowing in the next
          // line.
          if (e >= f && (f > 0 || e < LUA_MAXINTEGER + f)) {
            const lua_Integer n = e - f + 1;
            // The first condition leaves alone a destination that would run past the largest
            // integer. With f = 1 and e the maximum, t = 1 is valid and the range is cut to
            // between 1 and 20 elements, while t = 2 stays as it is and raises the error.
            if (t <= LUA_MAXINTEGER - n + 1 && n > 20) args[2].integer = f + g.pick(20);
          }
        }
        return std::pair{std::string("move"), args};
      }
      default: {
        std::string list;
        const int n = g.pick(8);
        for (int i = 0; i < n; ++i) list += static_cast<char>('a' + g.pick(5));
        // The second argument selects the order: 0 the default, 1 descending, 2 a number in place
        // of the function, 3 a table among the elements and 4 a function that returns true
        // throughout. With the last, the outcome depends on the sequence of comparisons, so both
        // sorts have to compare alike.
        return std::pair{std::string("sort"), std::vector<Arg>{Arg::str(list), Arg::num(g.pick(5))}};
      }
    }
  });
}

// Chosen by hand: the manual's examples, each kind of item at its edges, and
// the error texts, called as scripts call them.
TEST(BoundedDifferential, HandPickedCallsAgreeWithStock) {
  // Each entry is one complete Lua chunk. Backslashes are doubled so that Lua, not C++, reads the
  // escape. Adjacent literals without a comma join into one chunk, as in the longer metatable
  // cases, so a comma left out merges two cases.
  const char* cases[] = {
      // plain search
      "return ('hello world'):find('o w')",
      "return ('a+b'):find('+', 1, true)",
      "return ('a.b'):find('.', 2, true)",
      "return ('abc'):find('', 10)",
      "return ('abc'):find('', 4)",
      "return ('abc'):find('b', -1)",
      "return ('abc'):find('b', -10)",
      "return ('abc'):find('c', math.mininteger)",
      "return ('a\\0b\\0c'):find('\\0c')",
      "return ('a]b'):find(']b')",
      // classes, sets and items
      "return ('key = value'):match('(%w+)%s*=%s*(%w+)')",
      "return ('  trim me  '):match('^%s*(.-)%s*$')",
      "return ('THE (quick) fox'):find('%((%a+)%)')",
      "return ('f(a(b)c)d'):match('%b()')",
      "return ('f(a(b)c'):match('%b()')",
      "return ('[[x]]'):match('%[(%b[])%]')",
      "return ('THE (quick) fox'):find('%f[%a]%a+', 5)",
      "return ('hello'):match('%f[%z]')",
      "return ('hello'):find('%f[%l]'), ('hello'):find('%f[%L]')",
      "return ('hello'):match('()ll()')",
      "return ('abcabc'):match('(abc)%1')",
      "return ('aaa'):match('a-b'), ('aaab'):match('a-b'), ('aaab'):match('a*b'), ('b'):match('a+b')",
      "return ('x-y'):match('[a-]'), ('x-y'):match('[-y]+'), ('x]y'):match('[]x]+'), ('^a'):match('[%^a]+')",
      "return ('\\200\\255a'):match('[\\128-\\255]+'), ('\\233t\\233'):match('%a+'), ('\\233'):match('%W')",
      "return ('a.b-c'):gsub('%p', '%%')",
      "return ('$a$'):match('$a'), ('a$'):match('a$$'), ('a^b'):match('a^b'), ('^a'):match('^^a')",
      "return ('abc'):match('((a)(b))c'), ('abc'):match('(a)()(c)')",
      "return ('x'):rep(40):match(('(x)'):rep(32))",
      // errors
      "return ('x'):rep(40):match(('(x)'):rep(33))",
      "return ('abc'):find('%')",
      "return ('abc'):find('[a')",
      "return ('abc'):find('[^')",
      "return ('abc'):find('[]')",
      "return ('abc'):find('%b')",
      "return ('abc'):find('%ba')",
      "return ('abc'):find('%f')",
      "return ('abc'):find('%fa')",
      "return ('abc'):find('(a%1)')",
      "return ('abc'):find('a)')",
      "return ('abc'):match('(a')",
      "return ('abc'):find('%0')",
      "return ('abc'):find('x%')",
      "return string.find()",
      "return string.find('a')",
      "return string.find('a', 'a', 'x')",
      "return string.find('a', 'a', 1.5)",
      "return ('a'):find({})",
      "local s = 'a' return s.find(nil, 'a')",
      // gsub
      "return ('hello world'):gsub('(%w+)', '<%1>')",
      "return ('hello world'):gsub('%w+', '%0 %0', 1)",
      "return ('hello'):gsub('', '-')",
      "return ('abc'):gsub('.', {a = 1, b = true})",
      "return ('abc'):gsub('.', {a = 1, c = false})",
      "return ('abc'):gsub('%w', function(c) return c:upper() .. '.' end)",
      "return ('abc'):gsub('%w', function() return {} end)",
      "return ('abc'):gsub('(b)', '%2')",
      "return ('abc'):gsub('b', '%')",
      "return ('abc'):gsub('b', '%x')",
      "return ('abc'):gsub('()b', '%1')",
      "return ('abc'):gsub('b', '%1')",
      "return ('abc'):gsub('^a', 'X'), ('aaa'):gsub('^a', 'X')",
      "return ('abc'):gsub('x*', '-')",
      "return ('abc'):gsub('b*', '-')",
      "return ('abc'):gsub('', '', -1)",
      "return ('abc'):gsub('b', 'x', 0)",
      "return ('abc'):gsub('b')",
      "return ('abc'):gsub('b', 'x', 'y')",
      "return ('abc'):gsub('b', 'x', 1.5)",
      "return string.gsub(12345, 3, 9)",
      "return string.gsub(123, 2, 7.5)",
      // gmatch
      "local t = {} for w in ('one two three'):gmatch('%a+') do t[#t + 1] = w end return table.concat(t, ',')",
      "local t = {} for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do t[#t + 1] = k .. v end return table.concat(t)",
      "local t = {} for w in ('^a^a'):gmatch('^a') do t[#t + 1] = w end return table.concat(t, ',')",
      "local t = {} for p in ('abc'):gmatch('()') do t[#t + 1] = p end return table.concat(t, ',')",
      "local t = {} for w in ('abc'):gmatch('x*') do t[#t + 1] = '<' .. w .. '>' end return table.concat(t)",
      "local t = {} for w in ('abcd'):gmatch('.', 3) do t[#t + 1] = w end return table.concat(t)",
      "local t = {} for w in ('abcd'):gmatch('.', -1) do t[#t + 1] = w end return table.concat(t)",
      "return string.gmatch('abc', '%')()",
      "return string.gmatch('abc')",
      // rep, move, sort
      "return string.rep('ab', 3, ','), string.rep('ab', 0, ','), string.rep('', 5, 'x'), string.rep('x', 2, '')",
      "return string.rep('x', 1 << 62)",
      "return string.rep('x', 2, {})",
      "return table.concat(table.move({1, 2, 3, 4, 5}, 2, 4, 1), ',')",
      "return table.concat(table.move({1, 2, 3, 4, 5}, 1, 3, 3), ',')",
      "return table.concat(table.move({1, 2, 3}, 1, 3, 1, {}), ',')",
      "local log = {} local src = setmetatable({}, {__index = function(_, k) return k * 10 end}) "
      "local dst = setmetatable({}, {__newindex = function(t, k, v) log[#log + 1] = k .. '=' .. v end}) "
      "table.move(src, 1, 3, 5, dst) return table.concat(log, ',')",
      "return table.move(1, 1, 2, 3)",
      "return table.move({}, 1, 2, 3, 4)",
      "return table.move({}, math.mininteger, -1, 1)",
      "return table.move({}, 0, math.maxinteger, 1)",
      "return table.move({}, 1, math.maxinteger, 2)",
      "return #table.move({}, 5, 4, 1)",
      "local t = {5, 2, 8, 1} table.sort(t) return table.concat(t, ',')",
      "local t = {5, 2, 8, 1} table.sort(t, function(a, b) return a > b end) return table.concat(t, ',')",
      "local t = {'b', 'a', 'c'} table.sort(t, nil) return table.concat(t, ',')",
      "local t = {1, 'x'} table.sort(t)",
      "local t = {{}, {}} table.sort(t)",
      "local t = {3, 1, 2} table.sort(t, 5)",
      "table.sort({1}, 5) return 'ok'",
      "table.sort(5)",
      "local t = {} for i = 1, 100 do t[i] = i % 7 end table.sort(t, function(a, b) return true end)",
      "local t = {3, 2, 1} table.sort(t, function(a, b) error('no order') end)",
      // insert, remove
      "local t = {1, 2, 3} table.insert(t, 4) table.insert(t, 1, 0) table.insert(t, 3, 'x') return table.concat(t, ',')",
      "local t = {1, 2, 3} table.insert(t, 4, 'end') return table.concat(t, ',')",
      "table.insert({1, 2}, 4, 'x')",
      "table.insert({1, 2}, 0, 'x')",
      "table.insert({}, -1, 'x')",
      "table.insert({}, 1.5, 'x')",
      "table.insert({}, 'a', 'x')",
      "table.insert({})",
      "table.insert({}, 1, 2, 3)",
      "table.insert(5, 1)",
      "table.insert(setmetatable({}, {__len = function() return 2.5 end}), 1)",
      "local log = {} local t = setmetatable({}, {__len = function() return 3 end, "
      "__index = function(_, k) return k * 10 end, __newindex = function(_, k, v) log[#log + 1] = k .. '=' .. v end}) "
      "table.insert(t, 2, 'v') return table.concat(log, ',')",
      "local t = setmetatable({}, {__len = function() return math.maxinteger end}) table.insert(t, 'v') "
      "return rawget(t, math.mininteger)",
      "local t = {1, 2, 3} return table.remove(t), table.concat(t, ',')",
      "local t = {1, 2, 3} return table.remove(t, 1), table.concat(t, ',')",
      "local t = {1, 2, 3} return table.remove(t, 4), table.concat(t, ',')",
      "local t = {} return table.remove(t), table.remove(t, 0), table.remove(t, 1), #t",
      "local t = {1} t[0] = 'z' return table.remove(t, 0)",
      "table.remove({1, 2, 3}, 5)",
      "table.remove({1, 2, 3}, -1)",
      "table.remove({}, 2)",
      "table.remove({1}, 'x')",
      "table.remove('abc')",
      "local log = {} local t = setmetatable({}, {__len = function() return 3 end, "
      "__index = function(_, k) return k * 10 end, __newindex = function(_, k, v) log[#log + 1] = k .. '=' .. tostring(v) end}) "
      "return table.remove(t, 1), table.concat(log, ',')",
      "return table.remove(setmetatable({}, {__index = {}, __newindex = {}}))",
      // concat
      "return table.concat({1, 2.5, 'x'}, ', '), table.concat({}), table.concat({'a', 'b'}, 7)",
      "return table.concat({'a', 'b', 'c'}, '-', 2), table.concat({'a', 'b', 'c'}, '-', 2, 2)",
      "return table.concat({'a', 'b', 'c'}, '-', 3, 2), table.concat({'a'}, '-', math.maxinteger, 2)",
      "return table.concat({'a', {}, 'c'})",
      "return table.concat({'a', 'b'}, '', 1, 3)",
      "return table.concat({}, '', math.maxinteger, math.maxinteger)",
      "return table.concat({}, '', math.mininteger, math.mininteger + 1)",
      "return table.concat({'a'}, {})",
      "return table.concat({'a'}, '', 'x')",
      "return table.concat(5)",
      "return table.concat(setmetatable({}, {__index = function(_, k) return k * 2 end, "
      "__len = function() return 4 end}), '+')",
      "return table.concat(setmetatable({}, {__index = {}}))",
      // byte, unpack, utf8, tonumber: the stock functions, charged after
      "return string.byte('hello', 2, 4), string.byte(''), string.byte('abc', -1), string.byte(42)",
      "return string.byte('abc', {})",
      "return table.unpack({1, 2, 3}, 2), table.unpack({}, 1, 0), table.unpack({1, 2}, -1, 1)",
      "return table.unpack({}, 1, 1e8)",
      "return table.unpack(setmetatable({}, {__index = function(_, k) return k end, __len = function() return 3 end}))",
      "return utf8.codepoint('h\\u{e9}llo', 1, -1)",
      "return utf8.codepoint('\\xff')",
      "return utf8.len('h\\u{e9}llo'), utf8.len('a\\xffb'), utf8.len('abc', 2), utf8.len('abc', -1), utf8.len('abc', 4)",
      "return utf8.len('abc', 5)",
      "return utf8.offset('h\\u{e9}llo', 3), utf8.offset('abc', -1), utf8.offset('abc', 5), utf8.offset('abc', 0, 2)",
      "return utf8.offset('abc', -5), utf8.offset('h\\u{e9}llo', -2, 4), utf8.offset('', 1)",
      "return utf8.offset('\\x80', 1)",
      "return utf8.offset('abc', 1, 9)",
      "return tonumber(' 10 '), tonumber('0x10'), tonumber('z', 36), tonumber('1e'), tonumber({}), tonumber(nil)",
      "return tonumber()",
      "return tonumber('10', 99)",
      // format, pack, codes: the stock functions, charged before
      "return string.format('%5.2f|%q|%s|%d|%g|%x', 3.14159, 'a\\n\\0\"', 1e100, '42', 1e-5, 255)",
      "return string.format('%d', 1.5)",
      "return string.format('%q', {})",
      "return string.format('%y', 1)",
      "return string.format('%d')",
      "return string.pack('i4z', 7, 'ab'), string.packsize('i4i8'), string.unpack('i1i1', 'ab')",
      "return string.unpack('z', 'abc')",
      "return string.unpack('i4', 'ab')",
      "local t = {} for p, c in utf8.codes('h\\u{e9}!') do t[#t + 1] = p .. ':' .. c end return table.concat(t, ',')",
      "for p, c in utf8.codes('a\\xffb') do end",
      "local step = utf8.codes('') return step('\\x80\\x80a', 0)",
      // functions charged for their conversions alone, and string arithmetic
      "return math.abs('-3'), math.max(1, '5', 2.5), math.floor(' 2.7 '), select('2', 'a', 'b'), ('10') + 1, -'2'",
      "return math.abs('x')",
      "return select('x')",
      "return ('a') + 1",
      "return string.sub('hello', '2', ' 3 '), string.len(1.5), tostring(1e100), tostring(), ('x'):rep(' 2')",
      "return string.sub('hello', 'a')",
      "local ok, e = pcall(error, 'e', '1') return e",
  };
  // The same two states serve the whole list, so a global set by one case would still be there for
  // the next. The cases keep to local variables.
  Differential d;
  for (const char* code : cases) {
    auto [stock, ours] = d.run_code(code);
    // A chunk that does not compile gives the same load message in both states and would pass the
    // comparison below, so it is refused here.
    EXPECT_EQ(stock.rfind("LOAD FAILED", 0), std::string::npos) << code;
    EXPECT_EQ(stock, ours) << code;
  }
}

}  // namespace
}  // namespace vesnar::lua_lint
