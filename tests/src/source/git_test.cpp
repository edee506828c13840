// Git sources against real repositories made by the git CLI over file://:
// staging by branch, tag and pinned commit, subdirectories, failures that
// leave nothing behind, the one-ref change probe, and the parts of the probe
// that must not start any process.
#include "source/git.h"

#include <gtest/gtest.h>

#include "git_support.h"
#include "source/load.h"

namespace vesnar::source::git {
namespace {

namespace fs = std::filesystem;
using types::SourceFingerprint;
using types::SourceProbe;

// ---------------------------------------------------------------------------
// Ref texts and ls-remote output

TEST(GitRef, ValidateAndFullCommit) {
  EXPECT_TRUE(validate_git_ref(""));
  EXPECT_TRUE(validate_git_ref("main"));
  EXPECT_TRUE(validate_git_ref("a-b"));
  auto refused = validate_git_ref("--upload-pack=x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "git package ref must not begin with '-': --upload-pack=x");

  const std::string forty(40, 'a');
  EXPECT_TRUE(is_full_git_commit(forty));
  EXPECT_TRUE(is_full_git_commit("0123456789abcdef0123456789ABCDEF01234567"));
  EXPECT_FALSE(is_full_git_commit(forty.substr(1)));
  EXPECT_FALSE(is_full_git_commit(forty + "a"));
  EXPECT_FALSE(is_full_git_commit("g123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(is_full_git_commit(std::string(40, ' ')));
  EXPECT_FALSE(is_full_git_commit(""));
}

TEST(GitRef, LsRemoteCommit) {
  struct Case {
    const char* name;
    std::string output;
    std::string ref;
    std::optional<std::string> commit;
  };
  const Case cases[] = {
      {"blank lines and a carriage return", "\n   \r\nabc123\trefs/heads/main\r\n", "main", "abc123"},
      {"only blank", "\n \t\r\n", "main", std::nullopt},
      {"empty", "", "main", std::nullopt},
      // ls-remote matches patterns against ref tails: feature/main sorts first.
      {"exact branch over a longer tail", "aaa\trefs/heads/feature/main\nbbb\trefs/heads/main\n", "main", "bbb"},
      // An annotated tag's own object is not the commit a clone checks out.
      {"annotated tag peeled", "ttt\trefs/tags/v1\nccc\trefs/tags/v1^{}\n", "v1", "ccc"},
      {"lightweight tag", "ccc\trefs/tags/v1\n", "v1", "ccc"},
      // clone --branch prefers a branch over a tag of the same name.
      {"branch over tag", "ttt\trefs/tags/x\nccc\trefs/tags/x^{}\nbbb\trefs/heads/x\n", "x", "bbb"},
      {"nothing exact: the first line", "aaa\trefs/heads/feature/main\nbbb\trefs/heads/other/main\n", "main", "aaa"},
      {"a full ref name", "ddd\trefs/heads/main\n", "refs/heads/main", "ddd"},
      {"words split by blanks", "  eee   refs/heads/main  extra\n", "main", "eee"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ls_remote_commit(c.output, c.ref), c.commit) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The probe where no process may start

class Probe : public testing::GitScratch {
 protected:
  error::Result<SourceProbe> probe(const std::string& source, std::optional<SourceFingerprint> current = {}) {
    return testing::run_task(
        [source, current]() { return load::probe_package_source(source, types::SourceOptions{}, current); });
  }
};

TEST_F(Probe, AnswersWithoutGit) {
  // No git on PATH: anything that tried to start it would fail differently.
  fs::create_directories(dir() / "empty-bin");
  save_and_set("PATH", (dir() / "empty-bin").string());
  const std::string pinned = "0123456789abcdef0123456789ABCDEF01234567";
  const SourceFingerprint other = SourceFingerprint::git_commit(std::string(40, '0'));
  struct Case {
    std::string source;
    std::variant<SourceProbe, std::string> expected;
  };
  const Case cases[] = {
      {"./pkg", SourceProbe{SourceProbe::Unknown{}}},
      {"/no/such/pkg", SourceProbe{SourceProbe::Unknown{}}},
      {"file:///x", SourceProbe{SourceProbe::Unknown{}}},
      {"file:///x#main:sub", SourceProbe{SourceProbe::Unknown{}}},
      {"git+https://host/repo.git", SourceProbe{SourceProbe::Unknown{}}},
      {"git+ssh://host/repo.git#:sub", SourceProbe{SourceProbe::Unknown{}}},
      {"git+https://host/repo.git#" + pinned, SourceProbe{SourceProbe::Immutable{SourceFingerprint::git_commit(pinned)}}},
      {"git+https://host/repo.git#" + pinned + ":pkg",
       SourceProbe{SourceProbe::Immutable{SourceFingerprint::git_commit(pinned)}}},
      {"http://host/pkg.tgz", "http:// package sources are not supported; use https://"},
      {"https://host/pkg.tar.gz#tag", "https package sources only support #:subdir fragments"},
      {"git+ssh://host/repo#-x", "git package ref must not begin with '-': -x"},
      {"git+ssh://host/repo#%2Dx", "git package ref must not begin with '-': -x"},  // checked decoded
      // The transport begins git's URL argument: only the three that staging
      // accepts may reach git.
      {"git+ftp://host/repo#main", "git package source scheme is not supported: git+ftp"},
      {"git+--upload-pack=touch /tmp/x://host#main",
       "git package source scheme is not supported: git+--upload-pack=touch /tmp/x"},
      {"git+https://host/repo.git#main", "required tool `git` was not found on PATH"},
      {"svn://host/repo", "package source scheme is not supported: svn"},
      {"://x", "package source URI is invalid: ://x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto result = probe(c.source, other);
    if (const auto* message = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *message);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    const SourceProbe& want = std::get<SourceProbe>(c.expected);
    ASSERT_EQ(result->kind.index(), want.kind.index());
    if (const auto* immutable = std::get_if<SourceProbe::Immutable>(&want.kind)) {
      EXPECT_EQ(std::get<SourceProbe::Immutable>(result->kind).fingerprint, immutable->fingerprint);
    }
  }
}

// ---------------------------------------------------------------------------
// Real repositories

// origin: main (c1 then c2), release (c1 then r), feature/main at c1, the
// lightweight tag v1 and the annotated tag v1a on c1. c1 holds a package at
// the root and one under pkg/.
class GitRepo : public Probe {
 protected:
  void SetUp() override {
    Probe::SetUp();
    origin_ = dir() / "origin";
    fs::create_directories(origin_);
    git(origin_, {"init", "--quiet", "-b", "main"});
    c1_ = commit(origin_,
                 {{"vesnar-package.toml", "schema_version = 1\n"}, {"pkg/vesnar-package.toml", "schema_version = 1\n"}},
                 "first");
    git(origin_, {"tag", "v1"});
    git(origin_, {"tag", "-a", "v1a", "-m", "annotated"});
    tag_object_ = git(origin_, {"rev-parse", "v1a"});
    git(origin_, {"branch", "feature/main"});
    git(origin_, {"checkout", "--quiet", "-b", "release"});
    release_ = commit(origin_, {{"release.txt", "release\n"}}, "release");
    git(origin_, {"checkout", "--quiet", "main"});
    c2_ = commit(origin_, {{"second.txt", "second\n"}}, "second");
  }

  std::string url(const std::string& fragment = "") const {
    return "git+file://" + origin_.string() + (fragment.empty() ? "" : "#" + fragment);
  }

  error::Result<types::LoadedPackageSource> stage(const std::string& source) {
    return testing::run_task([source]() { return load::load_package_source(source, types::SourceOptions{}); });
  }

  fs::path origin_;
  std::string c1_, c2_, release_, tag_object_;
};

TEST_F(GitRepo, StagesRefsAndPinnedCommits) {
  std::string upper = c1_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string fragment;
    std::string commit;
    bool immutable;
    const char* present;  // a file only that commit has
  };
  const Case cases[] = {
      {"", c2_, false, "second.txt"},
      {"main", c2_, false, "second.txt"},
      {"release", release_, false, "release.txt"},
      {"v1", c1_, false, "pkg/vesnar-package.toml"},
      {"v1a", c1_, false, "pkg/vesnar-package.toml"},
      {c1_, c1_, true, "pkg/vesnar-package.toml"},
      // The fingerprint is what rev-parse printed, not the ref as written.
      {upper, c1_, true, "pkg/vesnar-package.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    const std::string source = url(c.fragment);
    auto loaded = stage(source);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(loaded->staged.temp_dir);
    const fs::path temp = loaded->staged.temp_dir->path();
    EXPECT_EQ(temp.parent_path(), tmp());
    EXPECT_EQ(loaded->staged.root, fs::canonical(temp / "clone"));
    EXPECT_TRUE(fs::exists(loaded->staged.root / c.present));
    EXPECT_TRUE(fs::exists(loaded->staged.root / ".git"));
    EXPECT_EQ(loaded->fingerprint, SourceFingerprint::git_commit(c.commit));
    EXPECT_EQ(loaded->immutable, c.immutable);
    ASSERT_EQ(loaded->layers.size(), 1u);
    EXPECT_EQ(loaded->layers[0].source, source);
    EXPECT_EQ(loaded->layers[0].fingerprint, loaded->fingerprint);
    EXPECT_EQ(loaded->layers[0].immutable, c.immutable);
    // The shallow clones hold one commit; a pinned one holds the history.
    const std::string count = git(loaded->staged.root, {"rev-list", "--count", "--all"});
    if (c.immutable) {
      EXPECT_EQ(count, "3");
    } else {
      EXPECT_EQ(count, "1");
    }
    loaded = error::fail("dropped");
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST_F(GitRepo, SubdirectoryAndBothLoadModes) {
  const std::string source = url("v1:pkg");
  for (bool snapshot : {false, true}) {
    auto loaded = testing::run_task([source, snapshot]() {
      return snapshot ? load::load_package_source_snapshot(source, types::SourceOptions{})
                      : load::load_package_source(source, types::SourceOptions{});
    });
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->staged.root, fs::canonical(loaded->staged.temp_dir->path() / "clone" / "pkg"));
    EXPECT_TRUE(fs::exists(loaded->staged.root / "vesnar-package.toml"));
    EXPECT_EQ(loaded->fingerprint, SourceFingerprint::git_commit(c1_));
    EXPECT_EQ(loaded->layers[0].source, source);
  }
  EXPECT_EQ(temp_entries(), 0u);
}

// After its host an address writes an "@" as %40 (a local file address may
// keep it as it is): the ref and the subdirectory are decoded before git and
// the stager use them, so every spelling stages the same tree, and the probe
// names the commit staging checks out.
TEST_F(GitRepo, EncodedRefsAndSubdirectoriesAreDecoded) {
  git(origin_, {"checkout", "--quiet", "-b", "team@eu"});
  const std::string team = commit(origin_, {{"scoped/@acme/vesnar-package.toml", "schema_version = 1\n"}}, "team");
  git(origin_, {"checkout", "--quiet", "main"});
  for (const std::string fragment : {"team%40eu:scoped/%40acme", "team@eu:scoped/@acme", "team%40e%75:scoped%2F%40acme"}) {
    SCOPED_TRACE(fragment);
    auto loaded = stage(url(fragment));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->staged.root, fs::canonical(loaded->staged.temp_dir->path() / "clone" / "scoped" / "@acme"));
    EXPECT_EQ(loaded->fingerprint, SourceFingerprint::git_commit(team));
    auto probed = probe(url(fragment), loaded->fingerprint);
    ASSERT_TRUE(probed) << probed.error().message;
    EXPECT_TRUE(std::holds_alternative<SourceProbe::Unchanged>(probed->kind));
  }
}

// Every failure after the temporary directory exists deletes it.
TEST_F(GitRepo, FailuresLeaveNothingBehind) {
  const fs::path empty = dir() / "empty.git";
  fs::create_directories(empty);
  git(empty, {"init", "--quiet", "--bare"});
  const std::string missing_commit(40, 'e');
  struct Case {
    std::string source;
    std::string message;  // the whole message, or its beginning when `prefix`
    bool prefix;
  };
  const Case cases[] = {
      // Git's first "fatal:" line says it; the lines around it are left out.
      {url("nope"), "git fetch failed for package source: fatal: Remote branch nope not found in upstream origin",
       false},
      {"git+file://" + (dir() / "missing").string() + "#main",
       "git fetch failed for package source: fatal: '" + (dir() / "missing").string() +
           "' does not appear to be a git repository",
       true},
      {url(missing_commit), "git checkout failed for package source: ", true},
      {"git+file://" + empty.string(), "git rev-parse failed for package source: fatal: ambiguous argument 'HEAD'", true},
      {url("main:nope"), "package source subdir `nope` was not found in `" + url("main:nope") + "`", false},
      {url("main:second.txt"), "package source subdir `second.txt` is not a directory", false},
      {url("main:../origin"), "package source subdir is unsafe: ../origin", false},
      // Decoded before it is checked.
      {url("main:%2E%2e%2Forigin"), "package source subdir is unsafe: ../origin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto loaded = stage(c.source);
    ASSERT_FALSE(loaded);
    if (c.prefix) {
      EXPECT_TRUE(loaded.error().message.starts_with(c.message)) << loaded.error().message;
    } else {
      EXPECT_EQ(loaded.error().message, c.message);
    }
    EXPECT_EQ(temp_entries(), 0u);
  }
}

// A staging may write at most max_git_clone_bytes, repository data and
// working tree together. A mebibyte of zeros packs into a few bytes, so a
// full clone of it passes and its checkout does not.
TEST_F(GitRepo, ClonesAreBoundInSize) {
  git(origin_, {"checkout", "--quiet", "-b", "big", c2_});
  const std::string big = commit(origin_, {{"zeros.bin", std::string(1 << 20, '\0')}}, "big");
  git(origin_, {"checkout", "--quiet", "main"});
  types::SourceOptions options;
  options.max_git_clone_bytes = 512 << 10;
  struct Case {
    std::string fragment;
    std::string error;  // empty: staged
  };
  const Case cases[] = {
      {"main", ""},
      {c2_, ""},
      {"big", "git package source is too large: exceeded limit of 524288 bytes"},
      {big, "git package source is too large: exceeded limit of 524288 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    const std::string source = url(c.fragment);
    auto loaded = testing::run_task([source, options]() { return load::load_package_source(source, options); });
    EXPECT_EQ(loaded ? std::string() : loaded.error().message, c.error);
    loaded = error::fail("dropped");
    EXPECT_EQ(temp_entries(), 0u);
  }
}

TEST_F(GitRepo, GitOfTheHostEnvironmentDoesNotSteerTheChild) {
  // Each of these would send git elsewhere or break it outright.
  save_and_set("GIT_DIR", (dir() / "nowhere").string());
  save_and_set("GIT_WORK_TREE", (dir() / "nowhere").string());
  save_and_set("GIT_INDEX_FILE", (dir() / "nowhere" / "index").string());
  save_and_set("GIT_OBJECT_DIRECTORY", (dir() / "nowhere").string());
  auto loaded = stage(url("release"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->fingerprint, SourceFingerprint::git_commit(release_));
  auto probed = probe(url("release"));
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_TRUE(std::holds_alternative<SourceProbe::Changed>(probed->kind));
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));
}

TEST_F(GitRepo, WithoutGitOnPath) {
  fs::create_directories(dir() / "empty-bin");
  save_and_set("PATH", (dir() / "empty-bin").string());
  for (const std::string& source : {url(), url("main"), url(c1_), std::string("git+ssh://host/repo.git")}) {
    auto loaded = stage(source);
    ASSERT_FALSE(loaded) << source;
    EXPECT_EQ(loaded.error().message, "required tool `git` was not found on PATH");
  }
  EXPECT_EQ(temp_entries(), 0u);
}

// A probe names the commit that staging the same source checks out, so an
// unmoved ref reads as unchanged and a moved one as changed.
TEST_F(GitRepo, ProbeAgreesWithStaging) {
  for (const std::string ref : {"main", "release", "v1", "v1a", "feature/main"}) {
    SCOPED_TRACE(ref);
    auto loaded = stage(url(ref));
    ASSERT_TRUE(loaded) << loaded.error().message;
    auto unchanged = probe(url(ref), loaded->fingerprint);
    ASSERT_TRUE(unchanged) << unchanged.error().message;
    EXPECT_TRUE(std::holds_alternative<SourceProbe::Unchanged>(unchanged->kind));
    auto fresh = probe(url(ref));
    ASSERT_TRUE(fresh) << fresh.error().message;
    ASSERT_TRUE(std::holds_alternative<SourceProbe::Changed>(fresh->kind));
    EXPECT_EQ(std::get<SourceProbe::Changed>(fresh->kind).fingerprint, loaded->fingerprint);
  }
  EXPECT_NE(tag_object_, c1_);

  // main moves; feature/main, whose name also ends in "main", does not.
  const SourceFingerprint before = SourceFingerprint::git_commit(c2_);
  const std::string c3 = commit(origin_, {{"third.txt", "third\n"}}, "third");
  auto moved = probe(url("main"), before);
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_TRUE(std::holds_alternative<SourceProbe::Changed>(moved->kind));
  EXPECT_EQ(std::get<SourceProbe::Changed>(moved->kind).fingerprint, SourceFingerprint::git_commit(c3));
  auto still = probe(url("feature/main"), SourceFingerprint::git_commit(c1_));
  ASSERT_TRUE(still) << still.error().message;
  EXPECT_TRUE(std::holds_alternative<SourceProbe::Unchanged>(still->kind));
}

TEST_F(GitRepo, ProbeFailures) {
  auto missing_ref = probe(url("nope:pkg"));
  ASSERT_FALSE(missing_ref);
  EXPECT_EQ(missing_ref.error().message, "git ref `nope` was not found in `" + url("nope:pkg") + "`");

  const std::string missing_repo = "git+file://" + (dir() / "missing").string() + "#main";
  auto failed = probe(missing_repo);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("git check failed for package source: fatal: '" +
                                                 (dir() / "missing").string() + "' does not appear to be a git repository"))
      << failed.error().message;
  EXPECT_FALSE(failed.error().message.ends_with("\n"));
}

}  // namespace
}  // namespace vesnar::source::git
