// lint::source: adding a disk document with its blocking work on the
// runtime's blocking pool. Kept apart from source.cpp so that only this file
// compiles the runtime's Asio templates.
#include <exception>

#include "lint/source/path.h"
#include "lint/source/source.h"
#include "platform/runtime/runtime.h"

namespace vesnar::lint::source {

namespace runtime = platform::runtime;

namespace {

struct ContainmentJob {
  std::filesystem::path root;
  std::filesystem::path full;
  std::optional<std::string> operator()() const { return path::path_containment_error(root, full); }
};

struct ReadJob {
  std::filesystem::path full;
  FileRead operator()() const { return read_text_file(full); }
};

}  // namespace

asio::awaitable<void> SourceStore::add_disk_document_async(DocumentKind kind, std::filesystem::path relative) {
  if (has_path(path::package_path(relative))) co_return;
  const std::filesystem::path full = root / relative;
  std::optional<std::string> containment;
  FileRead read;
  std::exception_ptr failure;
  // Each job is built as a named local before it is awaited: g++ 12
  // mishandles temporaries with destructors (such as these jobs) inside
  // a co_await expression and may destroy them twice.
  try {
    auto check = runtime::run_blocking(ContainmentJob{root, full});
    containment = co_await std::move(check);
    if (!containment && !overlay_applies(relative)) {
      auto load = runtime::run_blocking(ReadJob{full});
      read = co_await std::move(load);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
    // Whichever job was lost, nothing about the file is known: report the
    // loss as a failed read, with no overlay standing in.
    containment = std::string(kBackgroundTaskFailed);
  }
  add_read_document(std::move(kind), relative, std::move(containment), std::move(read));
}

}  // namespace vesnar::lint::source
