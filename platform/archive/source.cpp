// Plain byte sources: caller-held memory and a buffered file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/archive/archive.h"

namespace vesnar::platform::archive {

Result<std::size_t> MemorySource::read(std::span<char> out) {
  std::size_t n = std::min(out.size(), bytes_.size());
  std::memcpy(out.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error{std::strerror(errno)});
  return std::unique_ptr<FileSource>(new FileSource(fd));
}

FileSource::FileSource(int fd) : fd_(fd), buffer_(new char[kFileBufferBytes]) {}

FileSource::~FileSource() { ::close(fd_); }

Result<std::size_t> FileSource::read(std::span<char> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // A large request bypasses the buffer instead of copying through it.
    char* target = out.size() >= kFileBufferBytes ? out.data() : buffer_.get();
    std::size_t want = out.size() >= kFileBufferBytes ? out.size() : kFileBufferBytes;
    ssize_t got;
    do {
      got = ::read(fd_, target, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(Error{std::strerror(errno)});
    if (target == out.data()) return static_cast<std::size_t>(got);
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    if (end_ == 0) return 0;
  }
  std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

}  // namespace vesnar::platform::archive
