// Adding documents from a runtime task, with the reads on the blocking pool.
#include <gtest/gtest.h>

#include <future>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lint/source/source.h"
#include "platform/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace runtime = vesnar::platform::runtime;
using vesnar::lint::source::DocumentKind;
using vesnar::lint::source::PendingDocument;
using vesnar::lint::source::SourceStore;

// A plain function, not a capturing lambda: the coroutine frame must not
// refer to a closure that the runtime may destroy after starting the task.
asio::awaitable<void> fill(SourceStore& store) {
  // The second path normalises to the first one's package path, so it adds no document and uses up
  // no id. The ids that result are 0 for a, 1 for the missing list, 2 for the overlay and 3 for
  // the manifest.
  co_await store.add_disk_document_async(DocumentKind::variable("a"), "variables/a.toml");
  co_await store.add_disk_document_async(DocumentKind::variable("a"), "variables/./a.toml");
  co_await store.add_disk_document_async(DocumentKind::list("m"), "lists/missing.toml");
  co_await store.add_disk_document_async(DocumentKind::list("o"), "lists/overlay.toml");
  co_await store.add_disk_document_async(DocumentKind::manifest(), "bad.toml");
}

// Documents are looked up by id, so the two stores must also have numbered them in the same order.
// Equal sizes are asserted first; without that, extra documents in the actual store would go
// unnoticed. The URI comparison needs both stores to share one root.
void expect_same_documents(const SourceStore& actual, const SourceStore& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [id, doc] : expected.documents()) {
    const auto* other = actual.document(id);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->path, doc.path);
    EXPECT_EQ(other->kind, doc.kind);
    EXPECT_EQ(other->text(), doc.text());
    EXPECT_EQ(other->read_error, doc.read_error);
    EXPECT_EQ(other->client_data, doc.client_data);
    EXPECT_EQ(other->uri, doc.uri);
  }
}

TEST(SourceStoreAsync, MatchesTheBlockingStore) {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer rather than a
  // temporary's constant text.
  std::string pattern = (fs::temp_directory_path() / "vesnar-async-XXXXXX").string();
  fs::path root(mkdtemp(pattern.data()));
  fs::create_directories(root / "variables");
  std::ofstream(root / "variables/a.toml") << "x = 1\n";
  // The byte 0xFF cannot occur in valid UTF-8, so this file exists but fails to decode.
  std::ofstream(root / "bad.toml", std::ios::binary) << "\xFF";

  // No lists directory is created on disk, so lists/overlay.toml can only come from the overlay,
  // with text "o" and client data 4.
  SourceStore async_store(root, {{"lists/overlay.toml", {"o", 4}}});
  std::promise<bool> done;
  runtime::spawn([&async_store] { return fill(async_store); },
                 [&](runtime::Outcome<void> outcome) { done.set_value(outcome.has_value()); });
  // Waiting here keeps the store and the promise, both captured by reference, alive until the task
  // has finished. Returning earlier would leave the coroutine with dangling references.
  ASSERT_TRUE(done.get_future().get());

  SourceStore sync_store(root, {{"lists/overlay.toml", {"o", 4}}});
  sync_store.add_disk_document(DocumentKind::variable("a"), "variables/a.toml");
  sync_store.add_disk_document(DocumentKind::list("m"), "lists/missing.toml");
  sync_store.add_disk_document(DocumentKind::list("o"), "lists/overlay.toml");
  sync_store.add_disk_document(DocumentKind::manifest(), "bad.toml");

  ASSERT_EQ(async_store.size(), 4u);
  expect_same_documents(async_store, sync_store);
  EXPECT_EQ(async_store.document(1)->read_error, std::optional<std::string>("No such file or directory (os error 2)"));
  fs::remove_all(root);
}

// Fills a store with one batch; duplicates and a path already held
// included.
asio::awaitable<void> fill_batch(SourceStore& store, vesnar::lint::source::BatchReader reader) {
  // This document takes id 0 before the batch starts. Of the six batch entries, the first repeats
  // its path and the fourth repeats the second, so four new documents get the ids 1 to 4 in batch
  // order.
  co_await store.add_disk_document_async(DocumentKind::variable("a"), "variables/a.toml");
  std::vector<PendingDocument> batch;
  batch.push_back({DocumentKind::variable("a"), "variables/./a.toml"});
  batch.push_back({DocumentKind::list("m"), "lists/missing.toml"});
  batch.push_back({DocumentKind::list("o"), "lists/overlay.toml"});
  batch.push_back({DocumentKind::list("m"), "lists/missing.toml"});
  batch.push_back({DocumentKind::manifest(), "bad.toml"});
  batch.push_back({DocumentKind::layer("escape"), "layers/escape.toml"});
  auto add = store.add_disk_documents_async(std::move(batch), std::move(reader));
  // An asio awaitable does not start until it is awaited, and it is move-only, so the named object
  // has to be moved into co_await.
  co_await std::move(add);
}

// Two stores over one package directory, one filled by a batch and the other by blocking calls.
// Destroying the struct leaves the disk untouched, so each test ends with remove().
struct BatchStores {
  fs::path root;
  SourceStore batched;
  SourceStore sequential;
};

// Runs the batch with the given reader and then builds the reference store from the same files and
// overlays. The sequential store uses the blocking calls, not the reader, so it stays a valid
// reference even when the reader throws.
void fill_both(BatchStores& stores, vesnar::lint::source::BatchReader reader) {
  std::string pattern = (fs::temp_directory_path() / "vesnar-async-XXXXXX").string();
  stores.root = fs::path(mkdtemp(pattern.data()));
  fs::create_directories(stores.root / "variables");
  fs::create_directories(stores.root / "layers");
  std::ofstream(stores.root / "variables/a.toml") << "x = 1\n";
  std::ofstream(stores.root / "bad.toml", std::ios::binary) << "\xFF";
  // The link's target lies beside the root, not under it, so following the link leaves the
  // package. Its name is derived from the unique root name, which keeps concurrent runs apart.
  std::ofstream(stores.root.parent_path() / (stores.root.filename().string() + "-outside.toml")) << "y = 2\n";
  fs::create_symlink(stores.root.parent_path() / (stores.root.filename().string() + "-outside.toml"),
                     stores.root / "layers/escape.toml");
  const vesnar::lint::source::Overlays overlays = {{"lists/overlay.toml", {"o", 4}}};

  stores.batched = SourceStore(stores.root, overlays);
  std::promise<bool> done;
  // The reader is moved into a by-value parameter, so the coroutine frame owns it and does not
  // depend on this closure. The move empties the caller's reader, so the task can be started only
  // once.
  runtime::spawn([&stores, &reader] { return fill_batch(stores.batched, std::move(reader)); },
                 [&](runtime::Outcome<void> outcome) { done.set_value(outcome.has_value()); });
  // This holds for a throwing reader too: the task still completes normally, and the failure shows
  // up only in the documents.
  ASSERT_TRUE(done.get_future().get());

  stores.sequential = SourceStore(stores.root, overlays);
  // Listed without the duplicates and in the order in which the batch hands out ids, because the
  // comparison goes by id.
  for (const auto& [kind, rel] : std::vector<std::pair<DocumentKind, std::string>>{
           {DocumentKind::variable("a"), "variables/a.toml"},
           {DocumentKind::list("m"), "lists/missing.toml"},
           {DocumentKind::list("o"), "lists/overlay.toml"},
           {DocumentKind::manifest(), "bad.toml"},
           {DocumentKind::layer("escape"), "layers/escape.toml"}}) {
    stores.sequential.add_disk_document(kind, rel);
  }
}

// The link's target is outside the root and needs its own removal; remove_all deletes the link
// itself without following it.
void remove(const BatchStores& stores) {
  fs::remove(stores.root.parent_path() / (stores.root.filename().string() + "-outside.toml"));
  fs::remove_all(stores.root);
}

TEST(SourceStoreAsync, ABatchMatchesTheBlockingStore) {
  BatchStores stores;
  fill_both(stores, vesnar::lint::source::read_documents);
  ASSERT_EQ(stores.batched.size(), 5u);
  expect_same_documents(stores.batched, stores.sequential);
  EXPECT_EQ(stores.batched.document(3)->read_error, std::optional<std::string>("stream did not contain valid UTF-8"));
  EXPECT_EQ(stores.batched.document(4)->read_error, std::optional<std::string>("path escapes package"));
  remove(stores);
}

TEST(SourceStoreAsync, ALostBatchLeavesEveryDocumentOfItUnread) {
  BatchStores stores;
  fill_both(stores, [](const fs::path&, const std::vector<vesnar::lint::source::ReadRequest>&)
                        -> std::vector<vesnar::lint::source::DocumentRead> { throw std::runtime_error("lost"); });
  // The document added before the batch is read; the batch's four are not,
  // the overlay included.
  ASSERT_EQ(stores.batched.size(), 5u);
  // Document 0 was added by its own call before the batch, so the throwing reader had no part in
  // it.
  EXPECT_EQ(stores.batched.document(0)->text(), "x = 1\n");
  for (vesnar::lint::source::DocId id = 1; id < 5; ++id) {
    const auto* doc = stores.batched.document(id);
    // Ids and paths are still assigned in batch order when the reads are lost. Only the content is
    // missing: the overlay at id 2 shows neither its text nor its client data.
    EXPECT_EQ(doc->path, stores.sequential.document(id)->path);
    EXPECT_EQ(doc->read_error, std::optional<std::string>("background task failed")) << doc->path;
    EXPECT_EQ(doc->text(), "");
    EXPECT_EQ(doc->client_data, 0u);
  }
  remove(stores);
}

}  // namespace
