// sdk::refresh attempt: one refresh of a refreshing package.
//
// An attempt takes the refresh lock, records that it runs, asks the source
// cheaply whether it changed (every layer of a layered package), reloads
// and swaps in a new package only when the source changed or cannot tell
// (always while the package serves its fallback), emits exactly one event,
// writes its log records and returns the outcome or the error.
//
// Order of effects as others see them:
//   unchanged   refreshing; debug record; event; not refreshing; lock released
//   immutable   refreshing; warning record; status (fingerprint, immutable);
//               event; not refreshing; lock released
//   refreshed   refreshing; info or debug record; new package installed;
//               status; info record "package refresh succeeded"; event;
//               not refreshing; lock released
//   failure     refreshing; the record of the probe's answer, if it answered;
//               status (not refreshing, failure counted, last error); event;
//               lock released
// Nothing between the swap and the event waits: a subscriber that receives
// "refreshed" and then resolves already gets the new package.
//
// An abandoned attempt (its awaiting task cancelled: a loop aborted by the
// destruction of its refreshing package, a cancelled manual refresh) stops
// at its current wait: a running git child is killed, whatever it staged is
// released, nothing is installed, no event is emitted and no failure is
// counted; `refreshing` is cleared before the refresh lock is released, and
// `last_attempt` keeps the abandoned start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "sdk/options.h"
#include "sdk/refresh/records.h"
#include "sdk/refresh/state.h"
#include "source/types.h"

namespace vesnar::sdk::refresh {

// One attempt under the refresh lock (waiting for a running attempt first).
// The error comes back redacted (redacted_error), as the status and the
// "failed" event carry it.
asio::awaitable<error::Result<RefreshOutcome>> refresh_once(std::string source, LoadOptions options,
                                                             RefreshState state);

// The work of an attempt once the lock is held and the status says it runs:
// probe, then the outcome's records, status, swap and event. Failures are
// only returned: counting and reporting them is refresh_once's.
asio::awaitable<error::Result<RefreshOutcome>> refresh_once_inner(const std::string& source,
                                                                   const LoadOptions& options,
                                                                   const RefreshState& state, SystemTime started);

// Whether the installed package's source changed, asked through `probe`:
// with fewer than two layers, the source itself against `fingerprint`;
// otherwise each layer in order (bases first) against its own fingerprint:
// Unchanged goes on, Changed or Unknown ends with that answer, Immutable
// goes on for a layer flagged immutable and otherwise ends with Unchanged,
// an error ends with that error; every layer unchanged gives Unchanged. So a
// layered package never answers Immutable.
asio::awaitable<error::Result<source::types::SourceProbe>> probe_package_source_graph(
    std::string source, source::types::SourceOptions options,
    std::optional<source::types::SourceFingerprint> fingerprint, std::vector<source::types::SourceLayer> layers,
    SourceProber probe);

}  // namespace vesnar::sdk::refresh
