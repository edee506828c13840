// source::layer::enforce: governance enforcement on a layer. Before a
// package's own files are laid over the tree composed from its bases (the
// base), every file the layer changes is mapped to a governed entity, an
// operation, a catalog entry and the top-level fields it changes, and is
// checked against the base's "governance.toml" (source/governance.h).
// Changes the contract cannot express are refused whatever it says, and an
// overlay "governance.toml" may claim no more than the base grants.
//
// A layer file is unchanged, and skipped, when the base has the same bytes
// at the same relative path. Changed files, first matching row:
//   governance.toml                     the ceiling of the overlay contract
//   lint/<file>                         refused when the base has it
//   variables/<id>.update.toml          update on variable <id> (when the base declares it)
//   variables/<id>.toml                 refused when the base has it; else a new variable
//   layers/<id>.toml                    update on layer <id> (when the base has it)
//   lists/<id>.update.toml              update on list <id> (when the base has lists/<id>.toml)
//   lists/...                           free (composition judges them)
//   model/catalogs/<id>.schema.json     refused when the base has it
//   model/context/<id>-samples/<file>   refused when the base has the context and the file
//   model/context/<id>.schema.json      refused when the base has it
//   data/catalogs/<dirs>/<file>         an entry of the longest catalog id the base declares
//                                       (none: not governed): .deleted.toml delete,
//                                       .update.toml update with its top-level keys as fields,
//                                       .toml add (refused "wholesale" when the base has it)
//   anything else                       not governed
//
// The top-level entries no layer copy takes (the provenance file, ".git")
// are not looked at. The walk lists each directory once, sorted by name bytes, judges its
// files before its subdirectories and visits sibling subdirectories last
// name first, on an explicit stack. It follows no link and opens only
// regular files: a link, FIFO, socket or device fails as the copy would.
// An entry that would replace a base entry of the other kind (a file where
// the base has a directory, or the reverse) is refused, since the copy
// would delete what the base provides without governance seeing it.
//
// Down a chain of bases every contract keeps binding: a layer that brings
// its own "governance.toml" puts it in the base's place at the top of the
// composed tree, so the run hands the base's contract on, with the entities
// its tree declares, to every package above. Each governed change is then
// allowed only if the base's contract and every inherited contract that
// declares the entity allow it (the catalog of an entry judged by the
// catalogs that contract's tree declared), nearest first; the first denial
// is the message.
//
// Sibling bases (two or more in one `extends`) are composed into one tree
// whose "governance.toml" is that of whichever sibling brought one; it
// speaks for none of the others. So with siblings each change is judged by
// the contract of the base that provided the entity it changes (the
// composition's sibling entity map knows which; a base without a
// "governance.toml" grants nothing); an update or deletion of a catalog
// entry answers both to the base that provided the entry and to the one
// that declared its catalog. An overlay "governance.toml" must stay within
// every sibling's contract for the entities that sibling provided (and
// within each sibling's defaults when its tree has lists, variables, data
// or layers), and every sibling's contract is handed on, with the entities
// and the catalog entries it provided, to bind the packages above as well.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "source/governance.h"
#include "source/layer/provenance.h"

namespace vesnar::source::layer::enforce {

// One sibling base: the label the sibling entity map names it by, the
// contract of its own (composed) tree, and whether that tree has a "lists",
// "variables", "data" or "layers" directory (its defaults then bound an
// overlay's).
struct SiblingContract {
  std::string label;
  governance::GovernanceContract contract;
  bool compare_defaults = false;
};

// The sibling bases of one composition, in extends order, and its entity
// map.
struct SiblingContracts {
  std::shared_ptr<provenance::SiblingEntities> entities;
  std::vector<SiblingContract> bases;
};

// The SiblingContract of the base tree at `root`. Never fails (a contract
// that cannot be read is the empty one). Blocking.
SiblingContract read_sibling_contract(std::string label, const std::filesystem::path& root);

// Runs enforce_layer_governance_sync as one blocking-pool job. If the job
// cannot deliver its result: "governance enforcement task failed: {}".
asio::awaitable<error::Result<governance::InheritedContracts>> enforce_layer_governance(
    std::filesystem::path layer_root, std::filesystem::path base_root, governance::InheritedContracts inherited = {},
    std::optional<SiblingContracts> siblings = std::nullopt);

// The first violation or reading problem, in walk order; paths are quoted
// as platform::text::path_for_message writes them. Reading:
//   "failed to read package source {}: {}"              listing a directory
//   "failed to read package source entry: {}"
//   "failed to inspect package source entry {}: {}"
//   "package source contains unsupported entry type: {}"
//   "governance does not model replacing a base {} with a {}: {}"   ("directory"/"file", relative path)
//   "failed to read package source file {}: {}"         the overlay governance.toml
//   "failed to parse the overlay governance.toml: {}"
//   read_layer_toml's failures (an entry update's fields)
// Refusals no contract lifts:
//   "governance does not model replacing a lint file the base owns: lint/{}"
//   "variable {} is declared in the base packages; update it with variables/{0}.update.toml instead of restating the file"
//   "governance does not allow an overlay to change a base {} {}; narrow the contract with a custom lint rule under lint/ instead"
//   "governance does not allow an overlay to change a base sample for evaluation context {}; add a new sample file instead"
//   "governance does not model replacing catalog entry {} wholesale; ... use {0}.update.toml ... or {0}.deleted.toml ..."
//   "package both provides catalog entry {} and declares {} for it"
//   "package both declares an update and a deleted marker for catalog entry {}; updating and removing it are contradictory"
// and the denials of GovernanceContract::check and ::check_ceiling.
// `inherited` are the contracts the bases handed on (their
// LoadedPackageSource::inherited_contracts, in extends order); `siblings`
// the bases when there are two or more. On success, the contracts the
// composed package hands on in turn: `inherited`, after each sibling's
// contract with the entities and catalog entries that sibling provided
// (a sibling that provided neither hands nothing on), or without siblings
// the base's own contract with the entities the base declares when the
// layer replaces it.
error::Result<governance::InheritedContracts> enforce_layer_governance_sync(
    const std::filesystem::path& layer_root, const std::filesystem::path& base_root,
    const governance::InheritedContracts& inherited = {}, const SiblingContracts* siblings = nullptr);

// The top-level keys of a TOML file in the document's key order (byte
// order), or read_layer_toml's error.
error::Result<std::vector<std::string>> toml_top_level_keys(const std::filesystem::path& path);

}  // namespace vesnar::source::layer::enforce
