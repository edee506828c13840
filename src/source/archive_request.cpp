// source::archive requests: client, redirect rule, bearer tokens, hints and
// header fingerprints.
#include "source/archive_request.h"

#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"
#include "source/auth.h"
#include "source/blocking.h"

namespace vesnar::source::archive {

namespace http = platform::http;

namespace {

// Every byte a tab or visible ASCII (0x20 to 0x7E).
bool is_plain_header_text(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// A bare token ignores `url`, so its origin limit rests on bind_bare_token having run first.
// Scoped tokens are looked up by prefix and may yield nothing. The last branch takes whatever is
// neither None nor Bearer, so a new alternative needs its own branch.
std::optional<std::string> chosen_token(std::string_view url, const types::SourceOptions& options) {
  return std::visit(
      [&](const auto& kind) -> std::optional<std::string> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, auth::SourceAuth::None>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, auth::SourceAuth::Bearer>) {
          return kind.token;
        } else {
          return kind.tokens.token_for(url);
        }
      },
      options.auth.kind);
}

// Binds the bare-token cell to `origin`, or fails when it holds another.
error::Result<void> bind_bare_token(const std::string& origin, const types::SourceOptions& options) {
  // The other origin is copied out so that the message is built after the lock is released.
  std::optional<std::string> bound;
  {
    // Test and set share one lock, so two requests starting together cannot both find the cell
    // empty and bind different origins. The pointer to the cell must be set whenever a bare token
    // is used.
    std::lock_guard lock(options.bare_token_origin->mutex);
    std::optional<std::string>& cell = options.bare_token_origin->origin;
    if (!cell) cell = origin;
    if (*cell != origin) bound = *cell;
  }
  if (bound) {
    return error::failf(
        "a bare package token is bound to a single archive origin, but this load fetches both {0} and {1}; "
        "scope the tokens as {0}=TOKEN {1}=TOKEN",
        *bound, origin);
  }
  return {};
}

}  // namespace

http::Request ArchiveClient::request(http::Method method, std::string url) const {
  http::Request r;
  r.method = method;
  r.url = std::move(url);
  r.headers_for = [](std::string_view, std::size_t) {
    return std::vector<http::Header>{{"User-Agent", std::string(kUserAgent)}};
  };
  r.on_redirect = https_only_redirect_policy;
  r.timeout = timeout;
  r.ca_bundle = ca_bundle;
  return r;
}

error::Result<ArchiveClient> https_archive_client(const types::SourceOptions& options) {
  if (auto ready = http::ready(); !ready) return error::failf("failed to build HTTP client: {}", ready.error().message);
  ArchiveClient client;
  // Rounding up keeps a positive timeout below one millisecond from becoming zero: 500
  // microseconds gives 1 ms, where a truncating cast would give 0.
  client.timeout = std::chrono::ceil<std::chrono::milliseconds>(options.http_timeout);
  if (options.ca_bundle) client.ca_bundle = options.ca_bundle->string();
  return client;
}

asio::awaitable<http::Result<http::ResponseHead>> send_archive_request(http::Request request) {
  std::exception_ptr lost;
  try {
    auto pending = http::fetch(std::move(request));
    auto result = co_await std::move(pending);
    co_return result;
  } catch (...) {
    lost = std::current_exception();
  }
  // Cancellation has to go on as an exception; turned into a transport error, it would let the
  // cancelled caller carry on as if the exchange had failed.
  if (platform::runtime::is_cancellation(lost)) std::rethrow_exception(lost);
  co_return std::unexpected(http::Error{http::ErrorKind::Transport, std::string(blocking::kBackgroundTaskFailed)});
}

std::optional<std::string> https_only_redirect_policy(const http::RedirectHop& hop) {
  if (hop.visited.size() > kMaxRedirects) return "too many redirects";
  const std::size_t sep = hop.target.find("://");
  // The missing separator is tested by itself, because substr(0, npos) is the whole text and a
  // target of just "https" would pass the comparison. A relative target is refused too, so hops
  // must arrive as absolute URLs.
  if (sep == std::string_view::npos || hop.target.substr(0, sep) != "https") {
    return "package archive redirects must stay on https";
  }
  return std::nullopt;
}

error::Result<void> apply_archive_auth(http::Request& request, std::string_view url,
                                       const types::SourceOptions& options) {
  // An owned string, since the callback built below keeps the origin after `url`, a mere view, may
  // be gone.
  const std::string origin = auth::archive_origin(url);
  if (const auto* bare = std::get_if<auth::SourceAuth::Bearer>(&options.auth.kind)) {
    // Scoped tokens were checked when the set was built; a bare one is
    // checked here, before it can bind the origin or reach the wire.
    if (!auth::is_sendable_token(bare->token)) {
      return error::failf("package token {}", auth::kUnsendableToken);
    }
    if (auto bound = bind_bare_token(origin, options); !bound) return bound;
  }
  std::optional<std::string> token = chosen_token(url, options);
  if (!token) return {};
  // The token was chosen for the original URL; a redirect elsewhere must not
  // carry it, so each hop's origin is compared before the header is added.
  request.headers_for = [inner = std::move(request.headers_for), origin,
                         header = "Bearer " + std::move(*token)](std::string_view hop_url, std::size_t hop) {
    std::vector<http::Header> headers;
    // The wrapped callback runs first, so the User-Agent stays. Applying this step twice to one
    // request would add two Authorization headers on a matching hop.
    if (inner) headers = inner(hop_url, hop);
    if (auth::archive_origin(hop_url) == origin) headers.push_back({"Authorization", header});
    return headers;
  };
  return {};
}

error::Result<PreparedRequest> prepare_archive_request(const uri::SourceUri& address, http::Method method,
                                                       const types::SourceOptions& options) {
  // Refused before the token step, so an address with a git reference cannot bind the bare-token
  // cell.
  if (address.reference) return error::fail("https package sources only support #:subdir fragments");
  std::string url = fmt::format("{}://{}", address.scheme, address.location);
  // The client is made before the token step: if it cannot be built, the bare-token cell stays as
  // it was.
  auto client = https_archive_client(options);
  if (!client) return std::unexpected(std::move(client.error()));
  http::Request request = client->request(method, url);
  if (auto authorised = apply_archive_auth(request, url, options); !authorised) {
    return std::unexpected(std::move(authorised.error()));
  }
  return PreparedRequest{std::move(url), std::move(request)};
}

std::string transport_failure(const http::Error& error, std::string_view url) {
  return fmt::format("{} ({})", error.message, url);
}

std::string auth_failure_hint(int status, std::string_view url, const types::SourceOptions& options) {
  if (status != 401 && status != 403) return {};
  // Repeats the lookup of chosen_token instead of recording what was sent, so `url` and the
  // options must be those the request was prepared with, not a redirect's target.
  return std::visit(
      [&](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, auth::SourceAuth::None>) {
          return fmt::format(
              " (no package token configured; pass --package-token {}/...=TOKEN or set VESNAR_PACKAGE_TOKEN)",
              auth::archive_origin(url));
        } else if constexpr (std::is_same_v<K, auth::SourceAuth::Bearer>) {
          return " (sent the bare package token)";
        } else {
          if (const auto* pair = kind.tokens.match(url)) return fmt::format(" (sent the token scoped to {})", pair->first);
          return fmt::format(" (no package token entry matched this URL; add {}/...=TOKEN)", auth::archive_origin(url));
        }
      },
      options.auth.kind);
}

std::optional<types::SourceFingerprint> response_fingerprint(const http::ResponseHead& head) {
  // An ETag with a byte outside the allowed range counts as absent, and Last-Modified gets its
  // turn.
  if (auto etag = head.header("ETag"); etag && is_plain_header_text(*etag)) {
    // The "etag:" and "last-modified:" prefixes keep the two kinds apart, so equal text from
    // different headers does not compare as the same validator.
    return types::SourceFingerprint::http_validator("etag:" + std::string(*etag));
  }
  if (auto modified = head.header("Last-Modified"); modified && is_plain_header_text(*modified)) {
    return types::SourceFingerprint::http_validator("last-modified:" + std::string(*modified));
  }
  return std::nullopt;
}

}  // namespace vesnar::source::archive
