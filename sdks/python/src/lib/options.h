// The load options of `_Package.load`, shared with `_RefreshingPackage.load`.
#pragma once

#include <optional>
#include <string>

#include "pyref.h"

#include "sdk/options.h"

namespace vesnar::python {

// The options from the arguments of `method` (borrowed; nullptr when not
// given), checked in this order:
//   lint not "deny" or "skip"       ValueError "lint must be 'deny' or 'skip', got {quoted}"
//   package_token and package_tokens both given
//                                   ValueError "package_token and package_tokens cannot both be set; scope every token"
//   a pair refused by ScopedBearerTokens::with_prefix (pairs added in byte
//   order of prefix, then token)    VesnarError with its message
// Wrong kinds raise TypeError. Nothing with an exception set on failure.
std::optional<sdk::LoadOptions> load_options(const char* method, PyObject* package_token, PyObject* package_tokens,
                                             PyObject* lint, PyObject* fallback_source);

}  // namespace vesnar::python
