// Archive extraction: the member loop with its limits, and the writing of
// files and directories below the destination.
#include "platform/text/path_text.h"
#include "source/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/hash/keyed_hash.h"
#include "platform/text/excerpt.h"
#include "source/path.h"

namespace vesnar::source::archive {
namespace {

namespace tar = vesnar::platform::archive;

constexpr std::size_t kCopyBuffer = 64 * 1024;

// A member's name, or other text of the archive's, as a message quotes it:
// a short escaped excerpt, since the archive chose every byte of it.
std::string shown(std::string_view text) { return platform::text::excerpt_for_message(text); }

bool is_skipped(char type) {
  switch (type) {
    case '1': case '2': case 'L': case 'K': case 'g': case 'x':
      return true;
    default:
      return false;
  }
}

// The member path's components with empty and "." ones dropped; the path
// already passed relative_path_is_safe, so each is a plain name. Nothing when
// there are more than kMaxArchivePathDepth: the split stops there, so a
// hostile path of a million components costs no more than a short one.
std::optional<std::vector<std::string_view>> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (out.size() == kMaxArchivePathDepth) return std::nullopt;
      out.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::filesystem::path target_of(const std::filesystem::path& destination, std::span<const std::string_view> components) {
  std::filesystem::path out = destination;
  for (std::string_view part : components) out /= std::string(part);
  return out;
}

// Every directory a run creates, named by a member or implied as a parent,
// counted once. Each is known by its parent's number and its own name, so
// memory grows with the names of new directories, not with depth times path
// length.
class DirectoryLedger {
 public:
  explicit DirectoryLedger(std::uint64_t limit) : limit_(limit) {}

  // Records the directory `components` names and every parent of it; false
  // when that makes more directories than the limit.
  bool admit(std::span<const std::string_view> components) {
    std::uint64_t parent = 0;  // the destination
    for (std::string_view name : components) {
      key_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
      key_.append(name);
      auto [at, added] = known_.try_emplace(key_, known_.size() + 1);
      if (added && known_.size() > limit_) return false;
      parent = at->second;
    }
    return true;
  }

 private:
  const std::uint64_t limit_;
  platform::hash::TextMap<std::uint64_t> known_;
  std::string key_;
};

error::Result<void> make_directories(const std::filesystem::path& dir, std::string_view member) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return error::failf("failed to extract package archive: failed to create directory for {}: {}", shown(member),
                        ec.message());
  }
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
    return error::failf("failed to extract package archive: failed to create {}: {}", shown(member),
                        std::strerror(errno));
  }
  for (;;) {
    auto got = reader.read_body(buffer);
    if (!got) return error::failf("failed to extract package archive: {}: {}", shown(member), got.error().message);
    if (*got == 0) break;
    const char* at = buffer.data();
    std::size_t left = *got;
    while (left > 0) {
      ssize_t n = ::write(out.fd, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return error::failf("failed to extract package archive: failed to write {}: {}", shown(member),
                            std::strerror(errno));
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) {
    return error::failf("failed to extract package archive: failed to write {}: {}", shown(member),
                        std::strerror(errno));
  }
  return {};
}

}  // namespace

error::Result<void> extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                                    std::uint64_t max_extracted_bytes, std::uint64_t max_entries) {
  auto file = tar::FileSource::open(archive_path);
  if (!file) {
    return error::failf("failed to open package archive {}: {}", platform::text::path_for_message(archive_path),
                        file.error().message);
  }
  auto gzip = tar::GzipSource::create(**file);
  if (!gzip) return error::failf("failed to read package archive: {}", gzip.error().message);
  tar::TarReader reader(**gzip);

  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t members = 0;
  std::uint64_t total = 0;
  std::uint64_t unwritten = 0;
  const std::uint64_t unwritten_limit = std::max(max_extracted_bytes, kMinUnwrittenBytes);
  // Directories are bounded like members: without it, a few hundred members
  // a thousand levels deep would make hundreds of thousands of them.
  DirectoryLedger directories(max_entries);
  auto too_many_directories = [max_entries] {
    return error::failf("package archive contains too many directories: exceeded limit of {}", max_entries);
  };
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
      return error::failf("package archive contains unsafe path: {}", shown(entry.path));
    }
    auto components = path_components(entry.path);
    if (!components) {
      return error::failf("package archive contains a path nested too deeply: exceeded limit of {} components",
                          kMaxArchivePathDepth);
    }
    std::filesystem::path target = target_of(destination, *components);
    if (entry.type == '5') {
      if (!directories.admit(*components)) return too_many_directories();
      if (auto r = make_directories(target, entry.path); !r) return r;
      continue;
    }
    if (entry.type != '0' && entry.type != '\0') {
      return error::failf("package archive contains unsupported entry type at: {}", shown(entry.path));
    }
    // A pax size record's text is the archive's.
    if (!entry.size) return error::failf("archive entry size is invalid: {}", shown(entry.size.error().message));
    if (*entry.size > std::numeric_limits<std::uint64_t>::max() - total) {
      return error::fail("package archive is too large");
    }
    total += *entry.size;
    if (total > max_extracted_bytes) {
      return error::failf("package archive decompressed content is too large: exceeded limit of {} bytes",
                          max_extracted_bytes);
    }
    // A safe path has at least one component: the file's own name.
    if (!directories.admit(std::span(*components).first(components->size() - 1))) return too_many_directories();
    if (auto r = write_file(reader, target, entry.path, buffer); !r) return r;
  }
}

}  // namespace vesnar::source::archive
