// resolve::hydrate: catalog entries as catalog queries see them. A hydrated
// entry is the entry in which every reference to another entry (a field the
// catalog's schema marks with "x-vesnar-ref") is replaced by the referenced
// entry, itself hydrated, or by the part of it a JSON pointer names; an
// entry that is a JSON object also gets "id" = its key.
//
// The walk follows the schema alongside the value: "properties", "items",
// "allOf", "anyOf" and "oneOf" (each subschema applied to what the ones
// before made of the value), and "$ref" links between catalog schemas. A
// reference marker ("x-vesnar-ref") is
//   true                  the value is {"catalog", "entry"[, "pointer"]}
//   "catalog=<id>"        the value is a reference text "<key>[#/<pointer>]"
//   [..., "catalog=<id>"] the same, the first listed catalog holding the key
// and anything else is no reference.
//
// Hydration never fails. Whatever cannot be followed stays as written:
//   - a reference to a missing catalog or entry, or through a pointer that
//     names nothing;
//   - a reference back into the chain of entries being hydrated (a cycle);
//   - a "$ref" that does not resolve, or that leads back to a schema node
//     already being applied to the same value (a "$ref" loop that consumes
//     nothing), whose node's own keywords then apply.
//
// Lazy views. A hydrated entry is never built whole: it is a CEL list or map
// whose contents are made when an expression first reads them (platform/cel
// deferred contents), so a query costs what its filter and sort key read.
// Reading one member of a map of a view (`entry.team`, `has()`, an index,
// a pointer of `path` or `present`) makes that member alone, kept for the
// view's life; reading the whole map makes the members not made yet, and
// reading a list makes all its elements; each member is a scalar or a view
// of its own. What a pointer's last token names for `present` and
// `missing` is looked up in the model's value, not made: hydration keeps
// a map's member names and a list's length. A member that is a reference becomes the referenced entry (or
// the part its pointer names) at that moment, under the chain of entries
// that leads to it.
//
// Views kept for the call. The chain only matters inside a cycle of the
// catalogs' references (a catalog whose schema may lead, through other
// catalogs, back to itself): a reference into a catalog on no cycle gives
// the same view whichever entry refers to it, so its view (when nothing
// else applies to the reference: no pointer, no further schema node) is
// made once per call and depth below the entry read, and kept for the call
// (up to 16 MiB of them; past that they are made apart). Entries of
// catalogs on a cycle keep a view per chain. Two views kept for the call
// of one entry (at two depths) stand for one value, and equality says so
// without reading them. Everything that reads CEL values
// sees a view as the whole hydrated value (equality, conversion to JSON,
// size, iteration, `in`, the added functions). Views are marked as made
// from JSON (platform/cel/value.h): their scalars are made as from_json
// makes them, so `path` returns the view it finds as it is. Views borrow the model's
// texts and refer to the Hydration that made them: they must not outlive
// either, and are read on the thread of their call.
//
// Cost. Making a view's members is charged to the call's evaluation budget
// as it happens: kMemberSteps a member or element made (and a step per
// kBytesPerStep bytes of a map's member names, or of the name looked up for
// a member made alone), kViewSteps a view made, kFrameSteps a schema node
// applied, kFollowSteps a reference followed (a view kept for the call
// found again costs that alone), a step per pointer token, and the bytes
// made (members, views, the chain links) while they are held: a view gives
// back what it was charged when it goes, and views_released the rest once
// the views are gone (those kept for the call stay charged). So a walk that
// drops the views it made as it goes (equality of two entries on a cycle,
// each side hydrated under its own chain) holds, and raises the most the
// call holds by, only what lies on its way down. An
// expression that forces a huge hydrated
// value (its JSON form, equality of whole entries, a deep walk of a dense
// graph) ends its call with the budget's Limit error, however the graph is
// shaped; what a view holds once the budget is spent is meaningless, as the
// call fails. Without a budget nothing is charged (and a view past
// kMaxViewDepth is empty). Inside cycles every chain through an
// entry has its own views, so nothing is shared between them; the chain is
// a persistent set, so that a reference followed thousands of entries deep
// still costs a logarithm of the chain's length. Nothing recurses natively
// per entry, per reference or per schema node: a member is made by a loop
// over an explicit stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "expression/eval.h"
#include "lint/runtime/runtime.h"
#include "platform/cel/env.h"
#include "platform/cel/value.h"
#include "platform/json/json.h"

namespace vesnar::resolve::hydrate {

using JsonValue = platform::json::Value;
using lint::runtime::RuntimePackage;

// Budget charges of making a view's members (see above), a step being about
// what 10 ns of work is, as measured (bench/hydrate_charges.cpp), freeing
// included: a member costs about 60 ns; a view about 100 when made
// (kViewSteps) and as much again when its container is built
// (kContainerSteps); a schema node applied about 20 (its plan looked up,
// the members its layers name); a reference followed about 60 more (its
// target entry found, the chain extended), and a step for every two
// doublings of the chain's length.
inline constexpr std::uint64_t kMemberSteps = 6;
inline constexpr std::uint64_t kViewSteps = 10;
inline constexpr std::uint64_t kContainerSteps = 10;
inline constexpr std::uint64_t kFrameSteps = 2;
inline constexpr std::uint64_t kFollowSteps = 6;

// How deep the lists and maps of a hydrated value may be read, counted from
// its entry. Reading a member of a view deeper than this spends the budget,
// so the evaluation fails with
//   "catalog entry hydration nests values deeper than the limit of 8,192 levels"
// (the evaluation's "expression evaluation failed: " in front). Equality
// and the other readers of a whole CEL value recurse once per level; an
// expression reads that deep only by forcing a whole value, as a member
// path is as long as the expression.
inline constexpr std::uint32_t kMaxViewDepth = 8192;

// The hydration of one resolution call: the views it makes and the chains
// of entries they hydrate under. It must outlive every view it made; one
// thread uses it (and its views) at a time.
class Hydration {
 public:
  // `budget`: what making the views' members spends from (the call's);
  // null charges nothing.
  Hydration(const RuntimePackage& package, platform::cel::EvalBudget* budget);
  ~Hydration();
  Hydration(const Hydration&) = delete;
  Hydration& operator=(const Hydration&) = delete;

  // The view of entry `key` of `catalog`, whose value `entry` is held by
  // the model's catalog_entries (as is `key`), hydrated with a chain of
  // itself alone. Only what the entry is at its top (a map, a list, a
  // scalar; a reference when the schema marks the whole entry as one) is
  // worked out now, charged to the budget: null once the budget is spent.
  platform::cel::Value hydrate_catalog_entry(std::string_view catalog, const std::string& key, const JsonValue& entry);
  // The same for entry `row` of `table`, the model's table of `catalog`'s
  // entries (lint::runtime::CatalogTables), which finds its members faster.
  platform::cel::Value hydrate_table_entry(std::string_view catalog, const lint::runtime::CatalogTable& table,
                                           std::uint32_t row);

  // Gives back to the budget the bytes charged for the views made since
  // the last call that they did not give back themselves as they went (the
  // chain links among them): the caller knows none of them is held any
  // more (an evaluation over a view is over and its result holds none of
  // it), so the bytes count what the views hold while they live, not what
  // every entry of a query read in turn. Steps are not given back.
  void views_released();

  // The bytes charged for the views kept for the call so far.
  std::uint64_t bytes_kept_for_call() const;

  struct State;  // hydrate/state.h

 private:
  friend class EntryPaths;
  State& state();

  const RuntimePackage& package_;
  platform::cel::EvalBudget* budget_;
  std::unique_ptr<State> state_;  // made with the first view
};

// Member paths (names from the entry down: `team`, `name`) of the entries
// of one catalog, read off the model's table without making the entries'
// views, for an expression that reads its entry through such paths alone
// (expression::eval::EntryEvaluator::entry_paths). An entry's paths are
// read so when the entry is an object of a catalog on no cycle of
// references whose schema makes the same of every entry (as known once a
// view of one was made: until then, and for any other entry, the caller
// reads the view), and each path's first member is one the schema leaves
// as it is (a scalar, or a view of a list or map made alone), the entry's
// key as its "id", or a reference text that gave a view kept for the call
// before; the rest of a path is read from that value as any reader does.
// A member that is missing, or a value that is not a map where the path
// goes on, sends the entry to its view too (whose evaluation says what is
// wrong); but a path that asks whether the entry has a member
// (`has(entry.tier)`) reads it as that test does, a missing member
// answering false for nothing. What is read is what the entry's view gives, charged as reading
// it through the view is, the view itself aside: every path is read, as
// far as the table goes, whether the evaluation gets to it or not, and a
// member that several paths start with once. The catalog's record and the
// paths' member names are looked up once, and a path through a reference
// text that many entries share (the table keeps one string for it) is read
// once per text: the text's view kept for the call, and what is read below
// it, stay as they are for the call.
class EntryPaths {
 public:
  // `table`: the model's table of `catalog`; `paths` and `hydration`
  // outlive this.
  EntryPaths(Hydration& hydration, std::string_view catalog, const lint::runtime::CatalogTable& table,
             const std::vector<expression::eval::EntryEvaluator::EntryPath>& paths);
  ~EntryPaths();
  EntryPaths(const EntryPaths&) = delete;
  EntryPaths& operator=(const EntryPaths&) = delete;

  // The values at the paths of entry `row`, in order (held until the next
  // read or release), or nothing when the entry's view must be read.
  std::optional<std::span<const platform::cel::Value>> read(std::uint32_t row);
  // The text at the one path of entry `row` when the paths are one member
  // alone that the schema leaves as it is (`entry.tier`, or the key as
  // `entry.id`) and the entry holds a text there, or one path through a
  // reference text that read gave a text through before (`entry.team.name`):
  // read and charged as read reads and charges it, without a value made for
  // it. The paths may also be that member and a test of whether the entry
  // has it (`has(entry.tier) && entry.tier == 'x'`), which a text there
  // answers true. Null, with nothing charged, otherwise (read then).
  const std::string* read_text(std::uint32_t row);
  // The values read would give for the text read_text gave (the text at
  // its path, true for the presence test beside it), held as read's are.
  std::span<const platform::cel::Value> text_values(const std::string& text);
  // Drops the values read last: what an evaluation over them made is gone.
  void release();

 private:
  struct Path;
  bool usable();
  // Whether entry `row` may be read off the table at all.
  bool readable(std::uint32_t row);
  // How start read a path's first member: not at all (the entry's view
  // must be read), the member alone, or the whole path (read before).
  enum class Start : std::uint8_t { None, Member, Whole };
  Start start(Path& path, std::uint32_t row, platform::cel::Value& value, std::uint64_t& follows);

  Hydration::State& state_;
  const lint::runtime::CatalogTable& table_;
  void* record_;  // the catalog's record in the call's state
  std::vector<Path> paths_;
  std::vector<platform::cel::Value> values_;
  std::vector<platform::cel::Value> starts_;  // the first members of longer paths, by path
  std::uint64_t steps_ = 0;  // what reading the paths' first members costs
  std::size_t text_path_ = SIZE_MAX;  // the path read_text reads, if any
  std::int8_t usable_ = -1;  // -1 not known yet
  bool made_views_ = false;  // the values read last hold views made for them
};

// A schema "$ref" seen in `catalog`'s schema: the target catalog (the key
// the model holds its schema under) and its schema node, or nothing. The
// document part (before "#") is empty (same catalog),
// "vesnar://catalogs/<id>.schema.json", a catalog schema's "$id", or a
// relative "<path>.schema.json" against the catalog's folder ("." and ".."
// segments honoured); the fragment is empty or a JSON pointer.
std::optional<std::pair<std::string_view, const JsonValue*>> resolve_schema_ref(const RuntimePackage& package,
                                                                                 std::string_view catalog,
                                                                                 std::string_view ref);

}  // namespace vesnar::resolve::hydrate
