// source::auth: how a package load authenticates to HTTPS archive servers:
// the authentication choice, the scoped bearer-token set, and the URL
// normalisation and origin rules shared with the archive fetcher.
//
// Tokens are the caller's secrets: no message of this module shows one.
// Everything here is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.h"

namespace vesnar::source::auth {

// Ordered (normalised prefix, token) pairs in the order they were added.
// Every prefix passed normalize_token_prefix; prefixes are unique; no token
// is empty.
class ScopedBearerTokens {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The set with the pair appended, or the first failure of:
  //   normalize_token_prefix(prefix)                   (its messages)
  //   an existing pair with the same normalised prefix "duplicate package token prefix: {}"
  //   an empty token                                   "package token for prefix {} is empty"
  //   a token is_sendable_token refuses                "package token for prefix {} holds a control or
  //                                                     non-ASCII character; an HTTP header cannot carry it"
  // (each with the normalised prefix). On failure the set is discarded.
  static error::Result<ScopedBearerTokens> with_prefix(ScopedBearerTokens set, std::string_view prefix,
                                                       std::string token);

  // The token of the longest prefix that equals the normalised URL or is
  // followed in it by "/" (byte-exact), or nothing. The URL's path is taken
  // with its "." and ".." segments (%2e spelled too) resolved, as the
  // request reaches the server: https://host/org/../x is not under
  // https://host/org.
  //   prefixes https://host and https://host/org:
  //   token_for("https://HOST:443/org/pkg.tgz") -> the second token
  //   token_for("https://host/organisation.tgz") -> the first token
  std::optional<std::string> token_for(std::string_view url) const;

  // The pair token_for chooses for `url`, or nullptr; the pointer is valid
  // while the set is neither changed nor destroyed.
  const Pair* match(std::string_view url) const;

  const std::vector<Pair>& pairs() const noexcept { return pairs_; }
  bool empty() const noexcept { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

// How archive requests authenticate.
struct SourceAuth {
  struct None {};  // no Authorization header
  struct Bearer {
    std::string token;  // bound to the first archive origin it is sent to
  };
  struct Scoped {
    ScopedBearerTokens tokens;  // the longest matching prefix selects the token
  };
  std::variant<None, Bearer, Scoped> kind;
};

// Whether `token` can travel as the credential of an Authorization header:
// every byte is printable ASCII or a blank (0x20 to 0x7E). A control byte
// would break the header line (CR, LF: a second header or request) or cut it
// short (NUL); other bytes are not text a header value carries.
bool is_sendable_token(std::string_view token);

// What every refusal of such a token says after naming it.
inline constexpr std::string_view kUnsendableToken =
    "holds a control or non-ASCII character; an HTTP header cannot carry it";

// The normalised prefix, or the first failure, each showing the prefix as
// given:
//   empty                       "package token prefix must start with https://: {}"
//   any Unicode white space     "package token prefix contains whitespace: {}"
//   any "="                     "package token prefix contains `=`: {}; prefixes are path prefixes only"
//   any "?" or "#"              "package token prefix must not carry a query or fragment: {}"
//   8 bytes or fewer, or not starting "https://" (ASCII case ignored)
//                               "package token prefix must start with https://: {}"
// then normalize_archive_url and every trailing "/" removed.
//   normalize_token_prefix("HTTPS://Host:443/org/") == "https://host/org"
error::Result<std::string> normalize_token_prefix(std::string_view prefix);

// Scheme and authority lower-cased (ASCII), a final ":443" of the authority
// dropped; the path, query and fragment unchanged. The authority ends at the
// first "/", "?" or "#", where the client ends it too. A text without "://"
// is returned as it is. Never fails.
//   normalize_archive_url("HTTPS://MyHost:443/Org/Pkg.tgz") == "https://myhost/Org/Pkg.tgz"
std::string normalize_archive_url(std::string_view url);

// Scheme, "://" and authority of the normalised URL, without the user
// information (up to the authority's last "@"); the whole normalised text
// when it has no "://".
//   archive_origin("https://Host:443/a/b") == "https://host"
//   archive_origin("https://Al:Pw@Host/a") == "https://host"
//   archive_origin("https://host?x@y/a") == "https://host"  (the server the request reaches)
std::string archive_origin(std::string_view url);

}  // namespace vesnar::source::auth
