// lint::stages::discover: the first stage. Checks the root and manifest,
// fills the source store with the package's documents in their fixed order,
// adds overlay documents, and warns about files no document claims.
#pragma once

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "lint/engine.h"

namespace vesnar::lint::stages::discover {

// Fails only when a directory of the package exists but cannot be listed;
// a missing or unusable root or manifest is a diagnostic.
asio::awaitable<error::Result<void>> run(engine::LintContext& context);

// Appends "vesnar/unrecognized-file" for each file under the owned
// directories that the store holds no document for. Never fails. Links to
// directories are followed, guarded against cycles by the chain of
// ancestor directories.
asio::awaitable<void> report_unrecognized_files(engine::LintContext& context);

}  // namespace vesnar::lint::stages::discover
