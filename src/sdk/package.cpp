// sdk::Package: the package record, its identity, and the facts every read
// checks first.
#include "sdk/package.h"

#include <array>
#include <vector>

#include "package/package.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::sdk {

error::Result<EvaluationContext> EvaluationContext::from_json(JsonValue value) {
  if (!value.is_object()) return error::fail("evaluation context must be a JSON object");
  return EvaluationContext{std::move(value)};
}

asio::awaitable<error::Result<Package>> Package::inspect_loaded(std::string source,
                                                                source::types::LoadedPackageSource loaded) {
  std::optional<source::types::SourceFingerprint> fingerprint = loaded.fingerprint;
  const bool immutable = loaded.immutable;
  std::vector<source::types::SourceLayer> layers = loaded.layers;
  source::types::StagedPackage staged = std::move(loaded).into_staged();
  const std::filesystem::path root = staged.root;

  auto inspecting = package::inspect_package(root);
  auto inspection = co_await std::move(inspecting);
  if (!inspection) co_return std::unexpected(std::move(inspection.error()));

  Package out;
  out.loaded_at = std::chrono::system_clock::now();
  out.trace_channel = TraceChannel::create(TraceChannel::kDefaultCapacity);
  out.staged = std::move(staged);
  out.inspection = std::move(*inspection);
  out.source = std::move(source);
  out.fingerprint = std::move(fingerprint);
  out.layers = std::move(layers);
  out.immutable = immutable;
  co_return out;
}

Package Package::with_trace_channel(std::shared_ptr<TraceChannel> channel) && {
  trace_channel = std::move(channel);
  return std::move(*this);
}

PackageIdentity Package::identity() const {
  PackageIdentity out;
  out.source = redacted_source(source);
  out.fingerprint = fingerprint;
  if (fingerprint) out.release_id = release_id_from_fingerprint(*fingerprint);
  out.loaded_at = loaded_at;
  out.immutable = immutable;
  out.layers.reserve(layers.size());
  for (const source::types::SourceLayer& layer : layers) out.layers.push_back(PackageLayerIdentity::from_layer(layer));
  return out;
}

error::Result<const lint::runtime::RuntimePackage*> Package::runtime() const {
  if (!runtime_model) return error::fail(std::string(kNoRuntimeModel));
  return runtime_model.get();
}

std::string redacted_error(const error::VesnarError& error, std::string_view source, const LoadOptions& options,
                           std::span<const source::types::SourceLayer> layers) {
  std::vector<std::string> sources;
  sources.reserve(layers.size() + 2);
  sources.emplace_back(source);
  if (options.fallback_source) sources.push_back(*options.fallback_source);
  for (const auto& layer : layers) sources.push_back(layer.source);
  return redact_source_mentions(error.display(), sources);
}

error::VesnarError fallback_load_error(std::string_view primary, const error::VesnarError& primary_error,
                                       std::string_view fallback, const error::VesnarError& fallback_error) {
  const std::array<std::string, 2> sources{std::string(primary), std::string(fallback)};
  return error::VesnarError(fmt::format("failed to load package from primary `{}`: {}; fallback `{}` also failed: {}",
                                        redacted_source(primary),
                                        redact_source_mentions(primary_error.display(), sources),
                                        redacted_source(fallback),
                                        redact_source_mentions(fallback_error.display(), sources)));
}

}  // namespace vesnar::sdk
