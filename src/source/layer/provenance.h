// source::layer::provenance: which layer a variable came from, and whether
// two sibling bases (listed side by side in one `extends`) clash.
//
// Provenance: every composition directory carries ".vesnar-provenance.json"
// at its root, a JSON object from variable id to the label of the layer
// that provided the variable (or last set its [resolve]), redacted as
// identities show sources (source::uri::redacted_source), so the file holds
// no user information of an address. A composed base passes its own map
// on, so the deepest provider keeps the credit:
//   {
//     "checkout/limit": "../base",
//     "checkout/theme": "/srv/pkgs/app"
//   }
// (keys in byte order, two-space indentation, no newline after the brace;
// an empty map is never written).
//
// Siblings: each file a base contributes belongs to one entity, named by
// sibling_entity_key; the first base to provide an entity owns it, and a
// later sibling may only bring byte-identical files for it. A path one
// sibling holds as a directory and another as a file clashes too (on the
// key of that path), since either copy would delete what the other brought.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace vesnar::source::layer::provenance {

inline constexpr std::string_view kProvenanceFile = ".vesnar-provenance.json";

// Variable id to layer label, in byte order.
using ProvenanceMap = std::map<std::string, std::string, std::less<>>;

// The map of the provenance file in `directory`. Only a regular file is
// opened, never a link; a missing or unreadable file, text that is not a
// JSON object, or any value that is not a string gives the empty map.
// Blocking.
ProvenanceMap read_provenance(const std::filesystem::path& directory);

// Writes the map over the provenance file in `directory` (nothing for an
// empty map). Failure: "failed to write provenance sidecar in {}: {}"
// (directory, I/O error). Blocking.
error::Result<void> write_provenance(const std::filesystem::path& directory, const ProvenanceMap& map);

// The provenance of one layer copy: records go to `records`, each with the
// label the layer inherited for that id (a composed base passes on its own
// map) or else the layer's own label, redacted.
class LayerProvenance {
 public:
  LayerProvenance(std::string label, ProvenanceMap inherited, ProvenanceMap& records)
      : label_(std::move(label)), inherited_(std::move(inherited)), records_(records) {}

  void record(const std::string& variable_id);

 private:
  std::string label_;
  ProvenanceMap inherited_;
  ProvenanceMap& records_;
};

// The entities of one composition: entity key to the label of the base that
// first provided it, and each directory's relative path to the label of the
// base that first held it. Shared by the copies of all bases of the
// composition.
struct SiblingEntities {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> labels;
  std::map<std::filesystem::path, std::string> directories;

  // The label of the base that provided the entity `key`, if one did.
  std::optional<std::string> owner(std::string_view key);
};

enum class Admission { Copy, Skip };

// The sibling check of one base-layer copy.
class SiblingBases {
 public:
  SiblingBases(std::string label, std::shared_ptr<SiblingEntities> entities)
      : label_(std::move(label)), entities_(std::move(entities)) {}

  // Copy when this base is the first to provide the file's entity (or
  // already owns it); Skip when a sibling owns it and `destination` is a
  // regular file with the same bytes as `source`. Otherwise fails with
  // "package extends bases conflict on {}: {} and {} both provide it; make
  // one base extend the other or move the shared piece into one package"
  // (entity key escaped, the owning label, this label). A `destination` that is a
  // directory a sibling holds fails the same way, on the file's own key,
  // before anything is removed.
  error::Result<Admission> admit(const std::filesystem::path& relative, const std::filesystem::path& source,
                                 const std::filesystem::path& destination) const;

  // Records this base as holding the directory at `relative` unless a base
  // already does. A `destination` that is a regular file a sibling provided
  // fails with the conflict message above, on the key a file at `relative`
  // has (sibling_entity_key), before anything is removed.
  error::Result<void> admit_directory(const std::filesystem::path& relative,
                                      const std::filesystem::path& destination) const;

 private:
  // The conflict of this base with `owner` on `key`.
  std::unexpected<error::VesnarError> conflict(std::string_view key, std::string_view owner) const;

  std::string label_;
  std::shared_ptr<SiblingEntities> entities_;
};

// The components of a relative path that are valid UTF-8, in order (the
// others are left out).
std::vector<std::string> utf8_components(const std::filesystem::path& relative);

// The components joined with "/".
std::string joined_components(std::span<const std::string> components);

// The components joined with "/" without `ending`: nothing unless the joined
// text ends with `ending`, is longer than it, and what is left does not end
// with "/".
//   stripped_id({"a", "b.toml"}, ".toml") == "a/b"
//   stripped_id({".toml"}, ".toml") == nullopt
std::optional<std::string> stripped_id(std::span<const std::string> components, std::string_view ending);

// The entity a relative path belongs to, first matching row:
//   model/catalogs/<id>.schema.json                 "catalog <id> schema"
//   lists/<id>.update.toml, lists/<id>.toml         "list <id>"
//   model/context/<id>-samples/<file>               "evaluation context <id> sample <file>"
//   model/context/<id>.schema.json                  "evaluation context <id>"
//   data/catalogs/<dirs>/<key>[.deleted|.update].toml  "catalog <dirs> entry <key>"
//   layers/<id>.toml                                "layer <id>"
//   variables/...                                   "variable <variable_id_for_relative>"
//   anything else, or a row whose id cannot be formed  "file <relative path>"
std::string sibling_entity_key(const std::filesystem::path& relative);

// Whether both files can be read whole (regular files, links followed) and
// hold the same bytes. Any failure gives false. Blocking.
bool file_identical(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vesnar::source::layer::provenance
