// sdk::Package: a loaded package, and the roads that load it.
//
// A Package is built by one of the loads below, then shared by reference
// count and never changed: a refresh replaces the whole package. It owns its
// staged tree (and the temporary directory holding it, deleted with the
// package), its package summary and, when it was linted and compiled, its
// immutable runtime model. Reads and resolutions are plain calls that any
// number of threads may make at once; the trace channel is the only part
// with its own (short) lock.
//
// Road of a load: stage the source (source::load) -> read the package
// summary (package::inspect_package; the load time is taken here) -> unless
// lint is skipped, lint, refuse error diagnostics, compile. When that fails
// and a fallback source is set, the same steps run for the fallback.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "model/inspection.h"
#include "model/model.h"
#include "sdk/identity.h"
#include "sdk/options.h"
#include "sdk/trace.h"
#include "sdk/value_ref.h"
#include "source/types.h"

namespace vesnar::lint::runtime {
struct RuntimePackage;
}

namespace vesnar::sdk {

// The caller's evaluation context: always a JSON object.
struct EvaluationContext {
  JsonValue value;

  // The object unchanged, or "evaluation context must be a JSON object".
  static error::Result<EvaluationContext> from_json(JsonValue value);
};

// The two flags of one resolution call.
struct ResolveOptions {
  bool validate_context = true;  // check the context against the variable's compatible contexts
  bool trace = false;            // the caller asks for a trace
};

class Package {
 public:
  // Every read and resolution on a package without a runtime model fails
  // with this message.
  static constexpr std::string_view kNoRuntimeModel =
      "package was loaded without a runtime model; use Package::load with lint enabled";

  source::types::StagedPackage staged;
  model::PackageInspection inspection;
  std::shared_ptr<const lint::runtime::RuntimePackage> runtime_model;  // absent when not compiled
  std::string source;  // as the caller gave it; may hold credentials
  std::optional<source::types::SourceFingerprint> fingerprint;
  std::vector<source::types::SourceLayer> layers;  // base layers first
  SystemTime loaded_at{};                          // when the summary was complete, before lint
  std::shared_ptr<TraceChannel> trace_channel;
  bool immutable = false;
  bool serving_fallback = false;

  // ---- Loading (awaitables on the runtime) ----

  // The caller's load: load_one_with_options on the source, then, when that
  // fails and a fallback is set, on the fallback (serving_fallback set). The
  // package gets a new trace channel of options.trace_capacity. With no
  // fallback the primary error comes back redacted (redacted_error); when
  // both fail:
  //   "failed to load package from primary `{}`: {}; fallback `{}` also failed: {}"
  // (see fallback_load_error).
  static asio::awaitable<error::Result<std::shared_ptr<const Package>>> load_with_options(std::string source,
                                                                                         LoadOptions options);

  // One source staged in place, inspected, then linted and compiled unless
  // skip_lint. `options` is borrowed: it must outlive the awaitable. Errors of each step unchanged; the lint gate fails with
  // "package lint failed with {} diagnostic(s)" (every diagnostic counted)
  // when any diagnostic is an error. A failure releases everything staged.
  static asio::awaitable<error::Result<Package>> load_one_with_options(std::string source,
                                                                       const LoadOptions& options);

  // As load_one_with_options with snapshot staging: a local directory is
  // copied into a temporary directory the package owns. No fallback, and
  // the trace channel stays the inspection's (capacity 256).
  static asio::awaitable<error::Result<Package>> load_snapshot_with_options(std::string source,
                                                                            LoadOptions options);

  // Staging in place and the summary only: never lints, never compiles.
  // Errors come back with the source's mentions redacted.
  static asio::awaitable<error::Result<Package>> inspect_with_source_options(std::string source,
                                                                             source::types::SourceOptions options);

  // source::load::load_package_source (snapshot: ..._snapshot), then
  // inspect_loaded. `options` must outlive the awaitable.
  static asio::awaitable<error::Result<Package>> stage_and_inspect(std::string source,
                                                                   const source::types::SourceOptions& options);
  static asio::awaitable<error::Result<Package>> stage_snapshot_and_inspect(
      std::string source, const source::types::SourceOptions& options);

  // The package record of a staged source: summary read, load time taken,
  // a new capacity-256 trace channel, no runtime model, not serving a
  // fallback. package::inspect_package's error unchanged (the staged tree
  // is then released).
  static asio::awaitable<error::Result<Package>> inspect_loaded(std::string source,
                                                                source::types::LoadedPackageSource loaded);

  // Lints the staged root; refuses a run with an error diagnostic; compiles
  // and stores the runtime model. The lint run's and the compiler's errors
  // come back unchanged.
  static asio::awaitable<error::Result<void>> compile_runtime_after_lint(Package& package);

  // The package holding `channel` instead of its own.
  Package with_trace_channel(std::shared_ptr<TraceChannel> channel) &&;

  // ---- Record ----

  // Redacted source, fingerprint with its release id, load time, pinning,
  // and one layer identity per layer. Never fails.
  PackageIdentity identity() const;

  // ---- Reads and resolution (plain calls; need the runtime model) ----

  // The runtime model, or kNoRuntimeModel.
  error::Result<const lint::runtime::RuntimePackage*> runtime() const;

  // Ids of all lists, ascending.
  error::Result<std::vector<std::string>> list_ids() const;

  // A copy of one list; "list not found: list={}".
  error::Result<model::ListConfig> read_list(std::string_view id) const;

  // Entry keys of one catalog, ascending; "catalog not found: catalog={}"
  // (a catalog without entries is not in the model either).
  error::Result<std::vector<std::string>> entry_ids(std::string_view catalog) const;

  // A copy of one entry's stored value (never hydrated);
  // "catalog entry not found: catalog={}:entry={}" for a missing catalog or
  // entry alike.
  error::Result<JsonValue> read_entry(std::string_view catalog, std::string_view entry) const;

  // Validates the context unless told not to, then resolves. When
  // tracing_active, resolves in traced mode and broadcasts the trace that
  // comes back (forced, or some trace policy matched) as a TraceEvent; the
  // caller only ever gets the resolution. Validation and resolution errors
  // come back unchanged and emit nothing. A query's value refers to the
  // model's entries and holds the model, so it stays valid past the package;
  // the event's value is a copy of its own.
  error::Result<model::VariableResolution> resolve_variable_with_options(std::string_view id,
                                                                        const EvaluationContext& context,
                                                                        ResolveOptions options) const;

  // Whether a resolution is traced: the trace channel has a subscriber, and
  // the caller asked for a trace or the model has trace policies.
  bool tracing_active(ResolveOptions options, const lint::runtime::RuntimePackage& model) const;

  // The referenced value (a copy), see ValueRef::resolve_with.
  error::Result<JsonValue> resolve_reference(const ValueRef& reference) const;

  // ValueRef::parse, then resolve_reference.
  error::Result<JsonValue> resolve_reference_at(std::string_view address) const;

  // A new subscriber on the package's trace channel; it receives the traces
  // emitted after this call.
  TraceSubscription subscribe_trace_events() const { return trace_channel->subscribe(); }
};

// `error`'s message with every mention of `source`, of the options'
// fallback source and of the layers' sources redacted, and every other
// address in it without user information (redact_source_mentions): stagers
// and probes quote sources as given, and no error a load, a probe or a
// refresh hands on, no status, event or log record carries credentials.
std::string redacted_error(const error::VesnarError& error, std::string_view source, const LoadOptions& options,
                           std::span<const source::types::SourceLayer> layers = {});

// The error of a load whose primary and fallback sources both failed. The
// source texts are redacted, and so is every occurrence of either of them
// inside the two quoted errors: stagers quote sources as the caller gave
// them, and credentials must never reach this message.
error::VesnarError fallback_load_error(std::string_view primary, const error::VesnarError& primary_error,
                                       std::string_view fallback, const error::VesnarError& fallback_error);

}  // namespace vesnar::sdk
