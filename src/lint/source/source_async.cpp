// lint::source: adding disk documents with their blocking work on the
// runtime's blocking pool, one job per batch. Kept apart from source.cpp so that only this file
// compiles the runtime's Asio templates.
#include <exception>

#include "lint/source/path.h"
#include "lint/source/source.h"
#include "platform/runtime/runtime.h"

namespace vesnar::lint::source {

namespace runtime = platform::runtime;

namespace {

struct BatchJob {
  std::filesystem::path root;
  std::vector<ReadRequest> requests;
  BatchReader reader;
  std::vector<DocumentRead> operator()() const { return reader(root, requests); }
};

}  // namespace

asio::awaitable<void> SourceStore::add_disk_document_async(DocumentKind kind, std::filesystem::path relative) {
  std::vector<PendingDocument> batch;
  batch.push_back(PendingDocument{std::move(kind), std::move(relative)});
  auto add = add_disk_documents_async(std::move(batch));
  co_await std::move(add);
}

asio::awaitable<void> SourceStore::add_disk_documents_async(std::vector<PendingDocument> batch, BatchReader reader) {
  std::vector<ReadRequest> requests;
  requests.reserve(batch.size());
  for (const auto& document : batch) {
    requests.push_back(ReadRequest{root / document.relative, !overlay_applies(document.relative),
                                   has_path(path::package_path(document.relative))});
  }
  std::vector<DocumentRead> reads;
  std::exception_ptr failure;
  // The job is built as a named local before it is awaited: g++ 12
  // mishandles temporaries with destructors (such as this job) inside a
  // co_await expression and may destroy them twice.
  try {
    auto job = runtime::run_blocking(BatchJob{root, std::move(requests), std::move(reader)});
    reads = co_await std::move(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
    // Nothing about any file of the batch is known: each reads as a failed
    // read, with no overlay standing in.
    reads.assign(batch.size(), DocumentRead{std::string(kBackgroundTaskFailed), {}});
  }
  for (std::size_t i = 0; i < batch.size() && i < reads.size(); ++i) {
    add_read_document(std::move(batch[i].kind), batch[i].relative, std::move(reads[i].containment_error),
                      std::move(reads[i].read));
  }
}

}  // namespace vesnar::lint::source
