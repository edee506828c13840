// source::layer::compose: the copy of one layer into a composition
// directory. A layered package is built by copying its bases, then its own
// files, into one directory (source/layer/graph.h). Most files are copied as
// they are; a few kinds state a change to what the layers below provide and
// are applied to the file already there, never copied themselves:
//
//   data/catalogs/<catalog>/<key>.update.toml    deep-merged into <key>.toml
//   data/catalogs/<catalog>/<key>.deleted.toml   removes <key>.toml
//   variables/<id>.update.toml                   replaces [resolve] and/or description
//   lists/<id>.update.toml                       adds "members", removes "deleted",
//                                                replaces "description"
//
// A variables/ or lists/ file that restates one the layers below declare is
// refused unless its bytes are the same. Rewritten TOML files keep their
// values and take the writer's layout (keys in byte order; comments are
// lost). The copy records which layer provided each variable and, for
// base layers, refuses two siblings providing one entity differently
// (source/layer/provenance.h).
//
// Never copied, from any layer: the top-level ".vesnar-provenance.json"
// (it is merged instead) and a top-level ".git" (a checkout's repository,
// not package content; two bases from different commits would otherwise
// clash on it). Base layers' top-level manifests are not copied either.
//
// Only regular files and directories are copied: a link, FIFO, socket or
// device anywhere in a layer fails the copy, and none is ever opened. The
// walk keeps its own stack, so directory depth costs no native stack.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "platform/toml/value.h"
#include "source/layer/provenance.h"

namespace vesnar::source::layer::compose {

// Copies the layer at `layer_root` into `composition` on the blocking pool
// (copy_package_layer_sync). `siblings` is the composition's entity map for
// a base layer, null for the package's own layer; `overlay` is true only for
// the package's own layer (whose manifest is then copied). `keep_alive` is
// held by the job until it ends (the caller passes the owner of the
// composition directory, so a cancelled load cannot delete it under a
// running copy). If the job cannot deliver its result: "package source copy
// task failed: {}".
asio::awaitable<error::Result<void>> copy_package_layer(std::string label, std::filesystem::path layer_root,
                                                        std::filesystem::path composition,
                                                        std::shared_ptr<provenance::SiblingEntities> siblings,
                                                        bool overlay, std::shared_ptr<void> keep_alive = {});

// The blocking copy: inherit the layer's own provenance file, walk it, and
// merge this layer's records into the composition's provenance file. The
// first failure ends the copy; what was copied stays (the caller discards
// the composition). Failures of the walk, in order of its steps (paths
// quoted as platform::text::path_for_message writes them):
//   "failed to inspect package source {}: {}"            a directory (links followed)
//   "package source is not a directory: {}"
//   "failed to create package projection {}: {}"
//   "failed to read package source {}: {}"               listing
//   "failed to read package source entry: {}"
//   "failed to inspect package source entry {}: {}"      an entry (links not followed)
//   "failed to replace projected package directory {}: {}"  a file where a directory was
//   "failed to replace projected package file {}: {}"       a directory where a file was
//   "package source contains unsupported entry type: {}"
// and those of SiblingBases::admit and admit_directory (asked before a
// sibling's entry of the other kind would be replaced),
// compose_package_layer_file and write_provenance.
error::Result<void> copy_package_layer_sync(const std::string& label, const std::filesystem::path& layer_root,
                                            const std::filesystem::path& composition,
                                            std::shared_ptr<provenance::SiblingEntities> siblings, bool overlay);

// One regular file of a layer, by its kind (see the top of this header).
// `destination_dir` is the directory its destination lies in, `relative` its
// path below the layer root. Failures:
//   plain file          "failed to copy package source entry {}: {}"
//   restated variable   "variable {} is declared in the base packages; update it with
//                       variables/{0}.update.toml instead of restating the file"
//   restated list       "list {} is declared in the base packages; update it with
//                       lists/{0}.update.toml instead of restating the file"
//   deleted marker      reject_same_layer_entry; "package both declares an update and a deleted
//                       marker for catalog entry {}; updating and removing it are contradictory";
//                       "failed to remove deleted catalog entry {}: {}"; "deleted marker has no
//                       catalog entry to remove in the base packages: {}"
//   entry update        reject_same_layer_entry; "update has no catalog entry to update in the base
//                       packages: {}"; read_layer_toml; write_layer_toml
//   variable update     "package both provides variable {} and declares an update for it";
//                       "variable update has no base variable to update in the base packages: {}";
//                       "variable update is not a TOML table: {}"; "a variable update may only
//                       update [resolve] and description; {} declares {}, which stays with the base"
//   list update         "list update has no base list to update: {}"; "a list update may only
//                       update members, deleted, and description; {} sets `{}`"; "deleted list
//                       members must be an array: {}"; "package both adds list member {} and
//                       deletes it: {}"; "deleted list member is not in the base packages: {} ({})";
//                       "deleting these members leaves the list with no members: {}";
//                       "deleted list members have no member set to remove in the base packages: {}"
// List members are shown as TOML values ("c" with its quotes).
error::Result<void> compose_package_layer_file(const std::filesystem::path& source,
                                               const std::filesystem::path& destination_dir,
                                               const std::filesystem::path& relative,
                                               provenance::LayerProvenance& provenance);

// The file read whole as UTF-8 (a regular file; a link is refused) and
// parsed as a TOML document. Failures: "failed to read package source file
// {}: {}", "failed to parse package source file {}: {}".
error::Result<platform::toml::Value> read_layer_toml(const std::filesystem::path& path);

// The value written over the file as a TOML document. Failures: "failed to
// serialize composed file: {}", "failed to write composed package file {}: {}".
error::Result<void> write_layer_toml(const std::filesystem::path& path, const platform::toml::Value& value);

// The members of a list update applied to the list's table: "members" adds
// each member not yet held (in order, once), then "deleted" removes, for each
// of its members, the earliest held equal member; == decides equality. A
// list with no "members" array takes the update's "members" as they are.
// Failures, with `where` naming the update: "deleted list members must be an
// array: {}", "deleted list members have no member set to remove in the base
// packages: {}", "package both adds list member {} and deletes it: {}",
// "deleted list member is not in the base packages: {} ({})", "deleting these
// members leaves the list with no members: {}". Time is linear in the
// members (hashed lookups), so long lists merge quickly.
error::Result<void> merge_list_members(platform::toml::Table& list, const platform::toml::Table& update,
                                       const std::string& where);

// Merges `update` into `base`: two tables merge key by key (recursively
// where both hold a key, inserting otherwise); in every other case the base
// value is replaced (arrays too). Recursion is bounded by the TOML nesting
// cap of parsed documents.
void deep_merge_toml(platform::toml::Value& base, const platform::toml::Value& update);

// Fails with "package both provides catalog entry {} and declares {} for it"
// (entry id, what) when `source` is a "<stem>.update.toml" or
// "<stem>.deleted.toml" whose own directory also holds "<stem>.toml" as a
// regular file. Names without those endings, or not UTF-8, pass.
error::Result<void> reject_same_layer_entry(const std::filesystem::path& source, std::string_view entry_id,
                                            std::string_view what);

// The variable id of a path below a layer root: it must begin with
// "variables" and end in ".toml"; the rest without ".toml" and then without
// a final ".update", "/"-joined. Nothing otherwise (or when not UTF-8, or
// empty).
//   variables/checkout/limit.toml, variables/checkout/limit.update.toml -> "checkout/limit"
std::optional<std::string> variable_id_for_relative(const std::filesystem::path& relative);

// The repository of a git checkout at a layer's top.
inline constexpr std::string_view kGitDirectory = ".git";

// Whether a top-level entry of a layer is the layer's own bookkeeping
// (provenance file, repository), which no layer copy takes.
bool is_layer_metadata(const std::filesystem::path& name);

// The refusals of a restated variable or list; governance enforcement uses
// the same texts.
std::string restated_variable_message(std::string_view id);
std::string restated_list_message(std::string_view id);

}  // namespace vesnar::source::layer::compose
