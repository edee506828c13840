// Local sources: "file://" addresses used in place, and snapshots with their
// recursive copy.
#include "source/local.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "support/proc.h"

namespace vesnar::source::local {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StageFileUri, LocationInPlaceWithoutFragments) {
  const std::pair<const char*, const char*> ok[] = {
      {"file:///srv/pkg", "/srv/pkg"},
      {"file://pkg", "pkg"},
      {"FILE:///a%20b", "/a%20b"},  // no percent-decoding
  };
  for (const auto& [text, root] : ok) {
    auto address = uri::SourceUri::parse(text);
    ASSERT_TRUE(address && *address);
    auto staged = stage_file_uri(**address);
    ASSERT_TRUE(staged.has_value()) << text;
    EXPECT_EQ(staged->root, fs::path(root));
    EXPECT_FALSE(staged->temp_dir.has_value());
  }
  for (const char* text : {"file://x#main", "file://x#:sub", "file://x#a:b"}) {
    auto address = uri::SourceUri::parse(text);
    ASSERT_TRUE(address && *address);
    auto staged = stage_file_uri(**address);
    ASSERT_FALSE(staged.has_value()) << text;
    EXPECT_EQ(staged.error().message, "file:// package sources do not support fragments");
  }
}

class Snapshot : public testing::Scratch {
 protected:
  error::Result<types::LoadedPackageSource> snapshot(const fs::path& p) {
    return testing::run_task([p]() { return snapshot_local_path(p); });
  }
};

TEST_F(Snapshot, CopiesTreeWithPermissionsIntoOwnedTempdir) {
  write("pkg/vesnar-package.toml", "schema_version = 1\n");
  write("pkg/variables/a/b.toml", "x = 1\n");
  fs::create_directories(dir() / "pkg" / "empty");
  const fs::path script = write("pkg/lint/run.lua", "return 1");
  fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);

  fs::path root;
  {
    auto loaded = snapshot(dir() / "pkg");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    root = loaded->staged.root;
    ASSERT_TRUE(loaded->staged.temp_dir.has_value());
    EXPECT_EQ(root, loaded->staged.temp_dir->path() / "package");
    EXPECT_EQ(root.parent_path().parent_path(), tmp());
    EXPECT_FALSE(loaded->fingerprint.has_value());
    EXPECT_FALSE(loaded->immutable);
    ASSERT_EQ(loaded->layers.size(), 1u);
    EXPECT_EQ(loaded->layers[0].source, (dir() / "pkg").string());
    EXPECT_FALSE(loaded->layers[0].fingerprint.has_value());
    EXPECT_FALSE(loaded->layers[0].immutable);
    EXPECT_EQ(read(root / "variables" / "a" / "b.toml"), "x = 1\n");
    EXPECT_TRUE(fs::is_directory(root / "empty"));
    EXPECT_NE(fs::status(root / "lint" / "run.lua").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The copy is private: changing the source does not change it.
    write("pkg/variables/a/b.toml", "x = 2\n");
    EXPECT_EQ(read(root / "variables" / "a" / "b.toml"), "x = 1\n");
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Snapshot, EmptyDirectoryAndLinkedRootSucceed) {
  fs::create_directories(dir() / "empty");
  fs::create_directory_symlink(dir() / "empty", dir() / "link");
  for (const char* name : {"empty", "link"}) {
    auto loaded = snapshot(dir() / name);
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error().message;
    EXPECT_TRUE(fs::is_directory(loaded->staged.root));
    EXPECT_TRUE(fs::is_empty(loaded->staged.root));
  }
}

// Every failure names what failed, and leaves no temporary directory behind.
TEST_F(Snapshot, FailuresLeaveNothingBehind) {
  write("file.txt", "x");
  write("withlink/a.toml", "x");
  fs::create_symlink(dir() / "withlink" / "a.toml", dir() / "withlink" / "nested_link");
  write("deep/sub/ok.toml", "x");
  ::mkfifo((dir() / "deep" / "sub" / "pipe").c_str(), 0600);
  write("locked/inner/a.toml", "x");
  const std::pair<fs::path, std::string> cases[] = {
      {dir() / "missing", "failed to inspect package " + (dir() / "missing").string() +
                              ": No such file or directory (os error 2)"},
      {dir() / "file.txt", "package source is not a directory: " + (dir() / "file.txt").string()},
      {dir() / "withlink",
       "package snapshot contains unsupported entry type: " + (dir() / "withlink" / "nested_link").string()},
      {dir() / "deep", "package snapshot contains unsupported entry type: " + (dir() / "deep" / "sub" / "pipe").string()},
  };
  for (const auto& [source, message] : cases) {
    auto loaded = snapshot(source);
    ASSERT_FALSE(loaded.has_value()) << source;
    EXPECT_EQ(loaded.error().message, message);
    EXPECT_EQ(temp_entries(), 0u) << source;
  }
  if (::geteuid() != 0) {  // root reads every directory
    fs::permissions(dir() / "locked" / "inner", fs::perms::owner_all, fs::perm_options::remove);
    auto loaded = snapshot(dir() / "locked");
    fs::permissions(dir() / "locked" / "inner", fs::perms::owner_all, fs::perm_options::add);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "failed to read package directory " + (dir() / "locked" / "inner").string() +
                                          ": Permission denied (os error 13)");
    EXPECT_EQ(temp_entries(), 0u);
  }
}

TEST_F(Snapshot, MissingTmpdirFailsBeforeCopying) {
  write("pkg/a", "x");
  ::setenv("TMPDIR", (dir() / "nowhere").c_str(), 1);
  auto loaded = snapshot(dir() / "pkg");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message.starts_with("failed to create tempdir: ")) << loaded.error().message;
}

// Cancelling the await does not stop a copy already running on the blocking
// pool; the temporary directory must still go once that copy ends, and not
// be deleted under it (the copy would recreate parts of it).
TEST_F(Snapshot, CancelledSnapshotLeavesNothingBehind) {
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 30; ++f) write("big/d" + std::to_string(d) + "/f" + std::to_string(f) + ".toml", "x = 1\n");
  }
  const fs::path source = dir() / "big";
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  platform::runtime::TaskHandle handle = platform::runtime::spawn(
      [source]() { return snapshot_local_path(source); },
      [done](platform::runtime::Outcome<error::Result<types::LoadedPackageSource>> outcome) {
        done->set_value(!outcome && platform::runtime::is_cancellation(outcome.error()));
      });
  // A moment for the copy to begin; cancelling before it has is fine too.
  for (int i = 0; i < 2000 && temp_entries() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  handle.cancel();
  ASSERT_EQ(finished.wait_for(test_support::kPatience), std::future_status::ready);
  const bool cancelled = finished.get();
  EXPECT_TRUE(proc_testing::eventually([&] { return temp_entries() == 0; }));
  // Stays empty: nothing recreates the directory afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(temp_entries(), 0u);
  RecordProperty("cancelled", cancelled ? "yes" : "no");  // the copy may win the race; nothing is left either way
}

// Directory depth is walked with an explicit stack, not native recursion.
TEST_F(Snapshot, DeepTreeCopies) {
  fs::path p = dir() / "deep";
  for (int i = 0; i < 300; ++i) p /= "d";
  fs::create_directories(p);
  std::ofstream(p / "leaf.toml") << "x";
  auto copied = copy_dir_recursive(dir() / "deep", dir() / "copy");
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  fs::path q = dir() / "copy";
  for (int i = 0; i < 300; ++i) q /= "d";
  EXPECT_EQ(read(q / "leaf.toml"), "x");
}

// Paths past 2 KiB, in the copy and in the snapshot.
TEST_F(Snapshot, TreeDeeperThanTwoKibibytesOfPath) {
  const fs::path relative = deep_tree("long", std::string(60, 'n'), 2600);
  std::ofstream(dir() / "long" / relative / "leaf.toml") << "x";
  auto copied = copy_dir_recursive(dir() / "long", dir() / "copy");
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  EXPECT_EQ(read(dir() / "copy" / relative / "leaf.toml"), "x");
  auto staged = snapshot(dir() / "long");
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(read(staged->staged.root / relative / "leaf.toml"), "x");
}

}  // namespace
}  // namespace vesnar::source::local
