// source::uri: splitting a package source text into scheme, location and
// fragment. A text without "://" is a local filesystem path, not an address.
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

}  // namespace vesnar::source::uri
