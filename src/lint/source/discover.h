// lint::source::discover: the file-level tools of package discovery and the
// directory passes that fill a source store in their fixed order.
//
// Every pass lists its directory completely and sorted before it adds the
// first document; documents are added with SourceStore::add_disk_document_async,
// so each pass's order fixes the DocIds.
//
// Listing semantics: only the listed directory itself being absent means
// "empty"; a child directory or entry that vanishes while it is listed is
// skipped; every other failure is an error. Symbolic links to files (and
// dangling links) are listed; links to directories are never descended
// into, so the listing cannot loop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "lint/source/source.h"

namespace vesnar::lint::source::discover {

// Why a listing failed: the failure's display text, and whether it is the
// listed directory itself that does not exist.
struct ListingFailure {
  std::string text;
  bool not_found = false;
};

using Listing = std::expected<std::vector<std::filesystem::path>, ListingFailure>;

// Every file below `dir` at any depth (dir joined with the names leading to
// it), sorted component by component. `before_open` is called with each
// directory just before it is opened (the walk's seam for tests). Blocking.
Listing sorted_directory_entries_recursive_blocking(
    const std::filesystem::path& dir,
    const std::function<void(const std::filesystem::path&)>& before_open = {});

// The same on the runtime's blocking pool; a job that cannot complete fails
// with "background task failed".
asio::awaitable<Listing> sorted_directory_entries_recursive(std::filesystem::path dir);

// Component-wise path order: components compare by bytes, a proper prefix
// first (so a/b.toml < a-b.toml < a.toml).
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` relative to `dir` as "/"-joined text without `suffix`; none when it
// is not below dir, not UTF-8, does not end with the suffix, is only the
// suffix, or has "/" just before it.
std::optional<std::string> namespaced_id(const std::filesystem::path& dir, const std::filesystem::path& path,
                                         std::string_view suffix);

// The part of an overlay key between `prefix` and `suffix` (may hold "/");
// none when empty or when "/" stands just before the suffix.
std::optional<std::string> overlay_entry_id(std::string_view key, std::string_view prefix, std::string_view suffix);

// The kind of document an overlay key stands for, from the key alone.
std::optional<DocumentKind> overlay_document_kind(std::string_view path);

// The directory passes. Each fails only with "failed to read {}: {}".
asio::awaitable<error::Result<void>> add_named_toml_documents(SourceStore& store, std::string dir);
asio::awaitable<error::Result<void>> add_list_documents(SourceStore& store, std::string dir,
                                                        DocumentKind (*make_kind)(std::string));
asio::awaitable<error::Result<void>> add_catalog_documents(SourceStore& store);
asio::awaitable<error::Result<void>> add_evaluation_context_documents(SourceStore& store);
asio::awaitable<error::Result<void>> add_custom_lint_documents(SourceStore& store);
asio::awaitable<error::Result<void>> add_catalog_entry_documents(SourceStore& store, std::string catalog);
asio::awaitable<error::Result<void>> add_evaluation_context_sample_documents(SourceStore& store,
                                                                            std::string context);
// Overlay keys not yet documents, schema keys first.
asio::awaitable<error::Result<void>> add_overlay_documents(SourceStore& store);

// "failed to read {}: {}" with the directory's displayed path, as
// platform::text::path_for_message writes it (bytes that are not UTF-8 as
// U+FFFD, controls and bidirectional formatting escaped): the package named
// its directories.
error::VesnarError listing_error(const std::filesystem::path& dir, const ListingFailure& failure);

}  // namespace vesnar::lint::source::discover
