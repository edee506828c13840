// Git over https with the credentials of the address, against a loopback
// HTTPS server that serves a repository the way git's dumb HTTP protocol
// reads it, only to the right Basic credentials: the clone and the change
// probe authenticate, and neither the clone's .git/config nor a credential
// helper of the user's keeps the user information.
#include <gtest/gtest.h>

#include <fstream>

#include "git_support.h"
#include "source/git.h"
#include "source/load.h"
#include "support/https_fixture.h"
#include "support/proc.h"

namespace vesnar::source::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::SourceFingerprint;
using types::SourceProbe;

class GitHttps : public testing::GitScratch {
 protected:
  void SetUp() override {
    GitScratch::SetUp();
    test_support::clear_proxy_variables();
    ASSERT_TRUE(test_support::make_test_ca(dir()));
    ASSERT_TRUE(test_support::make_server_cert(dir(), "server", "IP:127.0.0.1"));
    fs::create_directories(dir() / "files" / "git");
    write("files/git-auth", "alice:p@ss/w:rd");
    // What git reads from the user: the test CA, and a helper that would
    // store every credential it is handed.
    write("home/.gitconfig", "[http]\n\tsslCAInfo = " + (dir() / "ca.pem").string() +
                                 "\n[credential]\n\thelper = store --file=" + stored().string() + "\n");
    ASSERT_TRUE(server_.start(dir() / "server.pem", dir() / "server.key", dir() / "files")) << server_.startup;

    const fs::path work = dir() / "work";
    fs::create_directories(work);
    git(work, {"init", "--quiet", "-b", "main"});
    commit_ = commit(work, {{"vesnar-package.toml", "schema_version = 1\n"}}, "c1");
    git(dir(), {"clone", "--quiet", "--bare", work.string(), (dir() / "files/git/repo.git").string()});
    git(dir() / "files/git/repo.git", {"update-server-info"});
  }

  fs::path stored() const { return dir() / "home" / "stored-credentials"; }

  // The repository's address with `user_info` ("" for none) and `fragment`.
  std::string source(const std::string& user_info, const std::string& fragment) const {
    return "git+https://" + user_info + (user_info.empty() ? "" : "@") + "127.0.0.1:" + std::to_string(server_.port) +
           "/git/repo.git#" + fragment;
  }

  error::Result<types::LoadedPackageSource> stage(const std::string& s) {
    types::SourceOptions o;
    o.git_timeout = test_support::kPatience;
    return testing::run_task([s, o]() { return load::load_package_source(s, o); });
  }

  error::Result<SourceProbe> probe(const std::string& s) {
    types::SourceOptions o;
    o.git_timeout = test_support::kPatience;
    return testing::run_task([s, o]() { return load::probe_package_source(s, o, std::nullopt); });
  }

  test_support::HttpsServer server_;
  std::string commit_;
};

TEST_F(GitHttps, CloneAndProbeAuthenticateWithoutKeepingTheCredentials) {
  // "@", "/" and ":" of the password are percent-encoded, as in any URL.
  const std::string user_info = "alice:p%40ss%2Fw%3Ard";
  // A pinned commit: a full clone, which the dumb protocol serves.
  auto staged = stage(source(user_info, commit_));
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->fingerprint, SourceFingerprint::git_commit(commit_));
  const std::string config = proc_testing::read_file(staged->staged.root / ".git" / "config");
  EXPECT_NE(config.find("url = https://127.0.0.1:" + std::to_string(server_.port) + "/git/repo.git\n"),
            std::string::npos)
      << config;
  for (const char* secret : {"alice", "p@ss", "p%40ss", "w:rd"}) {
    EXPECT_EQ(config.find(secret), std::string::npos) << secret << " in " << config;
  }

  auto probed = probe(source(user_info, "main"));
  ASSERT_TRUE(probed) << probed.error().message;
  ASSERT_TRUE(std::holds_alternative<SourceProbe::Changed>(probed->kind));
  EXPECT_EQ(std::get<SourceProbe::Changed>(probed->kind).fingerprint, SourceFingerprint::git_commit(commit_));
  // The user's helper was set aside: it was asked for nothing and stored nothing.
  EXPECT_FALSE(fs::exists(stored()));

  // A wrong password fails as git reports it, and no prompt waits for a
  // terminal; the message holds no user information.
  auto refused = probe(source("alice:wrong", "main"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("git check failed for package source: ")) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("wrong"), std::string::npos) << refused.error().message;
  EXPECT_EQ(temp_entries(), 1u);  // the staged clone alone
}

// A user name alone is git's to complete: its own helpers are asked for the
// password of that user.
TEST_F(GitHttps, UserNameAloneLeavesThePasswordToGitsHelpers) {
  std::ofstream(stored()) << "https://alice:p%40ss%2Fw%3Ard@127.0.0.1:" << server_.port << "\n";
  auto probed = probe(source("alice", "main"));
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_TRUE(std::holds_alternative<SourceProbe::Changed>(probed->kind));
}

// A remote chooses what git prints when it refuses: here an ERR packet of
// 4 KB holding a bidirectional override and terminal controls. The message
// quotes git's last line only, as a short escaped excerpt.
TEST_F(GitHttps, ARemotesRefusalIsQuotedAsAShortEscapedExcerpt) {
  write("files/git-err", "access denied \u202Etxt.exe \x1b[2J\r" + std::string(4000, 'x'));
  const std::string address = "git+https://127.0.0.1:" + std::to_string(server_.port) + "/git-err/repo.git#main";
  auto staged = stage(address);
  ASSERT_FALSE(staged);
  auto probed = probe(address);
  ASSERT_FALSE(probed);
  for (const auto& [message, step] : {std::pair{staged.error().message, "fetch"}, {probed.error().message, "check"}}) {
    EXPECT_TRUE(message.starts_with(fmt::format("git {} failed for package source: fatal: remote error: access denied "
                                                "\\u{{202e}}txt.exe ",
                                                step)))
        << message;
    EXPECT_LE(message.size(), 2048u);
    for (const char* raw : {"\x1b", "\r", "\n", "\u202E"}) EXPECT_EQ(message.find(raw), std::string::npos) << message;
  }
  EXPECT_EQ(temp_entries(), 0u);
}

}  // namespace
}  // namespace vesnar::source::git
