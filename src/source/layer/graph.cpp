// source::layer::graph: dispatch, keys, cycles and the manifest's extends.
#include "source/layer/graph.h"

#include <algorithm>

#include "lint/source/path.h"
#include "lint/source/source.h"
#include "package/package.h"
#include "platform/toml/parser.h"
#include "source/blocking.h"
#include "source/load.h"
#include "source/path.h"
#include "source/uri.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::source::layer::graph {

namespace fs = std::filesystem;

namespace {

struct CanonicalJob {
  fs::path path;
  std::expected<fs::path, std::string> operator()() const {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::unexpected(lint::source::path::os_error_text(ec.value()));
    return out;
  }
};

struct ReadManifestJob {
  fs::path path;
  lint::source::FileRead operator()() const { return lint::source::read_text_file(path); }
};

// Pops the key pushed for one load on every way out of it.
class ChainEntry {
 public:
  ChainEntry(std::vector<std::string>& chain, std::string key) : chain_(chain) { chain_.push_back(std::move(key)); }
  ~ChainEntry() { chain_.pop_back(); }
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
  if (*parsed) co_return std::move(source);
  const fs::path target = source.empty() ? staged.root : fs::path(source);
  auto pending = blocking::run(CanonicalJob{target});
  auto job = co_await std::move(pending);
  std::expected<fs::path, std::string> canonical =
      job ? std::move(*job) : std::unexpected(std::string(blocking::kBackgroundTaskFailed));
  if (!canonical) {
    co_return error::failf("failed to canonicalize package source {}: {}", path::lossy_path_text(target),
                           canonical.error());
  }
  co_return path::lossy_path_text(*canonical);
}

asio::awaitable<error::Result<std::vector<std::string>>> read_package_extends(fs::path root) {
  const fs::path manifest = root / "vesnar-package.toml";
  auto pending = blocking::run(ReadManifestJob{manifest});
  auto read = co_await std::move(pending);
  if (!read || read->error) co_return std::vector<std::string>{};
  auto document = platform::toml::parse(read->text);
  if (!document) {
    co_return error::failf("failed to parse package manifest {}: {}", path::lossy_path_text(manifest),
                           document.error().display());
  }
  auto sources = package::package_extends_sources(*document);
  if (!sources) co_return error::fail(std::move(sources.error()));
  co_return std::move(*sources);
}

fs::path extend_source_base_path(const types::LoadedPackageSource& loaded) {
  if (!loaded.staged.temp_dir || loaded.layers.size() != 1) return loaded.staged.root;
  auto parsed = uri::SourceUri::parse(loaded.layers.front().source);
  if (!parsed || !*parsed) return fs::path(loaded.layers.front().source);
  return loaded.staged.root;
}

std::optional<types::SourceFingerprint> combined_layer_fingerprint(const std::vector<types::SourceLayer>& layers) {
  if (layers.empty()) return std::nullopt;
  std::vector<types::SourceFingerprint> fingerprints;
  fingerprints.reserve(layers.size());
  for (const types::SourceLayer& layer : layers) {
    if (!layer.fingerprint) return std::nullopt;
    fingerprints.push_back(*layer.fingerprint);
  }
  if (fingerprints.size() == 1) return std::move(fingerprints.front());
  return types::SourceFingerprint::package_layers(std::move(fingerprints));
}

asio::awaitable<error::Result<types::LoadedPackageSource>> load_package_source_graph(
    std::string source, types::SourceOptions options, bool snapshot, std::optional<ParentContext> parent,
    std::vector<std::string>& extends_chain) {
  if (extends_chain.size() > kMaxExtendsDepth - 1) {
    co_return error::failf("package extends depth exceeded {}", kMaxExtendsDepth);
  }
  auto parsed = uri::SourceUri::parse(source);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));

  // The text to load: relative local texts of a base resolve against the
  // extending package; inside a staged tree they must stay inside it.
  std::string resolved = source;
  if (parent && parent->confined) {
    if (!*parsed) {
      if (!path::relative_path_is_safe(source)) {
        co_return error::failf("relative package extends source escapes a staged package: {}", source);
      }
      resolved = path::lossy_path_text(parent->base_dir / source);
    } else if ((*parsed)->scheme == "file" || (*parsed)->scheme == "git+file") {
      co_return error::failf("package extends source escapes a staged package: {}", source);
    }
  } else if (parent && !*parsed && !fs::path(source).is_absolute()) {
    resolved = path::lossy_path_text(parent->base_dir / source);
  }

  auto stage = stage_single(resolved, options, snapshot);
  auto loaded = co_await std::move(stage);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  auto keying = package_source_key(resolved, loaded->staged);
  auto key = co_await std::move(keying);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto seen = std::find(extends_chain.begin(), extends_chain.end(), *key);
  if (seen != extends_chain.end()) {
    std::string cycle;
    for (auto it = seen; it != extends_chain.end(); ++it) {
      cycle += *it;
      cycle += " -> ";
    }
    cycle += *key;
    co_return error::failf("package extends cycle detected: {}", cycle);
  }
  ChainEntry entry(extends_chain, std::move(*key));

  auto reading = read_package_extends(loaded->staged.root);
  auto extends = co_await std::move(reading);
  if (!extends) co_return std::unexpected(std::move(extends.error()));
  if (extends->empty()) co_return std::move(*loaded);
  // Composing bases under governance comes with layered packages; loading
  // the package without them would serve something else than it declares.
  co_return error::fail(kExtendsNotAvailable);
}

}  // namespace vesnar::source::layer::graph
