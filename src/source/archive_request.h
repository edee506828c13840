// source::archive requests: what the archive download and the archive change
// probe share: the HTTPS client with its redirect rule, the bearer-token
// step, the hint appended to authentication failures, and the fingerprint
// taken from response headers.
//
// Tokens are the caller's secrets: no message or log of this module shows
// one, and a token is sent only to the origin of the URL it was chosen for.
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "error/error.h"
#include "platform/http/http.h"
#include "source/types.h"
#include "source/uri.h"

namespace vesnar::source::archive {

// The User-Agent of every archive request.
inline constexpr std::string_view kUserAgent = "vesnar/0.1.0-alpha.8";

// Most redirects one archive request follows.
inline constexpr std::size_t kMaxRedirects = 10;

// A configured HTTPS client: user agent, redirect rule, total deadline and
// trust. Cheap to copy; nothing is pooled across calls.
struct ArchiveClient {
  std::chrono::milliseconds timeout{30000};
  std::string ca_bundle;  // empty: the system store

  // A request for `url`: the User-Agent on every hop,
  // https_only_redirect_policy, `timeout` over all hops and the body, no
  // Accept-Encoding, the default proxy lookup.
  platform::http::Request request(platform::http::Method method, std::string url) const;
};

// The client for one staging or probe, with the options' http_timeout
// (rounded up to whole milliseconds) and CA bundle. Fails with "failed to
// build HTTP client: {}" when the HTTP library cannot start or cannot speak
// https.
error::Result<ArchiveClient> https_archive_client(const types::SourceOptions& options);

// Sends the request on the runtime's blocking pool (platform::http::fetch).
// A transfer job that ends abnormally reads as a transport error with the
// text "background task failed"; cancelling the await aborts the transfer.
asio::awaitable<platform::http::Result<platform::http::ResponseHead>> send_archive_request(
    platform::http::Request request);

// The redirect rule: refuses "too many redirects" when more than
// kMaxRedirects URLs were already visited (the first request's URL
// included, so ten redirects are followed and the eleventh is refused), and
// "package archive redirects must stay on https" for a target whose scheme
// is not exactly "https". Nullopt: follow.
std::optional<std::string> https_only_redirect_policy(const platform::http::RedirectHop& hop);

// Adds the bearer token chosen for `url` to `request`:
//   SourceAuth::None     nothing;
//   SourceAuth::Bearer   refuses a token that auth::is_sendable_token
//                        refuses with "package token holds a control or
//                        non-ASCII character; an HTTP header cannot carry
//                        it" (before the cell is bound); then binds the
//                        options' bare-token cell to
//                        archive_origin(url) if it is empty; if it holds
//                        another origin, fails (before anything is sent) with
//                        "a bare package token is bound to a single archive origin, but this load fetches
//                         both {0} and {1}; scope the tokens as {0}=TOKEN {1}=TOKEN"
//                        ({0} the bound origin, {1} this one);
//   SourceAuth::Scoped   the token of ScopedBearerTokens::token_for(url), if any.
// The header "Authorization: Bearer <token>" goes only on hops whose origin
// equals archive_origin(url): a redirect to another origin never carries it,
// and a same-origin hop carries the token chosen here (no new lookup, no
// second binding of the cell).
error::Result<void> apply_archive_auth(platform::http::Request& request, std::string_view url,
                                       const types::SourceOptions& options);

// An archive request ready to send, and the URL it was made for.
struct PreparedRequest {
  std::string url;
  platform::http::Request request;
};

// The request a staging (GET) or a probe (HEAD) sends for `address`: its
// scheme, "://" and location (the fragment is never sent), from
// https_archive_client, through apply_archive_auth. Failures, in order:
//   "https package sources only support #:subdir fragments"   (a git ref)
//   "failed to build HTTP client: {}", the bare-token refusal
error::Result<PreparedRequest> prepare_archive_request(const uri::SourceUri& address, platform::http::Method method,
                                                       const types::SourceOptions& options);

// What a failed exchange with the server for `url` reports: the client's
// error text, then the URL in parentheses (its user information is for the
// SDK to redact, like any address in a message):
//   "SSL certificate problem: self-signed certificate (https://host/pkg.tgz)"
std::string transport_failure(const platform::http::Error& error, std::string_view url);

// The text appended to an HTTP failure: empty except for 401 and 403, where
// it says which token was sent (or that none was configured) for `url`.
// Every non-empty hint begins with a blank.
std::string auth_failure_hint(int status, std::string_view url, const types::SourceOptions& options);

// "etag:" and the first ETag value when each of its bytes is a tab or 0x20
// to 0x7E (quotes and "W/" kept), else "last-modified:" and the first
// Last-Modified value under the same test, else nothing.
std::optional<types::SourceFingerprint> response_fingerprint(const platform::http::ResponseHead& head);

}  // namespace vesnar::source::archive
