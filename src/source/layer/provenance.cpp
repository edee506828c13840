// source::layer::provenance: the provenance file, layer records, sibling
// admission and entity keys.
#include "platform/text/path_text.h"
#include "source/layer/provenance.h"

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/text/utf8.h"
#include "source/layer/compose.h"
#include "source/layer/files.h"
#include "source/uri.h"

namespace vesnar::source::layer::provenance {

namespace fs = std::filesystem;

namespace {

// The file name without the first of `endings` it has (unchanged without).
std::string without_ending(std::string name, std::initializer_list<std::string_view> endings) {
  // The first match ends the loop, so callers list longer endings before their own tails: with
  // ".toml" first, "limit.update.toml" would leave "limit.update" instead of "limit".
  for (std::string_view ending : endings) {
    if (name.ends_with(ending)) {
      name.resize(name.size() - ending.size());
      break;
    }
  }
  return name;
}

// The order of the tests matters, as does the early return: once a row matches, an id that cannot
// be formed gives nothing at once and no later row is tried. The samples row precedes the plain
// context row because model/context/a-samples/x.schema.json fits both.
std::optional<std::string> entity_key(std::span<const std::string> c, const fs::path& relative) {
  const std::size_t n = c.size();
  if (n >= 3 && c[0] == "model" && c[1] == "catalogs") {
    auto id = stripped_id(c.subspan(2), ".schema.json");
    if (!id) return std::nullopt;
    return fmt::format("catalog {} schema", *id);
  }
  if (n >= 2 && c[0] == "lists") {
    // The longer ending is tested first so that lists/a.toml and lists/a.update.toml share the key
    // "list a"; stripping only ".toml" from the second would give "a.update".
    auto id = stripped_id(c.subspan(1), c[n - 1].ends_with(".update.toml") ? ".update.toml" : ".toml");
    if (!id) return std::nullopt;
    return fmt::format("list {}", *id);
  }
  if (n >= 4 && c[0] == "model" && c[1] == "context" && c[n - 2].ends_with("-samples")) {
    // Takes what lies between the two-part prefix and the file name. For
    // model/context/a/b-samples/x.json, n is 5, so two components from index 2 give "a/b-samples"
    // and the id "a/b".
    auto id = stripped_id(c.subspan(2, n - 3), "-samples");
    if (!id) return std::nullopt;
    return fmt::format("evaluation context {} sample {}", *id, c[n - 1]);
  }
  if (n >= 3 && c[0] == "model" && c[1] == "context") {
    auto id = stripped_id(c.subspan(2), ".schema.json");
    if (!id) return std::nullopt;
    return fmt::format("evaluation context {}", *id);
  }
  if (n >= 4 && c[0] == "data" && c[1] == "catalogs") {
    // An entry and its ".update" and ".deleted" forms get one key:
    // data/catalogs/p/q/k.deleted.toml gives "catalog p/q entry k". A file directly under
    // data/catalogs has only three components and falls through to the end.
    return fmt::format("catalog {} entry {}", joined_components(c.subspan(2, n - 3)),
                       without_ending(c[n - 1], {".deleted.toml", ".update.toml", ".toml"}));
  }
  if (n >= 2 && c[0] == "layers") {
    auto id = stripped_id(c.subspan(1), ".toml");
    if (!id) return std::nullopt;
    return fmt::format("layer {}", *id);
  }
  if (n >= 1 && c[0] == "variables") {
    auto id = compose::variable_id_for_relative(relative);
    if (!id) return std::nullopt;
    return fmt::format("variable {}", *id);
  }
  return std::nullopt;
}

}  // namespace

ProvenanceMap read_provenance(const fs::path& directory) {
  auto text = files::read_regular_text(directory / kProvenanceFile, files::Links::Refuse);
  if (!text) return {};
  auto document = platform::json::read(*text);
  if (!document || !document->is_object()) return {};
  ProvenanceMap out;
  for (const auto& [key, value] : document->items()) {
    // Entries gathered so far are dropped too, so a caller sees the complete map or an empty one.
    if (!value.is_string()) return {};
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

error::Result<void> write_provenance(const fs::path& directory, const ProvenanceMap& map) {
  // Returns before any file access, so a provenance file already in the directory stays as it is.
  if (map.empty()) return {};
  std::string text = "{\n";
  bool first = true;
  for (const auto& [id, label] : map) {
    if (!first) text += ",\n";
    first = false;
    text += "  ";
    platform::json::write_string(id, text);
    text += ": ";
    platform::json::write_string(label, text);
  }
  text += "\n}";
  if (auto written = files::write_file(directory / kProvenanceFile, text); !written) {
    return error::failf("failed to write provenance sidecar in {}: {}", platform::text::path_for_message(directory),
                        written.error());
  }
  return {};
}

// Recording an id again replaces its label, so among layers writing to one map the last call wins.
// The map is held by reference and must outlive this object.
void LayerProvenance::record(const std::string& variable_id) {
  const auto inherited = inherited_.find(variable_id);
  // Labels are source texts: written down, they are shown as an identity
  // shows its sources, without user information.
  records_.insert_or_assign(variable_id,
                            uri::redacted_source(inherited != inherited_.end() ? inherited->second : label_));
}

// Takes the mutex itself, so it must not be called by code that already holds it. The label is
// returned as a copy, which stays valid after the lock is released.
std::optional<std::string> SiblingEntities::owner(std::string_view key) {
  std::lock_guard lock(mutex);
  const auto found = labels.find(key);
  if (found == labels.end()) return std::nullopt;
  return found->second;
}

error::Result<Admission> SiblingBases::admit(const fs::path& relative, const fs::path& source,
                                             const fs::path& destination) const {
  std::string key = sibling_entity_key(relative);
  // Held until return, so looking up an owner and claiming the key are one step and two bases
  // cannot both find the entity free.
  std::lock_guard lock(entities_->mutex);
  std::error_code ec;
  // The status is that of the path itself, not of a link's target. A missing destination is not a
  // directory and passes on to the entity check.
  if (fs::symlink_status(destination, ec).type() == fs::file_type::directory) {
    const auto held = entities_->directories.find(relative);
    if (held != entities_->directories.end() && held->second != label_) return conflict(key, held->second);
  }
  const auto found = entities_->labels.find(key);
  if (found == entities_->labels.end()) {
    // The key is moved only on this path, since the paths below still need it for the conflict
    // message.
    entities_->labels.emplace(std::move(key), label_);
    return Admission::Copy;
  }
  // Ownership goes by label, so one base may bring several files of an entity, such as
  // lists/a.toml and lists/a.update.toml. If a sibling brings the second, the destination does not
  // exist yet, the comparison fails and the result is a conflict.
  if (found->second == label_) return Admission::Copy;
  // A sibling reached through the same shared base brings the same bytes.
  if (file_identical(source, destination)) return Admission::Skip;
  return conflict(key, found->second);
}

error::Result<void> SiblingBases::admit_directory(const fs::path& relative, const fs::path& destination) const {
  std::lock_guard lock(entities_->mutex);
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() == fs::file_type::regular) {
    // Every file of a composition was admitted, so its key names its base.
    const std::string key = sibling_entity_key(relative);
    const auto found = entities_->labels.find(key);
    if (found != entities_->labels.end() && found->second != label_) return conflict(key, found->second);
  }
  // Keeps the first holder: a later sibling with the same directory is admitted but does not
  // replace the label that admit compares against.
  entities_->directories.try_emplace(relative, label_);
  return {};
}

// Takes no lock, because both callers already hold it. That lock also keeps the owner's text, a
// view into the shared maps, valid while the message is built.
std::unexpected<error::VesnarError> SiblingBases::conflict(std::string_view key, std::string_view owner) const {
  // The labels are source texts: the load redacts them, then escapes them.
  return error::failf(
      "package extends bases conflict on {}: {} and {} both provide it; make one base extend the other or move the "
      "shared piece into one package",
      platform::text::escaped_for_message(key), owner, label_);
}

std::string joined_components(std::span<const std::string> components) {
  std::string out;
  for (const std::string& component : components) {
    if (!out.empty()) out.push_back('/');
    out += component;
  }
  return out;
}

std::vector<std::string> utf8_components(const fs::path& relative) {
  std::vector<std::string> out;
  for (const fs::path& component : relative) {
    const std::string& text = component.native();
    // A trailing slash yields an empty component, so "a/" gives just "a". The result can therefore
    // be shorter than the path's own component list.
    if (text.empty() || text == "/" || !platform::text::is_valid_utf8(text)) continue;
    out.push_back(text);
  }
  return out;
}

std::optional<std::string> stripped_id(std::span<const std::string> components, std::string_view ending) {
  std::string text = joined_components(components);
  if (text.size() <= ending.size() || !text.ends_with(ending)) return std::nullopt;
  text.resize(text.size() - ending.size());
  // Refuses a last component that is nothing but the ending: {"a", ".toml"} joins to "a/.toml" and
  // would leave "a/".
  if (text.ends_with('/')) return std::nullopt;
  return text;
}

std::string sibling_entity_key(const fs::path& relative) {
  const std::vector<std::string> components = utf8_components(relative);
  if (auto key = entity_key(components, relative)) return std::move(*key);
  // Built from the path itself, not the filtered components, so parts that are not valid UTF-8 are
  // not simply left out of the key.
  return fmt::format("file {}", platform::text::path_text(relative.generic_string()));
}

bool file_identical(const fs::path& a, const fs::path& b) { return files::same_regular_file_bytes(a, b); }

}  // namespace vesnar::source::layer::provenance
