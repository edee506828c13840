// platform/text/path_text: a file-system path as text. A path is bytes the
// file system kept, not necessarily UTF-8; what records it (a key, a source
// name) holds it as lossy UTF-8, and what a message quotes is that text
// escaped, since the names in it come from elsewhere (a package names its
// own files) and must not start a line, colour a terminal or turn a
// message's text around.
//
// Both functions are pure, thread-safe and linear in the path's length; they
// throw nothing but std::bad_alloc.
#pragma once

#include <filesystem>
#include <string>

namespace vesnar::platform::text {

// The path's bytes as they stand (separators included), decoded as UTF-8
// with U+FFFD for every ill-formed sequence (decode_lossy). A path that is
// UTF-8 comes back unchanged.
//   path_text("a/\xFF" "b") == "a/\xEF\xBF\xBD" "b"
std::string path_text(const std::filesystem::path& path);

// The path as a message quotes it: path_text escaped by escaped_for_message
// (controls, line and paragraph separators, the byte order mark and
// bidirectional formatting as \u{hex}). A name without such characters is
// unchanged; a byte that is not UTF-8 is U+FFFD here, never \xHH.
//   path_for_message("a\nb\x1b[31m") == "a\\u{a}b\\u{1b}[31m"
std::string path_for_message(const std::filesystem::path& path);

}  // namespace vesnar::platform::text
