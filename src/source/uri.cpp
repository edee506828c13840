// source::uri: the source address parser.
#include "source/uri.h"

namespace vesnar::source::uri {

error::Result<std::optional<SourceUri>> SourceUri::parse(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::optional<SourceUri>{};
  const std::string_view scheme = text.substr(0, sep);
  const std::string_view rest = text.substr(sep + 3);
  if (scheme.empty() || rest.empty()) return error::failf("package source URI is invalid: {}", text);
  const std::size_t hash = rest.find('#');
  if (hash == 0) return error::failf("package source URI is invalid: {}", text);
  SourceUri out;
  out.location = std::string(rest.substr(0, hash));
  if (hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    const std::size_t colon = fragment.find(':');
    const std::string_view reference = fragment.substr(0, colon);
    if (!reference.empty()) out.reference = std::string(reference);
    if (colon != std::string_view::npos && colon + 1 < fragment.size()) {
      out.subdir = std::string(fragment.substr(colon + 1));
    }
  }
  out.scheme = std::string(scheme);
  for (char& c : out.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::optional<SourceUri>(std::move(out));
}

}  // namespace vesnar::source::uri
