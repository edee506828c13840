// Staging a source text: dispatch by scheme in both modes, local packages in
// place and as snapshots, keys and cycles, and the manifest's extends.
#include "source/load.h"

#include <gtest/gtest.h>

#include "source/layer/graph.h"
#include "support.h"

namespace vesnar::source::load {
namespace {

namespace fs = std::filesystem;
namespace graph = layer::graph;

class Load : public testing::Scratch {
 protected:
  error::Result<types::LoadedPackageSource> load(const std::string& source, bool snapshot = false) {
    if (snapshot) {
      return testing::run_task([source]() { return load_package_source_snapshot(source, types::SourceOptions{}); });
    }
    return testing::run_task([source]() { return load_package_source(source, types::SourceOptions{}); });
  }

  error::Result<types::LoadedPackageSource> load_graph(const std::string& source,
                                                       std::optional<graph::ParentContext> parent,
                                                       graph::ExtendsChain& chain, bool snapshot = false) {
    return testing::run_task([source, parent, &chain, snapshot]() {
      return graph::load_package_source_graph(source, types::SourceOptions{}, snapshot, parent, chain);
    });
  }
};

// What cannot be loaded fails the same way with snapshot on and off.
TEST_F(Load, SchemesRefusedInBothModes) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://host/pkg.tgz", "http:// package sources are not supported; use https://"},
      {"HTTP://host/pkg.tgz", "http:// package sources are not supported; use https://"},
      {"https://host/pkg.tgz#v1", "https package sources only support #:subdir fragments"},
      {"https://host/pkg.tgz#v1:sub", "https package sources only support #:subdir fragments"},
      {"git+ftp://host/repo", "git package source scheme is not supported: git+ftp"},
      {"git+https://host/repo.git#-x", "git package ref must not begin with '-': -x"},
      {"git+https://host/repo.git#%2D-upload-pack=x", "git package ref must not begin with '-': --upload-pack=x"},
      {"ftp://host/pkg", "package source scheme is not supported: ftp"},
      {"GIT://host/repo", "package source scheme is not supported: git"},
      {"./a#b://c", "package source scheme is not supported: ./a#b"},
      {"https://", "package source URI is invalid: https://"},
  };
  for (bool snapshot : {false, true}) {
    for (const auto& [source, message] : cases) {
      auto loaded = load(source, snapshot);
      ASSERT_FALSE(loaded.has_value()) << source;
      EXPECT_EQ(loaded.error().message, message) << source << (snapshot ? " (snapshot)" : "");
    }
  }
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Load, LocalDirectoryInPlace) {
  write("pkg/vesnar-package.toml", "schema_version = 1\n");
  const std::string source = (dir() / "pkg").string();
  for (const std::string& text : {source, "file://" + source}) {
    auto loaded = load(text);
    ASSERT_TRUE(loaded.has_value()) << text << ": " << loaded.error().message;
    EXPECT_EQ(loaded->staged.root, fs::path(source));
    EXPECT_FALSE(loaded->staged.temp_dir.has_value());
    EXPECT_FALSE(loaded->fingerprint.has_value());
    EXPECT_FALSE(loaded->immutable);
    ASSERT_EQ(loaded->layers.size(), 1u);
    EXPECT_EQ(loaded->layers[0].source, text);
  }
}

TEST_F(Load, SnapshotCopiesLocalAndFileSources) {
  write("pkg/vesnar-package.toml", "schema_version = 1\n");
  const std::string source = (dir() / "pkg").string();
  for (const std::string& text : {source, "file://" + source}) {
    auto loaded = load(text, true);
    ASSERT_TRUE(loaded.has_value()) << text << ": " << loaded.error().message;
    ASSERT_TRUE(loaded->staged.temp_dir.has_value());
    EXPECT_NE(loaded->staged.root, fs::path(source));
    EXPECT_TRUE(fs::exists(loaded->staged.root / "vesnar-package.toml"));
    ASSERT_EQ(loaded->layers.size(), 1u);
    // A "file://" snapshot names the copied location, not the address.
    EXPECT_EQ(loaded->layers[0].source, source);
  }
  auto fragment = load("file://" + source + "#main", true);
  ASSERT_FALSE(fragment.has_value());
  EXPECT_EQ(fragment.error().message, "file:// package sources do not support fragments");
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Load, MissingDirectory) {
  const std::string missing = (dir() / "missing").string();
  auto in_place = load(missing);
  ASSERT_FALSE(in_place.has_value());
  EXPECT_EQ(in_place.error().message,
            "failed to canonicalize package source " + missing + ": No such file or directory (os error 2)");
  // A "file://" address is keyed by its text and has no readable manifest:
  // it stages, and whoever reads the package finds nothing there.
  auto file = load("file://" + missing);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->staged.root, fs::path(missing));
  auto snapshot = load(missing, true);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().message,
            "failed to inspect package " + missing + ": No such file or directory (os error 2)");
}

// The manifest is read only for its extends; a manifest that is there but
// cannot be read must not pass for one without extends.
TEST_F(Load, ManifestExtends) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;
    std::string error;  // empty: loads; "{manifest}" stands for the manifest's path
  };
  const Case cases[] = {
      {"no manifest", std::nullopt, ""},
      {"no extends key", "schema_version = 1\n", ""},
      {"empty extends", "schema_version = 1\nextends = []\n", ""},
      {"not UTF-8", std::string("schema_version = 1\n# \xff\n"),
       "failed to read {manifest}: stream did not contain valid UTF-8"},
      {"other keys not examined", "schema_version = 7\nname = 3\n", ""},
      {"not an array", "extends = \"../base\"\n", "package extends must be an array of sources"},
      {"not strings", "extends = [1]\n", "package extends sources must be strings"},
      {"blank", "extends = [\"  \"]\n", "package extends source must not be blank"},
      {"surrounding space", "extends = [\" a\"]\n",
       "package extends source must not contain surrounding whitespace"},
  };
  for (const Case& c : cases) {
    const fs::path pkg = dir() / "cases" / c.name;
    fs::create_directories(pkg);
    if (c.manifest) write(pkg.lexically_relative(dir()) / "vesnar-package.toml", *c.manifest);
    for (bool snapshot : {false, true}) {
      auto loaded = load(pkg.string(), snapshot);
      if (c.error.empty()) {
        EXPECT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message;
      } else {
        ASSERT_FALSE(loaded.has_value()) << c.name;
        std::string expected = c.error;
        if (auto at = expected.find("{manifest}"); at != std::string::npos) {
          // A snapshot reads the manifest of its copy, wherever that is.
          if (snapshot) {
            const std::string tail = "/vesnar-package.toml" + expected.substr(at + 10);
            EXPECT_TRUE(loaded.error().message.starts_with(expected.substr(0, at))) << loaded.error().message;
            EXPECT_TRUE(loaded.error().message.ends_with(tail)) << loaded.error().message;
            continue;
          }
          expected.replace(at, 10, (pkg / "vesnar-package.toml").string());
        }
        EXPECT_EQ(loaded.error().message, expected) << c.name;
      }
    }
  }
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Load, ManifestThatIsNotToml) {
  const fs::path manifest = write("pkg/vesnar-package.toml", "extends = [\n");
  auto loaded = load((dir() / "pkg").string());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message.starts_with("failed to parse package manifest " + manifest.string() + ": "))
      << loaded.error().message;
  EXPECT_GT(loaded.error().message.size(), ("failed to parse package manifest " + manifest.string() + ": ").size());
}

TEST_F(Load, CycleAndDepthAgainstTheChain) {
  write("pkg/vesnar-package.toml", "schema_version = 1\n");
  const std::string key = fs::canonical(dir() / "pkg").string();

  graph::ExtendsChain chain{{"root", key, "middle"}, 0};
  auto cycle = load_graph((dir() / "pkg" / ".").string(), std::nullopt, chain);
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().message, "package extends cycle detected: " + key + " -> middle -> " + key);
  EXPECT_EQ(chain.keys, (std::vector<std::string>{"root", key, "middle"}));

  graph::ExtendsChain deep{std::vector<std::string>(31, "k"), 0};
  auto at_limit = load_graph((dir() / "pkg").string(), std::nullopt, deep);
  EXPECT_TRUE(at_limit.has_value());
  EXPECT_EQ(deep.keys.size(), 31u);  // popped again
  deep.keys.push_back("k");
  auto past_limit = load_graph((dir() / "pkg").string(), std::nullopt, deep);
  ASSERT_FALSE(past_limit.has_value());
  EXPECT_EQ(past_limit.error().message, "package extends depth exceeded 32");
}

// A base is resolved against the package extending it; inside a staged tree
// it must stay there.
TEST_F(Load, ParentContextResolvesAndConfines) {
  write("app/common/vesnar-package.toml", "schema_version = 1\n");
  write("base/vesnar-package.toml", "schema_version = 1\n");
  const graph::ParentContext open{dir() / "app", false, {}};
  const graph::ParentContext confined{dir() / "app", true, fs::canonical(dir() / "app")};
  graph::ExtendsChain chain;

  auto relative = load_graph("../base", open, chain);
  ASSERT_TRUE(relative.has_value()) << relative.error().message;
  // Joined without normalising.
  EXPECT_EQ(relative->staged.root, dir() / "app" / "../base");

  auto inside = load_graph("common", confined, chain);
  ASSERT_TRUE(inside.has_value()) << inside.error().message;
  EXPECT_EQ(inside->staged.root, dir() / "app" / "common");

  const std::pair<std::string, std::string> refused[] = {
      {"../base", "relative package extends source escapes a staged package: ../base"},
      {(dir() / "base").string(), "relative package extends source escapes a staged package: " + (dir() / "base").string()},
      {"", "relative package extends source escapes a staged package: "},
      {"file:///etc", "package extends source escapes a staged package: file:///etc"},
      {"git+file:///repo", "package extends source escapes a staged package: git+file:///repo"},
      // Another archive is not refused as escaping: it reaches its stager.
      {"https://host/other.tgz#v1", "https package sources only support #:subdir fragments"},
  };
  for (const auto& [text, message] : refused) {
    auto got = load_graph(text, confined, chain);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message, message);
  }
  EXPECT_TRUE(chain.keys.empty());
}

TEST(ExtendSourceBasePath, SnapshotsResolveAgainstTheNamedDirectory) {
  auto in_place = loaded_single_layer("/pkgs/app", types::StagedPackage{"/pkgs/app", std::nullopt}, std::nullopt, false);
  EXPECT_EQ(graph::extend_source_base_path(in_place), fs::path("/pkgs/app"));

  auto temp = types::TempDir::create();
  ASSERT_TRUE(temp.has_value());
  const fs::path copy = temp->path() / "package";
  auto snapshot = loaded_single_layer("/pkgs/app", types::StagedPackage{copy, std::move(*temp)}, std::nullopt, false);
  EXPECT_EQ(graph::extend_source_base_path(snapshot), fs::path("/pkgs/app"));

  auto temp2 = types::TempDir::create();
  ASSERT_TRUE(temp2.has_value());
  const fs::path extracted = temp2->path() / "package";
  auto archive = loaded_single_layer("https://h/p.tgz", types::StagedPackage{extracted, std::move(*temp2)},
                                     std::nullopt, false);
  EXPECT_EQ(graph::extend_source_base_path(archive), extracted);
}

}  // namespace
}  // namespace vesnar::source::load
