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
// authority: the authority runs up to the first "/", "?" or "#", as RFC
// 3986 reads an address, and the user information up to the authority's
// last "@", which goes with it.
struct LocationParts {
  std::optional<std::string> user_info;  // absent when the authority holds no "@"
  std::string location;                  // the location without it
};
//   split_user_info("al:pw@host/r.git") -> {"al:pw", "host/r.git"}
//   split_user_info("host?x@y/r.git") -> {none, "host?x@y/r.git"}
//   split_user_info("host/r.git") -> {none, "host/r.git"}
LocationParts split_user_info(std::string_view location);

// The authority of a location: up to its first "/", "?" or "#".
//   authority_of("al:pw@host:8443?q/r") == "al:pw@host:8443"
std::string_view authority_of(std::string_view location);

// The text with every "%" followed by two hexadecimal digits replaced by the
// byte they name; anything else, a "%" that starts no such triple included,
// stays as written. How git and ssh read the parts of an address.
//   percent_decoded("al%3Apw%4") == "al:pw%4"
std::string percent_decoded(std::string_view text);

// Whether an address cannot be split into user information and the rest
// so that this engine, git, ssh and curl all read it alike. Read on the
// whole text, as written: the authority runs from "://" to the first "/",
// "?" or "#", its user information up to its last "@". It is ambiguous
// when
//   - an "@" follows the authority (in the path, query, ref or
//     subdirectory): user information cut at a "/", "?" or "#" of its own
//     leaves its tail and its "@" there, where nothing tells it from an
//     "@" of the path or the fragment, so those write theirs as %40. A
//     local path (the empty authority of a "file" or "git+file" address)
//     holds no user information and may hold an "@";
//   - the user information holds an "@" as written;
//   - the host holds an "@" once percent-decoded: git and ssh would take
//     what precedes it for user information.
// Once none of these holds, the text after "://" holds at most one "@",
// and every reader ends the user information there. A text without "://"
// is not ambiguous.
//   user_info_is_ambiguous("git+https://al:S3C#RET@host/r.git#main") == true
//   user_info_is_ambiguous("git+https://TOK/EN#x@host/r.git") == true
//   user_info_is_ambiguous("git+https://host/r.git#v1@x") == true
//   user_info_is_ambiguous("git+https://al%3Apw%40host/r.git") == true
//   user_info_is_ambiguous("git+https://al:p%2Fw%40x@host/r.git#v1%40x") == false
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
