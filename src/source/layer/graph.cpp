// source::layer::graph: dispatch, keys, cycles, the manifest's extends and
// the composition of a package with its bases.
#include "platform/text/path_text.h"
#include "source/layer/graph.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "lint/source/path.h"
#include "lint/source/source.h"
#include "package/package.h"
#include "platform/text/white_space.h"
#include "platform/toml/parser.h"
#include "source/blocking.h"
#include "source/layer/compose.h"
#include "source/layer/enforce.h"
#include "source/layer/files.h"
#include "source/layer/provenance.h"
#include "source/load.h"
#include "source/path.h"
#include "source/uri.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::source::layer::graph {

namespace fs = std::filesystem;
using platform::text::path_for_message;
using platform::text::path_text;

namespace {

// Owns its path, so the job running on the blocking pool refers to nothing in the coroutine that
// started it.
struct CanonicalJob {
  fs::path path;
  std::expected<fs::path, std::string> operator()() const { return lint::source::path::canonical_path(path); }
};

// The manifest's text, nothing when it is absent, or the error text.
struct ReadManifestJob {
  fs::path root;
  std::expected<std::optional<std::string>, std::string> operator()() const {
    const fs::path manifest = root / "vesnar-package.toml";
    // lstat looks at the entry itself, so a dangling link is not taken for an absent manifest: it
    // goes on to the link branch and ends in an error.
    struct stat info{};
    if (::lstat(manifest.c_str(), &info) != 0) {
      // Only a missing entry means "no bases". Any other failure, such as a denied directory, is
      // reported, since otherwise the package would load without the bases it extends.
      if (errno == ENOENT) return std::nullopt;
      return std::unexpected(lint::source::path::os_error_text(errno));
    }
    // Refuse stays in force for a regular file, so a link put in its place after the lstat makes
    // the read fail instead of being followed unchecked.
    files::Links links = files::Links::Refuse;
    if (S_ISLNK(info.st_mode)) {
      // A link may name a manifest elsewhere in the package, never outside.
      if (auto escape = lint::source::path::path_containment_error(root, manifest)) {
        return std::unexpected(std::move(*escape));
      }
      links = files::Links::Follow;
    }
    auto text = files::read_regular_text(manifest, links);
    if (!text) return std::unexpected(std::move(text.error()));
    // An empty manifest gives an engaged optional holding "", which the caller still parses; only
    // an absent one gives nullopt.
    return std::optional<std::string>(std::move(*text));
  }
};

// The canonical form of `path` on the blocking pool, or the error text.
asio::awaitable<std::expected<fs::path, std::string>> canonical_of(fs::path path) {
  auto pending = blocking::run(CanonicalJob{std::move(path)});
  // Two results are nested here: the outer one fails when the pool could not complete the job, the
  // inner one is the job's own answer.
  auto job = co_await std::move(pending);
  if (!job) co_return std::unexpected(std::string(blocking::kBackgroundTaskFailed));
  co_return std::move(*job);
}

// Pops the key pushed for one load on every way out of it.
class ChainEntry {
 public:
  // Keeps a reference to the chain, which must outlive the entry. A recursive load pops its own
  // key before it returns, so the last key is this entry's again when the destructor runs.
  ChainEntry(std::vector<std::string>& keys, std::string key) : chain_(keys) { chain_.push_back(std::move(key)); }
  ~ChainEntry() { chain_.pop_back(); }
  // A copy would pop a second key, one belonging to an extending package.
  ChainEntry(const ChainEntry&) = delete;
  ChainEntry& operator=(const ChainEntry&) = delete;

 private:
  std::vector<std::string>& chain_;
};

asio::awaitable<error::Result<types::LoadedPackageSource>> stage_single(std::string source,
                                                                      types::SourceOptions options, bool snapshot) {
  if (snapshot) {
    auto pending = load::load_single_package_source_snapshot(std::move(source), std::move(options));
    co_return co_await std::move(pending);
  }
  auto pending = load::load_single_package_source(std::move(source), std::move(options));
  co_return co_await std::move(pending);
}

}  // namespace

asio::awaitable<error::Result<std::string>> package_source_key(std::string source,
                                                               const types::StagedPackage& staged) {
  auto parsed = uri::SourceUri::parse(source);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // Addresses are compared as text, so two spellings of one address are different keys. A cycle
  // through them is noticed once a spelling recurs, or at the depth limit.
  if (*parsed) co_return std::move(source);
  // Empty text names no directory, so the staged root is keyed instead.
  const fs::path target = source.empty() ? staged.root : fs::path(source);
  auto canonicalising = canonical_of(target);
  auto canonical = co_await std::move(canonicalising);
  if (!canonical) {
    co_return error::failf("failed to canonicalize package source {}: {}", path_for_message(target),
                           canonical.error());
  }
  co_return path_text(*canonical);
}

asio::awaitable<error::Result<std::vector<std::string>>> read_package_extends(fs::path root) {
  const fs::path manifest = root / "vesnar-package.toml";
  auto pending = blocking::run(ReadManifestJob{root});
  auto job = co_await std::move(pending);
  // Folds the pool's failure into the job's own error, so that both are reported below as a failed
  // read of the manifest.
  std::expected<std::optional<std::string>, std::string> read =
      job ? std::move(*job) : std::unexpected(std::string(blocking::kBackgroundTaskFailed));
  if (!read) co_return error::failf("failed to read {}: {}", path_for_message(manifest), read.error());
  if (!*read) co_return std::vector<std::string>{};
  auto document = platform::toml::parse(**read);
  if (!document) {
    co_return error::failf("failed to parse package manifest {}: {}", path_for_message(manifest),
                           document.error().display());
  }
  auto sources = package::package_extends_sources(*document);
  if (!sources) co_return error::fail(std::move(sources.error()));
  co_return std::move(*sources);
}

fs::path extend_source_base_path(const types::LoadedPackageSource& loaded) {
  // A snapshot's temporary copy does not have the source's neighbours beside it: for a package at
  // /work/app, "../base" has to be joined to /work/app. The path returned then differs from the
  // staged root, and load_package_source_graph relies on that difference to leave such a package
  // unconfined.
  if (!loaded.staged.temp_dir || loaded.layers.size() != 1) return loaded.staged.root;
  auto parsed = uri::SourceUri::parse(loaded.layers.front().source);
  // Text that fails to parse as an address is treated as a local path too.
  if (!parsed || !*parsed) return fs::path(loaded.layers.front().source);
  return loaded.staged.root;
}

std::string layer_label(const types::LoadedPackageSource& base, std::string_view extends_text) {
  if (!platform::text::is_blank(extends_text)) return std::string(extends_text);
  // The last layer is the base's own, because a composed package appends its own layers after
  // those of its bases: for b extending c the layers are [c, b] and the label comes from b.
  if (!base.layers.empty()) return base.layers.back().source;
  return "package";
}

std::optional<types::SourceFingerprint> combined_layer_fingerprint(const std::vector<types::SourceLayer>& layers) {
  if (layers.empty()) return std::nullopt;
  std::vector<types::SourceFingerprint> fingerprints;
  fingerprints.reserve(layers.size());
  for (const types::SourceLayer& layer : layers) {
    // One layer without a fingerprint voids the whole, since a fingerprint of the remaining layers
    // would not show a change in that one.
    if (!layer.fingerprint) return std::nullopt;
    fingerprints.push_back(*layer.fingerprint);
  }
  if (fingerprints.size() == 1) return std::move(fingerprints.front());
  return types::SourceFingerprint::package_layers(std::move(fingerprints));
}

asio::awaitable<error::Result<types::LoadedPackageSource>> load_package_source_graph(
    std::string source, types::SourceOptions options, bool snapshot, std::optional<ParentContext> parent,
    ExtendsChain& chain) {
  // The keys are those of the extending packages only. With 31 of them this is the 32nd package on
  // the line and passes; with 32 it fails before anything is staged.
  if (chain.keys.size() > kMaxExtendsDepth - 1) {
    co_return error::failf("package extends depth exceeded {}", kMaxExtendsDepth);
  }
  // Unlike the keys, this count never goes down. If the root extends a and b, and both extend c,
  // it reaches 5: root, a, c, b, c.
  if (++chain.packages > kMaxGraphPackages) {
    co_return error::failf("package extends graph loads more than the limit of {} packages", kMaxGraphPackages);
  }
  // Recorded before parsing, so that a parse failure quoting the text can already be redacted. The
  // two limit failures above do not quote it.
  chain.sources.push_back(source);
  auto parsed = uri::SourceUri::parse(source);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));

  // The text to load: relative local texts of a base resolve against the
  // extending package; inside a staged tree they must stay inside it, also
  // once links committed to the tree are followed.
  std::string resolved = source;
  // Set only for a local text inside a confined tree. A base reached by an address from there does
  // not inherit the confinement; its own staging decides below.
  bool reached_confined = false;
  if (parent && parent->confined) {
    if (!*parsed) {
      // Checks the text alone, before it is joined and the disk is consulted; links are judged
      // afterwards on the canonical path.
      if (!path::relative_path_is_safe(source)) {
        co_return error::failf("relative package extends source escapes a staged package: {}", source);
      }
      const fs::path joined = parent->base_dir / source;
      auto canonicalising = canonical_of(joined);
      auto canonical = co_await std::move(canonicalising);
      if (!canonical) {
        co_return error::failf("failed to canonicalize package source {}: {}", path_for_message(joined),
                               canonical.error());
      }
      // The bound is the whole confining directory, not base_dir, so a link may lead to another
      // part of the same checkout. Both sides are canonical; a temporary directory itself reached
      // through a link would otherwise not match.
      if (!path::path_is_within(*canonical, parent->confining_dir)) {
        co_return error::failf("relative package extends source escapes a staged package: {}", source);
      }
      resolved = path_text(joined);
      reached_confined = true;
    } else if ((*parsed)->scheme == "file" || (*parsed)->scheme == "git+file") {
      // These schemes name local repositories or files directly and would bypass the path check
      // above. Other addresses pass through unchanged.
      co_return error::failf("package extends source escapes a staged package: {}", source);
    }
  } else if (parent && !*parsed && !fs::path(source).is_absolute()) {
    // With base_dir /work/app, "../base" becomes /work/app/../base; package_source_key
    // canonicalises it later. Absolute texts, and those of the root package, stay as given.
    resolved = path_text(parent->base_dir / source);
  }

  auto stage = stage_single(resolved, options, snapshot);
  auto loaded = co_await std::move(stage);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  // Keying follows staging because empty text is keyed by the staged root. A repeated package is
  // therefore staged once more before the cycle is found, but its bases are not loaded again.
  auto keying = package_source_key(resolved, loaded->staged);
  auto key = co_await std::move(keying);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto seen = std::find(chain.keys.begin(), chain.keys.end(), *key);
  if (seen != chain.keys.end()) {
    std::string cycle;
    // Starts at the repeated key rather than the root: with keys [r, a, b] and a new key a, the
    // message reads "a -> b -> a".
    for (auto it = seen; it != chain.keys.end(); ++it) {
      cycle += *it;
      cycle += " -> ";
    }
    cycle += *key;
    co_return error::failf("package extends cycle detected: {}", cycle);
  }
  // Held until this load returns, so every base below sees the key. Sibling bases do not see each
  // other's keys, hence two of them extending the same package form no cycle.
  ChainEntry entry(chain.keys, std::move(*key));

  auto reading = read_package_extends(loaded->staged.root);
  auto extends = co_await std::move(reading);
  if (!extends) co_return std::unexpected(std::move(extends.error()));
  if (extends->empty()) co_return std::move(*loaded);

  auto temp = types::TempDir::create();
  if (!temp) co_return std::unexpected(std::move(temp.error()));
  // Shared with every copy job: a cancelled load must not delete the
  // directory under a copy still writing into it, so whoever lets go last
  // deletes it. On success the result takes the directory out.
  auto composition_owner = std::make_shared<types::TempDir>(std::move(*temp));
  const fs::path composition = composition_owner->path() / "package";

  ParentContext context;
  context.base_dir = extend_source_base_path(*loaded);
  // Hands the outer bound down. A snapshot of a package inside a checkout has a base_dir other
  // than its staged root, so the branch below would leave its bases unconfined.
  if (reached_confined) {
    context.confined = true;
    context.confining_dir = parent->confining_dir;
  } else if (loaded->staged.temp_dir && context.base_dir == loaded->staged.root) {
    // An archive or a checkout: its bases stay inside the directory it was
    // staged in.
    context.confined = true;
    const fs::path owner = loaded->staged.temp_dir->path();
    auto canonicalising = canonical_of(owner);
    auto canonical = co_await std::move(canonicalising);
    if (!canonical) {
      co_return error::failf("failed to canonicalize package source {}: {}", path_for_message(owner),
                             canonical.error());
    }
    context.confining_dir = std::move(*canonical);
  }

  std::vector<types::SourceLayer> layers;
  bool immutable = true;
  governance::InheritedContracts inherited;
  auto siblings = std::make_shared<provenance::SiblingEntities>();
  // Side by side, each base's own contract governs what it provides.
  std::optional<enforce::SiblingContracts> sibling_contracts;
  if (extends->size() > 1) sibling_contracts = enforce::SiblingContracts{siblings, {}};
  // One base at a time: the recursive loads push and pop on the same chain, which works only while
  // they are strictly nested. Manifest order also fixes the copy and layer order.
  for (const std::string& text : *extends) {
    auto base_load = load_package_source_graph(text, options, snapshot, context, chain);
    auto base = co_await std::move(base_load);
    if (!base) co_return std::unexpected(std::move(base.error()));
    std::string label = layer_label(*base, text);
    if (sibling_contracts) {
      // The job takes copies of the label and root; the label is moved away only in the copy step
      // that follows.
      auto reading = blocking::run([label, root = base->staged.root] { return enforce::read_sibling_contract(label, root); });
      auto contract = co_await std::move(reading);
      if (!contract) co_return error::failf("governance enforcement task failed: {}", contract.error());
      sibling_contracts->bases.push_back(std::move(*contract));
    }
    auto copying = compose::copy_package_layer(std::move(label), base->staged.root, composition, siblings, false,
                                               composition_owner);
    auto copied = co_await std::move(copying);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    immutable = immutable && base->immutable;
    // base->layers already includes the base's own bases. If the root extends a and b, and a
    // extends c, the final order is c, a, b, root.
    layers.insert(layers.end(), base->layers.begin(), base->layers.end());
    inherited.insert(inherited.end(), base->inherited_contracts.begin(), base->inherited_contracts.end());
    // Leaving the iteration deletes the base's staged tree.
  }

  // Must run before the package's own files are copied, while the composition still holds nothing
  // but the bases. What it returns becomes this result's inherited contracts, which a package
  // extending this one collects in its loop above.
  auto enforcing = enforce::enforce_layer_governance(loaded->staged.root, composition, std::move(inherited),
                                                     std::move(sibling_contracts));
  auto enforced = co_await std::move(enforcing);
  if (!enforced) co_return std::unexpected(std::move(enforced.error()));

  std::string own_label = loaded->layers.empty() ? std::string("package") : loaded->layers.back().source;
  auto copying = compose::copy_package_layer(std::move(own_label), loaded->staged.root, composition, nullptr, true,
                                             composition_owner);
  auto copied = co_await std::move(copying);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  immutable = immutable && loaded->immutable;
  layers.insert(layers.end(), loaded->layers.begin(), loaded->layers.end());

  types::LoadedPackageSource out;
  // Computed before the layers are moved into the result.
  out.fingerprint = combined_layer_fingerprint(layers);
  // The composition path was copied out earlier and stays valid, since only ownership of the
  // directory moves. Every copy job has been awaited by now, so none is still writing.
  out.staged = types::StagedPackage{composition, std::move(*composition_owner)};
  out.layers = std::move(layers);
  out.immutable = immutable;
  out.inherited_contracts = std::move(*enforced);
  co_return out;
}

}  // namespace vesnar::source::layer::graph
