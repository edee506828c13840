// The count hook's prices of the instructions whose work goes beyond one
// instruction's (see the header), read from their operands in place.
#include "lua_lint/instruction_price.h"

#include "lua_lint/bounded_internal.h"

namespace vesnar::lua_lint {

namespace {

using vm::Slot;

// The precision `tostring` and `..` write floats with ("%.14g").
constexpr int kTextPrecision = 14;

std::uint64_t comparison_steps(Slot a, Slot b, bool ordering) noexcept {
  const auto left = a.text();
  if (!left) return 0;
  const auto right = b.text();
  if (!right) return 0;
  return ordering ? bounded::ordering_steps(*left, *right) : bounded::equality_steps(*left, *right);
}

// Steps of writing the value in `slot` as text, as `..` does.
std::uint64_t text_steps(Slot slot) noexcept {
  if (slot.tag() == vm::tag::kInteger) return bounded::kStepsPerIntegerText;
  if (slot.tag() == vm::tag::kFloat) return bounded::decimal_steps(slot.number(), kTextPrecision, false);
  return 0;
}

// Steps of reading the value in `slot` as a numeral, as a `for` loop's
// bounds are read.
std::uint64_t numeral_steps(Slot slot) noexcept {
  const auto text = slot.text();
  return text ? bounded::numeral_steps(text->size()) : 0;
}

// Steps for a long string key compared in each table a lookup walks.
std::uint64_t key_byte_steps(Slot key) noexcept {
  const auto text = key.text();
  return text ? text->size() / bounded::kBytesPerStep : 0;
}

std::uint64_t node_steps(std::size_t nodes) noexcept {
  return nodes > kChainNodesFree ? nodes / kChainNodesPerStep : 0;
}

}  // namespace

SlotCopy copy_slot(lua_State* L, int index) noexcept {
  SlotCopy copy;
  const auto put = [&](const auto& payload, std::uint8_t tag) {
    std::memcpy(copy.bytes, &payload, sizeof payload);
    copy.bytes[8] = tag;
  };
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
      copy.bytes[8] = lua_toboolean(L, index) ? vm::tag::kTrue : vm::tag::kFalse;
      break;
    case LUA_TLIGHTUSERDATA:
      put(lua_touserdata(L, index), vm::tag::kLightUserdata);
      break;
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) {
        put(lua_tointeger(L, index), vm::tag::kInteger);
      } else {
        put(lua_tonumber(L, index), vm::tag::kFloat);
      }
      break;
    case LUA_TSTRING:
      // Strings up to 40 bytes are short (interned) strings.
      put(lua_topointer(L, index), lua_rawlen(L, index) <= 40 ? vm::tag::kShortString : vm::tag::kLongString);
      break;
    case LUA_TTABLE:
      put(lua_topointer(L, index), vm::tag::kTable);
      break;
    case LUA_TFUNCTION: {
      const void* object = lua_topointer(L, index);
      const lua_CFunction c = lua_tocfunction(L, index);
      if (c == nullptr) {
        put(object, vm::tag::kLuaClosure);
      } else if (object == reinterpret_cast<const void*>(c)) {
        put(object, vm::tag::kLightCFunction);
      } else {
        put(object, vm::tag::kCClosure);
      }
      break;
    }
    default:
      // Nil, and values a script cannot make or use as keys here.
      break;
  }
  return copy;
}

SlotCopy integer_slot(lua_Integer i) noexcept {
  SlotCopy copy;
  std::memcpy(copy.bytes, &i, sizeof i);
  copy.bytes[8] = vm::tag::kInteger;
  return copy;
}

LookupContext LookupContext::read(lua_State* L) {
  LookupContext context;
  lua_pushliteral(L, "__index");
  context.index_name = lua_topointer(L, -1);
  lua_pushliteral(L, "__newindex");
  context.newindex_name = lua_topointer(L, -1);
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    context.string_metatable = lua_topointer(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 3);
  return context;
}

std::uint64_t lookup_steps(const LookupContext& context, Slot object, Slot key, bool write) noexcept {
  const void* event = write ? context.newindex_name : context.index_name;
  if (event == nullptr) return 0;
  const void* table = nullptr;
  if (object.is_table()) {
    table = object.pointer();
  } else if (object.is_string() && !write && context.string_metatable != nullptr) {
    // A string's fields are its metatable's `__index`.
    const Slot field = vm::TableView(context.string_metatable).short_string_field(event);
    if (!field.is_table()) return 0;
    table = field.pointer();
  } else {
    return 0;
  }
  const bool string_key = key.is_string();
  std::uint64_t tables = 0;
  std::size_t nodes = 0;
  for (int link = 0; link <= vm::kMaxIndexChain; ++link) {
    const vm::TableView view(table);
    ++tables;
    const void* metatable = view.metatable();
    // Without a metatable the lookup ends here, found or not: a string key's
    // chain is not charged, so there is nothing to look at.
    if (metatable == nullptr && string_key) break;
    const auto found = view.find(key);
    if (!string_key) nodes += found.nodes;
    if (found.value || metatable == nullptr) break;
    const Slot field = vm::TableView(metatable).short_string_field(event);
    if (!field.is_table()) break;
    table = field.pointer();
  }
  return (tables - 1) + key_byte_steps(key) * tables + node_steps(nodes);
}

std::uint64_t raw_lookup_steps(Slot table, Slot key) noexcept {
  if (!table.is_table()) return 0;
  if (key.is_string()) return key_byte_steps(key);
  return node_steps(vm::TableView(table.pointer()).find(key).nodes);
}

ElementPrices::ElementPrices(lua_State* L, int index) : table_(copy_slot(L, index)) {
  const Slot table = table_.slot();
  if (!table.is_table() || vm::TableView(table.pointer()).metatable() != nullptr) context_ = LookupContext::read(L);
}

bool ElementPrices::free_up_to(lua_Integer last) const noexcept {
  const Slot table = table_.slot();
  if (!table.is_table()) return false;
  const vm::TableView view(table.pointer());
  return view.metatable() == nullptr && last >= 0 && static_cast<lua_Unsigned>(last) <= view.array_size();
}

void InstructionPricer::prepare(lua_State* L) {
  context_ = LookupContext::read(L);
  lua_pushliteral(L, "__mode");
  mode_name_ = lua_topointer(L, -1);
  lua_pop(L, 1);
  // The iterator `ipairs` returns, whatever table it is given.
  lua_getglobal(L, "ipairs");
  lua_newtable(L);
  lua_call(L, 1, 1);
  ipairs_step_ = lua_tocfunction(L, -1);
  lua_pop(L, 1);
}

std::uint64_t InstructionPricer::priced(lua_State* L, lua_Debug* ar, vm::Instruction i) {
  using vm::constant_slot;
  using vm::Opcode;
  using vm::register_slot;
  using vm::TableOpcode;
  using vm::upvalue_slot;
  switch (i.opcode()) {
    case static_cast<unsigned>(Opcode::kEq):
      return comparison_steps(register_slot(ar, i.a()), register_slot(ar, i.b()), false);
    case static_cast<unsigned>(Opcode::kLt):
    case static_cast<unsigned>(Opcode::kLe):
      return comparison_steps(register_slot(ar, i.a()), register_slot(ar, i.b()), true);
    case static_cast<unsigned>(Opcode::kEqK):
      return comparison_steps(register_slot(ar, i.a()), constant_slot(ar, i.b()), false);
    case static_cast<unsigned>(Opcode::kGetTable):
      return table_access(L, register_slot(ar, i.b()), register_slot(ar, i.c()), false);
    case static_cast<unsigned>(TableOpcode::kGetI):
      return table_access(L, register_slot(ar, i.b()), integer_slot(i.c()).slot(), false);
    case static_cast<unsigned>(TableOpcode::kGetField):
      return table_access(L, register_slot(ar, i.b()), constant_slot(ar, i.c()), false);
    case static_cast<unsigned>(TableOpcode::kGetTabUp):
      return table_access(L, upvalue_slot(ar, i.b()), constant_slot(ar, i.c()), false);
    case static_cast<unsigned>(Opcode::kSelf):
      return table_access(L, register_slot(ar, i.b()), i.k() ? constant_slot(ar, i.c()) : register_slot(ar, i.c()),
                          false);
    case static_cast<unsigned>(Opcode::kSetTable):
      return table_access(L, register_slot(ar, i.a()), register_slot(ar, i.b()), true, written(ar, i));
    case static_cast<unsigned>(TableOpcode::kSetI):
      return table_access(L, register_slot(ar, i.a()), integer_slot(i.b()).slot(), true);
    case static_cast<unsigned>(TableOpcode::kSetField):
      return table_access(L, register_slot(ar, i.a()), constant_slot(ar, i.b()), true, written(ar, i));
    case static_cast<unsigned>(TableOpcode::kSetTabUp):
      return table_access(L, upvalue_slot(ar, i.a()), constant_slot(ar, i.b()), true, written(ar, i));
    case static_cast<unsigned>(Opcode::kConcat): {
      std::uint64_t steps = kStepsPerStringBuilt;
      for (int reg = i.a(); reg < i.a() + i.b(); ++reg) steps += text_steps(register_slot(ar, reg));
      return steps;
    }
    case static_cast<unsigned>(Opcode::kForPrep):
      return numeral_steps(register_slot(ar, i.a())) + numeral_steps(register_slot(ar, i.a() + 1)) +
             numeral_steps(register_slot(ar, i.a() + 2));
    case static_cast<unsigned>(Opcode::kVararg):
      // Copies every extra argument onto the stack, one step each.
      return i.c() == 0 ? static_cast<std::uint64_t>(vm::vararg_count(L, ar)) : 0;
    case static_cast<unsigned>(TableOpcode::kCall):
    case static_cast<unsigned>(TableOpcode::kTailCall): {
      // Arguments beyond those given are not read (B - 1 of them; 0: up
      // to the stack top, set by the instruction before).
      const bool two = i.b() == 0 || i.b() > 2;
      const SlotCopy none;
      return call(register_slot(ar, i.a()), two ? register_slot(ar, i.a() + 1) : none.slot(),
                  two ? register_slot(ar, i.a() + 2) : none.slot());
    }
    case static_cast<unsigned>(TableOpcode::kTForCall):
      return call(register_slot(ar, i.a()), register_slot(ar, i.a() + 1), register_slot(ar, i.a() + 2));
    default:
      return 0;
  }
}

std::uint64_t InstructionPricer::table_access(lua_State* L, Slot object, Slot key, bool write, Slot value) {
  // Clearing the field is allowed, as there is nothing to refuse then.
  if (write && key.tag() == vm::tag::kShortString && key.pointer() == mode_name_ && (value.tag() & 0x0F) != 0) {
    refuse_mode(L);
  }
  return lookup_steps(context_, object, key, write);
}

Slot InstructionPricer::written(const lua_Debug* ar, vm::Instruction i) noexcept {
  // RK(C): a constant when k is set, else a register.
  return i.k() ? vm::constant_slot(ar, i.c()) : vm::register_slot(ar, i.c());
}

std::uint64_t InstructionPricer::call(Slot function, Slot first, Slot second) {
  // ipairs' step reads the next element with metamethods.
  if (ipairs_step_ == nullptr || function.light_c_function() != ipairs_step_ || second.tag() != vm::tag::kInteger) {
    return 0;
  }
  return lookup_steps(context_, first, integer_slot(second.integer() + 1).slot(), false);
}

void InstructionPricer::refuse_mode(lua_State* L) {
  // Placed at the script's line, as an error the instruction raised.
  lua_Debug where;
  if (lua_getstack(L, 0, &where) != 0 && lua_getinfo(L, "Sl", &where) != 0 && where.currentline > 0) {
    lua_pushfstring(L, "%s:%d: %s", where.short_src, where.currentline, kModeRefusal);
  } else {
    lua_pushstring(L, kModeRefusal);
  }
  lua_error(L);
  std::abort();  // lua_error never returns
}

}  // namespace vesnar::lua_lint
