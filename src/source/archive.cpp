// source::archive staging: download, fingerprint, extraction and root.
#include "platform/text/path_text.h"
#include "source/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "lint/source/path.h"
#include "platform/http/http.h"
#include "platform/text/hex.h"
#include "source/archive_request.h"
#include "source/blocking.h"
#include "source/extract.h"
#include "source/load.h"
#include "source/path.h"
#include "source/staging.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::source::archive {

namespace fs = std::filesystem;
namespace http = platform::http;
using platform::text::path_for_message;

namespace {

constexpr const char* kManifest = "vesnar-package.toml";
constexpr std::size_t kHashBuffer = 64 * 1024;

std::string os_error(int errnum) { return lint::source::path::os_error_text(errnum); }

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One download, shared by the staging task and the transfer's callbacks. The
// callbacks run on the blocking-pool thread of the transfer and may outlive a
// cancelled await, so they own this state with the task; whichever lets go
// last closes the file and deletes the temporary directory.
struct Download {
  enum class Phase {
    Head,     // no final response yet
    Preview,  // an error status: collecting the start of its body
    Body,     // a success status: streaming the body into the archive file
  };

  explicit Download(std::uint64_t max_bytes) : limit(max_bytes) {}
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() {
    if (fd >= 0) ::close(fd);
  }

  const std::uint64_t limit;
  Phase phase = Phase::Head;
  http::ResponseHead head;
  std::string preview;
  std::optional<types::TempDir> temp;
  fs::path archive;
  int fd = -1;
  std::uint64_t total = 0;
  // Why a callback stopped the transfer.
  std::optional<error::VesnarError> failure;

  // Closes the file and deletes the temporary directory now, rather than
  // whenever the transfer job lets go of this state.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    temp.reset();
  }

  bool stop(error::VesnarError why) {
    failure = std::move(why);
    return false;
  }

  bool on_head(const http::ResponseHead& final_head) {
    head = final_head;
    if (head.status < 200 || head.status > 299) {
      phase = Phase::Preview;
      return true;
    }
    // Checked before anything touches the disk.
    if (auto declared = head.content_length(); declared && *declared > limit) {
      return stop(error::VesnarError(
          fmt::format("package archive is too large: {} bytes exceeds limit of {} bytes", *declared, limit)));
    }
    auto created = types::TempDir::create();
    if (!created) return stop(std::move(created.error()));
    temp = std::move(*created);
    archive = temp->path() / "package.tar.gz";
    fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return stop(error::VesnarError(
          fmt::format("failed to create package archive {}: {}", path_for_message(archive), os_error(errno))));
    }
    phase = Phase::Body;
    return true;
  }

  bool on_body(std::string_view chunk) {
    if (phase == Phase::Preview) {
      preview.append(chunk.substr(0, kErrorPreviewBytes - preview.size()));
      // The rest of an error body is never read.
      return preview.size() < kErrorPreviewBytes;
    }
    if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - total) {
      return stop(error::VesnarError("package archive is too large"));
    }
    total += chunk.size();
    // Enforced here too: a server may declare no length, or a false one.
    if (total > limit) {
      return stop(error::VesnarError(fmt::format("package archive is too large: exceeded limit of {} bytes", limit)));
    }
    if (!write_all(fd, chunk)) {
      return stop(error::VesnarError(fmt::format("failed to write package archive: {}", os_error(errno))));
    }
    return true;
  }
};

// Runs `job` on the blocking pool with the temporary directory lent to it:
// if the awaiting task is cancelled, the running job keeps the directory
// alive and deletes it when it ends, so a job never writes into a directory
// being deleted. Otherwise the directory comes back to `dir`.
template <typename Job>
asio::awaitable<std::expected<std::invoke_result_t<Job&>, std::string>> run_with_dir(types::TempDir& dir, Job job) {
  auto owner = std::make_shared<types::TempDir>(std::move(dir));
  auto pending = blocking::run([owner, job = std::move(job)]() mutable { return job(); });
  auto result = co_await std::move(pending);
  dir = std::move(*owner);
  co_return result;
}

// run_with_dir for one file-system call: a lost job reads as the I/O error
// "background task failed".
template <typename Job>
asio::awaitable<std::invoke_result_t<Job&>> io_with_dir(types::TempDir& dir, Job job) {
  auto pending = run_with_dir(dir, std::move(job));
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(std::string(path::kBackgroundTaskFailed));
  co_return std::move(*result);
}

struct CloseJob {
  int fd;
  std::expected<void, std::string> operator()() const {
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
  }
};

struct CreateDirectoryJob {
  fs::path directory;
  std::expected<void, std::string> operator()() const {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    return {};
  }
};

using DirectoryResult = std::expected<std::optional<fs::path>, std::string>;

struct SingleDirectoryJob {
  fs::path extract;
  DirectoryResult operator()() const {
    std::error_code ec;
    fs::directory_iterator it(extract, ec);
    std::optional<fs::path> found;
    std::size_t directories = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (ec) break;
      if (status.type() != fs::file_type::directory) continue;
      ++directories;
      found = it->path();
    }
    if (ec) return std::unexpected(os_error(ec.value()));
    if (directories != 1) return std::nullopt;
    return found;
  }
};

// Streams the body of a GET for `url` into a new temporary directory (or
// collects an error status's preview). Returns the download state once the
// transfer has ended, or the staging's failure.
asio::awaitable<error::Result<std::shared_ptr<Download>>> download(http::Request request, std::string url,
                                                                    const types::SourceOptions& options) {
  auto state = std::make_shared<Download>(options.max_download_bytes);
  request.on_head = [state](const http::ResponseHead& head) { return state->on_head(head); };
  request.on_body = [state](std::string_view chunk) { return state->on_body(chunk); };
  auto pending = send_archive_request(std::move(request));
  http::Result<http::ResponseHead> sent = co_await std::move(pending);
  // The transfer has ended; only a successful download keeps its file.
  if (state->failure || !sent || state->phase != Download::Phase::Body) state->discard();
  if (state->failure) co_return std::unexpected(std::move(*state->failure));
  if (!sent && sent.error().kind != http::ErrorKind::Stopped) {
    switch (state->phase) {
      case Download::Phase::Head:
        co_return error::failf("failed to fetch package archive: {}", transport_failure(sent.error(), url));
      case Download::Phase::Preview:
        co_return error::failf("failed to read error response: {}", sent.error().message);
      case Download::Phase::Body:
        co_return error::failf("failed to read package archive: {}", sent.error().message);
    }
  }
  if (state->phase == Download::Phase::Preview) {
    const std::string preview = preview_text(state->preview);
    co_return error::failf("failed to fetch package archive: HTTP {}{}{}", http::status_text(state->head.status),
                           preview.empty() ? std::string() : ": " + preview,
                           auth_failure_hint(state->head.status, url, options));
  }
  co_return state;
}

// What the steps after the download yield.
struct Unpacked {
  types::SourceFingerprint fingerprint;
  fs::path root;
};

// Closes and fingerprints the downloaded archive, extracts it into
// "extract" in `dir` and finds the package root there.
asio::awaitable<error::Result<Unpacked>> unpack(types::TempDir& dir, Download& done, const uri::SourceUri& address,
                                                const std::string& source, const types::SourceOptions& options) {
  const fs::path archive = done.archive;
  auto closing = io_with_dir(dir, CloseJob{std::exchange(done.fd, -1)});
  if (auto closed = co_await std::move(closing); !closed) {
    co_return error::failf("failed to write package archive: {}", closed.error());
  }

  std::optional<types::SourceFingerprint> fingerprint = response_fingerprint(done.head);
  if (!fingerprint) {
    auto hashing = run_with_dir(dir, [archive] { return content_hash_fingerprint(archive); });
    auto hashed = co_await std::move(hashing);
    if (!hashed) {
      co_return error::failf("failed to read package archive {}: {}", path_for_message(archive),
                             path::kBackgroundTaskFailed);
    }
    if (!*hashed) co_return std::unexpected(std::move(hashed->error()));
    fingerprint = std::move(**hashed);
  }

  const fs::path extract = dir.path() / "extract";
  auto creating = io_with_dir(dir, CreateDirectoryJob{extract});
  if (auto created = co_await std::move(creating); !created) {
    co_return error::failf("failed to create extraction directory: {}", created.error());
  }
  auto extracting = run_with_dir(dir, [archive, extract, max_bytes = options.max_extracted_bytes,
                                       max_entries = options.max_archive_entries] {
    return extract_archive(archive, extract, max_bytes, max_entries);
  });
  auto extracted = co_await std::move(extracting);
  if (!extracted) co_return error::failf("archive extraction task failed: {}", extracted.error());
  if (!*extracted) co_return std::unexpected(std::move(extracted->error()));

  error::Result<fs::path> root;
  if (address.subdir) {
    auto selecting = select_archive_subdir(extract, *address.subdir, source);
    root = co_await std::move(selecting);
  } else {
    auto inferring = infer_archive_package_root(extract, source);
    root = co_await std::move(inferring);
  }
  if (!root) co_return std::unexpected(std::move(root.error()));
  co_return Unpacked{std::move(*fingerprint), std::move(*root)};
}

}  // namespace

std::string preview_text(std::string_view bytes) { return platform::text::excerpt_for_message(bytes, kErrorPreviewBytes); }

error::Result<types::SourceFingerprint> content_hash_fingerprint(const fs::path& path) {
  auto failure = [&path](int errnum) {
    return error::failf("failed to read package archive {}: {}", path_for_message(path), os_error(errnum));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  std::unique_ptr<char[]> buffer(new char[kHashBuffer]);
  int read_error = 0;
  while (ok) {
    const ssize_t n = ::read(fd, buffer.get(), kHashBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = errno;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  if (read_error != 0) return failure(read_error);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return error::failf("failed to read package archive {}: SHA-256 digest failed", path_for_message(path));
  }
  return types::SourceFingerprint::content_hash("sha256:" + platform::text::hex_encode(std::span<const unsigned char>(digest, length)));
}

asio::awaitable<error::Result<std::optional<fs::path>>> single_archive_directory(fs::path extract) {
  auto job = blocking::run_io(SingleDirectoryJob{std::move(extract)});
  DirectoryResult found = co_await std::move(job);
  if (!found) co_return error::failf("failed to inspect package archive: {}", found.error());
  co_return std::move(*found);
}

asio::awaitable<error::Result<fs::path>> infer_archive_package_root(fs::path extract, std::string source) {
  auto top = path::async_is_file(extract / kManifest);
  if (co_await std::move(top)) co_return extract;
  auto listing = single_archive_directory(extract);
  auto single = co_await std::move(listing);
  if (!single) co_return std::unexpected(std::move(single.error()));
  if (*single) {
    auto wrapped = path::async_is_file(**single / kManifest);
    if (co_await std::move(wrapped)) co_return std::move(**single);
  }
  co_return error::failf("package archive from `{}` does not contain a clear package root; use #:subdir", source);
}

asio::awaitable<error::Result<fs::path>> select_archive_subdir(fs::path extract, std::string subdir,
                                                              std::string source) {
  if (!path::relative_path_is_safe(subdir)) co_return error::failf("package source subdir is unsafe: {}", subdir);
  auto from_top = path::select_subdir(extract, subdir, source);
  auto first = co_await std::move(from_top);
  if (first) co_return first;
  // Many archive producers wrap the tree in one directory; "#:subdir" may
  // name a directory inside it.
  auto listing = single_archive_directory(extract);
  auto single = co_await std::move(listing);
  if (!single) co_return std::unexpected(std::move(single.error()));
  if (*single) {
    auto from_wrapper = path::select_subdir(std::move(**single), subdir, source);
    auto second = co_await std::move(from_wrapper);
    if (second) co_return second;
  }
  co_return first;
}

asio::awaitable<error::Result<types::LoadedPackageSource>> stage_https_archive(std::string source,
                                                                              uri::SourceUri address,
                                                                              types::SourceOptions options) {
  auto prepared = prepare_archive_request(address, http::Method::Get, options);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const std::string url = prepared->url;
  auto fetching = download(std::move(prepared->request), url, options);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // The transfer has ended: no callback touches the state any more.
  Download& done = **fetched;
  if (!done.temp) co_return error::fail("failed to fetch package archive: response ended before its head");
  staging::StagingDir staging(std::move(*done.temp));
  done.temp.reset();

  auto unpacking = unpack(staging.dir(), done, address, source, options);
  auto unpacked = co_await std::move(unpacking);
  if (!unpacked) {
    auto discarding = staging.discard();
    co_await std::move(discarding);
    co_return std::unexpected(std::move(unpacked.error()));
  }
  types::StagedPackage staged{std::move(unpacked->root), std::move(staging).keep()};
  co_return load::loaded_single_layer(std::move(source), std::move(staged), std::move(unpacked->fingerprint), false);
}

}  // namespace vesnar::source::archive
