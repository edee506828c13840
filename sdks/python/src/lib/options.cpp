// The load options of the loading methods.
#include "options.h"

#include <algorithm>

#include <fmt/format.h>

#include "args.h"
#include "error.h"
#include "platform/text/utf8.h"
#include "source/auth.h"

namespace vesnar::python {

bool check_token_argument(const std::string& token, const std::string* prefix) {
  if (!prefix && token.empty()) {
    PyErr_SetString(PyExc_ValueError, "package_token is empty");
    return false;
  }
  if (source::auth::is_sendable_token(token)) return true;
  const std::string message =
      prefix ? fmt::format("package_tokens: the token for prefix {} {}", *prefix, source::auth::kUnsendableToken)
             : fmt::format("package_token {}", source::auth::kUnsendableToken);
  // Set as an object: the prefix is the caller's text and may hold a NUL.
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return false;
}

std::optional<sdk::LoadOptions> load_options(const char* method, PyObject* package_token, PyObject* package_tokens,
                                             PyObject* lint, PyObject* fallback_source) {
  std::string mode = "deny";
  if (lint && !text_argument(method, "lint", lint, mode)) return std::nullopt;
  std::optional<std::string> token;
  if (!optional_text_argument(method, "package_token", package_token, token)) return std::nullopt;
  std::optional<std::vector<std::pair<std::string, std::string>>> pairs;
  if (!optional_pairs_argument(method, "package_tokens", package_tokens, pairs)) return std::nullopt;
  std::optional<std::string> fallback;
  if (!optional_text_argument(method, "fallback_source", fallback_source, fallback)) return std::nullopt;

  if (mode != "deny" && mode != "skip") {
    const std::string message = "lint must be 'deny' or 'skip', got " + platform::text::quoted_debug(mode);
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return std::nullopt;
  }
  sdk::LoadOptions options = sdk::LoadOptions::create();
  options.skip_lint = mode == "skip";
  if (token && pairs) {
    PyErr_SetString(PyExc_ValueError, "package_token and package_tokens cannot both be set; scope every token");
    return std::nullopt;
  }
  source::auth::SourceAuth auth;
  if (token) {
    if (!check_token_argument(*token)) return std::nullopt;
    auth.kind = source::auth::SourceAuth::Bearer{std::move(*token)};
  } else if (pairs) {
    // Byte order of prefix, then token, so the pair reported among several
    // bad ones does not depend on the caller's order.
    std::stable_sort(pairs->begin(), pairs->end());
    for (const auto& [prefix, value] : *pairs) {
      if (!check_token_argument(value, &prefix)) return std::nullopt;
    }
    source::auth::ScopedBearerTokens tokens;
    for (auto& [prefix, value] : *pairs) {
      auto added = source::auth::ScopedBearerTokens::with_prefix(std::move(tokens), prefix, std::move(value));
      if (!added) {
        py_err(added.error());
        return std::nullopt;
      }
      tokens = std::move(*added);
    }
    auth.kind = source::auth::SourceAuth::Scoped{std::move(tokens)};
  }
  options = std::move(options).with_source_auth(std::move(auth));
  options.fallback_source = std::move(fallback);
  return options;
}

}  // namespace vesnar::python
