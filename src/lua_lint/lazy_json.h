// JSON values handed to many runs without being converted whole into each.
//
// Every handler run of a registration receives the package object, which
// holds every entity of the package, and most handlers read a few members of
// it. Converting it whole into each run's fresh state would cost the
// package's size per target, so it is built once as a `JsonImage` and handed
// to each state as *lazy tables*: a non-empty JSON object becomes a table
// that is filled from the image as it is read.
//
// A script cannot tell a lazy table from the plain conversion (push_json):
//   - reading a member (t.k, t[k]) hands that member over and stores it raw
//     in the table; a member the script assigned or removed is never handed
//     over again;
//   - everything else that would see the raw contents or the metatable (#,
//     assigning a member the table lacks, `pairs`, `next`, `rawget`,
//     `rawset`, `rawlen`, `getmetatable`, `setmetatable`) first fills the
//     table completely and drops its metatable, so from then on it is the
//     plain table of the object (which has no metatable); the base functions
//     doing so replace the stock ones in every sandbox;
//   - arrays are converted whole when they are handed over, since they carry
//     the array marker, which a script can read and change; only objects are
//     ever lazy.
// Both walk in the document's order (handed_order.h).
//
// Handing over happens inside the sandbox's HandoverScope: its memory is not
// charged to the script. Each member of the image is handed over at most
// once per state, so a state never holds more than one plain conversion of
// the image.
#pragma once

#include <utility>

#include "lua_lint/convert.h"
#include "lua_lint/sandbox.h"
#include "platform/json/json.h"

namespace vesnar::lua_lint {

// A JSON value prepared once for many states; immutable, so one image may be
// shared by runs on different threads. It must outlive every state it is
// pushed into.
class JsonImage {
 public:
  explicit JsonImage(platform::json::Value value)
      : value_(std::move(value)), convertible_(within_conversion_depth(value_)) {}

  const platform::json::Value& value() const noexcept { return value_; }

 private:
  friend void push_lazy_json(LuaSandbox& sandbox, lua_State* L, const JsonImage& image);

  platform::json::Value value_;
  bool convertible_;  // nests within the conversion cap
};

// Pushes the image's value: scalars and arrays converted, objects as lazy
// tables, inside a HandoverScope. Fails exactly as push_json does on the same
// value (nesting past kMaxConversionDepth).
void push_lazy_json(LuaSandbox& sandbox, lua_State* L, const JsonImage& image);

// Fills the lazy table at `index` completely and makes it a plain table; does
// nothing to any other value. For host code that reads a script's table
// without metamethods.
void fill_lazy_table(lua_State* L, int index);

// Creates the lazy tables' metatable and bookkeeping in the registry and
// replaces `next`, `pairs`, `rawget`, `rawset`, `rawlen` and `getmetatable`
// with versions that fill a lazy argument first (names, results and error
// texts those of the stock functions). Called once per state while it is
// built; `setmetatable` calls fill_lazy_table itself.
void install_lazy_json(lua_State* L);

}  // namespace vesnar::lua_lint
