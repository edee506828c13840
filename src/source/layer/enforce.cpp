// source::layer::enforce: the layer walk and the per-file classification.
#include "source/layer/enforce.h"

#include <algorithm>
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

using path::lossy_path_text;

std::string io_text(const std::error_code& ec) { return lint::source::path::os_error_text(ec.value()); }

fs::file_type own_type(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type();
}

// What one run needs at every file: both roots and the base's contract.
struct Run {
  const fs::path& layer_root;
  const fs::path& base_root;
  GovernanceContract contract;

  // A regular file (links followed) at the relative path below the base.
  bool base_has(const fs::path& relative) const {
    std::error_code ec;
    return fs::is_regular_file(base_root / relative, ec);
  }

  error::Result<void> check(std::string_view section, std::string_view name, Operation operation,
                            std::optional<std::string_view> entry = std::nullopt,
                            std::span<const std::string> fields = {}) const {
    return contract.check(section, name, operation, entry, fields);
  }

  error::Result<void> check_file(const fs::path& file, const fs::path& relative) const;
  error::Result<void> check_ceiling(const fs::path& file) const;
  error::Result<void> check_catalog_entry(const fs::path& file, std::span<const std::string> c) const;
};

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

error::Result<void> Run::check_ceiling(const fs::path& file) const {
  auto text = files::read_regular_text(file, files::Links::Refuse);
  if (!text) return error::failf("failed to read package source file {}: {}", lossy_path_text(file), text.error());
  auto document = platform::toml::parse(*text);
  if (!document) return error::failf("failed to parse the overlay governance.toml: {}", document.error().display());
  bool compare_defaults = false;
  for (const char* directory : {"lists", "variables", "data", "layers"}) {
    std::error_code ec;
    if (fs::is_directory(base_root / directory, ec)) {
      compare_defaults = true;
      break;
    }
  }
  const governance::DeclaresFn declares = [this](std::string_view section, std::string_view name) {
    std::string_view directory;
    std::string_view ending = ".toml";
    if (section == "list") {
      directory = "lists/";
    } else if (section == "layer") {
      directory = "layers/";
    } else if (section == "catalog") {
      directory = "model/catalogs/";
      ending = ".schema.json";
    } else if (section == "variable") {
      directory = "variables/";
    } else if (section == "evaluation_context") {
      directory = "model/context/";
      ending = ".schema.json";
    } else {
      return true;
    }
    // Gate names come from the overlay: one that is no path below the base
    // names nothing the base declares, and is never looked up outside it.
    if (!path::relative_path_is_safe(name)) return false;
    return base_has(fmt::format("{}{}{}", directory, name, ending));
  };
  return GovernanceContract::check_ceiling(contract, governance::parse_contract(*document), declares,
                                           compare_defaults);
}

// data/catalogs/d1/.../dm/<file>: an entry of the longest catalog id the
// base declares among d1, d1/d2, ..., d1/.../dm.
error::Result<void> Run::check_catalog_entry(const fs::path& file, std::span<const std::string> c) const {
  const std::span<const std::string> dirs = c.subspan(2, c.size() - 3);
  std::size_t j = dirs.size();
  for (; j > 0; --j) {
    if (base_has("model/catalogs/" + provenance::joined_components(dirs.first(j)) + ".schema.json")) break;
  }
  if (j == 0) return {};
  const std::string catalog = provenance::joined_components(dirs.first(j));
  const std::string name = file.filename().native();
  const auto kind = entry_file_kind(name);
  if (!kind) return {};
  std::string entry = provenance::joined_components(dirs.subspan(j));
  if (!entry.empty()) entry.push_back('/');
  entry += lossy_path_text(name.substr(0, name.size() - kind->second.size()));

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
      return check("catalog", catalog, Operation::Delete, entry);
    }
    case EntryFile::Update: {
      if (auto rejected = compose::reject_same_layer_entry(file, entry, "an update"); !rejected) return rejected;
      auto fields = toml_top_level_keys(file);
      if (!fields) return std::unexpected(std::move(fields.error()));
      return check("catalog", catalog, Operation::Update, entry, *fields);
    }
    case EntryFile::Entry:
      if (base_has(file.lexically_relative(layer_root))) {
        return error::failf(
            "governance does not model replacing catalog entry {0} wholesale;                      use {0}.update.toml "
            "to update fields or {0}.deleted.toml to                      remove it",
            entry);
      }
      return check("catalog", catalog, Operation::Add);
  }
  return {};
}

error::Result<void> Run::check_file(const fs::path& file, const fs::path& relative) const {
  if (provenance::file_identical(file, base_root / relative)) return {};
  std::vector<std::string> c;
  for (const fs::path& component : relative) c.push_back(lossy_path_text(component));
  const std::size_t n = c.size();
  const std::span<const std::string> all(c);

  if (n == 1 && c[0] == governance::kGovernanceFile) return check_ceiling(file);
  if (n == 2 && c[0] == "lint") {
    if (base_has(relative)) {
      return error::failf("governance does not model replacing a lint file the base owns: lint/{}", c[1]);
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
      if (base_has(declared)) return check("variable", *id, Operation::Update);
      return {};
    }
    if (base_has(relative)) return error::fail(compose::restated_variable_message(*id));
    return {};
  }
  if (n >= 2 && c[0] == "layers") {
    auto key = provenance::stripped_id(all.subspan(1), ".toml");
    if (!key) return {};
    if (base_has(relative)) return check("layer", *key, Operation::Update);
    return {};
  }
  if (n >= 2 && c[0] == "lists") {
    if (!c.back().ends_with(".update.toml")) return {};
    auto key = provenance::stripped_id(all.subspan(1), ".update.toml");
    if (!key) return {};
    if (base_has("lists/" + *key + ".toml")) return check("list", *key, Operation::Update);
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
  if (n >= 4 && c[0] == "data" && c[1] == "catalogs") return check_catalog_entry(file, all);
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
                      lossy_path_text(relative.generic_string()));
}

}  // namespace

asio::awaitable<error::Result<void>> enforce_layer_governance(fs::path layer_root, fs::path base_root) {
  struct Job {
    fs::path layer_root;
    fs::path base_root;
    error::Result<void> operator()() const { return enforce_layer_governance_sync(layer_root, base_root); }
  };
  auto pending = blocking::run(Job{std::move(layer_root), std::move(base_root)});
  auto done = co_await std::move(pending);
  if (!done) co_return error::failf("governance enforcement task failed: {}", done.error());
  co_return std::move(*done);
}

error::Result<void> enforce_layer_governance_sync(const fs::path& layer_root, const fs::path& base_root) {
  const Run run{layer_root, base_root, governance::read_governance_contract(base_root)};
  // Directories still to list, with their path below the layer root.
  std::vector<std::pair<fs::path, fs::path>> stack{{layer_root, fs::path()}};
  std::vector<fs::path> names;
  while (!stack.empty()) {
    const auto [directory, relative_dir] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return error::failf("failed to read package source {}: {}", lossy_path_text(directory), io_text(ec));
    names.clear();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename());
      if (ec) break;
    }
    if (ec) return error::failf("failed to read package source entry: {}", io_text(ec));
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const fs::path& name : names) {
      // What the copy never takes is not judged either.
      if (relative_dir.empty() && compose::is_layer_metadata(name)) continue;
      const fs::path entry = directory / name;
      const fs::path relative = relative_dir / name;
      const fs::file_status status = fs::symlink_status(entry, ec);
      if (ec || status.type() == fs::file_type::not_found) {
        const std::string text = ec ? io_text(ec) : lint::source::path::os_error_text(ENOENT);
        return error::failf("failed to inspect package source entry {}: {}", lossy_path_text(entry), text);
      }
      const fs::file_type kind = status.type();
      if (kind != fs::file_type::regular && kind != fs::file_type::directory) {
        return error::failf("package source contains unsupported entry type: {}", lossy_path_text(entry));
      }
      if (auto refused = refuse_kind_change(kind, base_root / relative, relative); !refused) return refused;
      if (kind == fs::file_type::directory) {
        stack.emplace_back(entry, relative);
        continue;
      }
      if (auto checked = run.check_file(entry, relative); !checked) return checked;
    }
  }
  return {};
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
