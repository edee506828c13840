// source::layer::files: the blocking file reads and writes of layer
// composition, made so that nothing but a regular file is ever opened.
// Layers may come from directories a caller does not control: a FIFO there
// would block a read forever and a device would never end, so every reader
// checks the type before opening and again on the open descriptor.
//
// Error texts are the system's ("No such file or directory (os error 2)"),
// kNotRegularFile for an entry of another type, and "stream did not contain
// valid UTF-8" for text that is not UTF-8. All functions block.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesnar::source::layer::files {

// The error text of an entry that is not a regular file.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Whether a symbolic link at the path itself is followed or refused.
enum class Links { Follow, Refuse };

// The whole content of the regular file at `path`, which must be UTF-8.
// With Links::Refuse a symbolic link at `path` fails with kNotRegularFile.
std::expected<std::string, std::string> read_regular_text(const std::filesystem::path& path, Links links);

// Whether both paths are regular files (links followed) of the same length
// and bytes. Any failure to open or read either gives false. Reads in
// pieces; stops at the first difference.
bool same_regular_file_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes `bytes` over the file at `path` (created with mode 0666 before the
// umask, truncated when it exists, keeping its bits; a link there is not
// followed). A read-only file there is replaced by one with the same bits.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

// Copies the regular file `source` (a link there is refused) over `target`
// (replaced even when read-only): its bytes and its permission bits.
std::expected<void, std::string> copy_regular_file(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

}  // namespace vesnar::source::layer::files
