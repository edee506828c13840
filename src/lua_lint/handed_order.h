// The order in which the tables the engine hands to a script iterate.
//
// Lua's `next` walks a table in the order of its slots, which follows the
// state's string hash, seeded afresh from the time and addresses for every
// state: a rule walking `package.variables` with `pairs` would see the
// variables in another order on every run, and whatever it does in that
// order (a sort's comparisons, the first of several findings) would change
// with it. So every JSON object handed to a script (the package object, a
// target's data, everything nested in them, lazy or converted whole)
// iterates in one order, the same on every run:
//
//   - first the document's members, in the document's order (the engine's
//     JSON objects keep their keys in byte order), skipping those the script
//     removed;
//   - then the keys the script added: numbers in ascending order, then
//     strings in byte order, then false and true, then any other key in
//     Lua's own order (a table or function used as a key has no order of its
//     own: its address differs on every run).
//
// `next` and `pairs` (lazy_json.cpp) walk such tables this way; removing a
// field during the walk, or changing one, is allowed, as Lua allows it. A
// table the script builds itself iterates in Lua's own order.
//
// The document's keys of a table are listed once, on its first walk, as
// data handed over (LuaSandbox::HandoverScope); the keys the script added
// are sorted afresh each time a walk reaches them, charged to the run.
#pragma once

#include <lua.hpp>

#include "platform/json/json.h"

namespace vesnar::lua_lint {

// Remembers that the table at `index` holds the JSON object `object`, which
// must outlive the state. For the conversions (convert.h, lazy_json.h).
void mark_handed_object(lua_State* L, int index, const platform::json::Value& object);

// `next(t, k)` (t at 1, k at 2) for a table marked above: pushes the next
// key and its value and returns 2, or pushes nil and returns 1 at the end;
// returns 0, pushing nothing, for any other table. Raises "invalid key to
// 'next'" for a key the table never held. Call from a C function.
int handed_next(lua_State* L);

// Creates the registry's records. Called once per state while it is built.
void install_handed_order(lua_State* L);

}  // namespace vesnar::lua_lint
