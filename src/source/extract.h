// source::archive extraction: unpacks a downloaded package archive (a
// gzip-compressed tar file) into a directory under limits that protect the
// host from hostile archives.
//
// Member classes, by the tar type flag (GNU long-name and pax extended
// headers are folded into the member after them by the reader and never
// reach this loop):
//   skipped   '1' hard link, '2' symbolic link, 'L', 'K', 'g', 'x': nothing
//             written, no path or size check, but counted as a member;
//   unpacked  '0' or NUL regular file, '5' directory: path tested, written;
//   refused   everything else (devices, FIFOs, contiguous and sparse files,
//             unknown flags): the run fails.
// The bodies of skipped members and directories and the extension headers
// are decompressed only to be passed over; they share a budget of
// max(max_extracted_bytes, kMinUnwrittenBytes) bytes, so that a small
// archive cannot cost unbounded decompression. Valid archives carry nothing
// there but small pax records: links and directories have empty bodies.
// No link is ever made, and no owner, mode bit, time or attribute from the
// archive is applied: files are created 0644 and directories 0755 (less the
// umask). Nothing is read after the end-of-archive block, and only the first
// gzip member is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "error/error.h"

namespace vesnar::source::archive {

// Least budget for bytes that are decompressed but never written.
inline constexpr std::uint64_t kMinUnwrittenBytes = 16 * 1024 * 1024;

// Most components of a member path ("a/b/c" has three; empty and "."
// components do not count). Package trees are shallow; a limit keeps one
// member from implying thousands of directories.
inline constexpr std::size_t kMaxArchivePathDepth = 64;

// Unpacks `archive_path` into `destination` (an existing directory), member
// by member in archive order. Synchronous and blocking: run it on the
// blocking pool, never on a runtime worker. Errors, in the order checked:
//   "failed to open package archive {}: {}"       (path, system error)
//   "failed to read package archive: {}"          (the decoder cannot start)
//   "failed to read archive entry: {}"            (not gzip, corrupt gzip, cut or bad header,
//                                                  extension header over 1 MiB)
//   "package archive contains too many entries: exceeded limit of {}"
//                                                 (member number max_entries + 1, of any type)
//   "archive entry path is invalid: {}"
//   "package archive contains unsafe path: {}"    (absolute, "..", leading "." component, empty)
//   "package archive contains a path nested too deeply: exceeded limit of {} components"
//                                                 (kMaxArchivePathDepth)
//   "package archive contains too many directories: exceeded limit of {}"
//                                                 (max_entries, as for members: every directory the
//                                                  run creates counts once, named by a directory member
//                                                  or implied as a parent of any member; checked before
//                                                  the directory, or the file's parents, are created)
//   "archive entry size is invalid: {}"           (negative or over-64-bit base-256 size, ...)
//   "package archive is too large"                (the size total overflows)
//   "package archive decompressed content is too large: exceeded limit of {} bytes"
//                                                 (declared file sizes summed; checked before the
//                                                  file is created; a total equal to the limit passes;
//                                                  or, with the budget as the limit, the unwritten
//                                                  bytes above, checked before they are read)
//   "package archive contains unsupported entry type at: {}"   (path)
//   "failed to extract package archive: {}"       (cut body, file-system failure)
// A member's path, and a pax size record's text, are quoted as the short
// escaped excerpt of platform::text::excerpt_for_message: the archive
// chose every byte of them. A failure leaves the members written so far on
// disk; the caller owns the directory and deletes it.
error::Result<void> extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                                    std::uint64_t max_extracted_bytes, std::uint64_t max_entries);

}  // namespace vesnar::source::archive
