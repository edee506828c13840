// Archive extraction: the member loop with its limits, and the writing of
// files and directories below the destination.
#include "source/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/archive/archive.h"
#include "source/path.h"

namespace vesnar::source::archive {
namespace {

namespace tar = vesnar::platform::archive;

constexpr std::size_t kCopyBuffer = 64 * 1024;

bool is_skipped(char type) {
  switch (type) {
    case '1': case '2': case 'L': case 'K': case 'g': case 'x':
      return true;
    default:
      return false;
  }
}

// The destination joined with the member path, with empty and "." components
// dropped. The path already passed relative_path_is_safe, so every remaining
// component is a plain name.
std::filesystem::path target_of(const std::filesystem::path& destination, std::string_view path) {
  std::filesystem::path out = destination;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

error::Result<void> make_directories(const std::filesystem::path& dir, std::string_view member) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return error::failf("failed to extract package archive: failed to create directory for {}: {}", member, ec.message());
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

error::Result<void> write_file(tar::TarReader& reader, const std::filesystem::path& target, std::string_view member,
                               std::vector<char>& buffer) {
  if (auto r = make_directories(target.parent_path(), member); !r) return r;
  // O_NOFOLLOW: extraction never creates links, so a link here is not ours.
  Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (out.fd < 0) {
    return error::failf("failed to extract package archive: failed to create {}: {}", member, std::strerror(errno));
  }
  for (;;) {
    auto got = reader.read_body(buffer);
    if (!got) return error::failf("failed to extract package archive: {}: {}", member, got.error().message);
    if (*got == 0) break;
    const char* at = buffer.data();
    std::size_t left = *got;
    while (left > 0) {
      ssize_t n = ::write(out.fd, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error::failf("failed to extract package archive: failed to write {}: {}", member, std::strerror(errno));
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) {
    return error::failf("failed to extract package archive: failed to write {}: {}", member, std::strerror(errno));
  }
  return {};
}

}  // namespace

error::Result<void> extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                                    std::uint64_t max_extracted_bytes, std::uint64_t max_entries) {
  auto file = tar::FileSource::open(archive_path);
  if (!file) {
    return error::failf("failed to open package archive {}: {}", path::lossy_path_text(archive_path), file.error().message);
  }
  auto gzip = tar::GzipSource::create(**file);
  if (!gzip) return error::failf("failed to read package archive: {}", gzip.error().message);
  tar::TarReader reader(**gzip);

  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t members = 0;
  std::uint64_t total = 0;
  std::uint64_t unwritten = 0;
  const std::uint64_t unwritten_limit = std::max(max_extracted_bytes, kMinUnwrittenBytes);
  for (;;) {
    // Counted before the read and before the type is known, so skipped
    // members (links) count against the limit too.
    bool overflowed = members == std::numeric_limits<std::uint64_t>::max();
    if (!overflowed) ++members;
    auto next = reader.next();
    if (!next) return error::failf("failed to read archive entry: {}", next.error().message);
    if (!*next) return {};
    const tar::Entry& entry = **next;
    if (overflowed) return error::fail("package archive contains too many entries");
    if (members > max_entries) {
      return error::failf("package archive contains too many entries: exceeded limit of {}", max_entries);
    }
    // Bodies that are decompressed but never written (links, directories,
    // pax globals, extension headers) have their own budget, so a tiny
    // archive cannot make the run inflate gigabytes only to skip them.
    std::uint64_t unwritten_here = entry.extension_bytes;
    if ((is_skipped(entry.type) || entry.type == '5') && entry.size) {
      unwritten_here = *entry.size > std::numeric_limits<std::uint64_t>::max() - unwritten_here
                           ? std::numeric_limits<std::uint64_t>::max()
                           : unwritten_here + *entry.size;
    }
    if (unwritten_here > unwritten_limit - unwritten) {
      return error::failf("package archive decompressed content is too large: exceeded limit of {} bytes",
                          unwritten_limit);
    }
    unwritten += unwritten_here;
    if (is_skipped(entry.type)) continue;
    if (entry.path_error) return error::failf("archive entry path is invalid: {}", *entry.path_error);
    if (!path::relative_path_is_safe(entry.path)) {
      return error::failf("package archive contains unsafe path: {}", entry.path);
    }
    std::filesystem::path target = target_of(destination, entry.path);
    if (entry.type == '5') {
      if (auto r = make_directories(target, entry.path); !r) return r;
      continue;
    }
    if (entry.type != '0' && entry.type != '\0') {
      return error::failf("package archive contains unsupported entry type at: {}", entry.path);
    }
    if (!entry.size) return error::failf("archive entry size is invalid: {}", entry.size.error().message);
    if (*entry.size > std::numeric_limits<std::uint64_t>::max() - total) {
      return error::fail("package archive is too large");
    }
    total += *entry.size;
    if (total > max_extracted_bytes) {
      return error::failf("package archive decompressed content is too large: exceeded limit of {} bytes",
                          max_extracted_bytes);
    }
    if (auto r = write_file(reader, target, entry.path, buffer); !r) return r;
  }
}

}  // namespace vesnar::source::archive
