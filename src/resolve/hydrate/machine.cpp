// Hydration's machine: how a view's member is made over the model's JSON.
//
// A view is a value of the model (an entry, or a list or map inside one)
// with the schema nodes still to apply to each of its members: `layers`,
// each a "properties" object (of a map) or an "items" node (of a list) with
// the chain of entries it applies under. Making a member is a small machine
// over an explicit stack of frames that works the member's value through
// the schema nodes its layers name for it, in order:
//   Apply      a schema node on the value: its "$ref" (unless it loops back
//              to a node already applied to this value), else its reference
//              marker, else the walk: the node's "properties" or "items"
//              become a layer of the value, and its "allOf", "anyOf" and
//              "oneOf" subschemas are pushed, to apply in turn;
//   ObjectReference  reads the "catalog", "entry" and "pointer" members of
//              a value under the marker `true`, one member at a time;
//   Pointer    steps down a referenced entry along a JSON pointer, one
//              token at a time.
// The value being worked (the register) is always a value of the model with
// layers, so the machine never reads another view: following a reference
// makes the referenced entry the register and pushes its schema, and
// reading a member (a pointer's token, an object reference's member) makes
// that member the register and pushes what its layers name for it. What is
// left when the stack is empty is the member: a scalar, or a new view.
// Schema nodes from which no reference can be followed are never pushed.
//
// Chains and the schema nodes applied to one value are persistent sets
// (treaps, by address, path-copied into a pool), so every view shares the
// chain of the view it was made from.
#include <bit>
#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "resolve/hydrate/references.h"
#include "resolve/hydrate/state.h"

namespace vesnar::resolve::hydrate {

Value State::entry_head(const Target& target, Set chain) {
  Register reg = target.as_register();
  if (target.schema == nullptr) return head(std::move(reg), 0);
  EntryShape* shape = reg.table != nullptr && target.record != nullptr && !varies(target) ? &target.record->shape : nullptr;
  if (shape != nullptr && shape->known) {
    reg.layers = shape->layers.with_chain(chain);
    reg.shape = shape;
    return view(std::move(reg), true, 0);
  }
  push_apply(target.catalog, *target.schema, chain, AddressSets::kEmpty);
  return run(std::move(reg), 0, shape);
}

bool State::varies(const Target& target) {
  EntryShape& shape = target.record->shape;
  if (shape.checked) return shape.varies;
  shape.checked = true;
  std::vector<std::pair<std::string_view, const JsonValue*>> stack{{target.catalog, target.schema}};
  std::unordered_map<const JsonValue*, bool> seen;
  while (!stack.empty() && !shape.varies) {
    const auto [in, node] = stack.back();
    stack.pop_back();
    if (!node->is_object() || !schemas.may_follow(in, *node) || !seen.try_emplace(node, true).second) continue;
    const NodePlan& plan = schemas.plan(in, *node);
    shape.varies = plan.object_reference;
    if (plan.ref_target) stack.emplace_back(plan.ref_target->first, plan.ref_target->second);
    for (const JsonValue* sub : plan.subschemas) stack.emplace_back(in, sub);
  }
  return shape.varies;
}

bool State::layers_leave(const EntryShape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.layers.size(); ++i) {
    const Layer& layer = shape.layers[i];
    const auto sub = layer.node->find(name);
    if (sub != layer.node->end() && schemas.may_follow(layer.catalog, *sub)) return false;
  }
  return true;
}

void State::push_apply(std::string_view catalog, const JsonValue& node, Set chain, Set applied) {
  if (!schemas.may_follow(catalog, node)) return;  // leaves the value as it is
  Frame frame;
  frame.catalog = catalog;
  frame.node = &node;
  frame.chain = chain;
  frame.applied = applied;
  frames.push_back(frame);
}

void State::push_member_layers(const Layers& layers, const std::string* name) {
  for (std::size_t i = layers.size(); i-- > 0;) {
    const Layer& layer = layers[i];
    if (name == nullptr) {
      push_apply(layer.catalog, *layer.node, layer.chain, AddressSets::kEmpty);
    } else if (const auto sub = layer.node->find(*name); sub != layer.node->end()) {
      push_apply(layer.catalog, *sub, layer.chain, AddressSets::kEmpty);
    }
  }
}

bool State::descend(Register& reg, const std::string& name) {
  Register child;
  if (reg.is_map()) {
    if (!member_of(reg, name, child)) return false;
    push_member_layers(reg.layers, &name);
  } else if (reg.is_list()) {
    const auto index = platform::json::pointer_array_index(name);
    if (!index || *index >= reg.json->size()) return false;
    child.json = &(*reg.json)[*index];
    push_member_layers(reg.layers, nullptr);
  } else {
    return false;
  }
  reg = std::move(child);
  return true;
}

Value State::run(Register reg, std::uint32_t depth, EntryShape* learning) {
  assert(!running);
  running = true;
  run_depth = depth;
  keeping.reset();
  run_kept = false;
  found_kept.reset();
  while (!frames.empty()) {
    const Frame frame = frames.back();
    frames.pop_back();
    if (!charge(kFrameSteps)) break;
    switch (frame.kind) {
      case Frame::Kind::Apply: apply(frame, reg); break;
      case Frame::Kind::ObjectReference: object_reference(frame, reg); break;
      case Frame::Kind::Pointer: pointer_step(frame, reg); break;
    }
  }
  const bool done = frames.empty() && !spent();
  frames.clear();
  registers.clear();
  applied.clear();
  tokens.clear();
  running = false;
  if (!done) return Value();
  if (found_kept) {
    run_kept = true;
    return *std::exchange(found_kept, std::nullopt);
  }
  if (learning != nullptr) {
    learning->layers = reg.layers.with_chain(AddressSets::kEmpty);
    learning->known = true;
    reg.shape = learning;
  }
  if (!keeping) return head(std::move(reg), depth);
  const std::uint64_t before = held;
  Value out = head(std::move(reg), depth, keeping->entry);
  if (spent()) return out;
  // Its bytes are held for the call from now on.
  kept_bytes += held - before;
  held = before;
  kept.emplace(*keeping, out);
  run_kept = true;
  return out;
}

void State::apply(const Frame& frame, Register& reg) {
  const NodePlan& plan = schemas.plan(frame.catalog, *frame.node);
  if (plan.ref_target && plan.ref_target->second != frame.node &&
      !applied.contains(frame.applied, plan.ref_target->second)) {
    push_apply(plan.ref_target->first, *plan.ref_target->second, frame.chain,
               applied.insert(frame.applied, frame.node));
    return;
  }
  if (plan.object_reference) {
    if (reg.is_map() && has_member(reg, "catalog") && has_member(reg, "entry")) {
      registers.push_back(reg);
      Frame read = frame;
      read.kind = Frame::Kind::ObjectReference;
      read.stage = 1;
      frames.push_back(read);
      static const std::string kCatalog = "catalog";
      descend(reg, kCatalog);
      return;
    }
  } else if (!plan.catalogs.empty()) {
    if (const std::string* text = reg.as_text(); text != nullptr && follow_text(frame, plan, *text, reg)) return;
  }
  walk(frame, reg);
}

bool State::follow_text(const Frame& frame, const NodePlan& plan, const std::string& text, Register& reg) {
  const auto reference = parse_reference_text(text);
  if (!reference) return false;
  for (const auto catalog : plan.catalogs) {
    if (const auto target = find_entry(catalog, reference->key)) {
      follow(frame.chain, *target, reference->pointer, reg);
      return true;
    }
  }
  return false;
}

void State::follow(Set chain, const Target& target, std::optional<std::string_view> pointer, Register& reg) {
  if (chains.contains(chain, target.value)) return;
  // Looking along the chain and adding to it take about a logarithm of
  // its length.
  if (!charge(kFollowSteps + std::bit_width(chains.size(chain)) / 2)) return;
  // No chain leads back into a catalog on no cycle: its entries need none,
  // and what follows the reference alone (nothing left to apply after it,
  // no pointer) is the same for every entry that refers to it.
  const bool acyclic = !on_cycle(target);
  if (acyclic && !pointer && frames.empty() && !keeping) {
    const KeptKey key{target.value, run_depth};
    if (const auto it = kept.find(key); it != kept.end()) {
      found_kept = it->second;
      return;
    }
    if (kept_bytes < kKeptBytes) keeping = key;
  }
  std::optional<std::vector<std::string>> tokens_of;
  if (pointer) {
    tokens_of = platform::json::pointer_tokens(*pointer);
    if (!tokens_of) return;  // names nothing in any entry
    charge(tokens_of->size());
  }
  const Set inner = acyclic ? AddressSets::kEmpty : chain_with(chain, target.value);
  if (tokens_of) {
    registers.push_back(reg);  // what the reference falls back to
    tokens.push_back(std::move(*tokens_of));
    Frame step;
    step.kind = Frame::Kind::Pointer;
    step.tokens = static_cast<std::uint32_t>(tokens.size() - 1);
    frames.push_back(step);
  }
  reg = target.as_register();
  if (target.schema != nullptr) push_apply(target.catalog, *target.schema, inner, AddressSets::kEmpty);
}

void State::walk(const Frame& frame, Register& reg) {
  const NodePlan& plan = schemas.plan(frame.catalog, *frame.node);
  if (reg.is_map() && plan.properties != nullptr && plan.members_follow) {
    reg.layers.push_back({frame.catalog, plan.properties, frame.chain});
    reg.shape = nullptr;
  } else if (reg.is_list() && plan.items != nullptr && schemas.may_follow(frame.catalog, *plan.items)) {
    reg.layers.push_back({frame.catalog, plan.items, frame.chain});
    reg.shape = nullptr;
  }
  if (plan.subschemas.empty()) return;
  const Set inside = applied.insert(frame.applied, frame.node);
  for (auto sub = plan.subschemas.rbegin(); sub != plan.subschemas.rend(); ++sub) {
    push_apply(frame.catalog, **sub, frame.chain, inside);
  }
}

void State::object_reference(Frame frame, Register& reg) {
  static const std::string kEntry = "entry";
  static const std::string kPointer = "pointer";
  const std::string* text = reg.as_text();
  const std::string* pointer = nullptr;
  switch (frame.stage) {
    case 1:
    case 2:
      if (text == nullptr) {
        // Not a reference: the marker's node is walked as an ordinary one.
        reg = std::move(registers.back());
        registers.pop_back();
        walk(frame, reg);
        return;
      }
      (frame.stage == 1 ? frame.ref_catalog : frame.ref_entry) = text;
      if (frame.stage == 1 || has_member(registers.back(), kPointer)) {
        ++frame.stage;
        frames.push_back(frame);
        reg = registers.back();
        descend(reg, frame.stage == 2 ? kEntry : kPointer);
        return;
      }
      break;
    default: pointer = text;  // a pointer that is not a text counts as absent
  }
  reg = std::move(registers.back());
  registers.pop_back();
  const auto target = find_entry(*frame.ref_catalog, *frame.ref_entry);
  if (!target) {
    walk(frame, reg);
    return;
  }
  follow(frame.chain, *target, pointer ? std::optional<std::string_view>(*pointer) : std::nullopt, reg);
}

void State::pointer_step(Frame frame, Register& reg) {
  const std::vector<std::string>& path = tokens[frame.tokens];
  if (frame.next == path.size()) {
    registers.pop_back();
    return;
  }
  Frame next = frame;
  ++next.next;
  frames.push_back(next);
  if (!descend(reg, path[frame.next])) {
    // The pointer names nothing: the reference stays as written.
    frames.pop_back();
    reg = std::move(registers.back());
    registers.pop_back();
  }
}

}  // namespace vesnar::resolve::hydrate
