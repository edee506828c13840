// platform/archive: streaming reading of gzip-compressed tar archives.
//
// Three byte sources stack on each other and a tar reader sits on top:
//
//   FileSource (32 KiB buffer) -> GzipSource (zlib) -> TarReader
//
// Everything streams: no member is held in memory whole, memory use is
// constant in the archive size except for extension headers (long names and
// pax records), which are capped at `kMaxExtensionHeaderBytes` each.
//
// Formats read:
//   - POSIX ustar headers, with the 155-byte "prefix" field joined to the name;
//   - old GNU headers ("ustar  " magic; the prefix area is not a name there);
//   - GNU long names ('L') and long link names ('K'), and pax extended headers
//     ('x') with the records "path", "linkpath" and "size", folded into the
//     member that follows: those headers are never reported as members;
//   - octal and base-256 numeric size fields (a negative or over-64-bit
//     base-256 size is refused).
// Everything else (pax global headers 'g', links, devices, FIFOs, sparse files,
// unknown flags) is reported as a member with its raw type flag; the reader
// never interprets it, and it is the caller's business to refuse it.
//
// End of archive: the first all-zero header block, or the end of the data
// exactly at a block boundary. Nothing after that block is read. The gzip
// source decodes exactly one gzip member; bytes after it are never decoded.
//
// Nothing here touches the file system beyond opening the archive file;
// writing members is the caller's job. None of these types is thread-safe;
// each is movable, none copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesnar::platform::archive {

// One failure: a lower-case text without a final period, naming what went
// wrong ("unexpected end of archive inside a header", "corrupt gzip data:
// invalid distance too far back", ...). Callers fold it into their own message.
struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Largest body of a single extension header (GNU long name or link name,
// pax extended header) the reader accepts: 1 MiB.
inline constexpr std::uint64_t kMaxExtensionHeaderBytes = 1024 * 1024;

// Most extension headers the reader folds into one member. Real archives
// use at most three ('x', 'L', 'K'); the cap stops a stream of thousands of
// tiny extension headers from being read without ever yielding a member.
inline constexpr std::size_t kMaxExtensionHeadersPerMember = 16;

// Read buffer of FileSource.
inline constexpr std::size_t kFileBufferBytes = 32 * 1024;

// A forward-only stream of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes into `out`. Returns the number read; 0 only
  // at the end of the stream (or for an empty `out`). After an error the
  // source is unusable.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
};

// Bytes held by the caller; the memory must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<char> out) override;

 private:
  std::string_view bytes_;
};

// A file read through a kFileBufferBytes buffer.
class FileSource final : public ByteSource {
 public:
  // Opens `path` for reading; the error is the system's text
  // ("No such file or directory").
  static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  Result<std::size_t> read(std::span<char> out) override;

 private:
  explicit FileSource(int fd);
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Decompresses one gzip member from `inner` (which it does not own and which
// must outlive it). Input that is not gzip data fails on the first read
// ("corrupt gzip data: incorrect header check"); a stream cut before the
// member's trailer fails with "unexpected end of gzip stream"; bad deflate
// data or a CRC or length mismatch with "corrupt gzip data: ...". After the first member, read()
// returns 0 and nothing more is taken from `inner` or decoded.
class GzipSource final : public ByteSource {
 public:
  static Result<std::unique_ptr<GzipSource>> create(ByteSource& inner);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  Result<std::size_t> read(std::span<char> out) override;

 private:
  struct State;
  explicit GzipSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One member as the tar reader reports it, extension headers already folded in.
struct Entry {
  // The header's type flag as stored: '0' or '\0' regular file, '5' directory,
  // '1' hard link, '2' symbolic link, 'g' pax global header, anything else.
  // A member whose pax header carries "GNU.sparse.*" records is reported as
  // 'S' (GNU sparse): its body is a sparse map, not the file's content.
  char type = '0';
  // Effective path: pax "path", else the GNU long name, else the ustar prefix
  // and name joined by "/", else the name. Bytes as stored (no decoding).
  std::string path;
  // Effective link target: pax "linkpath", else the GNU long link name, else
  // the header's link name. Empty for non-links.
  std::string link_target;
  // Effective body size (pax "size" overrides the header), or why it could
  // not be read. With an error the member's body cannot be skipped, so the
  // next TarReader::next() fails.
  Result<std::uint64_t> size = 0;
  // Set when `path` cannot serve as a path (it holds a NUL byte, possible
  // only through a pax record).
  std::optional<std::string> path_error;
  // Body bytes of the extension headers folded into this member (what was
  // read for them besides their 512-byte header blocks and padding).
  std::uint64_t extension_bytes = 0;
};

// Reads tar members one by one from `source` (not owned; must outlive it).
class TarReader {
 public:
  explicit TarReader(ByteSource& source);

  // Moves to the next member, skipping whatever is left of the current one's
  // body. Returns the member, or nullopt at the end of the archive. Errors:
  // a header cut short ("unexpected end of archive inside a header"), a bad
  // checksum, an extension header over kMaxExtensionHeaderBytes, more than
  // kMaxExtensionHeadersPerMember extension headers in a row, an
  // unreadable size on the previous member or an extension header, the
  // source's own errors. After an error the reader is unusable.
  Result<std::optional<Entry>> next();

  // Reads the current member's body: up to out.size() bytes, 0 once all
  // `size` bytes were delivered. A body cut short fails with "unexpected end
  // of archive inside an entry body".
  Result<std::size_t> read_body(std::span<char> out);

 private:
  Result<void> read_exact(char* out, std::size_t n, const char* where);
  Result<void> skip(std::uint64_t n, const char* where);
  Result<std::string> read_extension(std::uint64_t size);

  ByteSource& source_;
  std::uint64_t body_left_ = 0;     // bytes of the current body not yet read
  std::uint64_t padding_left_ = 0;  // padding after it up to the block boundary
  bool size_unknown_ = false;       // the current member's size was refused
  bool done_ = false;
};

// Parses a numeric tar header field (octal, optionally space/NUL padded, or
// base-256 when the first byte has its top bit set). Exposed for tests.
Result<std::uint64_t> parse_numeric_field(std::string_view field);

}  // namespace vesnar::platform::archive
