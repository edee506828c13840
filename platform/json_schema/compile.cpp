// Building a validator: indexing every schema resource (base URIs, anchors,
// drafts), then compiling each schema object reached from the root into one
// plan node. References are resolved here, once; validation never looks a
// URI up. Compilation works off a queue, so a long chain of references
// never deepens the stack; only the index walk recurses, under
// kMaxSchemaDepth.
#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/hash/keyed_hash.h"
#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/metaschemas.h"
#include "platform/json_schema/plan.h"
#include "platform/json_schema/regex.h"
#include "platform/json_schema/uri.h"

namespace vesnar::platform::json_schema {
namespace {

// The meta-schema URI of each draft, in the order of Draft.
constexpr std::string_view kDraftUris[] = {
    "http://json-schema.org/draft-04/schema",
    "http://json-schema.org/draft-06/schema",
    "http://json-schema.org/draft-07/schema",
    "https://json-schema.org/draft/2019-09/schema",
    "https://json-schema.org/draft/2020-12/schema",
};

// Drafts compare by their enum values, so Draft must list them from oldest to newest, the order
// kDraftUris also keeps.
bool at_least(Draft d, Draft min) { return static_cast<int>(d) >= static_cast<int>(min); }

// Renders a value for an error message. Invalid UTF-8 is replaced rather than thrown on, and text
// over 80 bytes is cut to 77 plus three dots, so the result is at most 80 bytes long.
std::string short_text(const Value& v) {
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > 80) {
    text.resize(77);
    text += "...";
  }
  return text;
}

// Three outcomes: a draft; nullopt with *error untouched when "$schema" is absent or the document
// is no object; nullopt with *error set when "$schema" is unusable. Callers tell the last two
// apart by whether the error string is still empty, so they must pass in an empty one.
std::optional<Draft> detect(const Value& doc, std::string* error) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("$schema");
  if (it == doc.end()) return std::nullopt;
  if (!it->is_string()) {
    *error = "\"$schema\" must be a string";
    return std::nullopt;
  }
  auto draft = draft_from_uri(it->get_ref<const std::string&>());
  if (!draft) *error = fmt::format("unknown \"$schema\" {}: not a supported JSON Schema draft", short_text(*it));
  return draft;
}

// RFC 6901 lookup on a decoded pointer; nullptr when it names nothing.
const Value* lookup_pointer(const Value& root, std::string_view pointer, std::vector<const Value*>* trail) {
  const Value* cur = &root;
  // The trail receives the values passed through, from the root down to the target, both included.
  // resolve_reference() uses it to find the nearest indexed schema above a target.
  if (trail) trail->push_back(cur);
  if (pointer.empty()) return cur;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    std::size_t end = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Escapes are decoded in one pass from left to right, so "~01" yields "~1" and not "/": the
      // "~0" becomes "~", the index skips past it, and the "1" is copied as it stands. A "~" not
      // followed by 0 or 1 is kept literally.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // Array indices take no empty token and no leading zero: "0" passes, "01" does not. The
      // digit check below also refuses "-" and signs.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
        // Leaving as soon as the index passes the size keeps the multiplication from overflowing
        // on a long digit string. An index equal to the size gets through here and is refused
        // after the loop.
        if (index > cur->size()) return nullptr;
      }
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      // A scalar has no children, so a pointer that goes on past one names nothing.
      return nullptr;
    }
    if (trail) trail->push_back(cur);
    if (end == std::string_view::npos) return cur;
    // With a trailing slash, as in "/a/", this position equals the pointer's length; the next
    // round then reads an empty token, which looks up the key "".
    pos = end + 1;
  }
}

// Whether `v` nests arrays and objects deeper than `cap`, without recursing
// (copying such a value would recurse that deep).
bool nests_deeper_than(const Value& v, std::size_t cap) {
  // Depth counts the containers around a value, starting at 0 for the outermost. With a cap of 1,
  // [1] passes, while in [[]] the inner array sits at depth 1 and makes the answer true.
  std::vector<std::pair<const Value*, std::size_t>> stack{{&v, 0}};
  while (!stack.empty()) {
    auto [cur, depth] = stack.back();
    stack.pop_back();
    if (!cur->is_structured()) continue;
    if (depth >= cap) return true;
    for (const auto& child : *cur) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

// The reverse of the decoding in lookup_pointer(). Working character by character avoids escaping
// an escape: "a/b~" becomes "a~1b~0".
std::string escape_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Where each keyword keeps its subschemas, per draft.
enum class Shape { kSchema, kSchemaArray, kSchemaMap, kSchemaOrArray, kDependencies };

// A row applies to the drafts from `since` to `until`, both included.
struct SubschemaKeyword {
  std::string_view name;
  Shape shape;
  Draft since;
  Draft until;
};

// Drives the index walk, not compilation. "items" has two rows because its shape changes in
// 2020-12; their draft ranges must not overlap. A keyword outside its range is not walked, so an
// "$id" or anchor below "definitions" in a 2019-09 schema stays unknown until a pointer reference
// makes resolve_reference() index that place.
constexpr SubschemaKeyword kSubschemaKeywords[] = {
    {"additionalItems", Shape::kSchema, Draft::k4, Draft::k2019_09},
    {"additionalProperties", Shape::kSchema, Draft::k4, Draft::k2020_12},
    {"allOf", Shape::kSchemaArray, Draft::k4, Draft::k2020_12},
    {"anyOf", Shape::kSchemaArray, Draft::k4, Draft::k2020_12},
    {"oneOf", Shape::kSchemaArray, Draft::k4, Draft::k2020_12},
    {"not", Shape::kSchema, Draft::k4, Draft::k2020_12},
    {"items", Shape::kSchemaOrArray, Draft::k4, Draft::k2019_09},
    {"items", Shape::kSchema, Draft::k2020_12, Draft::k2020_12},
    {"prefixItems", Shape::kSchemaArray, Draft::k2020_12, Draft::k2020_12},
    {"contains", Shape::kSchema, Draft::k6, Draft::k2020_12},
    {"properties", Shape::kSchemaMap, Draft::k4, Draft::k2020_12},
    {"patternProperties", Shape::kSchemaMap, Draft::k4, Draft::k2020_12},
    {"propertyNames", Shape::kSchema, Draft::k6, Draft::k2020_12},
    {"dependencies", Shape::kDependencies, Draft::k4, Draft::k7},
    {"dependentSchemas", Shape::kSchemaMap, Draft::k2019_09, Draft::k2020_12},
    {"definitions", Shape::kSchemaMap, Draft::k4, Draft::k7},
    {"$defs", Shape::kSchemaMap, Draft::k2019_09, Draft::k2020_12},
    {"if", Shape::kSchema, Draft::k7, Draft::k2020_12},
    {"then", Shape::kSchema, Draft::k7, Draft::k2020_12},
    {"else", Shape::kSchema, Draft::k7, Draft::k2020_12},
    {"unevaluatedItems", Shape::kSchema, Draft::k2019_09, Draft::k2020_12},
    {"unevaluatedProperties", Shape::kSchema, Draft::k2019_09, Draft::k2020_12},
};

// The context a schema was found in, kept so that it can be compiled later in any order.
// `resource` is the Builder's resource id, not the plan's number, and `location` is the document
// URI, "#" and a JSON pointer, used in messages.
struct SchemaInfo {
  std::string base;  // base URI in effect, without fragment
  Draft draft = Draft::k2020_12;
  std::uint32_t resource = 0;
  std::string location;
};

// One schema resource: a document, or a subschema whose id gives it a base URI of its own. `root`
// points into the JSON document and does not own it. `recursive_anchor` is set for a 2019-09
// resource whose root has "$recursiveAnchor": true.
struct IndexedResource {
  std::string uri;
  const Value* root = nullptr;
  bool recursive_anchor = false;
  std::vector<std::pair<std::string, const Value*>> dynamic_anchors;
};

}  // namespace

// What indexing learns of the schema documents: every schema object with its
// base URI, draft and resource; documents by URI; anchors; resources.
struct RegistryIndex {
  // Keyed by the address of the JSON value, so the documents must neither move nor change while
  // the index is in use.
  std::unordered_map<const Value*, SchemaInfo> info;
  // Keys are normalized URIs without fragment. One document can stand under two of them, the URI
  // it was registered with and its "$id".
  hash::TextMap<const Value*> by_uri;
  // Keys have the form base URI, "#", anchor name, which keeps equal names in different resources
  // apart.
  hash::TextMap<const Value*> anchors;
  std::vector<IndexedResource> resources;
  hash::TextMap<std::string> broken;  // registered URI -> why it cannot be indexed
};

namespace {

// Builds one plan. Its own index lies over the shared index of a Registry:
// lookups try its own first, and writes go to its own (a shared resource it
// changes is copied first), so the Registry stays untouched. Resource ids
// below shared_count() are the Registry's; the plan numbers the resources
// it enters afresh.
class Builder {
 public:
  // `shared` may be null, as it is when a Registry's own index is being built. The options, the
  // plan and the shared index are only referred to, so they must outlive the Builder.
  Builder(const Options& options, Plan& plan, const RegistryIndex* shared)
      : options_(options), plan_(plan), shared_(shared) {}

  // Indexes the resources registered in the Options (the last registration
  // of each URI); one that cannot be indexed is kept as broken.
  void index_resources() {
    // The first pass notes the last position of each normalized URI, the second skips the earlier
    // ones. Two spellings that normalize alike therefore count as one URI.
    hash::TextMap<std::size_t> last;
    const auto& resources = options_.resources();
    for (std::size_t i = 0; i < resources.size(); ++i) last[uri::normalize(resources[i].first)] = i;
    for (std::size_t i = 0; i < resources.size(); ++i) {
      std::string key = uri::normalize(resources[i].first);
      if (last[key] != i) continue;
      // Recorded before indexing, so that this registration hides a broken shared resource of the
      // same URI however its own indexing turns out.
      registered_.insert(key);
      const Resource& r = resources[i].second;
      // The resource's own draft comes first, then the default of the Options.
      Draft d = r.draft().value_or(options_.default_draft());
      // A broken resource fails only the builds that refer to it.
      if (!index_document(r.document(), key, d)) {
        // The error is moved aside and cleared because fail() keeps the first error it gets: left
        // in place, it would mask the message of a later failure.
        own_.broken[key] = std::move(error_->message);
        error_.reset();
      }
    }
  }

  // Callable on an rvalue only, since it empties the Builder's own index.
  RegistryIndex take_index() && { return std::move(own_); }

  // The order matters: index the documents, compile what the root reaches, add the dynamic
  // anchors, then fill in the plan's resource rows, and look for cycles last, once the references
  // have their final node numbers. Returns nullopt on success.
  std::optional<BuildError> build(const Value& root, Draft root_draft) {
    // Registered resources first, the root last, so the root wins a shared URI.
    index_resources();
    std::string base = uri::normalize(options_.base_uri());
    if (!index_document(root, base, root_draft)) return error_;

    // This only gives the root a node and queues it; drain() does the compiling. In a fresh plan
    // the root becomes node 0.
    plan_.root = node_for(&root);
    if (!drain()) return error_;
    if (plan_.uses_dynamic_scope) {
      // Dynamic anchors of every resource that validation can enter must be
      // compiled too, since the dynamic scope decides which one is used.
      while (true) {
        // Repeats until a pass adds no node. Compiling one resource's anchors may enter another
        // resource that has dynamic anchors of its own, and those must be picked up in the next
        // pass.
        std::size_t before = plan_.nodes.size();
        // Sorted as a copy, so that entered_ keeps its order of entry.
        std::vector<std::uint32_t> entered(entered_.begin(), entered_.end());
        // In resource order, so node numbers do not depend on the order of entry.
        std::sort(entered.begin(), entered.end());
        for (std::uint32_t r : entered) {
          // node_for() returns at once for a schema that has a node. For a new one it merely
          // queues, so the index and this list of anchors cannot change during the loop.
          for (const auto& [name, json] : resource(r).dynamic_anchors) node_for(json);
        }
        if (!drain()) return error_;
        if (plan_.nodes.size() == before) break;
      }
    }
    // Done after all compiling, because the node numbers of roots and anchors are complete only
    // now. The rows themselves were created by enter().
    for (std::uint32_t r : entered_) {
      const IndexedResource& indexed = resource(r);
      ResourceInfo& info = plan_.resources[plan_resource_of_.at(r)];
      info.uri = indexed.uri;
      info.recursive_anchor = indexed.recursive_anchor;
      // The root of a resource may have no node, for instance when a reference reaches only a
      // subschema inside it; the row's root then keeps its default.
      if (auto it = node_of_.find(indexed.root); it != node_of_.end()) info.root = it->second;
      for (const auto& [name, json] : indexed.dynamic_anchors) {
        // Anchors without a node are left out. That happens when no dynamic reference set
        // uses_dynamic_scope and nothing else reached the anchor.
        auto a = node_of_.find(json);
        if (a != node_of_.end()) info.dynamic_anchors.emplace_back(name, a->second);
      }
    }
    if (auto cycle = find_ref_cycle()) return cycle;
    return std::nullopt;
  }

 private:
  // ---- layered index ------------------------------------------------------

  std::uint32_t shared_count() const {
    // Also the offset of this build's own ids: with 7 shared resources, own_.resources[0] has id
    // 7. The shared index does not change during a build, so the offset is stable.
    return shared_ ? static_cast<std::uint32_t>(shared_->resources.size()) : 0;
  }

  // Null means the value has not been indexed. The Builder's own entries come before the shared
  // ones.
  const SchemaInfo* info_of(const Value* s) const {
    if (auto it = own_.info.find(s); it != own_.info.end()) return &it->second;
    if (!shared_) return nullptr;
    auto it = shared_->info.find(s);
    return it == shared_->info.end() ? nullptr : &it->second;
  }
  bool indexed(const Value* s) const { return info_of(s) != nullptr; }

  // Looks in the build's own map first, so an own entry hides a shared one with the same key.
  static const Value* find_in(const hash::TextMap<const Value*>& own, const hash::TextMap<const Value*>* shared,
                              const std::string& key) {
    if (auto it = own.find(key); it != own.end()) return it->second;
    if (!shared) return nullptr;
    auto it = shared->find(key);
    return it == shared->end() ? nullptr : it->second;
  }
  const Value* document_at(const std::string& uri) const {
    return find_in(own_.by_uri, shared_ ? &shared_->by_uri : nullptr, uri);
  }
  // `key` is a base URI, "#" and the name. Everything before the first "#" is taken as the
  // document URI for the check below.
  const Value* anchor_at(const std::string& key) const {
    // A document of this build under the same URI as a shared one hides the
    // shared one's anchors along with the document.
    if (!own_.anchors.contains(key) && own_.by_uri.contains(key.substr(0, key.find('#')))) return nullptr;
    return find_in(own_.anchors, shared_ ? &shared_->anchors : nullptr, key);
  }
  // Why the resource registered under `uri` cannot be used, if it cannot.
  const std::string* broken_at(const std::string& uri) const {
    if (auto it = own_.broken.find(uri); it != own_.broken.end()) return &it->second;
    // A registration in the Options hides the shared resource, and so its failure too; its own
    // failure was looked up just above.
    if (!shared_ || registered_.contains(uri)) return nullptr;
    auto it = shared_->broken.find(uri);
    return it == shared_->broken.end() ? nullptr : &it->second;
  }

  // Ids at or above shared_count() index own_.resources; lower ones give the changed copy if there
  // is one, else the Registry's entry. A reference into own_.resources does not survive
  // add_resource(), which may reallocate the vector.
  const IndexedResource& resource(std::uint32_t id) const {
    if (id >= shared_count()) return own_.resources[id - shared_count()];
    if (auto it = changed_shared_.find(id); it != changed_shared_.end()) return it->second;
    return shared_->resources[id];
  }
  // Copy on write: the first change to a shared resource copies it, later ones find that copy and
  // add to it. This arises when a reference leads to an unindexed place in a shared document and a
  // "$dynamicAnchor" there has to be noted.
  IndexedResource& resource_to_change(std::uint32_t id) {
    if (id >= shared_count()) return own_.resources[id - shared_count()];
    return changed_shared_.try_emplace(id, shared_->resources[id]).first->second;
  }

  // The plan's number for a resource that a compiled schema belongs to.
  std::uint32_t enter(std::uint32_t id) {
    // The candidate number is the count of rows so far. If the id is new, a row is appended at
    // exactly that position, so plan numbers stay dense and follow the order of entry.
    auto [it, added] = plan_resource_of_.try_emplace(id, static_cast<std::uint32_t>(plan_.resources.size()));
    if (added) {
      plan_.resources.emplace_back();
      entered_.push_back(id);
    }
    return it->second;
  }

  // ---- indexing -----------------------------------------------------------

  bool fail(std::string message) {
    // The first error wins; later ones are dropped. Returning false lets callers write `return
    // fail(...)`.
    if (!error_) error_ = BuildError{std::move(message)};
    return false;
  }

  // The id is computed before the push, so it names the new entry. A URI already in by_uri now
  // leads to the newer root, while the older resource keeps its id.
  std::uint32_t add_resource(const Value* root, std::string uri) {
    auto id = shared_count() + static_cast<std::uint32_t>(own_.resources.size());
    own_.resources.push_back(IndexedResource{uri, root, false, {}});
    own_.by_uri[std::move(uri)] = root;
    return id;
  }

  // Here the draft is already decided, so the root is passed as document_root and its "$schema" is
  // not read again. Locations begin as the URI plus "#".
  bool index_document(const Value& doc, const std::string& uri, Draft draft) {
    std::uint32_t resource = add_resource(&doc, uri);
    return index(doc, uri, draft, resource, uri + "#", true, 0);
  }

  // Records `s` and walks down into its subschemas. Base, draft and resource are taken by value:
  // an id in `s` changes them for `s` and what lies below it, never for its siblings.
  bool index(const Value& s, std::string base, Draft draft, std::uint32_t resource, const std::string& location,
             bool document_root, std::size_t depth) {
    // The document root has depth 0. Indexing on demand, from resolve_reference() or
    // Compiler::schema(), starts at 0 again.
    if (depth > kMaxSchemaDepth) {
      return fail(fmt::format("invalid schema at {}: schema nests deeper than the limit of {} levels", location,
                              kMaxSchemaDepth));
    }
    // A value indexed before keeps its first entry, whether that is in this build's index or the
    // shared one, and is not walked again.
    if (indexed(&s)) return true;
    // Booleans end here, and so does any other value that a document or a pointer offers as a
    // schema. It is recorded all the same; ref() or compile() rejects it with a better message.
    if (!s.is_object()) {
      own_.info[&s] = SchemaInfo{base, draft, resource, location};
      return true;
    }
    // The keyword is chosen by the draft inherited from above, before a "$schema" in an embedded
    // resource can change it.
    const char* id_keyword = draft == Draft::k4 ? "id" : "$id";
    // In these drafts a "$ref" makes its neighbours void, so an id beside it sets no base, and
    // anchors and subschemas beside it are not indexed.
    bool ref_only = !at_least(draft, Draft::k2019_09) && s.contains("$ref");
    auto id_it = s.find(id_keyword);
    if (!ref_only && id_it != s.end() && id_it->is_string()) {
      const std::string& id = id_it->get_ref<const std::string&>();
      // In the older drafts an id that is a mere fragment names an anchor and leaves the base
      // alone: "#foo" under base B is stored as "B#foo".
      if (!at_least(draft, Draft::k2019_09) && id.starts_with("#")) {
        own_.anchors[base + id] = &s;
      } else {
        std::string resolved = uri::resolve(base, id);
        std::string fragment(uri::fragment_of(resolved));
        std::string new_base = uri::normalize(uri::strip_fragment(resolved));
        // An embedded resource may name its own draft.
        if (!document_root) {
          std::string err;
          if (auto d = detect(s, &err)) {
            draft = *d;
          } else if (!err.empty()) {
            return fail(fmt::format("invalid schema at {}: {}", location, err));
          }
        }
        // A document root keeps the resource it has; that resource takes on the "$id" as its URI,
        // and by_uri gets a second entry, so both names work. An embedded schema becomes a
        // resource of its own, and the schemas below it carry the new number.
        if (document_root) {
          resource_to_change(resource).uri = new_base;
          own_.by_uri[new_base] = &s;
        } else {
          resource = add_resource(&s, new_base);
        }
        base = new_base;
        // An id such as "other#foo" does two things in the older drafts: it sets the base to
        // "other" and names the anchor "foo" in it.
        if (!fragment.empty() && !at_least(draft, Draft::k2019_09)) own_.anchors[base + "#" + fragment] = &s;
      }
    }
    // Uses the draft after a possible switch by an embedded "$schema".
    if (!ref_only && at_least(draft, Draft::k2019_09)) {
      if (auto a = s.find("$anchor"); a != s.end() && a->is_string()) {
        own_.anchors[base + "#" + a->get_ref<const std::string&>()] = &s;
      }
      if (draft == Draft::k2020_12) {
        if (auto a = s.find("$dynamicAnchor"); a != s.end() && a->is_string()) {
          const std::string& name = a->get_ref<const std::string&>();
          // A dynamic anchor is also stored as a plain one, so that "$ref" can reach it and
          // "$dynamicRef" has a first target; the resource's list below serves the dynamic scope.
          own_.anchors[base + "#" + name] = &s;
          resource_to_change(resource).dynamic_anchors.emplace_back(name, &s);
        }
      } else if (draft == Draft::k2019_09) {
        // "$recursiveAnchor" counts only at the root of a resource, hence the comparison with its
        // root; elsewhere it is ignored.
        if (auto a = s.find("$recursiveAnchor"); a != s.end() && a->is_boolean() && a->get<bool>() &&
            this->resource(resource).root == &s) {
          resource_to_change(resource).recursive_anchor = true;
        }
      }
    }
    // Recorded after the id has been handled, so the entry holds the base, draft and resource the
    // schema itself set up.
    own_.info[&s] = SchemaInfo{base, draft, resource, location};
    if (ref_only) return true;
    for (const auto& kw : kSubschemaKeywords) {
      // Skips rows outside the draft, which also selects the one "items" row that fits.
      if (!at_least(draft, kw.since) || static_cast<int>(draft) > static_cast<int>(kw.until)) continue;
      auto it = s.find(std::string(kw.name));
      if (it == s.end()) continue;
      std::string here = location + "/" + escape_token(kw.name);
      // A value that cannot be a schema is passed over without an error. For "dependencies" that
      // is normal, since an array there is a list of property names.
      auto sub = [&](const Value& v, const std::string& loc) {
        if (!v.is_object() && !v.is_boolean()) return true;  // reported when compiled
        return index(v, base, draft, resource, loc, false, depth + 1);
      };
      switch (kw.shape) {
        case Shape::kSchema:
          if (!sub(*it, here)) return false;
          break;
        // An array has its members walked by position. A single schema counts for the old form of
        // "items" only; for the pure array keywords it is left for compilation to reject.
        case Shape::kSchemaOrArray:
        case Shape::kSchemaArray:
          if (it->is_array()) {
            for (std::size_t i = 0; i < it->size(); ++i) {
              if (!sub((*it)[i], here + "/" + std::to_string(i))) return false;
            }
          } else if (kw.shape == Shape::kSchemaOrArray && !sub(*it, here)) {
            return false;
          }
          break;
        // "dependencies" can share the walk for maps because the lambda skips those entries that
        // are arrays.
        case Shape::kSchemaMap:
        case Shape::kDependencies:
          if (it->is_object()) {
            for (const auto& [key, v] : it->items()) {
              if (!sub(v, here + "/" + escape_token(key))) return false;
            }
          }
          break;
      }
    }
    return true;
  }

  // ---- references ---------------------------------------------------------

  // The schema a reference names, indexed; nullptr after fail().
  const Value* resolve_reference(const SchemaInfo& from, const std::string& ref, const std::string& keyword) {
    // The target is split into resource and fragment. From base B, "#/$defs/a" resolves to
    // "B#/$defs/a": the resource is B and the fragment "/$defs/a".
    std::string target = uri::resolve(from.base, ref);
    std::string resource_uri = uri::normalize(uri::strip_fragment(target));
    std::string fragment(uri::fragment_of(target));
    auto unresolved = [&](std::string_view why) {
      fail(fmt::format("unresolved reference {} (resolved to {}) in \"{}\" at {}: {}", short_text(Value(ref)),
                       short_text(Value(target)), keyword, from.location, why));
      return nullptr;
    };
    const Value* doc = document_at(resource_uri);
    // Tested before `doc` is used: a document enters by_uri before its walk, so a broken one can
    // be found there although its index is incomplete.
    if (const std::string* broken = broken_at(resource_uri)) {
      fail(fmt::format("reference {} in \"{}\" at {} reaches a broken resource: {}", short_text(Value(ref)), keyword,
                       from.location, *broken));
      return nullptr;
    }
    // The fragment decides the lookup: empty means the whole resource, a leading "/" a JSON
    // pointer, anything else an anchor name.
    if (fragment.empty() || fragment.front() != '/') {
      if (fragment.empty()) {
        if (!doc) return unresolved("no such resource is registered and nothing is retrieved");
        return doc;
      }
      const Value* a = anchor_at(resource_uri + "#" + fragment);
      if (!a && doc) {
        // A resource registered under another URI than its "$id" keeps its
        // anchors under the "$id"; the registered name reaches them too.
        if (const SchemaInfo* own = info_of(doc); own && own->base != resource_uri) {
          a = anchor_at(own->base + "#" + fragment);
        }
      }
      if (!a) {
        if (!doc) return unresolved("no such resource is registered and nothing is retrieved");
        return unresolved("no such anchor in the resource");
      }
      return a;
    }
    if (!doc) return unresolved("no such resource is registered and nothing is retrieved");
    // Percent-encoding is undone before the pointer is split, and "~" escapes are undone token by
    // token afterwards: "/a%20b" looks up the key "a b".
    auto pointer = uri::percent_decode(fragment);
    if (!pointer) return unresolved("malformed percent-encoding in the fragment");
    std::vector<const Value*> trail;
    const Value* found = lookup_pointer(*doc, *pointer, &trail);
    if (!found) return unresolved("the JSON pointer names nothing in the resource");
    if (!indexed(found)) {
      // A pointer into a place no keyword marks as a schema: it takes the
      // base of the nearest schema above it.
      const SchemaInfo* nearest = nullptr;
      for (const Value* step : trail) {
        // The trail runs downwards, so the last hit is the nearest schema.
        if (const SchemaInfo* step_info = info_of(step)) nearest = step_info;
      }
      SchemaInfo copy = nearest ? *nearest : from;
      // Indexed as an embedded value and not as a document root, so an "$id" in it opens a new
      // resource. Its location is spelled from the URI the reference used.
      if (!index(*found, copy.base, copy.draft, copy.resource, resource_uri + "#" + *pointer, false, 0)) {
        return nullptr;
      }
    }
    return found;
  }

  // ---- compilation --------------------------------------------------------

  NodeId node_for(const Value* json) {
    // One node per JSON value. Several references to one schema share its node, which is also what
    // lets recursive schemas end.
    if (auto it = node_of_.find(json); it != node_of_.end()) return it->second;
    auto id = static_cast<NodeId>(plan_.nodes.size());
    // The empty node reserves the number, so others can refer to it before compile() fills it in.
    plan_.nodes.emplace_back();
    node_of_[json] = id;
    queue_.push_back(json);
    return id;
  }

  // Compiling a schema may queue more, so this runs until nothing new turns up. It stops at the
  // first failure with the queue unfinished, and the build is then abandoned.
  bool drain() {
    while (!queue_.empty()) {
      const Value* json = queue_.front();
      queue_.pop_front();
      if (!compile(*json, node_of_.at(json))) return false;
    }
    return true;
  }

  bool compile(const Value& s, NodeId id) {
    const SchemaInfo* found = info_of(&s);
    if (!found) return fail("internal error: schema reached without index");
    const SchemaInfo info = *found;
    // Built as a local and stored at the end, because node_for() appends to plan_.nodes while the
    // fields are being filled.
    Node n;
    n.draft = info.draft;
    n.resource = enter(info.resource);
    n.location = info.location;
    n.resource_root = resource(info.resource).root == &s;
    if (s.is_boolean()) {
      // 1 accepts and 0 rejects everything; a negative value marks a node that is no boolean,
      // which find_ref_cycle() relies on.
      n.boolean = s.get<bool>() ? 1 : 0;
      plan_.nodes[id] = std::move(n);
      return true;
    }
    // Reached when the root document itself is, say, a number: indexing records it without
    // complaint.
    if (!s.is_object()) return fail(fmt::format("invalid schema at {}: a schema must be an object or a boolean", info.location));
    Compiler c{*this, s, info, n};
    if (!c.run()) return false;
    // A leaf has checks of type, const, enum, numbers or strings at most, so it refers to no other
    // node.
    n.leaf = (n.groups & (kGroupRefs | kGroupArray | kGroupObject | kGroupApplicators | kGroupUnevaluated)) == 0;
    plan_.nodes[id] = std::move(n);
    return true;
  }

  // Compiles the keywords of one schema object into `n`. Its methods return false after an error
  // has been recorded in the Builder, and callers must then stop at once. An absent keyword is no
  // error and leaves its field at the default.
  struct Compiler {
    Builder& b;
    const Value& s;
    const SchemaInfo& info;
    Node& n;

    bool bad(std::string_view keyword, std::string_view what) {
      return b.fail(fmt::format("invalid schema at {}: \"{}\" must be {}", info.location, keyword, what));
    }
    const Value* get(std::string_view keyword) {
      auto it = s.find(std::string(keyword));
      return it == s.end() ? nullptr : &*it;
    }
    bool since(Draft d) const { return at_least(info.draft, d); }

    // Turns a subschema into a node number without compiling it. One that the index walk did not
    // cover is indexed here with the context of its parent.
    bool schema(std::string_view keyword, const Value& v, NodeId& out) {
      if (!v.is_object() && !v.is_boolean()) return bad(keyword, "a schema (an object or a boolean)");
      if (!b.indexed(&v)) {
        if (!b.index(v, info.base, info.draft, info.resource, info.location + "/" + escape_token(keyword), false, 0)) {
          return false;
        }
      }
      out = b.node_for(&v);
      return true;
    }
    // Node numbers are stored in the order of the array, which matters for positional items.
    bool schema_array(std::string_view keyword, const Value& v, std::vector<NodeId>& out, bool non_empty) {
      if (!v.is_array() || (non_empty && v.empty())) {
        return bad(keyword, non_empty ? "a non-empty array of schemas" : "an array of schemas");
      }
      for (const auto& e : v) {
        NodeId id = kNone;
        if (!schema(keyword, e, id)) return false;
        out.push_back(id);
      }
      return true;
    }
    // Accepts a float with an integral value, so 2.0 gives 2 while 2.5 is refused.
    bool count(std::string_view keyword, std::optional<std::uint64_t>& out) {
      const Value* v = get(keyword);
      if (!v) return true;
      if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
        return true;
      }
      if (v->is_number_float()) {
        double d = v->get<double>();
        // The upper limit lies below 2^64, about 1.8447e19, beyond which the cast would be
        // undefined. NaN fails the first comparison.
        if (d >= 0 && std::floor(d) == d && d < 1.8e19) {
          out = static_cast<std::uint64_t>(d);
          return true;
        }
      }
      return bad(keyword, "a non-negative integer");
    }
    bool number(std::string_view keyword, std::optional<Number>& out) {
      const Value* v = get(keyword);
      if (!v) return true;
      if (!v->is_number()) return bad(keyword, "a number");
      out = to_number(*v);
      return true;
    }
    static Number to_number(const Value& v) {
      Number num;
      // Unsigned must be tested first, because is_number_integer() is true for unsigned values as
      // well. Keeping the kinds apart preserves 64-bit integers that a double would round.
      if (v.is_number_unsigned()) {
        num.kind = Number::Kind::kUint;
        num.u = v.get<std::uint64_t>();
      } else if (v.is_number_integer()) {
        num.kind = Number::Kind::kInt;
        num.i = v.get<std::int64_t>();
      } else {
        num.kind = Number::Kind::kDouble;
        num.d = v.get<double>();
      }
      return num;
    }
    bool string_list(std::string_view keyword, const Value& v, std::vector<std::string>& out) {
      if (!v.is_array()) return bad(keyword, "an array of strings");
      for (const auto& e : v) {
        if (!e.is_string()) return bad(keyword, "an array of strings");
        out.push_back(e.get<std::string>());
      }
      return true;
    }
    // The target is queued rather than compiled here, so a schema may refer to itself or to a
    // schema above it. `target_json` is for callers that must look at the target's anchors and may
    // be null.
    bool ref(std::string_view keyword, const Value& v, NodeId& out, const Value** target_json) {
      if (!v.is_string()) return bad(keyword, "a string");
      const Value* target = b.resolve_reference(info, v.get<std::string>(), std::string(keyword));
      if (!target) return false;
      if (!target->is_object() && !target->is_boolean()) {
        return b.fail(fmt::format("invalid schema at {}: \"{}\" {} names a value that is not a schema", info.location,
                                  keyword, short_text(v)));
      }
      out = b.node_for(target);
      if (target_json) *target_json = target;
      return true;
    }
    const regex::Pattern* pattern(std::string_view keyword, const std::string& source) {
      // Keyed by source text, so a pattern used in several places is compiled once per plan.
      if (auto it = b.regex_cache_.find(source); it != b.regex_cache_.end()) return it->second;
      auto re = regex::Pattern::compile(source, b.options_.pattern_allowance().get());
      if (!re) {
        b.fail(fmt::format("invalid schema at {}: \"{}\" {} cannot be used: {}", info.location, keyword,
                           short_text(Value(source)), re.error()));
        return nullptr;
      }
      // Taken before the owner moves into the plan. The pattern itself stays where it is, so the
      // raw pointer remains valid as long as the plan owns it.
      const regex::Pattern* raw = re->get();
      b.plan_.regexes.push_back(std::move(*re));
      b.regex_cache_[source] = raw;
      return raw;
    }

    bool run() {
      // Up to draft 7 a "$ref" replaces every keyword beside it.
      if (!since(Draft::k2019_09)) {
        if (const Value* v = get("$ref")) {
          n.groups |= kGroupRefs;
          // Returning here leaves the other fields at their defaults, so such a node is a pure
          // reference in the sense of find_ref_cycle().
          return ref("$ref", *v, n.ref, nullptr);
        }
      } else {
        if (const Value* v = get("$ref")) {
          n.groups |= kGroupRefs;
          // From 2019-09 on, the keywords beside "$ref" apply too, so compilation goes on.
          if (!ref("$ref", *v, n.ref, nullptr)) return false;
        }
        if (info.draft == Draft::k2020_12) {
          if (const Value* v = get("$dynamicRef")) {
            n.groups |= kGroupRefs;
            const Value* target = nullptr;
            if (!ref("$dynamicRef", *v, n.dynamic_ref, &target)) return false;
            std::string resolved = uri::resolve(info.base, v->get<std::string>());
            std::string fragment(uri::fragment_of(resolved));
            // The reference is dynamic only if its fragment is a plain name and the schema it
            // first resolves to carries a "$dynamicAnchor" of that name. Otherwise dynamic_anchor
            // stays unset and dynamic_ref is an ordinary static target.
            if (!fragment.empty() && fragment.front() != '/' && target->is_object()) {
              auto a = target->find("$dynamicAnchor");
              if (a != target->end() && a->is_string() && a->get_ref<const std::string&>() == fragment) {
                n.dynamic_anchor = fragment;
                // Makes build() compile the dynamic anchors of the entered resources as well.
                b.plan_.uses_dynamic_scope = true;
              }
            }
          }
        } else {
          // The 2019-09 counterpart: the dynamic scope matters only when the first target has
          // "$recursiveAnchor": true.
          if (const Value* v = get("$recursiveRef")) {
            n.groups |= kGroupRefs;
            const Value* target = nullptr;
            if (!ref("$recursiveRef", *v, n.dynamic_ref, &target)) return false;
            if (target->is_object()) {
              auto a = target->find("$recursiveAnchor");
              if (a != target->end() && a->is_boolean() && a->get<bool>()) {
                n.recursive_ref = true;
                b.plan_.uses_dynamic_scope = true;
              }
            }
          }
        }
      }
      // The chain stops at the first group that fails. Each method sets its group bits in `n` once
      // it has read its keywords.
      return any() && numbers() && strings() && arrays() && objects() && applicators();
    }

    bool any() {
      if (const Value* v = get("type")) {
        // Zero stands for an unknown name and turns into an error at both uses.
        auto bit = [](const std::string& name) -> std::uint8_t {
          if (name == "null") return kNull;
          if (name == "boolean") return kBoolean;
          if (name == "object") return kObject;
          if (name == "array") return kArray;
          if (name == "number") return kNumber;
          if (name == "string") return kString;
          if (name == "integer") return kInteger;
          return 0;
        };
        constexpr std::string_view what = "a type name or an array of type names";
        if (v->is_string()) {
          n.types = bit(v->get<std::string>());
          if (!n.types) return bad("type", what);
        } else if (v->is_array()) {
          for (const auto& e : *v) {
            std::uint8_t t = e.is_string() ? bit(e.get<std::string>()) : 0;
            if (!t) return bad("type", what);
            // The bits add up, so ["string", "null"] gives kString | kNull, and a repeated name
            // changes nothing.
            n.types |= t;
          }
          // Zero would read as "no type keyword" and restrict nothing, hence a non-zero value.
          if (!n.types) n.types = 0x80;  // an empty list admits nothing
        } else {
          return bad("type", what);
        }
      }
      auto too_deep = [&](const char* keyword) {
        return b.fail(fmt::format("invalid schema at {}: \"{}\" value nests deeper than the limit of {} levels",
                                  info.location, keyword, kMaxSchemaDepth));
      };
      if (const Value* v = get("enum")) {
        if (!v->is_array()) return bad("enum", "an array");
        // Checked before the copy below. The list itself is the first level, so its members may
        // nest one level less than the limit.
        if (nests_deeper_than(*v, kMaxSchemaDepth)) return too_deep("enum");
        n.enum_values = *v;
        n.groups |= kGroupConstEnum;
      }
      if (since(Draft::k6)) {
        if (const Value* v = get("const")) {
          if (nests_deeper_than(*v, kMaxSchemaDepth)) return too_deep("const");
          n.const_value = *v;
          n.groups |= kGroupConstEnum;
        }
      }
      return true;
    }

    bool numbers() {
      if (!number("minimum", n.minimum) || !number("maximum", n.maximum)) return false;
      if (info.draft == Draft::k4) {
        // Draft 4 has a flag where later drafts have a bound. The flag moves the bound across:
        // "minimum": 5 with "exclusiveMinimum": true leaves exclusive_minimum = 5 and minimum
        // empty. The node then looks the same for all drafts.
        for (auto [kw, bound, exclusive] : {std::tuple{"exclusiveMinimum", &n.minimum, &n.exclusive_minimum},
                                            std::tuple{"exclusiveMaximum", &n.maximum, &n.exclusive_maximum}}) {
          const Value* v = get(kw);
          if (!v) continue;
          if (!v->is_boolean()) return bad(kw, "a boolean");
          // A true flag without its bound has nothing to move and so has no effect.
          if (v->get<bool>() && *bound) {
            *exclusive = *bound;
            bound->reset();
          }
        }
      } else if (!number("exclusiveMinimum", n.exclusive_minimum) ||
                 !number("exclusiveMaximum", n.exclusive_maximum)) {
        return false;
      }
      if (const Value* v = get("multipleOf")) {
        if (!v->is_number() || v->get<double>() <= 0) return bad("multipleOf", "a number greater than 0");
        // Kept both as a double and in decimal form, the latter taken from the JSON value.
        n.multiple_of = v->get<double>();
        n.multiple_of_decimal = *decimal_of(*v);
      }
      if (n.minimum || n.maximum || n.exclusive_minimum || n.exclusive_maximum || n.multiple_of) {
        n.groups |= kGroupNumber;
      }
      return true;
    }

    bool strings() {
      if (!count("minLength", n.min_length) || !count("maxLength", n.max_length)) return false;
      if (const Value* v = get("pattern")) {
        if (!v->is_string()) return bad("pattern", "a string");
        n.pattern_source = v->get<std::string>();
        n.pattern = pattern("pattern", n.pattern_source);
        if (!n.pattern) return false;
      }
      if (const Value* v = get("format")) {
        if (!v->is_string()) return bad("format", "a string");
        // The keyword must be a string even when formats are not asserted, but only asserted ones
        // reach the node. If the lookup finds nothing, "format" adds no string check.
        if (b.options_.assert_formats()) {
          n.format_name = v->get<std::string>();
          n.format = formats::find(n.format_name, info.draft);
        }
      }
      if (n.min_length || n.max_length || n.pattern || n.format) n.groups |= kGroupString;
      return true;
    }

    bool arrays() {
      if (!count("minItems", n.min_items) || !count("maxItems", n.max_items)) return false;
      if (const Value* v = get("uniqueItems")) {
        if (!v->is_boolean()) return bad("uniqueItems", "a boolean");
        n.unique_items = v->get<bool>();
      }
      // Both spellings end in the same two fields. In 2020-12 {"prefixItems": [A, B], "items": C}
      // and in earlier drafts {"items": [A, B], "additionalItems": C} both give prefix_items = [A,
      // B] and items = C.
      if (info.draft == Draft::k2020_12) {
        if (const Value* v = get("prefixItems")) {
          if (!schema_array("prefixItems", *v, n.prefix_items, true)) return false;
        }
        if (const Value* v = get("items")) {
          if (!schema("items", *v, n.items)) return false;
        }
      } else if (const Value* v = get("items")) {
        if (v->is_array()) {
          // Unlike "prefixItems", the array form of "items" may be empty. "additionalItems" is
          // read beside this form only; next to a single schema it has no effect.
          if (!schema_array("items", *v, n.prefix_items, false)) return false;
          if (const Value* extra = get("additionalItems")) {
            if (!schema("additionalItems", *extra, n.items)) return false;
          }
        } else if (!schema("items", *v, n.items)) {
          return false;
        }
      }
      if (since(Draft::k6)) {
        if (const Value* v = get("contains")) {
          if (!schema("contains", *v, n.contains)) return false;
          n.contains_annotates = info.draft == Draft::k2020_12;
          // "minContains" and "maxContains" are read only beside "contains"; without it they are
          // not even checked. An absent "minContains" leaves the node's default.
          if (since(Draft::k2019_09)) {
            std::optional<std::uint64_t> min;
            if (!count("minContains", min) || !count("maxContains", n.max_contains)) return false;
            if (min) n.min_contains = *min;
          }
        }
      }
      if (since(Draft::k2019_09)) {
        if (const Value* v = get("unevaluatedItems")) {
          if (!schema("unevaluatedItems", *v, n.unevaluated_items)) return false;
          // Has a group of its own and does not count towards kGroupArray.
          n.groups |= kGroupUnevaluated;
        }
      }
      if (n.min_items || n.max_items || n.unique_items || !n.prefix_items.empty() || n.items != kNone ||
          n.contains != kNone) {
        n.groups |= kGroupArray;
      }
      return true;
    }

    bool objects() {
      if (!count("minProperties", n.min_properties) || !count("maxProperties", n.max_properties)) return false;
      if (const Value* v = get("required")) {
        if (!string_list("required", *v, n.required)) return false;
      }
      if (const Value* v = get("properties")) {
        if (!v->is_object()) return bad("properties", "an object of schemas");
        for (const auto& [key, sub] : v->items()) {
          Property p{key, kNone};
          if (!schema("properties", sub, p.node)) return false;
          n.properties.push_back(std::move(p));
        }
        // Object keys come sorted by bytes; keep that order for the merge walk.
        std::sort(n.properties.begin(), n.properties.end(),
                  [](const Property& a, const Property& c) { return a.name < c.name; });
      }
      {
        // Required names with a property entry are counted off during the
        // property walk instead of being looked up one by one.
        std::vector<std::string> unique;
        hash::TextSet seen;
        for (auto& name : n.required) {
          // Takes the first of repeated names. With "required": ["a", "a", "z"] and properties a
          // and b, "a" is flagged once and counted as 1, "z" sets required_outside_properties, and
          // the list becomes ["a", "z"].
          if (!seen.insert(name).second) continue;
          // The binary search needs the properties sorted, so this must follow the sort above.
          auto it = std::lower_bound(n.properties.begin(), n.properties.end(), name,
                                     [](const Property& a, const std::string& k) { return a.name < k; });
          if (it != n.properties.end() && it->name == name) {
            it->required = true;
            ++n.required_in_properties;
          } else {
            n.required_outside_properties = true;
          }
          // Moved last, after the comparisons that still need the name.
          unique.push_back(std::move(name));
        }
        n.required = std::move(unique);
      }
      if (const Value* v = get("patternProperties")) {
        if (!v->is_object()) return bad("patternProperties", "an object of schemas");
        for (const auto& [key, sub] : v->items()) {
          PatternRule rule;
          rule.source = key;
          rule.re = pattern("patternProperties", key);
          // A null `re` means pattern() has already recorded the error, so the schema is not
          // tried.
          if (!rule.re || !schema("patternProperties", sub, rule.node)) return false;
          n.pattern_properties.push_back(std::move(rule));
        }
      }
      if (const Value* v = get("additionalProperties")) {
        if (!schema("additionalProperties", *v, n.additional_properties)) return false;
      }
      if (since(Draft::k6)) {
        if (const Value* v = get("propertyNames")) {
          if (!schema("propertyNames", *v, n.property_names)) return false;
        }
      }
      auto dependent_schemas = [&](std::string_view keyword, const Value& v) {
        for (const auto& [key, sub] : v.items()) {
          DependentSchema d{key, kNone};
          if (!schema(keyword, sub, d.node)) return false;
          n.dependent_schemas.push_back(std::move(d));
        }
        return true;
      };
      if (since(Draft::k2019_09)) {
        if (const Value* v = get("dependentRequired")) {
          if (!v->is_object()) return bad("dependentRequired", "an object of string arrays");
          for (const auto& [key, list] : v->items()) {
            DependentRequired d{key, {}};
            if (!string_list("dependentRequired", list, d.required)) return false;
            n.dependent_required.push_back(std::move(d));
          }
        }
        if (const Value* v = get("dependentSchemas")) {
          if (!v->is_object()) return bad("dependentSchemas", "an object of schemas");
          if (!dependent_schemas("dependentSchemas", *v)) return false;
        }
        if (const Value* v = get("unevaluatedProperties")) {
          if (!schema("unevaluatedProperties", *v, n.unevaluated_properties)) return false;
          n.groups |= kGroupUnevaluated;
        }
      } else if (const Value* v = get("dependencies")) {
        if (!v->is_object()) return bad("dependencies", "an object of schemas or string arrays");
        for (const auto& [key, dep] : v->items()) {
          if (dep.is_array()) {
            DependentRequired d{key, {}};
            if (!string_list("dependencies", dep, d.required)) return false;
            n.dependent_required.push_back(std::move(d));
          } else {
            DependentSchema d{key, kNone};
            if (!schema("dependencies", dep, d.node)) return false;
            n.dependent_schemas.push_back(std::move(d));
          }
        }
      }
      if (n.min_properties || n.max_properties || !n.required.empty() || !n.properties.empty() ||
          !n.pattern_properties.empty() || n.additional_properties != kNone || n.property_names != kNone ||
          !n.dependent_required.empty() || !n.dependent_schemas.empty()) {
        n.groups |= kGroupObject;
      }
      return true;
    }

    bool applicators() {
      if (const Value* v = get("allOf")) {
        if (!schema_array("allOf", *v, n.all_of, true)) return false;
      }
      if (const Value* v = get("anyOf")) {
        if (!schema_array("anyOf", *v, n.any_of, true)) return false;
      }
      if (const Value* v = get("oneOf")) {
        if (!schema_array("oneOf", *v, n.one_of, true)) return false;
      }
      if (const Value* v = get("not")) {
        if (!schema("not", *v, n.not_)) return false;
      }
      if (since(Draft::k7)) {
        if (const Value* v = get("if")) {
          if (!schema("if", *v, n.if_)) return false;
          // "then" and "else" get nodes only beside an "if"; either may be absent and stays kNone.
          if (const Value* t = get("then"); t && !schema("then", *t, n.then_)) return false;
          if (const Value* e = get("else"); e && !schema("else", *e, n.else_)) return false;
        } else {
          // "then" and "else" without "if" do nothing, but must still be schemas.
          for (const char* kw : {"then", "else"}) {
            if (const Value* t = get(kw); t && !t->is_object() && !t->is_boolean()) return bad(kw, "a schema");
          }
        }
      }
      // An "if" alone is enough to set the group, even without branches.
      if (!n.all_of.empty() || !n.any_of.empty() || !n.one_of.empty() || n.not_ != kNone || n.if_ != kNone) {
        n.groups |= kGroupApplicators;
      }
      return true;
    }
  };

  // A node that does nothing but refer on, in a loop back to itself, can
  // never make progress on any instance.
  std::optional<BuildError> find_ref_cycle() const {
    // The groups must equal kGroupRefs exactly and no type may be set: one further check on a node
    // makes it more than a mere link.
    auto pure_ref = [&](const Node& n) {
      return n.boolean < 0 && n.groups == kGroupRefs && n.ref != kNone && n.dynamic_ref == kNone && n.types == 0;
    };
    // A pure reference has a single way on, so following `ref` is enough. Since finished nodes are
    // never walked again, the whole search takes time linear in the number of nodes.
    std::vector<std::uint8_t> state(plan_.nodes.size(), 0);  // 0 new, 1 on path, 2 done
    for (NodeId start = 0; start < plan_.nodes.size(); ++start) {
      std::vector<NodeId> path;
      NodeId cur = start;
      while (cur != kNone && state[cur] == 0 && pure_ref(plan_.nodes[cur])) {
        state[cur] = 1;
        path.push_back(cur);
        cur = plan_.nodes[cur].ref;
      }
      // State 1 can only be a node of the current path, as earlier paths were set to 2. For A -> B
      // -> A the walk marks A and B, comes back to A, finds it at 1 and reports A's location.
      if (cur != kNone && state[cur] == 1) {
        return BuildError{fmt::format("invalid schema at {}: \"$ref\" cycle that never reaches a keyword",
                                      plan_.nodes[cur].location)};
      }
      for (NodeId p : path) state[p] = 2;
    }
    return std::nullopt;
  }

  const Options& options_;
  Plan& plan_;
  // The first failure, set by fail() and returned by build().
  std::optional<BuildError> error_;
  // Null when there is no registry beneath, and never written to.
  const RegistryIndex* shared_;
  RegistryIndex own_;
  std::unordered_map<std::uint32_t, IndexedResource> changed_shared_;  // shared resources this build changed
  hash::TextSet registered_;  // URIs the Options register, which hide broken shared ones
  // Gives each compiled or queued schema its node, keyed by the address of its JSON value.
  std::unordered_map<const Value*, NodeId> node_of_;
  std::deque<const Value*> queue_;
  // Borrowed pointers; plan_.regexes owns the patterns.
  hash::TextMap<const regex::Pattern*> regex_cache_;
  std::vector<std::uint32_t> entered_;  // resources with a compiled schema, in order of entry
  std::unordered_map<std::uint32_t, std::uint32_t> plan_resource_of_;  // resource -> its number in the plan
};

}  // namespace

std::optional<Draft> draft_from_uri(std::string_view text) {
  while (text.ends_with("#")) text.remove_suffix(1);
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // The position becomes the Draft, so the table and the enum must agree in order and the bound
  // must match the table's length.
  for (int i = 0; i < 5; ++i) {
    std::string_view known = kDraftUris[i];
    known.remove_prefix(known.find("//") + 2);
    if (text == known) return static_cast<Draft>(i);
  }
  return std::nullopt;
}

// Without "$schema" the draft stays empty, and index_resources() later supplies the default. The
// document lives behind a shared pointer, so copies of the Resource share it at one fixed address,
// as an index keyed by address requires.
std::expected<Resource, BuildError> Resource::make(Value document) {
  std::string err;
  auto draft = detect(document, &err);
  if (!err.empty()) return std::unexpected(BuildError{err});
  return Resource(std::make_shared<const Value>(std::move(document)), draft);
}

// The given draft takes precedence over the document's own "$schema", which is not looked at here
// or when the root is indexed.
Resource Resource::with_draft(Value document, Draft draft) {
  return Resource(std::make_shared<const Value>(std::move(document)), draft);
}

Options& Options::set_assert_formats(bool on) {
  assert_formats_ = on;
  return *this;
}
Options& Options::set_base_uri(std::string uri) {
  base_uri_ = std::move(uri);
  return *this;
}
// Applies to documents that name no draft themselves, the root schema included.
Options& Options::set_default_draft(Draft draft) {
  default_draft_ = draft;
  return *this;
}
// A repeated URI is kept here; index_resources() uses the last registration.
Options& Options::add_resource(std::string uri, Resource resource) {
  resources_.emplace_back(std::move(uri), std::move(resource));
  return *this;
}
// With a null registry, Validator::build() falls back to the one holding the bundled meta-schemas.
Options& Options::set_registry(std::shared_ptr<const Registry> registry) {
  registry_ = std::move(registry);
  return *this;
}
Options& Options::set_pattern_allowance(std::shared_ptr<text::RegexAllowance> allowance) {
  pattern_allowance_ = std::move(allowance);
  return *this;
}

// The index holds pointers into the documents of these resources, so both must stay together for
// the life of the Registry.
Registry::Registry(std::vector<std::pair<std::string, Resource>> resources, std::unique_ptr<const RegistryIndex> index)
    : resources_(std::move(resources)), index_(std::move(index)) {}
// Defined here because destroying the index needs the complete RegistryIndex, a type defined in
// this source file.
Registry::~Registry() = default;

std::shared_ptr<const Registry> Registry::make(std::vector<std::pair<std::string, Resource>> resources,
                                               Draft default_draft) {
  // The bundled meta-schemas come first, so a resource of the caller's under
  // the same URI replaces one.
  const auto& bundled = metaschema_resources();
  // Inserted in front, because index_resources() lets the last registration of a URI win.
  resources.insert(resources.begin(), bundled.begin(), bundled.end());
  Options options;
  options.set_default_draft(default_draft);
  for (auto& [uri, resource] : resources) options.add_resource(uri, resource);
  // The Builder needs a plan to refer to, but indexing alone writes nothing into it.
  Plan unused;
  // No shared index beneath, so the resource ids start at 0. Later builds count on that when they
  // treat ids below shared_count() as positions in this index.
  Builder builder(options, unused, nullptr);
  // A resource that cannot be indexed does not fail here; the reason is kept in the index and
  // reported by a build that refers to it.
  builder.index_resources();
  auto index = std::make_unique<const RegistryIndex>(std::move(builder).take_index());
  // The index points into the documents, which the resources share with the
  // Options copies; the registry keeps them alive.
  return std::shared_ptr<const Registry>(new Registry(std::move(resources), std::move(index)));
}

Validator::Validator(std::unique_ptr<const Plan> plan) : plan_(std::move(plan)) {}
Validator::~Validator() = default;

// An unusable "$schema" in the root fails before any indexing. The index uses addresses inside
// `schema`, so the value must stay in place until the Builder is done.
std::expected<std::shared_ptr<const Validator>, BuildError> Validator::build(Value schema, const Options& options) {
  std::string err;
  auto draft = detect(schema, &err);
  if (!err.empty()) return std::unexpected(BuildError{err});
  auto plan = std::make_unique<Plan>();
  // Every registry holds the bundled meta-schemas; without one of its own, a
  // build layers over the registry of those alone.
  const Registry* registry = options.registry() ? options.registry().get() : metaschema_registry().get();
  Builder builder(options, *plan, registry->index_.get());
  // The draft named by the schema wins over the default of the Options. On failure the partly
  // filled plan is discarded.
  if (auto failure = builder.build(schema, draft.value_or(options.default_draft()))) {
    return std::unexpected(std::move(*failure));
  }
  return std::shared_ptr<const Validator>(new Validator(std::move(plan)));
}

}  // namespace vesnar::platform::json_schema
