// Shared pieces of the bounded library: the step meter that turns work
// into hook instructions, and the pattern matcher. Only the bounded_*.cpp
// files and the instruction prices (instruction_price.cpp) include this
// header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <lua.hpp>

#include "lua_lint/bounded_library.h"

namespace vesnar::lua_lint::bounded {

// One step of work costs one instruction of the run's budget: a step (an
// item of a pattern tried at one position, 64 bytes scanned, an element
// moved, compared or pushed) takes about as long as a VM instruction, so a
// run that spends its budget inside library calls ends in about the time a
// plain loop spending it takes.
// The run's limits are checked again every this many steps (the clock is
// read at every check).
inline constexpr std::uint64_t kStepsPerCheck = 1024;
// A plain search or a string comparison costs one step per this many bytes.
inline constexpr std::size_t kBytesPerStep = 64;
// A scan that decodes byte by byte (UTF-8, numerals) costs one step per this
// many bytes.
inline constexpr std::size_t kDecodedBytesPerStep = 4;
// A value a library call returns costs this many steps: returning many
// grows the thread's stack to hold them, and the collector shrinks it again
// between calls, so each such call pays for a stack written into fresh
// memory (about four instructions' time a value, more with runs in parallel).
inline constexpr std::uint64_t kStepsPerResult = 4;

// Writing an integer as text (`tostring`, `..`, a string function given an
// integer) goes through the C library's formatting: about this many
// instructions' time.
inline constexpr std::uint64_t kStepsPerIntegerText = 2;

// Every bounded function is a C closure whose first upvalue is the control
// (see library_entry for the others).
inline BoundedLibraryControl& control_of(lua_State* L) {
  return *static_cast<BoundedLibraryControl*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Counts the steps of one call. Constructing a meter checks the limits (the
// clock read every call makes); every kStepsPerCheck steps it charges the
// hook counter and checks them again. Steps still pending when the call ends
// (returning or raising) are charged then, unchecked: the next check, the
// hook's or another call's, sees them.
class Meter {
 public:
  Meter(lua_State* L, BoundedLibraryControl& control) : L_(L), control_(control) { check(); }
  ~Meter() { control_.add_instructions(pending_); }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  void charge(std::uint64_t steps) {
    pending_ += steps;
    if (pending_ >= kStepsPerCheck) [[unlikely]] {
      flush();
    }
  }

  // Steps for examining `bytes` bytes: one per kBytesPerStep, at least one.
  void charge_bytes(std::size_t bytes) { charge(bytes / kBytesPerStep + 1); }

 private:
  void flush();
  void check();

  lua_State* L_;
  BoundedLibraryControl& control_;
  std::uint64_t pending_ = 0;
};

// Raises the hook's error through the control; never returns.
[[noreturn]] void raise_limits(lua_State* L, BoundedLibraryControl& control);

// Runs the stock function a wrapper holds as upvalue 2 as this very call, so
// its results and error texts are the stock ones.
inline int run_stock(lua_State* L) { return lua_tocfunction(L, lua_upvalueindex(2))(L); }

// ---------------------------------------------------------------------------
// Conversions between numbers and texts (bounded_conversions.cpp)

// Steps of reading a numeral of `bytes` bytes (or failing to).
std::uint64_t numeral_steps(std::size_t bytes);
// Steps of writing `x` in decimal with `precision` digits; `fixed` for %f,
// which writes every digit before the point.
std::uint64_t decimal_steps(lua_Number x, int precision, bool fixed);
// Steps of the conversions the value at `index` may go through: a string
// read as a numeral when `numeral`, a number written as text when `text`.
std::uint64_t conversion_steps(lua_State* L, int index, bool numeral, bool text);

// How the bounded library installs one library function.
struct LibraryFunction {
  const char* name;
  lua_CFunction function;  // does the work; nullptr: the stock function, as it is
  int first_numeral = 0;   // first to last argument read as a number (0: none)
  int last_numeral = 0;    // kEveryArgument: to the last argument given
  bool texts = false;      // a number given to it is written as text
  // Sets the arguments up before a stock function installed as it is runs
  // (nullptr: nothing to set up).
  void (*prepare)(lua_State* L) = nullptr;
  // A function going through its first argument's bytes one at a time
  // (upper, lower, reverse) costs a step per this many of them (0: none).
  std::size_t bytes_per_step = 0;
};
inline constexpr int kEveryArgument = 0x7FFF;

// Steps of the conversions the arguments of a call of `function` go through.
std::uint64_t argument_conversion_steps(lua_State* L, const LibraryFunction& function);

// Every library function the bounded library replaces or wraps is a closure
// of this entry. Upvalues: 1 the control, 2 the stock function, 3 its
// LibraryFunction (a light userdata; the descriptions are static). The
// entry charges the conversions of the arguments, then runs the function
// doing the work as this very call (so it sees these upvalues and its
// errors name the installed function). A function installed for its
// conversions alone is a light C function of its own instead
// (bounded_library.cpp).
int library_entry(lua_State* L);

// ---------------------------------------------------------------------------
// String comparisons (bounded_compare.cpp)

// Steps of comparing two strings for equality: their bytes, one step per
// kBytesPerStep, when they are distinct strings of the same length.
std::uint64_t equality_steps(std::string_view a, std::string_view b);
// Steps of ordering two strings (`<`, `<=`): the prefix they share, one step
// per kBytesPerStep bytes and four per NUL byte in it.
std::uint64_t ordering_steps(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Pattern matching

inline constexpr int kMaxCaptures = 32;
inline constexpr std::ptrdiff_t kCaptureUnfinished = -1;
inline constexpr std::ptrdiff_t kCapturePosition = -2;

struct Capture {
  const char* init;
  std::ptrdiff_t len;  // a length, kCaptureUnfinished or kCapturePosition
};

// Choice point of the backtracking search.
struct Frame {
  const char* s;        // greedy: first position; lazy: current one; option: resume position
  const char* p;        // greedy/option: pattern to resume at; lazy: the item
  const char* ep;       // lazy: end of the item's class
  std::size_t count;    // greedy: repetitions still to give back
  std::uint8_t kind;
  std::uint8_t level;   // capture level when the frame was pushed
  std::uint8_t trail;   // closed-capture trail height when the frame was pushed
};

// A backtracking matcher for one subject and one pattern. Malformed pattern
// parts are reported when the search reaches them, as Lua's matcher does, so
// the same call fails or succeeds in both. The search keeps its choice points
// in a small inline array and, beyond that, in a userdata held at stack slot
// `slot`, so its memory is charged to the state. Allocations happen only
// through Lua, so errors leave as Lua errors.
class PatternMatcher {
 public:
  // `slot` is an absolute stack index the matcher may overwrite with its
  // buffer; the caller reserves it (pushes anything) before any buffer use.
  PatternMatcher(lua_State* L, Meter& meter, const char* src, std::size_t src_len, const char* pat,
                 std::size_t pat_len, int slot);
  PatternMatcher(const PatternMatcher&) = delete;
  PatternMatcher& operator=(const PatternMatcher&) = delete;

  // Tries the pattern from `p` (a pointer into the pattern) at subject
  // position `s`; returns the end of the match or nullptr.
  const char* match(const char* s, const char* p);

  int level() const { return level_; }
  // Pushes the captures (or the whole match s..e when there are none and s is
  // not null); returns how many were pushed.
  int push_captures(const char* s, const char* e);
  // Pushes capture i, or the whole match when i is 0 and there are none.
  void push_capture(int i, const char* s, const char* e);
  // Capture i as a string (len >= 0) or a position (len == kCapturePosition);
  // the whole match when i is 0 and there are none. Raises for bad indices.
  Capture capture(int i, const char* s, const char* e);

 private:
  const char* class_end(const char* p);
  // Charges `scans` scans of the set p..ep (from its "[" to one past its
  // "]"): one step per kBytesPerStep bytes of it, so sets of ordinary size
  // cost nothing beyond the item.
  void charge_set(const char* p, const char* ep, std::size_t scans);
  bool single(const char* s, const char* p, const char* ep);
  std::size_t count_repeats(const char* s, const char* p, const char* ep);
  const char* match_balance(const char* s, const char* p);
  const char* match_back_reference(const char* s, char digit);
  void open_capture(const char* s, std::ptrdiff_t what);
  void close_capture(const char* s);
  Frame& push_frame();
  void grow();

  lua_State* L_;
  Meter& meter_;
  const char* src_;
  const char* src_end_;
  const char* pat_end_;
  int slot_;
  int level_ = 0;
  int trail_top_ = 0;
  std::size_t top_ = 0;
  std::size_t capacity_;
  Frame* frames_;
  Capture captures_[kMaxCaptures];
  std::uint8_t trail_[kMaxCaptures];
  // Enough for ordinary patterns; deeper searches move to the heap.
  static constexpr std::size_t kInlineFrames = 8;
  Frame inline_frames_[kInlineFrames];
};

// ---------------------------------------------------------------------------
// Library functions (C closures, control as upvalue 1)

int string_find(lua_State* L);
int string_match(lua_State* L);
int string_gmatch(lua_State* L);
int string_gsub(lua_State* L);
int string_rep(lua_State* L);
int table_move(lua_State* L);
int table_insert(lua_State* L);
int table_remove(lua_State* L);
int table_concat(lua_State* L);
int table_sort(lua_State* L);
// Stock functions run unchanged and charged (upvalue 2: the stock function):
// kStepsPerResult per value returned (string.byte, table.unpack; before the
// call when the count is known from the arguments, as the stack grows for
// the values first), or one step per kDecodedBytesPerStep bytes of text
// decoded (utf8.len, utf8.offset, tonumber).
int charged_by_results(lua_State* L);
int utf8_len(lua_State* L);
// rawequal, charged before it runs for the bytes it may compare (upvalue 2:
// the stock function).
int base_rawequal(lua_State* L);
int utf8_offset(lua_State* L);
int base_tonumber(lua_State* L);
// A start position as the string library reads one: negative counts from
// the end, 0 and anything before the start become 1. The result may be past
// len + 1.
inline std::size_t start_position(lua_Integer pos, std::size_t len) {
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<std::size_t>(pos) + 1;
}

// string.pack and string.packsize, charged before they run for the bytes
// of their format (one step per kDecodedBytesPerStep) and of the data a "z"
// option searches, and after for the values returned (kStepsPerResult
// each) (upvalue 2: the stock function).
int charged_by_format(lua_State* L);
// string.unpack, charged as charged_by_format but for its values before it
// runs, as many as its format could ask for (an option takes a byte of it at
// least, and the next position comes last): the stack grows for them first,
// so a call the budget cannot pay for never starts.
int string_unpack(lua_State* L);
// utf8.codepoint, charged before it runs for the bytes it decodes and after
// for the values returned (upvalue 2: the stock function).
int utf8_codepoint(lua_State* L);
// utf8.codes, whose iterator is charged by the bytes it skips to the next
// character (upvalue 2: the stock function).
int utf8_codes(lua_State* L);
// string.format, charged before it runs for the conversions it makes
// (bounded_format.cpp; upvalue 2: the stock function).
int string_format(lua_State* L);

// Sets the bounded `print` (bounded_print.cpp) into the table at `globals`,
// with an output of its own for this state.
void install_print(lua_State* L, int globals, void* control);

}  // namespace vesnar::lua_lint::bounded
