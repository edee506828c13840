// package: the package summary of a staged package, read by file layout.
//
// Nothing but the manifest is opened: the lists hold every file the layout
// admits, valid or not; the lint pipeline reads their contents later.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "lint/source/path.h"
#include "lint/source/source.h"
#include "package/package.h"
#include "platform/runtime/runtime.h"
#include "platform/text/path_text.h"
#include "platform/toml/parser.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::package {

namespace {

namespace fs = std::filesystem;
using platform::text::path_for_message;
using platform::text::path_text;

constexpr const char* kManifestName = "vesnar-package.toml";

// Runs `job` on the blocking pool; a job that cannot deliver its result
// reads as `lost`.
template <typename Job, typename T = std::invoke_result_t<Job&>>
asio::awaitable<T> run_or(Job job, T lost) {
  try {
    // Kept out of the co_await expression because GCC 12 destroys a closure temporary passed to a
    // coroutine inside one twice. The awaits further down are split the same way.
    auto pending = platform::runtime::run_blocking(std::move(job));
    co_return co_await std::move(pending);
  } catch (...) {
    // Cancellation has to travel on, or the caller would take it for a failed read and report an
    // error. Any other exception, one thrown by the job itself included, falls through to `lost`.
    if (platform::runtime::is_cancellation(std::current_exception())) throw;
  }
  co_return lost;
}

// The jobs hold their paths by value: a cancelled caller may be gone while its job still runs on
// the pool, so a job must not refer to the caller's frame.
struct CanonicalJob {
  fs::path root;
  std::expected<fs::path, std::string> operator()() const { return lint::source::path::canonical_path(root); }
};

struct ReadJob {
  fs::path file;
  lint::source::FileRead operator()() const { return lint::source::read_text_file(file); }
};

// The top-level regular "*.lua" files of root/lint (links followed), or the
// listing's failure text. A directory that cannot be opened has none.
struct LintersJob {
  fs::path root;
  std::expected<std::vector<fs::path>, std::string> operator()() const {
    const fs::path directory = root / "lint";
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      const std::string extension = entry.extension().string();
      // The match is exact, so "a.LUA" is left out, and so is a file named just ".lua", whose
      // extension is empty.
      if (extension != ".lua") continue;
      struct stat info{};
      if (::stat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      out.push_back(entry);
    }
    // A failed increment turns the iterator into the end iterator, so the loop may simply stop;
    // only ec tells a broken listing from a finished one. The scripts found so far are then
    // dropped rather than passed off as the full list.
    if (ec) return std::unexpected(fmt::format("failed to read {}: {}", path_for_message(directory),
                                               lint::source::path::os_error_text(ec.value())));
    return out;
  }
};

// One kind of entity declared by "<directory>/**/*<suffix>".
struct EntityLayout {
  const char* directory;
  // Written without its dot, as discover_named_files compares it, while the suffix keeps its dot
  // because it is cut off the end of the path. The extension only narrows the walk; the suffix
  // decides what counts as an entity.
  const char* extension;
  const char* suffix;
  const char* uri_prefix;
  bool skip_samples;  // files below a "*-samples" directory are samples, not contexts
};

struct Entity {
  std::string id;
  std::string uri;
  std::string path;
};

// True when a directory between root/directory and `file` ends "-samples".
bool below_samples_directory(const fs::path& root, const EntityLayout& layout, const fs::path& file) {
  auto inside = relative_path(root / layout.directory, file);
  if (!inside) return false;
  // Neither the file's own name nor the layout directory is tested.
  // "model/context/cart-samples/a.schema.json" leaves "cart-samples" and is a sample; a file
  // directly in "model/context" leaves an empty parent, and the loop does not run.
  const fs::path parent = inside->parent_path();
  for (const auto& component : parent) {
    if (path_text(component).ends_with("-samples")) return true;
  }
  return false;
}

asio::awaitable<error::Result<std::vector<Entity>>> discover_entities(fs::path root, EntityLayout layout) {
  auto listing = discover_named_files(root, layout.directory, layout.extension);
  auto files = co_await std::move(listing);
  if (!files) co_return error::fail(std::move(files.error()));
  std::vector<Entity> out;
  for (const fs::path& file : *files) {
    if (layout.skip_samples && below_samples_directory(root, layout, file)) continue;
    auto id = namespaced_id_from_path(root, layout.directory, file, layout.suffix);
    // Not an error: "model/catalogs/notes.json" passes the extension test of the walk but does not
    // end in ".schema.json", so it is no catalog.
    if (!id) continue;
    auto relative = relative_path(root, file);
    // Having an id already shows that the file lies below root/directory, so this is not expected
    // to fail.
    if (!relative) co_return error::fail(std::move(relative.error()));
    // Has to be built before the id is moved into the entity.
    std::string uri = std::string(layout.uri_prefix) + *id;
    out.push_back(Entity{std::move(*id), std::move(uri), path_text(relative->generic_string())});
  }
  // The walk returns files in listing order, so the sort makes the result repeatable. All URIs
  // here share one prefix, which makes this the byte order of the ids: "a-b" comes before "a/b".
  std::stable_sort(out.begin(), out.end(), [](const Entity& a, const Entity& b) { return a.uri < b.uri; });
  co_return out;
}

// Record must accept id, uri and path in exactly this order. All three are passed as strings, so
// the compiler may not notice a swap.
template <typename Record>
std::vector<Record> records_of(std::vector<Entity> entities) {
  std::vector<Record> out;
  out.reserve(entities.size());
  for (Entity& e : entities) out.push_back(Record{std::move(e.id), std::move(e.uri), std::move(e.path)});
  return out;
}

}  // namespace

asio::awaitable<error::Result<model::PackageInspection>> inspect_package(fs::path staged_root) {
  auto canonicalising = run_or(CanonicalJob{staged_root}, std::expected<fs::path, std::string>(std::unexpected(
                                                              std::string(lint::source::kBackgroundTaskFailed))));
  auto canonical = co_await std::move(canonicalising);
  if (!canonical) co_return error::failf("package not found: {}", canonical.error());
  // Everything below is built on the canonical root, so the paths found by the walks begin with
  // the same components and relative_path can strip them.
  const fs::path root = std::move(*canonical);

  const fs::path manifest_path = root / kManifestName;
  // A lost job is dressed as a failed read, so both leave through the same error branch below.
  lint::source::FileRead lost_read;
  lost_read.error = std::string(lint::source::kBackgroundTaskFailed);
  auto reading = run_or(ReadJob{manifest_path}, std::move(lost_read));
  auto read = co_await std::move(reading);
  if (read.error) co_return error::failf("failed to read {}: {}", path_for_message(manifest_path), *read.error);
  auto manifest = platform::toml::parse(read.text);
  if (!manifest) {
    co_return error::failf("failed to parse {}: {}", path_for_message(manifest_path), manifest.error().display());
  }
  if (auto valid = validate_package_manifest(*manifest); !valid) co_return error::fail(std::move(valid.error()));

  model::PackageInspection out;
  out.root = root;
  static constexpr EntityLayout kContexts{"model/context", "json", ".schema.json", "evaluation-context://", true};
  static constexpr EntityLayout kCatalogs{"model/catalogs", "json", ".schema.json", "catalog://", false};
  static constexpr EntityLayout kVariables{"variables", "toml", ".toml", "variable://", false};

  auto contexts_pending = discover_entities(root, kContexts);
  auto contexts = co_await std::move(contexts_pending);
  // This is already an error of the result type, so it is passed on as it is; plain message texts
  // go through error::fail.
  if (!contexts) co_return std::unexpected(std::move(contexts.error()));
  out.evaluation_contexts = records_of<model::EvaluationContextInspection>(std::move(*contexts));

  auto catalogs_pending = discover_entities(root, kCatalogs);
  auto catalogs = co_await std::move(catalogs_pending);
  if (!catalogs) co_return std::unexpected(std::move(catalogs.error()));
  out.catalogs = records_of<model::CatalogInspection>(std::move(*catalogs));

  auto variables_pending = discover_entities(root, kVariables);
  auto variables = co_await std::move(variables_pending);
  if (!variables) co_return std::unexpected(std::move(variables.error()));
  out.variables = records_of<model::VariableInspection>(std::move(*variables));

  // Worded like the failure LintersJob itself reports, so a lost job and a broken listing read
  // alike.
  std::string lost_linters =
      fmt::format("failed to read {}: {}", path_for_message(root / "lint"), lint::source::kBackgroundTaskFailed);
  auto linters_pending = run_or(LintersJob{root}, std::expected<std::vector<fs::path>, std::string>(
                                                      std::unexpected(std::move(lost_linters))));
  auto linters = co_await std::move(linters_pending);
  if (!linters) co_return error::fail(std::move(linters.error()));
  for (const fs::path& script : *linters) {
    auto id = id_from_path(script);
    // Stricter than for the entities above: a script whose stem is not valid UTF-8 ends the
    // inspection instead of being skipped.
    if (!id) co_return error::fail(std::move(id.error()));
    auto relative = relative_path(root, script);
    if (!relative) co_return error::fail(std::move(relative.error()));
    out.linters.push_back(model::LinterInspection{std::move(*id), path_text(relative->generic_string())});
  }
  std::stable_sort(out.linters.begin(), out.linters.end(),
                   [](const model::LinterInspection& a, const model::LinterInspection& b) { return a.id < b.id; });
  co_return out;
}

}  // namespace vesnar::package
