// source::layer::enforce: the layer walk and the per-file classification.
#include "platform/text/path_text.h"
#include "source/layer/enforce.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "lint/source/path.h"
#include "platform/text/utf8.h"
#include "platform/toml/parser.h"
#include "source/blocking.h"
#include "source/governance.h"
#include "source/layer/compose.h"
#include "source/layer/files.h"
#include "source/layer/provenance.h"
#include "source/path.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::source::layer::enforce {

namespace fs = std::filesystem;
using governance::GovernanceContract;
using governance::Operation;

namespace {

using platform::text::path_text;
using platform::text::path_for_message;

std::string io_text(const std::error_code& ec) { return lint::source::path::os_error_text(ec.value()); }

fs::file_type own_type(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type();
}

// Where a tree declares each governed entity: the regular file
// "<directory>/<id><ending>" below its root.
struct EntityFiles {
  std::string_view section;
  std::string_view directory;
  std::string_view ending;
};
constexpr EntityFiles kEntityFiles[] = {{"list", "lists", ".toml"},
                                        {"layer", "layers", ".toml"},
                                        {"catalog", "model/catalogs", ".schema.json"},
                                        {"variable", "variables", ".toml"},
                                        {"evaluation_context", "model/context", ".schema.json"}};

// The file below a tree's root that declares (section, name), or nothing
// for a section no file declares.
std::optional<fs::path> entity_file(std::string_view section, std::string_view name) {
  for (const EntityFiles& files : kEntityFiles) {
    if (files.section == section) return fmt::format("{}/{}{}", files.directory, name, files.ending);
  }
  return std::nullopt;
}

// Whether the tree at `root` holds any of the directories whose entities an
// overlay's [defaults] would reach; only then are its defaults compared.
bool has_defaults_reach(const fs::path& root) {
  for (const char* directory : {"lists", "variables", "data", "layers"}) {
    std::error_code ec;
    if (fs::is_directory(root / directory, ec)) return true;
  }
  return false;
}

std::vector<std::string> component_texts(const fs::path& relative) {
  std::vector<std::string> c;
  for (const fs::path& component : relative) c.push_back(path_text(component));
  return c;
}

// Lists the directory `start` below `root` and every directory under it,
// one at a time on an explicit stack, each sorted by name bytes, and hands
// each regular file and directory to visit(entry, relative, kind) before
// entering the directories: a directory's files come before anything in its
// subdirectories, and sibling subdirectories are entered last name first.
// The top-level entries no layer copy takes are passed over unopened; an
// entry of any other kind fails.
template <typename Visit>
error::Result<void> walk_tree(const fs::path& root, const fs::path& start, Visit&& visit) {
  // Directories still to list, with their path below the root.
  std::vector<std::pair<fs::path, fs::path>> stack{{start.empty() ? root : root / start, start}};
  std::vector<fs::path> names;
  while (!stack.empty()) {
    const auto [directory, relative_dir] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return error::failf("failed to read package source {}: {}", path_for_message(directory), io_text(ec));
    names.clear();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename());
      if (ec) break;
    }
    if (ec) return error::failf("failed to read package source entry: {}", io_text(ec));
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const fs::path& name : names) {
      if (relative_dir.empty() && compose::is_layer_metadata(name)) continue;
      const fs::path entry = directory / name;
      const fs::path relative = relative_dir / name;
      const fs::file_status status = fs::symlink_status(entry, ec);
      if (ec || status.type() == fs::file_type::not_found) {
        const std::string text = ec ? io_text(ec) : lint::source::path::os_error_text(ENOENT);
        return error::failf("failed to inspect package source entry {}: {}", path_for_message(entry), text);
      }
      const fs::file_type kind = status.type();
      if (kind != fs::file_type::regular && kind != fs::file_type::directory) {
        return error::failf("package source contains unsupported entry type: {}", path_for_message(entry));
      }
      if (auto visited = visit(entry, relative, kind); !visited) return visited;
      if (kind == fs::file_type::directory) stack.emplace_back(entry, relative);
    }
  }
  return {};
}

// What one base of the tree provided: the governed entities its files
// declare and, for a sibling, the catalog entries it brought.
struct Provided {
  std::set<governance::GateKey, governance::GateKeyLess> declared;
  std::set<std::string, std::less<>> entries;
};

// Every governed entity the tree at `root` declares and, with `entries`,
// every catalog entry file it holds (data/catalogs/<dirs>/<key>.toml, as
// "<dirs>/<key>"), grouped by owner(relative path of the file).
template <typename Owner>
error::Result<std::map<std::string, Provided, std::less<>>> provided_entities(const fs::path& root, bool entries,
                                                                               Owner&& owner) {
  std::map<std::string, Provided, std::less<>> provided;
  auto collect = [&](const fs::path& start, auto&& add) -> error::Result<void> {
    std::error_code ec;
    if (!fs::is_directory(root / start, ec)) return {};
    const auto depth = static_cast<std::size_t>(std::distance(start.begin(), start.end()));
    return walk_tree(root, start, [&](const fs::path&, const fs::path& relative, fs::file_type kind) {
      if (kind != fs::file_type::regular) return error::Result<void>{};
      const std::vector<std::string> c = component_texts(relative);
      add(relative, std::span<const std::string>(c).subspan(depth));
      return error::Result<void>{};
    });
  };
  for (const EntityFiles& files : kEntityFiles) {
    auto walked = collect(fs::path(files.directory), [&](const fs::path& relative, std::span<const std::string> c) {
      if (auto id = provenance::stripped_id(c, files.ending)) {
        provided[owner(relative)].declared.insert(governance::GateKey{std::string(files.section), std::move(*id)});
      }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  if (entries) {
    auto walked = collect(fs::path("data/catalogs"), [&](const fs::path& relative, std::span<const std::string> c) {
      // A file directly below data/catalogs belongs to no catalog.
      if (c.size() < 2) return;
      if (auto path = provenance::stripped_id(c, ".toml")) provided[owner(relative)].entries.insert(std::move(*path));
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return provided;
}

// The number of leading directories of data/catalogs/<dirs>/... that name
// the catalog an entry file belongs to: the longest id `declares` holds, or
// 0 when none is declared.
template <typename Declares>
std::size_t catalog_depth(std::span<const std::string> dirs, Declares&& declares) {
  for (std::size_t j = dirs.size(); j > 0; --j) {
    if (declares(provenance::joined_components(dirs.first(j)))) return j;
  }
  return 0;
}

// The key of an entry of the catalog named by the first `depth` directories.
std::string entry_key(std::span<const std::string> dirs, std::size_t depth, std::string_view stem) {
  std::string entry = provenance::joined_components(dirs.subspan(depth));
  if (!entry.empty()) entry.push_back('/');
  entry += stem;
  return entry;
}

// What one run needs at every file: both roots, the base's contract and the
// contracts further down that still bind the entities they declared.
struct Run {
  const fs::path& layer_root;
  const fs::path& base_root;
  GovernanceContract contract;
  const governance::InheritedContracts& inherited;
  const SiblingContracts* siblings = nullptr;
  // The layer brings a contract of its own in place of the base's.
  bool replaces_contract = false;

  // A regular file (links followed) at the relative path below the base.
  bool base_has(const fs::path& relative) const {
    std::error_code ec;
    return fs::is_regular_file(base_root / relative, ec);
  }

  bool base_declares(std::string_view section, std::string_view name) const;

  // The label of the sibling that provided the base's file at `relative`;
  // "" without siblings or when none did.
  std::string provider(const fs::path& relative) const;
  // The contract of the sibling that provided the base's file at
  // `relative`; null without siblings or when none did.
  const GovernanceContract* provided_by(const fs::path& relative) const;
  // The contract that governs what the base's file at `relative` declares:
  // that of the sibling that provided it, else the base's.
  const GovernanceContract& governing(const fs::path& relative) const;

  // An update of a variable, list or layer the base declares in its file at
  // `declared`: the governing contract decides, then every inherited one
  // that declares it too.
  error::Result<void> check(std::string_view section, std::string_view name, Operation operation,
                            const fs::path& declared) const;
  // The same for the entry file at `relative`, below data/catalogs/<dirs>,
  // whose catalog is judged anew under each contract by the catalogs its
  // tree declared; `depth` is the base's. An update or deletion answers
  // first to the sibling that provided the entry, when that is not the one
  // that declared the catalog, and to every inherited contract whose base
  // provided it.
  error::Result<void> check_entry(const fs::path& relative, std::span<const std::string> dirs, std::size_t depth,
                                  std::string_view stem, Operation operation,
                                  std::span<const std::string> fields = {}) const;

  error::Result<void> check_file(const fs::path& file, const fs::path& relative);
  error::Result<void> check_ceiling(const fs::path& file);
  error::Result<void> check_catalog_entry(const fs::path& file, const fs::path& relative,
                                          std::span<const std::string> c) const;
};

bool Run::base_declares(std::string_view section, std::string_view name) const {
  const std::optional<fs::path> file = entity_file(section, name);
  if (!file) return true;
  // Gate names come from the overlay: one that is no path below the base
  // names nothing the base declares, and is never looked up outside it.
  if (!path::relative_path_is_safe(name)) return false;
  return base_has(*file);
}

std::string Run::provider(const fs::path& relative) const {
  if (!siblings) return {};
  return siblings->entities->owner(provenance::sibling_entity_key(relative)).value_or("");
}

const GovernanceContract* Run::provided_by(const fs::path& relative) const {
  if (!siblings) return nullptr;
  const std::string label = provider(relative);
  if (label.empty()) return nullptr;
  for (const SiblingContract& base : siblings->bases) {
    if (base.label == label) return &base.contract;
  }
  return nullptr;
}

const GovernanceContract& Run::governing(const fs::path& relative) const {
  const GovernanceContract* by = provided_by(relative);
  return by ? *by : contract;
}

error::Result<void> Run::check(std::string_view section, std::string_view name, Operation operation,
                               const fs::path& declared) const {
  if (auto allowed = governing(declared).check(section, name, operation, std::nullopt, {}); !allowed) return allowed;
  for (const auto& below : inherited) {
    if (!below->declares(section, name)) continue;
    if (auto allowed = below->contract.check(section, name, operation, std::nullopt, {}); !allowed) return allowed;
  }
  return {};
}

error::Result<void> Run::check_entry(const fs::path& relative, std::span<const std::string> dirs, std::size_t depth,
                                     std::string_view stem, Operation operation,
                                     std::span<const std::string> fields) const {
  auto judge = [&](const GovernanceContract& by, std::size_t j) {
    return by.check("catalog", provenance::joined_components(dirs.first(j)), operation, entry_key(dirs, j, stem),
                    fields);
  };
  // An add makes an entry no base provided.
  const bool existing = operation != Operation::Add;
  const fs::path schema = *entity_file("catalog", provenance::joined_components(dirs.first(depth)));
  const GovernanceContract& catalog = governing(schema);
  if (const GovernanceContract* entry = existing ? provided_by(relative) : nullptr; entry && entry != &catalog) {
    if (auto allowed = judge(*entry, depth); !allowed) return allowed;
  }
  if (auto allowed = judge(catalog, depth); !allowed) return allowed;
  const std::string path = entry_key(dirs, 0, stem);
  for (const auto& below : inherited) {
    std::size_t j = catalog_depth(dirs, [&](const std::string& id) { return below->declares("catalog", id); });
    if (j == 0 && existing && below->provides_entry(path)) j = depth;
    if (j == 0) continue;
    if (auto allowed = judge(below->contract, j); !allowed) return allowed;
  }
  return {};
}

enum class EntryFile { Deleted, Update, Entry };

// What a file below a catalog directory is, by its name, with the ending
// that names it; nothing for a file that is no entry.
std::optional<std::pair<EntryFile, std::string_view>> entry_file_kind(std::string_view name) {
  for (auto [ending, kind] : {std::pair{std::string_view(".deleted.toml"), EntryFile::Deleted},
                              std::pair{std::string_view(".update.toml"), EntryFile::Update},
                              std::pair{std::string_view(".toml"), EntryFile::Entry}}) {
    if (name.ends_with(ending)) return std::pair{kind, ending};
  }
  return std::nullopt;
}

std::string change_refusal(std::string_view what, std::string_view key) {
  return fmt::format(
      "governance does not allow an overlay to change a base {} {}; narrow the contract with a custom lint rule under "
      "lint/ instead",
      what, key);
}

error::Result<void> Run::check_ceiling(const fs::path& file) {
  auto text = files::read_regular_text(file, files::Links::Refuse);
  if (!text) return error::failf("failed to read package source file {}: {}", path_for_message(file), text.error());
  auto document = platform::toml::parse(*text);
  if (!document) return error::failf("failed to parse the overlay governance.toml: {}", document.error().display());
  const GovernanceContract overlay = governance::parse_contract(*document);
  if (!siblings) {
    const governance::DeclaresFn declares = [this](std::string_view section, std::string_view name) {
      return base_declares(section, name);
    };
    auto within = GovernanceContract::check_ceiling(contract, overlay, declares, has_defaults_reach(base_root));
    if (within) replaces_contract = true;
    return within;
  }
  // With siblings the ceiling of each entity is its provider's contract.
  for (const SiblingContract& base : siblings->bases) {
    const governance::DeclaresFn declares = [this, &base](std::string_view section, std::string_view name) {
      if (!base_declares(section, name)) return false;
      const std::optional<fs::path> file = entity_file(section, name);
      return !file || provider(*file) == base.label;
    };
    auto within = GovernanceContract::check_ceiling(base.contract, overlay, declares, base.compare_defaults);
    if (!within) return within;
  }
  replaces_contract = true;
  return {};
}

// data/catalogs/d1/.../dm/<file>: an entry of the longest catalog id the
// base declares among d1, d1/d2, ..., d1/.../dm.
error::Result<void> Run::check_catalog_entry(const fs::path& file, const fs::path& relative,
                                             std::span<const std::string> c) const {
  const std::span<const std::string> dirs = c.subspan(2, c.size() - 3);
  const std::size_t depth =
      catalog_depth(dirs, [this](const std::string& id) { return base_has("model/catalogs/" + id + ".schema.json"); });
  if (depth == 0) return {};
  const std::string name = file.filename().native();
  const auto kind = entry_file_kind(name);
  if (!kind) return {};
  const std::string stem = path_text(name.substr(0, name.size() - kind->second.size()));
  const std::string entry = entry_key(dirs, depth, stem);

  switch (kind->first) {
    case EntryFile::Deleted: {
      if (auto rejected = compose::reject_same_layer_entry(file, entry, "a deleted marker"); !rejected) return rejected;
      std::error_code ec;
      const fs::path update = file.parent_path() / (name.substr(0, name.size() - kind->second.size()) + ".update.toml");
      if (fs::exists(fs::symlink_status(update, ec))) {
        return error::failf(
            "package both declares an update and a deleted marker for catalog entry {}; updating and removing it are "
            "contradictory",
            entry);
      }
      return check_entry(relative, dirs, depth, stem, Operation::Delete);
    }
    case EntryFile::Update: {
      if (auto rejected = compose::reject_same_layer_entry(file, entry, "an update"); !rejected) return rejected;
      auto fields = toml_top_level_keys(file);
      if (!fields) return std::unexpected(std::move(fields.error()));
      return check_entry(relative, dirs, depth, stem, Operation::Update, *fields);
    }
    case EntryFile::Entry:
      if (base_has(relative)) {
        return error::failf(
            "governance does not model replacing catalog entry {0} wholesale;                      use {0}.update.toml "
            "to update fields or {0}.deleted.toml to                      remove it",
            entry);
      }
      return check_entry(relative, dirs, depth, stem, Operation::Add);
  }
  return {};
}

error::Result<void> Run::check_file(const fs::path& file, const fs::path& relative) {
  if (provenance::file_identical(file, base_root / relative)) return {};
  const std::vector<std::string> c = component_texts(relative);
  const std::size_t n = c.size();
  const std::span<const std::string> all(c);

  if (n == 1 && c[0] == governance::kGovernanceFile) return check_ceiling(file);
  if (n == 2 && c[0] == "lint") {
    if (base_has(relative)) {
      return error::failf("governance does not model replacing a lint file the base owns: lint/{}",
                          platform::text::escaped_for_message(c[1]));
    }
    return {};
  }
  if (n >= 2 && c[0] == "variables") {
    auto id = compose::variable_id_for_relative(relative);
    if (!id) return {};
    const std::string& name = c.back();
    if (name.ends_with(".update.toml")) {
      const std::string file_name = file.filename().native();
      fs::path declared = relative;
      declared.replace_filename(file_name.substr(0, file_name.size() - std::string_view(".update.toml").size()) +
                                ".toml");
      if (base_has(declared)) return check("variable", *id, Operation::Update, declared);
      return {};
    }
    if (base_has(relative)) return error::fail(compose::restated_variable_message(*id));
    return {};
  }
  if (n >= 2 && c[0] == "layers") {
    auto key = provenance::stripped_id(all.subspan(1), ".toml");
    if (!key) return {};
    if (base_has(relative)) return check("layer", *key, Operation::Update, relative);
    return {};
  }
  if (n >= 2 && c[0] == "lists") {
    if (!c.back().ends_with(".update.toml")) return {};
    auto key = provenance::stripped_id(all.subspan(1), ".update.toml");
    if (!key) return {};
    const fs::path declared = "lists/" + *key + ".toml";
    if (base_has(declared)) return check("list", *key, Operation::Update, declared);
    return {};
  }
  if (n >= 2 && c[0] == "model" && c[1] == "catalogs") {
    auto key = provenance::stripped_id(all.subspan(2), ".schema.json");
    if (!key) return {};
    if (base_has(relative)) return error::fail(change_refusal("catalog schema", *key));
    return {};
  }
  if (n >= 4 && c[0] == "model" && c[1] == "context" && c[n - 2].ends_with("-samples")) {
    auto id = provenance::stripped_id(all.subspan(2, n - 3), "-samples");
    if (!id) return {};
    if (base_has("model/context/" + *id + ".schema.json") && base_has(relative)) {
      return error::failf(
          "governance does not allow an overlay to change a base sample for evaluation context {}; add a new sample "
          "file instead",
          *id);
    }
    return {};
  }
  if (n >= 2 && c[0] == "model" && c[1] == "context") {
    auto key = provenance::stripped_id(all.subspan(2), ".schema.json");
    if (!key) return {};
    if (base_has(relative)) return error::fail(change_refusal("evaluation context schema", *key));
    return {};
  }
  if (n >= 4 && c[0] == "data" && c[1] == "catalogs") return check_catalog_entry(file, relative, all);
  return {};
}

// The copy would put an entry of one kind where the base has the other and
// delete the base's; governance could not judge what is lost.
error::Result<void> refuse_kind_change(fs::file_type layer_kind, const fs::path& base_entry,
                                       const fs::path& relative) {
  const fs::file_type base_kind = own_type(base_entry);
  const bool file_over_directory = layer_kind == fs::file_type::regular && base_kind == fs::file_type::directory;
  const bool directory_over_file = layer_kind == fs::file_type::directory && base_kind == fs::file_type::regular;
  if (!file_over_directory && !directory_over_file) return {};
  return error::failf("governance does not model replacing a base {} with a {}: {}",
                      file_over_directory ? "directory" : "file", file_over_directory ? "file" : "directory",
                      path_for_message(relative.generic_string()));
}

}  // namespace

SiblingContract read_sibling_contract(std::string label, const fs::path& root) {
  return SiblingContract{std::move(label), governance::read_governance_contract(root), has_defaults_reach(root)};
}

asio::awaitable<error::Result<governance::InheritedContracts>> enforce_layer_governance(
    fs::path layer_root, fs::path base_root, governance::InheritedContracts inherited,
    std::optional<SiblingContracts> siblings) {
  struct Job {
    fs::path layer_root;
    fs::path base_root;
    governance::InheritedContracts inherited;
    std::optional<SiblingContracts> siblings;
    error::Result<governance::InheritedContracts> operator()() const {
      return enforce_layer_governance_sync(layer_root, base_root, inherited, siblings ? &*siblings : nullptr);
    }
  };
  auto pending =
      blocking::run(Job{std::move(layer_root), std::move(base_root), std::move(inherited), std::move(siblings)});
  auto done = co_await std::move(pending);
  if (!done) co_return error::failf("governance enforcement task failed: {}", done.error());
  co_return std::move(*done);
}

error::Result<governance::InheritedContracts> enforce_layer_governance_sync(
    const fs::path& layer_root, const fs::path& base_root, const governance::InheritedContracts& inherited,
    const SiblingContracts* siblings) {
  Run run{layer_root, base_root, governance::read_governance_contract(base_root), inherited, siblings};
  auto walked = walk_tree(layer_root, fs::path(), [&](const fs::path& entry, const fs::path& relative,
                                                      fs::file_type kind) -> error::Result<void> {
    if (auto refused = refuse_kind_change(kind, base_root / relative, relative); !refused) return refused;
    if (kind == fs::file_type::directory) return {};
    return run.check_file(entry, relative);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!run.replaces_contract && !siblings) return inherited;

  // The layer's contract takes the base's place at the top of the tree, so
  // the base's goes on binding what its tree declares. Siblings' contracts
  // always go on: the one at the top of the tree speaks for one of them,
  // and each binds the catalog entries its base provided as well.
  auto provided = provided_entities(base_root, siblings != nullptr,
                                    [&run](const fs::path& relative) { return run.provider(relative); });
  if (!provided) return std::unexpected(std::move(provided.error()));
  governance::InheritedContracts bound;
  auto bind = [&](GovernanceContract contract, std::string_view label) {
    auto found = provided->find(label);
    if (found == provided->end()) return;
    Provided& by = found->second;
    if (by.declared.empty() && by.entries.empty()) return;
    bound.push_back(std::make_shared<const governance::InheritedContract>(
        governance::InheritedContract{std::move(contract), std::move(by.declared), std::move(by.entries)}));
  };
  if (siblings) {
    for (const SiblingContract& base : siblings->bases) bind(base.contract, base.label);
  } else {
    bind(std::move(run.contract), "");
  }
  bound.insert(bound.end(), inherited.begin(), inherited.end());
  return bound;
}

error::Result<std::vector<std::string>> toml_top_level_keys(const fs::path& path) {
  auto document = compose::read_layer_toml(path);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<std::string> keys;
  if (const platform::toml::Table* table = document->as_table()) {
    for (const auto& [key, value] : *table) keys.push_back(key);
  }
  return keys;
}

}  // namespace vesnar::source::layer::enforce
