// source::layer::files: regular-file reads, byte comparison, writes and
// copies on plain descriptors.
#include "source/layer/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lint/source/path.h"
#include "platform/text/utf8.h"

namespace vesnar::source::layer::files {

namespace {

constexpr std::size_t kBuffer = 64 * 1024;

using lint::source::path::os_error_text;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close can be reported.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// An open descriptor of a regular file and its size, or the error text. The
// type is checked before opening (so a FIFO or device is never opened) and
// again on the descriptor (in case the entry was swapped in between).
std::expected<std::pair<int, off_t>, std::string> open_regular(const std::filesystem::path& path, Links links) {
  struct stat info{};
  const int looked = links == Links::Follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (looked != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno == ELOOP ? std::string(kNotRegularFile) : os_error_text(errno));
  if (::fstat(fd, &info) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(os_error_text(saved));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(kNotRegularFile));
  }
  return std::pair<int, off_t>{fd, info.st_size};
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on error.
ssize_t read_full(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A descriptor for writing `path` from its start, created with `mode`
// (before the umask) when absent; a link there is not followed. A regular
// file there whose bits keep us from writing it (copied from a base
// installed read-only) is replaced by a new file with the same bits: the
// composition directory is ours to change.
std::expected<int, std::string> open_for_writing(const std::filesystem::path& path, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, mode);
  if (fd >= 0) return fd;
  const int denied = errno;
  struct stat info{};
  if (denied != EACCES || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(os_error_text(denied));
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_text(errno));
  fd = ::open(path.c_str(), kFlags | O_EXCL, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (::fchmod(fd, info.st_mode & 07777) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(os_error_text(saved));
  }
  return fd;
}

}  // namespace

std::expected<std::string, std::string> read_regular_text(const std::filesystem::path& path, Links links) {
  auto opened = open_regular(path, links);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(opened->first);
  std::string data;
  if (opened->second > 0) data.reserve(static_cast<std::size_t>(opened->second));
  char buffer[kBuffer];
  for (;;) {
    const ssize_t n = read_full(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(os_error_text(errno));
    data.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  if (!platform::text::is_valid_utf8(data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return data;
}

bool same_regular_file_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto first = open_regular(a, Links::Follow);
  if (!first) return false;
  Fd fa(first->first);
  auto second = open_regular(b, Links::Follow);
  if (!second) return false;
  Fd fb(second->first);
  if (first->second != second->second) return false;
  char left[kBuffer];
  char right[kBuffer];
  for (;;) {
    const ssize_t n = read_full(fa.get(), left, kBuffer);
    const ssize_t m = read_full(fb.get(), right, kBuffer);
    if (n < 0 || m < 0 || n != m) return false;
    if (std::memcmp(left, right, static_cast<std::size_t>(n)) != 0) return false;
    if (static_cast<std::size_t>(n) < kBuffer) return true;
  }
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto opened = open_for_writing(path, 0666);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(*opened);
  if (auto written = write_all(fd.get(), bytes.data(), bytes.size()); !written) return written;
  if (fd.close() != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> copy_regular_file(const std::filesystem::path& source,
                                                   const std::filesystem::path& target) {
  auto opened = open_regular(source, Links::Refuse);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd in(opened->first);
  struct stat info{};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  const mode_t mode = info.st_mode & 0777;
  auto created = open_for_writing(target, mode);
  if (!created) return std::unexpected(std::move(created.error()));
  Fd out(*created);
  // An existing target keeps its old mode through O_CREAT; set it here.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(os_error_text(errno));
  char buffer[kBuffer];
  for (;;) {
    const ssize_t n = read_full(in.get(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (auto written = write_all(out.get(), buffer, static_cast<std::size_t>(n)); !written) return written;
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  if (out.close() != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace vesnar::source::layer::files
