/*
 * Fills the run's source store and reports files that no document claims. The root is checked and
 * made canonical first, then the manifest and governance documents are added, then a fixed series
 * of passes adds the rest, and last a walk over the owned directories compares what is on disk
 * with the store. The root check and the walk run on the blocking pool as jobs holding their own
 * copy of the path, so the context is touched only by the awaiting coroutine. Root and manifest
 * problems end the stage early as diagnostics with a successful result; an error from a pass is
 * returned to the caller.
 */
#include "lint/stages/discover.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lint/source/discover.h"
#include "lint/source/path.h"
#include "lint/source/walk_guard.h"
#include "platform/runtime/runtime.h"
#include "platform/text/path_text.h"
#include "platform/text/utf8.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::lint::stages::discover {

namespace fs = std::filesystem;
namespace runtime = platform::runtime;
namespace src = lint::source;
namespace walk_guard = lint::source::walk_guard;
using diagnostics::DiagnosticLocation;
using diagnostics::LintDiagnostic;
using diagnostics::LintStage;
using diagnostics::SemanticEntity;
using diagnostics::VesnarRuleId;
using platform::text::path_text;
using src::DocumentKind;

namespace {

constexpr const char* kManifest = "vesnar-package.toml";
constexpr const char* kGovernance = "governance.toml";
// Only files below these directories can be reported as unclaimed. The order matters when two of
// them are the same directory: if data is a link to model, model gets the first visit and data
// counts as the revisit.
constexpr const char* kOwnedDirectories[] = {"model", "data", "variables", "lists", "layers", "lint"};

std::string failure_text(const std::error_code& ec) { return src::path::os_error_text(ec.value()); }

void report(engine::LintContext& context, VesnarRuleId rule, std::string path, std::string message) {
  context.diagnostics.push_back(LintDiagnostic::vesnar(rule, LintStage::Discover, SemanticEntity::package(),
                                                       DiagnosticLocation::for_path(std::move(path)),
                                                       std::move(message)));
}

// What the root checks found: the canonical root, or the diagnostic text
// and the path it is reported at.
struct RootCheck {
  // Empty on every failure, in which case report_path and message are filled in; run() tests only
  // this member to tell the two outcomes apart.
  std::optional<fs::path> canonical;
  std::string report_path;
  std::string message;
  // Whether the manifest and governance files are regular files (following links).
  bool manifest_file = false;
  bool governance_file = false;
};

struct RootJob {
  fs::path given;
  RootCheck operator()() const {
    RootCheck check;
    std::error_code ec;
    // Resolving requires the path to exist, so a missing package fails here and is reported at the
    // path as the caller gave it; later failures use the canonical path.
    fs::path canonical = fs::canonical(given, ec);
    if (ec) {
      check.report_path = path_text(given);
      check.message = failure_text(ec);
      return check;
    }
    const fs::file_status status = fs::status(canonical, ec);
    if (ec) {
      check.report_path = path_text(canonical);
      check.message = failure_text(ec);
      return check;
    }
    if (!fs::is_directory(status)) {
      check.report_path = path_text(canonical);
      check.message = "package path is not a directory";
      return check;
    }
    // Kept apart from ec because an error here is no failure of the root check: a missing or
    // unreadable file, or a directory of that name, just leaves its flag false.
    std::error_code file_ec;
    check.manifest_file = fs::is_regular_file(fs::status(canonical / kManifest, file_ec));
    check.governance_file = fs::is_regular_file(fs::status(canonical / kGovernance, file_ec));
    check.canonical = std::move(canonical);
    return check;
  }
};

// The unclaimed-file walk over the owned directories: package-relative
// "/"-joined paths of every file found. Links to directories inside the
// package are followed as the walk guard admits them: a link cycle is
// walked once, every file is found at least once, and revisits of a
// directory along other paths are bounded.
struct WalkJob {
  fs::path root;
  std::vector<std::string> operator()() const {
    using walk_guard::DirectoryKey;
    using walk_guard::Visit;
    std::vector<std::string> found;
    struct Pending {
      fs::path dir;
      std::vector<DirectoryKey> chain;  // ancestors, the directory itself last
      bool alias = false;
    };
    // One guard serves all owned directories, so first visits and the alias budget are shared
    // between them rather than renewed for each.
    walk_guard::WalkGuard guard;
    // Links that lead out of the package are not walked: files there are
    // no business of this package, and their names stay out of its report.
    const src::path::ContainmentRoot package = src::path::containment_root(root);
    // The root's key heads each chain below, so a link inside the package that leads back to the
    // root is skipped as a cycle.
    const auto root_key = walk_guard::directory_key(root);
    if (root_key) guard.start(*root_key);
    for (const char* owned : kOwnedDirectories) {
      std::vector<Pending> stack;
      {
        std::vector<DirectoryKey> chain;
        if (root_key) chain.push_back(*root_key);
        const fs::path top = root / owned;
        if (src::path::escapes_package(package, top)) continue;
        // Each owned directory is walked; one that is another's alias
        // (or the root's) is charged to the budget like any revisit.
        bool alias = false;
        if (const auto own = walk_guard::directory_key(top)) {
          // With an empty chain the ancestor test cannot match, and a Skip for lack of budget
          // still counts as an alias here, so the directory is listed in either case and charged
          // afterwards.
          alias = guard.admit({}, *own) != Visit::First;
          chain.push_back(*own);
        }
        stack.push_back(Pending{top, std::move(chain), alias});
      }
      while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current.dir, ec);
        // An owned directory that does not exist ends up here too: it is passed over without a
        // diagnostic.
        if (ec) continue;
        std::size_t entries = 0;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
          // Counted before any filtering, so skipped entries are charged to the budget as well.
          ++entries;
          const fs::path entry = it->path();
          std::error_code status_ec;
          const fs::file_status status = fs::status(entry, status_ec);
          if (status_ec) continue;
          if (fs::is_directory(status)) {
            std::error_code link_ec;
            // Only links need the containment check, since the directory being listed has already
            // passed it. It comes before admit() so that a directory outside the package is never
            // recorded as visited.
            if (it->is_symlink(link_ec) && src::path::escapes_package(package, entry)) continue;
            const auto own = walk_guard::directory_key(entry);
            if (!own) continue;
            const Visit visit = guard.admit(current.chain, *own);
            if (visit == Visit::Skip) continue;
            // Each pending directory gets its own copy, because siblings share ancestors but must
            // not see each other's keys.
            auto chain = current.chain;
            chain.push_back(*own);
            stack.push_back(Pending{entry, std::move(chain), visit == Visit::Alias});
            continue;
          }
          const std::string rel = entry.lexically_relative(root).generic_string();
          if (!platform::text::is_valid_utf8(rel)) continue;
          found.push_back(rel);
        }
        // Charged once the listing is done, when the count is known; first visits cost nothing.
        if (current.alias) guard.spend(entries);
      }
    }
    return found;
  }
};

// Runs a blocking job; a lost job yields `lost`.
template <typename Job, typename T>
asio::awaitable<T> blocking(Job job, T lost) {
  std::exception_ptr failure;
  T result = std::move(lost);
  try {
    // Named before it is awaited for the same g++ 12 reason as the batch job in source_async.cpp.
    auto pending = runtime::run_blocking(std::move(job));
    result = co_await std::move(pending);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation must reach the awaiting task; any other failure is dropped and the caller gets
  // the fallback value.
  if (failure && runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

asio::awaitable<void> report_unrecognized_files(engine::LintContext& context) {
  // The fallback is an empty list, so a lost walk reports no files and does not fail the stage.
  auto walk = blocking(WalkJob{context.sources.root}, std::vector<std::string>{});
  const auto files = co_await std::move(walk);
  for (const auto& rel : files) {
    // The lookup is bytewise, and a document counts as a claim even if reading it failed.
    if (context.sources.document_by_path(rel)) continue;
    report(context, VesnarRuleId::UnrecognizedFile, rel,
           "no vesnar entity claims this file: " + platform::text::escaped_for_message(rel));
  }
}

asio::awaitable<error::Result<void>> run(engine::LintContext& context) {
  // Has no canonical root, so a lost job takes the same path below as a package that could not be
  // resolved.
  RootCheck lost;
  lost.report_path = path_text(context.input.package_root);
  lost.message = std::string(src::kBackgroundTaskFailed);
  auto check_job = blocking(RootJob{context.input.package_root}, std::move(lost));
  RootCheck check = co_await std::move(check_job);
  if (!check.canonical) {
    report(context, VesnarRuleId::PackageNotFound, check.report_path, check.message);
    co_return error::Result<void>{};
  }
  auto& store = context.sources;
  // Must precede the first document, since the store joins relative paths to its root as it
  // stands.
  store.root = *check.canonical;

  const auto& overlays = context.input.overlays;
  // An overlay can stand in for a manifest that is not on disk yet. Without either, no document is
  // added and no pass runs.
  if (!check.manifest_file && !overlays.contains(kManifest)) {
    report(context, VesnarRuleId::PackageManifestMissing, path_text(store.root), "package manifest is missing");
    co_return error::Result<void>{};
  }
  {
    std::vector<src::PendingDocument> documents;
    documents.push_back(src::PendingDocument{DocumentKind::manifest(), kManifest});
    if (check.governance_file || overlays.contains(kGovernance)) {
      documents.push_back(src::PendingDocument{DocumentKind::governance(), kGovernance});
    }
    auto add = store.add_disk_documents_async(std::move(documents));
    co_await std::move(add);
  }

  // The passes run one after another in this order, which settles the document ids and, should two
  // passes offer the same path, which of them sets its kind: the store keeps the first.
  std::vector<asio::awaitable<error::Result<void>> (*)(src::SourceStore&)> passes{
      [](src::SourceStore& s) { return src::discover::add_named_toml_documents(s, "variables"); },
      [](src::SourceStore& s) { return src::discover::add_list_documents(s, "lists", &DocumentKind::list); },
      [](src::SourceStore& s) { return src::discover::add_list_documents(s, "layers", &DocumentKind::layer); },
      [](src::SourceStore& s) { return src::discover::add_catalog_documents(s); },
      [](src::SourceStore& s) { return src::discover::add_evaluation_context_documents(s); },
      [](src::SourceStore& s) { return src::discover::add_custom_lint_documents(s); },
      [](src::SourceStore& s) { return src::discover::add_overlay_documents(s); },
  };
  for (const auto pass : passes) {
    auto step = pass(store);
    auto outcome = co_await std::move(step);
    if (!outcome) co_return outcome;
  }

  // Has to come after the last pass, or files not yet added to the store would be reported as
  // unclaimed.
  auto unclaimed = report_unrecognized_files(context);
  co_await std::move(unclaimed);
  co_return error::Result<void>{};
}

}  // namespace vesnar::lint::stages::discover
