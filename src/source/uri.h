// source::uri: splitting a package source text into scheme, location and
// fragment, finding the user information of an address, and the redacted
// form in which a source text is shown. A text without "://" is a local
// filesystem path, not an address.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"

namespace vesnar::source::uri {

struct SourceUri {
  std::string scheme;    // before the first "://", ASCII lower-cased; never empty
  std::string location;  // after it, up to the first "#"; never empty; as written
  std::optional<std::string> reference;  // fragment before its first ":", absent when empty
  std::optional<std::string> subdir;     // fragment after its first ":", absent when empty

  // Nothing for a text without "://" (a local path), the parts, or
  // "package source URI is invalid: {}" (the whole text) when the scheme or
  // the location is empty.
  //   parse("git+ssh://host/repo.git#main:packages/a")
  //     -> {"git+ssh", "host/repo.git", "main", "packages/a"}
  //   parse("HTTPS://Host/Path#:sub") -> {"https", "Host/Path", none, "sub"}
  //   parse("./a#b://c") -> {"./a#b", "c", none, none}
  static error::Result<std::optional<SourceUri>> parse(std::string_view text);

  friend bool operator==(const SourceUri&, const SourceUri&) = default;
};

// A location (the text after "://") split at the user information of its
// authority: the authority runs up to the first "/", and the user
// information up to the authority's last "@", which goes with it.
struct LocationParts {
  std::optional<std::string> user_info;  // absent when the authority holds no "@"
  std::string location;                  // the location without it
};
//   split_user_info("al:pw@host/r.git@v1") -> {"al:pw", "host/r.git@v1"}
//   split_user_info("host/r.git") -> {none, "host/r.git"}
LocationParts split_user_info(std::string_view location);

// Whether the user information of an address cannot be told apart from
// the rest because it holds a "/", "#", "?" or "@" as written (instead of
// %2F, %23, %3F, %40): some part of it would then be taken for the host,
// the path or the fragment. Read on the whole text; let the authority run
// from "://" to the first "/" (past any "#" or "?"), the path from there to
// the first "#", and the host be the authority after its last "@". It is
// ambiguous when
//   - the authority holds an "@" and what comes before its last "@" holds
//     a "#", "?" or "@";
//   - the path holds an "@": user information cut at a "/" of its own (a
//     token alone, a password, an e-mail user name's password) leaves its
//     tail and its "@" there, which no check can tell from an "@" of the
//     path, so the path writes it as %40. A local path (an empty authority
//     of a "file" or "git+file" address) holds no user information;
//   - the authority holds no "@" but an "@" comes later, and the authority
//     holds a "#" or "?" (the address has no path), or a ":" that is not
//     followed by a port of digits alone;
//   - the fragment holds an "@" followed by a second "#", or its ref holds
//     an "@" followed by a "/" while the host holds a ":" (a user
//     information cut at a "/" and then a "#" leaves its "@" in the
//     fragment; after a plain host "team@corp/feature" stays a ref).
// A text without "://" is not.
//   user_info_is_ambiguous("git+https://al:S3C#RET@host/r.git#main") == true
//   user_info_is_ambiguous("git+https://al:S3C/RET@host/r.git") == true
//   user_info_is_ambiguous("git+https://TOK/EN@host/r.git") == true
//   user_info_is_ambiguous("git+https://al:p%2Fw%40x@host/r.git") == false
//   user_info_is_ambiguous("git+https://host:8443/r.git#main:pkgs/@acme") == false
//   user_info_is_ambiguous("git+file:///srv/r@1.git") == false
bool user_info_is_ambiguous(std::string_view source);

// A text with "://" followed somewhere later by "@": the text before "://",
// "://<redacted>@" and what follows the last "@"; any other text unchanged.
// How a source text is shown wherever it leaves the engine.
//   redacted_source("git+https://user:tok@host/repo#main") == "git+https://<redacted>@host/repo#main"
//   redacted_source("/srv/pkg@2") == "/srv/pkg@2"
std::string redacted_source(std::string_view source);

// `message` with every occurrence of each of `sources` replaced by its
// redacted form, for errors that quote source texts as the caller gave them;
// the longest source wins where several match at one position, and empty
// sources are ignored. The forms a stager derives from a source and may
// quote count as the source: without its fragment, and for "git+" without
// that prefix too (the URL git is given). Every other address in the
// message (a base a manifest extends, an origin, a URL git quotes) loses its
// user information: where "://" is followed by an authority (the run up to
// the first "/", blank or control character) holding an "@", the authority
// up to its last "@" becomes "<redacted>". Nothing else changes: an "@" in
// a path, or after a blank, is kept. Redact a message before escaping it:
// an escaped source is no longer found.
//   redact_source_mentions("escapes: git+file://al:pw@localhost/r#main", {})
//       == "escapes: git+file://<redacted>@localhost/r#main"
//   redact_source_mentions("see https://host/r.git@v1 for user@example", {})
//       == "see https://host/r.git@v1 for user@example"
std::string redact_source_mentions(std::string_view message, std::span<const std::string> sources);

}  // namespace vesnar::source::uri
