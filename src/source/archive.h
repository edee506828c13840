// source::archive staging: a package whose source is an "https://" address
// is a gzip-compressed tar archive fetched with one GET request, streamed to
// disk under the download limit, fingerprinted, unpacked safely (see
// source/extract.h) inside a temporary directory, and rooted at the package
// manifest in the unpacked tree.
//
// Layout of the temporary directory of one staging:
//   package.tar.gz   the response body, byte for byte
//   extract/         the unpacked tree; the package root is it or lies below it
// The directory is owned by the returned package; every failure deletes it,
// once it holds the unpacked tree on the blocking pool (source/staging.h),
// before the failure is returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error/error.h"
#include "platform/text/excerpt.h"
#include "source/types.h"
#include "source/uri.h"

namespace vesnar::source::archive {

// Bytes of an error response's body shown in the failure message: the
// server's words are its own, so a short excerpt, escaped, is all a message
// takes of them.
inline constexpr std::size_t kErrorPreviewBytes = platform::text::kExcerptBytes;

// Stages the archive at `address` ("https" scheme; `source` is the text as
// the caller gave it, for messages and the layer). Returns one layer with the
// fingerprint (an HTTP validator, else the content hash), not immutable.
// Failures, in the order they can happen:
//   "https package sources only support #:subdir fragments"   (a git ref in the fragment)
//   "failed to build HTTP client: {}"
//   the bare-token refusal of apply_archive_auth               (nothing sent)
//   "failed to fetch package archive: {}"                      (transport: connection, TLS, deadline,
//                                                               redirect refused; transport_failure)
//   "failed to read error response: {}"                        (the error body broke off)
//   "failed to fetch package archive: HTTP {}{}{}"             (status as "404 Not Found", ": " and
//                                                               the body preview if any, the auth hint)
//   "package archive is too large: {} bytes exceeds limit of {} bytes"   (declared length; before
//                                                               any temporary directory exists)
//   "failed to create tempdir: {}"
//   the failures of write_response_to_file's steps (below)
//   "failed to read package archive {}: {}"                    (content hash)
//   "failed to create extraction directory: {}"
//   "archive extraction task failed: {}" or extract_archive's own failures
//   the root's failures (select_archive_subdir, infer_archive_package_root)
// Cancelling the await aborts the transfer; the temporary directory goes,
// on the blocking pool, when the last job touching it has ended.
asio::awaitable<error::Result<types::LoadedPackageSource>> stage_https_archive(std::string source,
                                                                              uri::SourceUri address,
                                                                              types::SourceOptions options);

// The failures of streaming the body into "package.tar.gz" under the
// download limit, whether or not the server declared a length (a total equal
// to the limit passes; the chunk that crosses it is not written):
//   "failed to create package archive {}: {}"            (path, system error)
//   "failed to read package archive: {}"                 (the body broke off)
//   "package archive is too large"                       (the byte count overflowed)
//   "package archive is too large: exceeded limit of {} bytes"
//   "failed to write package archive: {}"                (write or close)

// SHA-256 of the file as "sha256:" and 64 lower-case hexadecimal digits,
// read in pieces (memory does not grow with the file). Blocking. Failure:
// "failed to read package archive {}: {}" (path, system error).
error::Result<types::SourceFingerprint> content_hash_fingerprint(const std::filesystem::path& path);

// The body preview of an error response: the excerpt of its first
// kErrorPreviewBytes bytes (platform::text::excerpt_for_message: decoded as
// UTF-8, trimmed, line breaks, terminal controls and bidirectional
// formatting characters as \u{hex}).
std::string preview_text(std::string_view bytes);

// The package root inside `extract`: `extract` itself when it holds
// "vesnar-package.toml" as a regular file; else its only directory (links
// not followed; plain files do not count) when that holds the manifest.
// Failures: "failed to inspect package archive: {}" (listing),
// "package archive from `{}` does not contain a clear package root; use #:subdir" (source).
asio::awaitable<error::Result<std::filesystem::path>> infer_archive_package_root(std::filesystem::path extract,
                                                                                std::string source);

// The root named by "#:subdir": first below `extract`, else below its only
// directory. Fails with "package source subdir is unsafe: {}" before any
// look-up; otherwise, when neither place has it, with the first attempt's
// error (select_subdir's messages), or "failed to inspect package archive: {}"
// when the listing for the second attempt fails.
asio::awaitable<error::Result<std::filesystem::path>> select_archive_subdir(std::filesystem::path extract,
                                                                           std::string subdir, std::string source);

// The one directory directly inside `extract` (links not followed; other
// entries do not count), or nothing when there are none or several.
// Failure: "failed to inspect package archive: {}".
asio::awaitable<error::Result<std::optional<std::filesystem::path>>> single_archive_directory(
    std::filesystem::path extract);

}  // namespace vesnar::source::archive
