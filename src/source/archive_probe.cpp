// source::archive change check: one HEAD request and its validator.
#include "source/archive_probe.h"

#include <string>
#include <utility>

#include "platform/http/http.h"
#include "source/archive_request.h"

namespace vesnar::source::archive {

namespace http = platform::http;

// Success can still carry an empty optional, when the response yields no fingerprint; unlike
// staging, there is no body here to hash instead.
asio::awaitable<error::Result<std::optional<types::SourceFingerprint>>> https_archive_validator(
    uri::SourceUri address, types::SourceOptions options) {
  auto prepared = prepare_archive_request(address, http::Method::Head, options);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Copied out before the request is moved away, because both failure messages below need it.
  const std::string url = prepared->url;
  auto sending = send_archive_request(std::move(prepared->request));
  http::Result<http::ResponseHead> head = co_await std::move(sending);
  if (!head) co_return error::failf("failed to check package archive: {}", transport_failure(head.error(), url));
  // Tested before the fingerprint is taken, so headers of an error response, say a 404, never pass
  // for the archive's validator.
  if (head->status < 200 || head->status > 299) {
    co_return error::failf("failed to check package archive: HTTP {}{}", http::status_text(head->status),
                           auth_failure_hint(head->status, url, options));
  }
  co_return response_fingerprint(*head);
}

}  // namespace vesnar::source::archive
