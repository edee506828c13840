// Adding documents from a runtime task, with the reads on the blocking pool.
#include <gtest/gtest.h>

#include <future>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lint/source/source.h"
#include "platform/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace runtime = vesnar::platform::runtime;
using vesnar::lint::source::DocumentKind;
using vesnar::lint::source::SourceStore;

// A plain function, not a capturing lambda: the coroutine frame must not
// refer to a closure that the runtime may destroy after starting the task.
asio::awaitable<void> fill(SourceStore& store) {
  co_await store.add_disk_document_async(DocumentKind::variable("a"), "variables/a.toml");
  co_await store.add_disk_document_async(DocumentKind::variable("a"), "variables/./a.toml");
  co_await store.add_disk_document_async(DocumentKind::list("m"), "lists/missing.toml");
  co_await store.add_disk_document_async(DocumentKind::list("o"), "lists/overlay.toml");
  co_await store.add_disk_document_async(DocumentKind::manifest(), "bad.toml");
}

TEST(SourceStoreAsync, MatchesTheBlockingStore) {
  std::string pattern = (fs::temp_directory_path() / "vesnar-async-XXXXXX").string();
  fs::path root(mkdtemp(pattern.data()));
  fs::create_directories(root / "variables");
  std::ofstream(root / "variables/a.toml") << "x = 1\n";
  std::ofstream(root / "bad.toml", std::ios::binary) << "\xFF";

  SourceStore async_store(root, {{"lists/overlay.toml", {"o", 4}}});
  std::promise<bool> done;
  runtime::spawn([&async_store] { return fill(async_store); },
                 [&](runtime::Outcome<void> outcome) { done.set_value(outcome.has_value()); });
  ASSERT_TRUE(done.get_future().get());

  SourceStore sync_store(root, {{"lists/overlay.toml", {"o", 4}}});
  sync_store.add_disk_document(DocumentKind::variable("a"), "variables/a.toml");
  sync_store.add_disk_document(DocumentKind::list("m"), "lists/missing.toml");
  sync_store.add_disk_document(DocumentKind::list("o"), "lists/overlay.toml");
  sync_store.add_disk_document(DocumentKind::manifest(), "bad.toml");

  ASSERT_EQ(async_store.size(), 4u);
  ASSERT_EQ(async_store.size(), sync_store.size());
  for (const auto& [id, doc] : sync_store.documents()) {
    const auto* other = async_store.document(id);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->path, doc.path);
    EXPECT_EQ(other->text, doc.text);
    EXPECT_EQ(other->read_error, doc.read_error);
    EXPECT_EQ(other->client_data, doc.client_data);
    EXPECT_EQ(other->uri, doc.uri);
  }
  EXPECT_EQ(async_store.document(1)->read_error, std::optional<std::string>("No such file or directory (os error 2)"));
  fs::remove_all(root);
}

}  // namespace
