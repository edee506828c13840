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
//   an empty package_token, or a token an HTTP header cannot carry
//   (check_token_argument; the pairs in byte order of prefix, then token,
//   all before any pair is added)
//                                   ValueError
//   a pair refused by ScopedBearerTokens::with_prefix (pairs added in byte
//   order of prefix, then token)    VesnarError with its message
// Wrong kinds raise TypeError. Nothing with an exception set on failure.
// False with ValueError set when `token` (of `package_token`, or of the
// `package_tokens` pair with `prefix`, as the caller gave it) cannot be sent
// in an Authorization header (source::auth::is_sendable_token), or is an
// empty `package_token`, which would send a bearer header with no
// credential ("Bearer "; an empty scoped token is refused by with_prefix):
//   "package_token is empty"
//   "package_token holds a control or non-ASCII character; an HTTP header cannot carry it"
//   "package_tokens: the token for prefix {} holds a control or non-ASCII character; an HTTP header cannot carry it"
// The token itself is never shown.
bool check_token_argument(const std::string& token, const std::string* prefix = nullptr);

std::optional<sdk::LoadOptions> load_options(const char* method, PyObject* package_token, PyObject* package_tokens,
                                             PyObject* lint, PyObject* fallback_source);

}  // namespace vesnar::python
