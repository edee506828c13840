// source::archive change check: the validator of an "https://" archive as
// one HEAD request sees it, for the change probe a refresh makes before
// deciding to reload (source::load::probe_package_source compares it).
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "source/types.h"
#include "source/uri.h"

namespace vesnar::source::archive {

// Sends a HEAD request for `address` ("https" scheme) to its scheme, "://"
// and location (the fragment is never sent) through the archive client
// (user agent, https-only redirects that stay HEAD, the options' timeout)
// and apply_archive_auth, and reads no body. Returns the response's
// validator (response_fingerprint), or nothing when it has none.
// Failures:
//   "https package sources only support #:subdir fragments"   (a git ref; nothing sent)
//   "failed to build HTTP client: {}", the bare-token refusal
//   "failed to check package archive: {}"                      (transport_failure)
//   "failed to check package archive: HTTP {}{}"               (status as "405 Method Not
//                                                               Allowed", then the auth hint)
asio::awaitable<error::Result<std::optional<types::SourceFingerprint>>> https_archive_validator(
    uri::SourceUri address, types::SourceOptions options);

}  // namespace vesnar::source::archive
