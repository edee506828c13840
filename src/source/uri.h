// source::uri: splitting a package source text into scheme, location and
// fragment, finding the user information of an address, and the redacted
// form in which a source text is shown. A text without "://" is a local
// filesystem path, not an address.
#pragma once

#include <optional>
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

// A text with "://" followed somewhere later by "@": the text before "://",
// "://<redacted>@" and what follows the last "@"; any other text unchanged.
// How a source text is shown wherever it leaves the engine.
//   redacted_source("git+https://user:tok@host/repo#main") == "git+https://<redacted>@host/repo#main"
//   redacted_source("/srv/pkg@2") == "/srv/pkg@2"
std::string redacted_source(std::string_view source);

}  // namespace vesnar::source::uri
