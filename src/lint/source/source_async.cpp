// lint::source: adding a disk document with its blocking work on the
// runtime's blocking pool. Kept apart from source.cpp so that only this file
// compiles the runtime's Asio templates.
#include <exception>

#include "lint/source/path.h"
#include "lint/source/source.h"
#include "platform/runtime/runtime.h"

namespace vesnar::lint::source {

namespace runtime = platform::runtime;

asio::awaitable<void> SourceStore::add_disk_document_async(DocumentKind kind, std::filesystem::path relative) {
  if (has_path(path::package_path(relative))) co_return;
  const std::filesystem::path full = root / relative;
  std::optional<std::string> containment;
  FileRead read;
  std::exception_ptr failure;
  try {
    containment = co_await runtime::run_blocking(
        [root = root, full] { return path::path_containment_error(root, full); });
    if (!containment && !overlay_applies(relative)) {
      read = co_await runtime::run_blocking([full] { return read_text_file(full); });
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
