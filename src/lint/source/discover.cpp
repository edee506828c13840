#include "lint/source/discover.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lint/source/path.h"
#include "package/package.h"
#include "platform/runtime/runtime.h"
#include "platform/text/path_text.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::source::discover {

namespace fs = std::filesystem;
namespace runtime = platform::runtime;
using Tag = DocumentKind::Tag;

namespace {

using KnownCatalogs = std::set<std::string, std::less<>>;
KnownCatalogs known_catalogs(const SourceStore& store);
asio::awaitable<error::Result<void>> add_entries(SourceStore& store, std::string catalog,
                                                 const KnownCatalogs& known);
asio::awaitable<error::Result<std::vector<PendingDocument>>> sample_documents(const SourceStore& store,
                                                                              std::string context);

std::string failure_text(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? path::os_error_text(ec.value())
             : ec.message();
}

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Lists `dir`; with a package root, only when `dir` lies inside it. A
// directory of the package that is a link out of it (lists -> /) fails as
// "path escapes package" before anything is listed, instead of walking
// whatever it points to.
struct ListingJob {
  fs::path root;
  fs::path dir;
  Listing operator()() const {
    if (!root.empty()) {
      if (auto escape = path::path_containment_error(root, dir)) return std::unexpected(ListingFailure{*escape, false});
    }
    return sorted_directory_entries_recursive_blocking(dir);
  }
};

// Awaits one listing job; a lost job is a failure of its own kind.
asio::awaitable<Listing> list(fs::path root, fs::path dir) {
  std::exception_ptr failure;
  Listing result = std::unexpected(ListingFailure{std::string(kBackgroundTaskFailed), false});
  try {
    auto job = runtime::run_blocking(ListingJob{std::move(root), std::move(dir)});
    result = co_await std::move(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return result;
}

// A listing for a pass: absent top directory = empty; other failures fail.
asio::awaitable<error::Result<std::vector<fs::path>>> list_for_pass(const fs::path& root, const fs::path& dir) {
  auto op1 = list(root, dir);
  auto listing = co_await std::move(op1);
  if (listing) co_return std::move(*listing);
  if (listing.error().not_found) co_return std::vector<fs::path>{};
  co_return std::unexpected(listing_error(dir, listing.error()));
}

std::string generic(const fs::path& p) { return p.generic_string(); }

// Documents read per blocking job: enough that handing jobs over costs
// little next to the reads, few enough that a lost job loses little.
constexpr std::size_t kReadBatch = 256;

// Adds the documents in order, a batch per blocking job.
asio::awaitable<void> add_in_batches(SourceStore& store, std::vector<PendingDocument> documents) {
  for (std::size_t from = 0; from < documents.size(); from += kReadBatch) {
    const auto first = documents.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = documents.begin() + static_cast<std::ptrdiff_t>(std::min(documents.size(), from + kReadBatch));
    std::vector<PendingDocument> batch(std::make_move_iterator(first), std::make_move_iterator(last));
    auto add = store.add_disk_documents_async(std::move(batch));
    co_await std::move(add);
  }
}

// Splits at every "/", keeping empty parts.
std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::optional<std::string> id_of_text(std::string joined, std::string_view suffix) {
  if (!joined.ends_with(suffix) || joined.size() <= suffix.size()) return std::nullopt;
  const std::size_t cut = joined.size() - suffix.size();
  if (joined[cut - 1] == '/') return std::nullopt;
  joined.resize(cut);
  return joined;
}

std::optional<std::string> id_of_parts(const std::vector<std::string_view>& parts, std::size_t from,
                                       std::size_t to, std::string_view suffix) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) joined += '/';
    joined += parts[i];
  }
  return id_of_text(std::move(joined), suffix);
}

// An entry of `catalog` keyed `entry` belongs to a longer known catalog K
// when K = catalog + "/" + R and entry starts with R + "/". Checking every
// "/"-prefix of the key against a set gives the same answer as scanning all
// catalogs, without growing with their number.
bool belongs_to_longer_catalog(const std::set<std::string, std::less<>>& known, std::string_view catalog,
                               std::string_view entry) {
  for (std::size_t slash = entry.find('/'); slash != std::string_view::npos; slash = entry.find('/', slash + 1)) {
    std::string candidate(catalog);
    candidate += '/';
    candidate += entry.substr(0, slash);
    if (known.contains(candidate)) return true;
  }
  return false;
}

bool has_samples_component(const fs::path& rel) {
  const fs::path parent = rel.parent_path();
  for (const auto& part : parent) {
    const std::string text = part.native();
    if (platform::text::is_valid_utf8(text) && text.ends_with("-samples")) return true;
  }
  return false;
}

}  // namespace

error::VesnarError listing_error(const fs::path& dir, const ListingFailure& failure) {
  return error::VesnarError{
      fmt::format("failed to read {}: {}", platform::text::path_for_message(dir), failure.text)};
}

bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (const int c = ia->native().compare(ib->native()); c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

Listing sorted_directory_entries_recursive_blocking(const fs::path& dir,
                                                    const std::function<void(const fs::path&)>& before_open) {
  std::vector<fs::path> files;
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    const bool top = current == dir;
    if (before_open) before_open(current);
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) {
      // A subdirectory that vanished since its parent was read is skipped;
      // only the listed directory itself being absent means "nothing here".
      if (is_not_found(ec) && !top) continue;
      return std::unexpected(ListingFailure{failure_text(ec), is_not_found(ec) && top});
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code type_ec;
      const fs::file_status own = entry.symlink_status(type_ec);
      if (type_ec) {
        if (is_not_found(type_ec)) continue;  // removed while listed
        return std::unexpected(ListingFailure{failure_text(type_ec), false});
      }
      if (fs::is_regular_file(own)) {
        files.push_back(entry.path());
      } else if (fs::is_directory(own)) {
        pending.push_back(entry.path());
      } else if (fs::is_symlink(own)) {
        std::error_code target_ec;
        const fs::file_status target = fs::status(entry.path(), target_ec);
        // A link whose target cannot be examined is listed so that reading
        // it reports the problem on the document.
        if (target_ec || fs::is_regular_file(target)) files.push_back(entry.path());
      }
    }
    if (ec) {
      if (is_not_found(ec)) continue;
      return std::unexpected(ListingFailure{failure_text(ec), false});
    }
  }
  std::ranges::stable_sort(files, path_less);
  return files;
}

asio::awaitable<Listing> sorted_directory_entries_recursive(fs::path dir) { return list({}, std::move(dir)); }

std::optional<std::string> namespaced_id(const fs::path& dir, const fs::path& path, std::string_view suffix) {
  return package::namespaced_id_from_path(dir.parent_path(), dir.filename().native(), path, suffix);
}

std::optional<std::string> overlay_entry_id(std::string_view key, std::string_view prefix, std::string_view suffix) {
  if (!key.starts_with(prefix) || key.size() - prefix.size() < suffix.size()) return std::nullopt;
  return id_of_text(std::string(key.substr(prefix.size())), suffix);
}

std::optional<DocumentKind> overlay_document_kind(std::string_view path) {
  if (path == "vesnar-package.toml") return DocumentKind::manifest();
  const auto parts = split_parts(path);
  if (parts.size() < 2) return std::nullopt;
  const std::string_view first = parts.front();
  const std::string_view last = parts.back();
  const std::size_t n = parts.size();
  auto wrap = [](std::optional<std::string> id, DocumentKind (*make)(std::string)) -> std::optional<DocumentKind> {
    if (!id) return std::nullopt;
    return make(std::move(*id));
  };
  if (first == "lists" && last.ends_with(".toml") && !last.ends_with(".update.toml")) {
    return wrap(id_of_parts(parts, 1, n, ".toml"), &DocumentKind::list);
  }
  if (first == "variables" && last.ends_with(".toml") && !last.ends_with(".update.toml") &&
      !last.ends_with(".deleted.toml")) {
    return wrap(id_of_parts(parts, 1, n, ".toml"), &DocumentKind::variable);
  }
  if (first == "layers" && last.ends_with(".toml")) return wrap(id_of_parts(parts, 1, n, ".toml"), &DocumentKind::layer);
  if (first == "model" && parts[1] == "catalogs" && n >= 3 && last.ends_with(".schema.json")) {
    return wrap(id_of_parts(parts, 2, n, ".schema.json"), &DocumentKind::catalog_schema);
  }
  if (first == "data" && parts[1] == "catalogs" && n >= 4 && last.ends_with(".toml") &&
      !last.ends_with(".update.toml") && !last.ends_with(".deleted.toml") && last.size() > 5) {
    std::string catalog;
    for (std::size_t i = 2; i + 1 < n; ++i) {
      if (i > 2) catalog += '/';
      catalog += parts[i];
    }
    return DocumentKind::catalog_entry(std::move(catalog), std::string(last.substr(0, last.size() - 5)));
  }
  if (first == "model" && parts[1] == "context") {
    if (n >= 4 && last.ends_with(".json")) {
      for (std::size_t i = 2; i < n; ++i) {
        if (!parts[i].ends_with("-samples")) continue;
        auto context = id_of_parts(parts, 2, i + 1, "-samples");
        auto sample = id_of_parts(parts, i + 1, n, ".json");
        if (!context || !sample) return std::nullopt;
        return DocumentKind::evaluation_context_sample(std::move(*context), std::move(*sample));
      }
    }
    if (n >= 3 && last.ends_with(".schema.json")) {
      return wrap(id_of_parts(parts, 2, n, ".schema.json"), &DocumentKind::evaluation_context);
    }
  }
  if (first == "lint" && last.ends_with(".lua")) return DocumentKind::custom_lint();
  return std::nullopt;
}

asio::awaitable<error::Result<void>> add_named_toml_documents(SourceStore& store, std::string dir) {
  const fs::path full = store.root / dir;
  auto op2 = list_for_pass(store.root, full);
  auto files = co_await std::move(op2);
  if (!files) co_return std::unexpected(std::move(files.error()));
  std::vector<PendingDocument> documents;
  for (const auto& file : *files) {
    // The extension: after the last "." unless that dot starts the name.
    const std::string name = file.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "toml") continue;
    const fs::path rel = file.lexically_relative(full);
    std::string id = generic(rel);
    id.resize(id.size() - 5);
    if (!platform::text::is_valid_utf8(id)) continue;
    documents.push_back(PendingDocument{DocumentKind::variable(std::move(id)), fs::path(dir) / rel});
  }
  auto op3 = add_in_batches(store, std::move(documents));
  co_await std::move(op3);
  co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> add_list_documents(SourceStore& store, std::string dir,
                                                        DocumentKind (*make_kind)(std::string)) {
  const fs::path full = store.root / dir;
  auto op4 = list_for_pass(store.root, full);
  auto files = co_await std::move(op4);
  if (!files) co_return std::unexpected(std::move(files.error()));
  std::vector<PendingDocument> documents;
  for (const auto& file : *files) {
    auto id = namespaced_id(full, file, ".toml");
    if (!id) continue;
    documents.push_back(PendingDocument{make_kind(std::move(*id)), fs::path(dir) / file.lexically_relative(full)});
  }
  auto op5 = add_in_batches(store, std::move(documents));
  co_await std::move(op5);
  co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> add_catalog_documents(SourceStore& store) {
  const fs::path full = store.root / "model/catalogs";
  auto op6 = list_for_pass(store.root, full);
  auto files = co_await std::move(op6);
  if (!files) co_return std::unexpected(std::move(files.error()));
  std::vector<std::string> catalogs;
  std::vector<PendingDocument> documents;
  for (const auto& file : *files) {
    auto id = namespaced_id(full, file, ".schema.json");
    if (!id) continue;
    documents.push_back(
        PendingDocument{DocumentKind::catalog_schema(*id), fs::path("model/catalogs") / file.lexically_relative(full)});
    catalogs.push_back(std::move(*id));
  }
  auto op7 = add_in_batches(store, std::move(documents));
  co_await std::move(op7);
  const KnownCatalogs known = known_catalogs(store);
  for (auto& catalog : catalogs) {
    auto op8 = add_entries(store, std::move(catalog), known);
    auto added = co_await std::move(op8);
    if (!added) co_return added;
  }
  co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> add_evaluation_context_documents(SourceStore& store) {
  const fs::path full = store.root / "model/context";
  auto op9 = list_for_pass(store.root, full);
  auto files = co_await std::move(op9);
  if (!files) co_return std::unexpected(std::move(files.error()));
  for (const auto& file : *files) {
    const fs::path rel = file.lexically_relative(full);
    if (has_samples_component(rel)) continue;
    auto id = namespaced_id(full, file, ".schema.json");
    if (!id) continue;
    // The schema and its samples in one batch: the samples follow it.
    std::vector<PendingDocument> documents;
    documents.push_back(PendingDocument{DocumentKind::evaluation_context(*id), fs::path("model/context") / rel});
    auto op10 = sample_documents(store, std::move(*id));
    auto samples = co_await std::move(op10);
    if (!samples) co_return std::unexpected(std::move(samples.error()));
    documents.insert(documents.end(), std::make_move_iterator(samples->begin()), std::make_move_iterator(samples->end()));
    auto op11 = add_in_batches(store, std::move(documents));
    co_await std::move(op11);
  }
  co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> add_custom_lint_documents(SourceStore& store) {
  const fs::path full = store.root / "lint";
  auto op12 = list_for_pass(store.root, full);
  auto files = co_await std::move(op12);
  if (!files) co_return std::unexpected(std::move(files.error()));
  std::vector<PendingDocument> documents;
  for (const auto& file : *files) {
    if (!namespaced_id(full, file, ".lua")) continue;
    documents.push_back(PendingDocument{DocumentKind::custom_lint(), fs::path("lint") / file.lexically_relative(full)});
  }
  auto op13 = add_in_batches(store, std::move(documents));
  co_await std::move(op13);
  co_return error::Result<void>{};
}

namespace {

// The sample documents of one evaluation context, disk files then overlay
// keys, not yet added. An absent samples directory has none, overlays
// included.
asio::awaitable<error::Result<std::vector<PendingDocument>>> sample_documents(const SourceStore& store, std::string context) {
  const std::string samples = fmt::format("{}-samples", context);
  const fs::path relative_dir = fs::path("model/context") / samples;
  const fs::path dir = store.root / relative_dir;
  auto op17 = list(store.root, dir);
  auto listing = co_await std::move(op17);
  if (!listing) {
    if (listing.error().not_found) co_return std::vector<PendingDocument>{};
    co_return std::unexpected(listing_error(dir, listing.error()));
  }
  std::vector<PendingDocument> documents;
  for (const auto& file : *listing) {
    auto sample = namespaced_id(dir, file, ".json");
    if (!sample) continue;
    documents.push_back(PendingDocument{DocumentKind::evaluation_context_sample(context, std::move(*sample)),
                                        relative_dir / file.lexically_relative(dir)});
  }
  const std::string prefix = fmt::format("model/context/{}/", samples);
  for (auto it = store.overlays.lower_bound(prefix); it != store.overlays.end() && it->first.starts_with(prefix); ++it) {
    if (!it->first.ends_with(".json")) continue;
    auto sample = overlay_entry_id(it->first, prefix, ".json");
    if (!sample) continue;
    documents.push_back(PendingDocument{DocumentKind::evaluation_context_sample(context, std::move(*sample)), it->first});
  }
  co_return documents;
}

KnownCatalogs known_catalogs(const SourceStore& store) {
  const auto ids = store.known_catalog_ids();
  return KnownCatalogs(ids.begin(), ids.end());
}

// The entry pass with the catalog ids already gathered: the callers that
// run it once per catalog keep one set instead of rescanning the store.
asio::awaitable<error::Result<void>> add_entries(SourceStore& store, std::string catalog,
                                                 const KnownCatalogs& known) {
  const fs::path relative_dir = fs::path("data/catalogs") / catalog;
  const fs::path dir = store.root / relative_dir;
  auto op14 = list(store.root, dir);
  auto listing = co_await std::move(op14);
  if (!listing) {
    // An absent entry directory adds nothing, not even overlay entries.
    if (listing.error().not_found) co_return error::Result<void>{};
    co_return std::unexpected(listing_error(dir, listing.error()));
  }
  std::vector<PendingDocument> documents;
  for (const auto& file : *listing) {
    auto entry = namespaced_id(dir, file, ".toml");
    if (!entry || belongs_to_longer_catalog(known, catalog, *entry)) continue;
    documents.push_back(PendingDocument{DocumentKind::catalog_entry(catalog, std::move(*entry)),
                                        relative_dir / file.lexically_relative(dir)});
  }
  const std::string prefix = fmt::format("data/catalogs/{}/", catalog);
  for (auto it = store.overlays.lower_bound(prefix); it != store.overlays.end() && it->first.starts_with(prefix); ++it) {
    if (!it->first.ends_with(".toml")) continue;
    auto entry = overlay_entry_id(it->first, prefix, ".toml");
    if (!entry || belongs_to_longer_catalog(known, catalog, *entry)) continue;
    documents.push_back(PendingDocument{DocumentKind::catalog_entry(catalog, std::move(*entry)), it->first});
  }
  auto op15 = add_in_batches(store, std::move(documents));
  co_await std::move(op15);
  co_return error::Result<void>{};
}

}  // namespace

asio::awaitable<error::Result<void>> add_catalog_entry_documents(SourceStore& store, std::string catalog) {
  const KnownCatalogs known = known_catalogs(store);
  auto pass = add_entries(store, std::move(catalog), known);
  co_return co_await std::move(pass);
}

asio::awaitable<error::Result<void>> add_evaluation_context_sample_documents(SourceStore& store, std::string context) {
  auto op18 = sample_documents(store, std::move(context));
  auto documents = co_await std::move(op18);
  if (!documents) co_return std::unexpected(std::move(documents.error()));
  auto op19 = add_in_batches(store, std::move(*documents));
  co_await std::move(op19);
  co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> add_overlay_documents(SourceStore& store) {
  std::vector<std::string> keys;
  for (const auto& [key, overlay] : store.overlays) keys.push_back(key);
  auto outside = [](const std::string& key) {
    return !(key.starts_with("model/catalogs/") || key.starts_with("model/context/"));
  };
  std::ranges::stable_sort(keys, [&](const std::string& a, const std::string& b) { return outside(a) < outside(b); });
  KnownCatalogs known = known_catalogs(store);
  for (const auto& key : keys) {
    if (store.document_by_path(key)) continue;
    auto kind = overlay_document_kind(key);
    if (!kind) continue;
    const Tag tag = kind->tag;
    std::string id = kind->id;
    auto op20 = store.add_disk_document_async(std::move(*kind), key);
    co_await std::move(op20);
    error::Result<void> more;
    if (tag == Tag::CatalogSchema) {
      known.insert(id);
      auto op21 = add_entries(store, std::move(id), known);
      more = co_await std::move(op21);
    } else if (tag == Tag::EvaluationContext) {
      auto op22 = add_evaluation_context_sample_documents(store, std::move(id));
      more = co_await std::move(op22);
    }
    if (!more) co_return more;
  }
  co_return error::Result<void>{};
}

}  // namespace vesnar::lint::source::discover
