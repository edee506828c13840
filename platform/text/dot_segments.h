// platform/text/dot_segments: the segments of a "/"-separated relative path
// with its "." and ".." resolved, as a reference inside a tree of documents
// reads them.
//
// Pure, thread-safe and linear in the path's length; the views point into
// the caller's text, which must outlive them.
#pragma once

#include <string_view>
#include <vector>

namespace vesnar::platform::text {

// Appends the segments of `path` to `segments`: empty and "." segments are
// dropped and ".." takes back the last segment. False, with `segments` in
// an unspecified state, when a ".." finds nothing left to take back (the
// path climbs above where it started).
//   {"a", "b"} + "../c/./d" -> {"a", "c", "d"}
//   {} + ".." -> false
bool append_dot_segments(std::vector<std::string_view>& segments, std::string_view path);

}  // namespace vesnar::platform::text
