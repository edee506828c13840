// Git staging and the git probe against a recording stand-in for git
// (tests/support/recording-git) first on PATH: the exact argument lists and
// URLs of every transport, the environment, standard input and session each
// child gets, the failure and timeout table, and cancellation, after which
// no process of the child's group may survive. Nothing reaches a network.
#include <signal.h>

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "git_support.h"
#include "source/git.h"
#include "source/load.h"
#include "support/proc.h"

namespace vesnar::source::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::SourceFingerprint;
using types::SourceProbe;
using vesnar::proc_testing::eventually;
using vesnar::proc_testing::live_members;
using vesnar::proc_testing::read_file;
using vesnar::proc_testing::stat_fields;
using vesnar::test_support::kPatience;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kPinned = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

// One run of the stand-in, as it recorded itself.
struct Call {
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::string stdin_target;
  pid_t pid = 0;
  std::vector<std::string> stat;  // after the command name
};

class RecordingGit : public testing::GitScratch {
 protected:
  void SetUp() override {
    GitScratch::SetUp();
    control_ = dir() / "control";
    fs::create_directories(control_);
    fs::create_directories(dir() / "bin");
    fs::copy_file(fs::path(VESNAR_SOURCE_DIR) / "tests/support/recording-git", dir() / "bin" / "git");
    fs::permissions(dir() / "bin" / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    save_and_set("PATH", (dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    save_and_set("VESNAR_RECORDING_GIT", control_.string());
    answer("rev-parse", {.out = "  " + kCommit + "\n"});
  }

  struct Answer {
    std::optional<std::string> out{};
    std::optional<std::string> err{};
    int exit = 0;
    bool sleep = false;
    std::optional<std::uint64_t> fill{};  // zero bytes written into the clone first
  };
  // How the stand-in answers `command` from now on.
  void answer(const std::string& command, const Answer& a) {
    for (const char* suffix : {".stdout", ".stderr", ".exit", ".sleep", ".fill", ".pids"}) {
      fs::remove(control_ / (command + suffix));
    }
    if (a.fill) write((control_ / (command + ".fill")).lexically_relative(dir()), std::to_string(*a.fill));
    if (a.out) write((control_ / (command + ".stdout")).lexically_relative(dir()), *a.out);
    if (a.err) write((control_ / (command + ".stderr")).lexically_relative(dir()), *a.err);
    if (a.exit != 0) write((control_ / (command + ".exit")).lexically_relative(dir()), std::to_string(a.exit));
    if (a.sleep) write((control_ / (command + ".sleep")).lexically_relative(dir()), "");
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (int n = 0;; ++n) {
      const std::string base = (control_ / ("call." + std::to_string(n))).string();
      if (!fs::exists(base + ".args")) break;
      Call call;
      std::istringstream args(read_file(base + ".args"));
      for (std::string line; std::getline(args, line);) call.args.push_back(line);
      call.cwd = std::string(platform::text::trim_white_space(read_file(base + ".cwd")));
      const std::string env = read_file(base + ".env");
      for (std::size_t start = 0; start < env.size();) {
        std::size_t end = env.find('\0', start);
        if (end == std::string::npos) end = env.size();
        const std::string entry = env.substr(start, end - start);
        const std::size_t eq = entry.find('=');
        call.env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        start = end + 1;
      }
      call.stdin_target = std::string(platform::text::trim_white_space(read_file(base + ".stdin")));
      const std::string stat = read_file(base + ".stat");
      call.pid = static_cast<pid_t>(std::stol(stat));
      call.stat = stat_fields(stat);
      out.push_back(std::move(call));
    }
    return out;
  }

  void clear_calls() const {
    for (const auto& entry : fs::directory_iterator(control_)) {
      if (entry.path().filename().string().starts_with("call.")) fs::remove(entry.path());
    }
  }

  static types::SourceOptions options(std::chrono::nanoseconds timeout = kPatience) {
    types::SourceOptions o;
    o.git_timeout = timeout;
    return o;
  }

  error::Result<types::LoadedPackageSource> stage(const std::string& source, types::SourceOptions o = options()) {
    return testing::run_task([source, o]() { return load::load_package_source(source, o); });
  }

  error::Result<SourceProbe> probe(const std::string& source, types::SourceOptions o = options(),
                                   std::optional<SourceFingerprint> current = {}) {
    return testing::run_task([source, o, current]() { return load::probe_package_source(source, o, current); });
  }

  // The process group the sleeping `command` recorded: its own pid, and that
  // of its background child.
  std::pair<pid_t, pid_t> sleeper_pids(const std::string& command) const {
    std::istringstream in(read_file(control_ / (command + ".pids")));
    pid_t leader = 0;
    pid_t child = 0;
    in >> leader >> child;
    return {leader, child};
  }

  void expect_group_gone(pid_t leader) const {
    ASSERT_GT(leader, 0);
    EXPECT_TRUE(eventually([&] { return live_members(leader).empty(); })) << "a process of the group survived";
  }

  fs::path control_;
};

using Args = std::vector<std::string>;

TEST_F(RecordingGit, StagingArgumentsAndUrls) {
  struct Case {
    std::string source;
    Args clone_head;  // the clone's arguments before the target
    std::optional<std::string> checkout;
    std::optional<std::string> subdir;
    bool immutable;
  };
  const Case cases[] = {
      {"git+https://host/repo.git", {"clone", "--quiet", "--depth=1", "https://host/repo.git"}, {}, {}, false},
      {"git+ssh://git@host:2222/org/repo.git#release:pkg",
       {"clone", "--quiet", "--depth=1", "--branch", "release", "ssh://git@host:2222/org/repo.git"},
       {},
       "pkg",
       false},
      // The scheme is lower-cased by parsing; the location stays as written.
      {"git+HTTPS://Host/Org/Repo%20X#v1.0", {"clone", "--quiet", "--depth=1", "--branch", "v1.0", "https://Host/Org/Repo%20X"},
       {}, {}, false},
      {"git+file:///srv/repo#:pkg", {"clone", "--quiet", "--depth=1", "file:///srv/repo"}, {}, "pkg", false},
      // After the host an "@" is written %40: git decodes the path, the
      // ref is decoded before git is asked for it.
      {"git+https://host/~me%40corp/repo.git#v1%40x%2F%zz",
       {"clone", "--quiet", "--depth=1", "--branch", "v1@x/%zz", "https://host/~me%40corp/repo.git"},
       {},
       {},
       false},
      // A full commit: a full clone and a checkout of the ref as written.
      {"git+ssh://host/repo#" + kPinned, {"clone", "--quiet", "ssh://host/repo"}, kPinned, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    clear_calls();
    auto loaded = stage(c.source);
    ASSERT_TRUE(loaded) << loaded.error().message;
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), c.checkout ? 3u : 2u);

    Args clone_args = recorded[0].args;
    ASSERT_EQ(clone_args.size(), c.clone_head.size() + 1);
    const fs::path target = clone_args.back();
    clone_args.pop_back();
    EXPECT_EQ(clone_args, c.clone_head);
    EXPECT_EQ(target.filename(), "clone");
    EXPECT_EQ(target.parent_path().parent_path(), tmp());
    EXPECT_EQ(recorded[0].cwd, fs::current_path().string()) << "no working directory is set for the clone";

    std::size_t next = 1;
    if (c.checkout) {
      EXPECT_EQ(recorded[next].args, (Args{"checkout", "--quiet", *c.checkout}));
      EXPECT_EQ(recorded[next].cwd, target.string());
      ++next;
    }
    EXPECT_EQ(recorded[next].args, (Args{"rev-parse", "HEAD"}));
    EXPECT_EQ(recorded[next].cwd, target.string());

    // The fingerprint is what rev-parse printed, trimmed.
    EXPECT_EQ(loaded->fingerprint, SourceFingerprint::git_commit(kCommit));
    EXPECT_EQ(loaded->immutable, c.immutable);
    EXPECT_EQ(loaded->staged.root, fs::canonical(c.subdir ? target / *c.subdir : target));
    EXPECT_EQ(loaded->layers.at(0).source, c.source);
  }
}

TEST_F(RecordingGit, ProbeArgumentsAndOutput) {
  answer("ls-remote", {.out = "1111111111111111111111111111111111111111\trefs/heads/feature/main\n"
                              "2222222222222222222222222222222222222222\trefs/heads/main\n"});
  const std::pair<std::string, std::string> cases[] = {
      {"git+ssh://git@host/repo.git#main:pkg", "ssh://git@host/repo.git"},
      {"git+https://host/repo.git#main", "https://host/repo.git"},
      {"git+file:///srv/repo#main", "file:///srv/repo"},
  };
  const SourceFingerprint main = SourceFingerprint::git_commit(std::string(40, '2'));
  for (const auto& [source, url] : cases) {
    SCOPED_TRACE(source);
    clear_calls();
    auto changed = probe(source);
    ASSERT_TRUE(changed) << changed.error().message;
    ASSERT_TRUE(std::holds_alternative<SourceProbe::Changed>(changed->kind));
    EXPECT_EQ(std::get<SourceProbe::Changed>(changed->kind).fingerprint, main);
    auto unchanged = probe(source, options(), main);
    ASSERT_TRUE(unchanged) << unchanged.error().message;
    EXPECT_TRUE(std::holds_alternative<SourceProbe::Unchanged>(unchanged->kind));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].args, (Args{"ls-remote", url, "--", "main", "main^{}"}));
    EXPECT_EQ(recorded[0].cwd, fs::current_path().string());
  }

  answer("ls-remote", {.out = ""});
  auto empty = probe("git+ssh://host/repo#main");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "git ref `main` was not found in `git+ssh://host/repo#main`");
}

// The probe quotes its source and ref escaped, as every message does, and
// the source without its credentials (redacted before it is escaped, so a
// password holding a blank, a tab or a mark is still found). A ref may hold
// what git's ref rules allow, bidirectional marks and any non-ASCII text
// among them, and a caller's source text anything.
TEST_F(RecordingGit, ProbeMessagesQuoteTheSourceAndRefEscaped) {
  answer("ls-remote", {.out = ""});
  const std::pair<std::string, std::string> cases[] = {
      {"git+ssh://host/re\x1b[31mpo\u202E#ma\r\nin\u2066",
       "git ref `ma\\u{d}\\u{a}in\\u{2066}` was not found in "
       "`git+ssh://host/re\\u{1b}[31mpo\\u{202e}#ma\\u{d}\\u{a}in\\u{2066}`"},
      {"git+https://alice:Pa55 w0\tRd\u200EX@host/repo.git#v\u200F1\u00E9",
       "git ref `v\\u{200f}1\u00E9` was not found in `git+https://<redacted>@host/repo.git#v\\u{200f}1\u00E9`"},
  };
  for (const auto& [source, message] : cases) {
    SCOPED_TRACE(message);
    auto probed = probe(source);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, message);
  }
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(RecordingGit, EnvironmentInputAndSession) {
  const std::vector<std::pair<std::string, std::string>> ours = {
      {"GIT_SSH_COMMAND", "ssh -i /stolen"}, {"GIT_DIR", "/elsewhere"},  {"GIT_ASKPASS", "/bin/echo"},
      {"GIT_", "bare"},                      {"git_foo", "kept"},        {"Git_Bar", "kept too"},
      {"GITX", "kept"},                      {"VESNAR_SOME_SETTING", "1"},
  };
  for (const auto& [name, value] : ours) save_and_set(name, value);
  answer("ls-remote", {.out = kCommit + "\trefs/tags/v1\n"});
  ASSERT_TRUE(stage("git+https://host/repo.git#" + kPinned));
  ASSERT_TRUE(probe("git+https://host/repo.git#v1"));
  const auto recorded = calls();
  ASSERT_EQ(recorded.size(), 4u);  // clone, checkout, rev-parse, ls-remote
  for (const Call& call : recorded) {
    SCOPED_TRACE(call.args.at(0));
    for (const auto& [name, value] : call.env) EXPECT_FALSE(name.starts_with("GIT_")) << name;
    for (const char* kept : {"git_foo", "Git_Bar", "GITX", "VESNAR_SOME_SETTING", "HOME", "PATH"}) {
      ASSERT_EQ(call.env.count(kept), 1u) << kept;
      EXPECT_EQ(call.env.at(kept), std::getenv(kept)) << kept;
    }
    EXPECT_EQ(call.stdin_target, "/dev/null");
    ASSERT_GE(call.stat.size(), 5u);
    EXPECT_EQ(call.stat[2], std::to_string(call.pid)) << "leads its own process group";
    EXPECT_EQ(call.stat[3], std::to_string(call.pid)) << "leads its own session";
    EXPECT_EQ(call.stat[4], "0") << "has no controlling terminal";
  }
}

// The user information of an address never reaches git's command line: an
// https remote's user name and password travel in the child's environment,
// named by --config-env options; an ssh login name stays in the URL, and a
// file address loses it.
TEST_F(RecordingGit, CredentialsTravelInTheEnvironment) {
  answer("ls-remote", {.out = kCommit + "\trefs/heads/main\n"});
  const Args with_password = {"--config-env=credential.https://host:8443.username=VESNAR_GIT_USERNAME", "-c",
                              "credential.helper=",
                              "--config-env=credential.https://host:8443.helper=VESNAR_GIT_CREDENTIAL_HELPER"};
  const std::string helper =
      "!f() { if test \"$1\" = get; then printf 'password=%s\\n' \"$VESNAR_GIT_PASSWORD\"; fi; }; f";
  struct Case {
    std::string source;
    Args options;  // before the command, on the clone and the probe alike
    std::string url;
    std::map<std::string, std::string> env;  // the VESNAR_GIT_ variables
  };
  const Case cases[] = {
      // Percent-encoded as in any URL; split at the first ":".
      {"git+https://Al%69ce:S3CRET%40x:y%40z@host:8443/org/repo.git#main",
       with_password,
       "https://host:8443/org/repo.git",
       {{"VESNAR_GIT_USERNAME", "Alice"}, {"VESNAR_GIT_PASSWORD", "S3CRET@x:y@z"}, {"VESNAR_GIT_CREDENTIAL_HELPER", helper}}},
      // A user name alone: git's own helpers are kept for the password.
      {"git+https://deploy@host/repo.git#main",
       {"--config-env=credential.https://host.username=VESNAR_GIT_USERNAME"},
       "https://host/repo.git",
       {{"VESNAR_GIT_USERNAME", "deploy"}}},
      {"git+https://:S3CRET@host/repo.git#main",
       {"--config-env=credential.https://host.username=VESNAR_GIT_USERNAME", "-c", "credential.helper=",
        "--config-env=credential.https://host.helper=VESNAR_GIT_CREDENTIAL_HELPER"},
       "https://host/repo.git",
       {{"VESNAR_GIT_USERNAME", ""}, {"VESNAR_GIT_PASSWORD", "S3CRET"}, {"VESNAR_GIT_CREDENTIAL_HELPER", helper}}},
      {"git+ssh://git@host/repo.git#main", {}, "ssh://git@host/repo.git", {}},
      {"git+file://u:S3CRET@localhost/srv/repo#main", {}, "file://localhost/srv/repo", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    clear_calls();
    ASSERT_TRUE(stage(c.source));
    ASSERT_TRUE(probe(c.source));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 3u);  // clone, rev-parse, ls-remote
    Args clone = c.options;
    for (const char* arg : {"clone", "--quiet", "--depth=1", "--branch", "main"}) clone.push_back(arg);
    clone.push_back(c.url);
    EXPECT_EQ(Args(recorded[0].args.begin(), recorded[0].args.end() - 1), clone);
    EXPECT_EQ(recorded[1].args, (Args{"rev-parse", "HEAD"}));
    Args ls_remote = c.options;
    for (const char* arg : {"ls-remote", c.url.c_str(), "--", "main", "main^{}"}) ls_remote.push_back(arg);
    EXPECT_EQ(recorded[2].args, ls_remote);
    for (std::size_t i : {0u, 2u}) {
      std::map<std::string, std::string> ours;
      for (const auto& [name, value] : recorded[i].env) {
        if (name.starts_with("VESNAR_GIT_")) ours.emplace(name, value);
      }
      EXPECT_EQ(ours, c.env) << recorded[i].args.at(0);
    }
    for (const Call& call : recorded) {
      for (const std::string& arg : call.args) EXPECT_EQ(arg.find("S3CRET"), std::string::npos) << arg;
    }
    // A command that reaches no remote gets none of them.
    EXPECT_EQ(recorded[1].env.count("VESNAR_GIT_PASSWORD"), 0u);
  }

  // Git reads credentials a line at a time: a line break cannot be one.
  clear_calls();
  for (const std::string source : {"git+https://a:b%0Ac@host/r#main", "git+https://a%0D:b@host/r#main"}) {
    auto loaded = stage(source);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "git package source credentials must not contain a line break or NUL");
    auto probed = probe(source);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, loaded.error().message);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(temp_entries(), 0u);
}

// Credentials holding "/", "#", "?" or "@" as written would be cut where
// git's URL reading cuts them, and the rest taken for the host, the path or
// the ref: such an address is refused before git runs, quoting nothing of
// it. Encoded, the same password travels whole in the environment.
TEST_F(RecordingGit, CredentialsWithDelimitersAreRefusedBeforeGitRuns) {
  answer("ls-remote", {.out = kCommit + "\trefs/heads/main\n"});
  const std::string password = "S3C{}RETx";
  for (const char* delimiter : {"#", "/", "?", "@"}) {
    SCOPED_TRACE(delimiter);
    const std::string secret = fmt::format(fmt::runtime(password), delimiter);
    for (const std::string& source :
         {"git+https://alice:" + secret + "@host/repo.git#main", "git+ssh://git:" + secret + "@host/repo.git#main"}) {
      auto loaded = stage(source);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, kAmbiguousCredentials);
      auto probed = probe(source);
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().message, kAmbiguousCredentials);
      for (const char* part : {"S3C", "RETx", "alice"}) {
        EXPECT_EQ(loaded.error().message.find(part), std::string::npos) << part;
      }
    }
    EXPECT_TRUE(calls().empty());

    const std::string encoded = fmt::format(fmt::runtime(password), fmt::format("%{:02X}", delimiter[0]));
    ASSERT_TRUE(stage("git+https://alice:" + encoded + "@host/repo.git#main"));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].env.at("VESNAR_GIT_PASSWORD"), secret);
    for (const Call& call : recorded) {
      for (const std::string& arg : call.args) {
        for (const char* part : {"S3C", "RETx"}) EXPECT_EQ(arg.find(part), std::string::npos) << arg;
      }
    }
    clear_calls();
  }
  EXPECT_EQ(temp_entries(), 0u);
}

// No part of a password or token reaches git's command line or a message:
// user information cut at a "/" of its own (a token alone, a password
// holding "@" then "/", an e-mail user name's token) and an ssh password are
// refused before git runs; a password holding a blank, a tab or a
// bidirectional mark travels in git's environment only, and a later failure
// quoting the source (here a subdirectory the clone lacks, of the root or
// of a base a manifest names) shows it redacted.
TEST_F(RecordingGit, NoPartOfASecretReachesGitOrAMessage) {
  answer("ls-remote", {.out = kCommit + "\trefs/heads/main\n"});
  struct Refused {
    std::string source;
    std::string_view message;
    std::vector<std::string> secret;
  };
  const Refused refused[] = {
      {"git+https://TOKN/abc@host/org/repo.git#main", kAmbiguousCredentials, {"TOKN", "abc"}},
      {"git+https://alice:p@ss/word@host/org/repo.git#main", kAmbiguousCredentials, {"alice", "p@ss", "word"}},
      {"git+https://me@corp.example:AbC/dEf+g@host/org/repo.git#main", kAmbiguousCredentials, {"corp", "AbC", "dEf"}},
      {"git+ssh://git:S3cret@host/org/repo.git#main", kSshPassword, {"S3cret"}},
      {"git+ssh://:S3%2Fcret@host/org/repo.git#main", kSshPassword, {"S3", "cret"}},
  };
  auto expect_clean = [](std::string_view shown, const std::vector<std::string>& secret) {
    for (const std::string& part : secret) EXPECT_EQ(shown.find(part), std::string_view::npos) << part << " in " << shown;
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.source);
    auto loaded = stage(c.source);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.message);
    auto probed = probe(c.source);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, c.message);
  }
  EXPECT_TRUE(calls().empty());

  const std::string password = "Pa55 w0\tRd\u200EX";
  const std::vector<std::string> secret = {"Pa55", "w0", "Rd"};
  const std::string source = "git+https://alice:" + password + "@host/org/repo.git#main:nosuch";
  const std::string shown = "package source subdir `nosuch` was not found in "
                            "`git+https://<redacted>@host/org/repo.git#main:nosuch`";
  write("top/vesnar-package.toml", "schema_version = 1\nextends = [\"" + source + "\"]\n");
  for (const std::string& root : {source, (dir() / "top").string()}) {
    SCOPED_TRACE(root);
    clear_calls();
    auto loaded = stage(root);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, shown);
    expect_clean(loaded.error().message, secret);
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);  // clone, rev-parse
    EXPECT_EQ(recorded[0].env.at("VESNAR_GIT_PASSWORD"), password);
    for (const Call& call : recorded) {
      for (const std::string& arg : call.args) expect_clean(arg, secret);
    }
  }
  EXPECT_EQ(temp_entries(), 0u);
}

// Addresses whose secret git would be handed as the host, the path or the
// ref, or hand to ssh on its command line: each is refused before git runs,
// as the root of a load, as a base a manifest names, and by the probe.
TEST_F(RecordingGit, AddressesHidingASecretAreRefusedWhereverTheyAreNamed) {
  answer("ls-remote", {.out = kCommit + "\trefs/heads/main\n"});
  struct Case {
    std::string source;
    std::string_view message;
  };
  const Case cases[] = {
      // A token holding "/" then "#": its "@" lands in the ref.
      {"git+https://TOKN/a#b@host/repo.git", kAmbiguousCredentials},
      // A password holding "@", "/" and "#".
      {"git+https://alice:p@ss/wo#rd@example.com/team/config.git", kAmbiguousCredentials},
      // An ssh password whose ":" is written %3A, as ssh reads it decoded.
      {"git+ssh://alice%3ASSHPW@host/repo.git", kSshPassword},
      // A user name holding "/" and a password holding "#".
      {"git+https://al/ice:s3cr#t@example.com/team/config.git", kAmbiguousCredentials},
      // An ssh user name holding "@" and a password holding "#" and "/".
      {"git+ssh://al@x:PWd1#/#@host/repo.git", kAmbiguousCredentials},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    write("top/vesnar-package.toml", "schema_version = 1\nextends = [\"" + c.source + "\"]\n");
    for (const std::string& root : {c.source, (dir() / "top").string()}) {
      auto loaded = stage(root);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, c.message);
    }
    // The probe asks git only about a ref.
    const std::string with_ref = c.source.find('#') == std::string::npos ? c.source + "#main" : c.source;
    auto probed = probe(with_ref);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, c.message);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(RecordingGit, FailedCommands) {
  // Standard error is decoded as lossy UTF-8 and trimmed.
  const std::string err = "\n  fatal: it went \xff wrong\r\n\n";
  const std::string shown = "fatal: it went \xEF\xBF\xBD wrong";
  struct Case {
    std::string command;
    std::string source;
    std::string message;
    bool probe;
  };
  const Case cases[] = {
      {"clone", "git+ssh://host/repo#main", "git fetch failed for package source: " + shown, false},
      {"checkout", "git+ssh://host/repo#" + kPinned, "git checkout failed for package source: " + shown, false},
      {"rev-parse", "git+ssh://host/repo", "git rev-parse failed for package source: " + shown, false},
      {"ls-remote", "git+ssh://host/repo#main", "git check failed for package source: " + shown, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    answer(c.command, {.err = err, .exit = 128});
    if (c.probe) {
      auto probed = probe(c.source);
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().message, c.message);
    } else {
      auto loaded = stage(c.source);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, c.message);
      EXPECT_EQ(temp_entries(), 0u);
    }
    answer(c.command, {.out = c.command == "rev-parse" ? std::optional<std::string>(kCommit) : std::nullopt});
  }
}

// What a remote makes git print is the remote's: a message quotes one line
// of git's standard error, its first "fatal:" or "error:" line or else its
// last line that is not blank, and of that a short excerpt (256 bytes) with
// line breaks, terminal and bidirectional controls escaped. Of git's
// standard error the last 1 MiB is kept while it runs.
TEST_F(RecordingGit, FailuresQuoteGitsLastLineAsAShortEscapedExcerpt) {
  const std::string prefix = "git fetch failed for package source: ";
  std::string spam;
  while (spam.size() < 2 * 1024 * 1024) spam += "remote: \x1b[31mspam\u202E\n";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(16 * 1024 * 1024, 'r'), std::string(256, 'r')},
      {spam + "fatal: the remote hung up\n", "fatal: the remote hung up"},
      {"warning: it went wrong\nerror: RPC failed\nfatal: early EOF\n\nPlease try again.\n", "error: RPC failed"},
      {"remote: fatal: not git's\nPermission denied.\nfatal: Could not read\n", "fatal: Could not read"},
      {"remote: Counting objects: 10%\rremote: Counting objects: 100%\r\n\n  \r\n", "remote: Counting objects: 100%"},
      {"fatal: remote error: \x1b]0;owned\x07 denied \u202Etxt.exe\u2066" + std::string(1, '\0') + "end\n",
       "fatal: remote error: \\u{1b}]0;owned\\u{7} denied \\u{202e}txt.exe\\u{2066}\\u{0}end"},
      {"fatal: " + std::string(300, '\x1b'), "fatal: " + [] {
         std::string out;
         for (int i = 0; i < 256 - 7; ++i) out += "\\u{1b}";
         return out;
       }()},
      {"\n \r\n", ""},
  };
  for (const auto& [err, shown] : cases) {
    SCOPED_TRACE(shown);
    answer("clone", {.err = err, .exit = 128});
    auto loaded = stage("git+ssh://host/repo");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, prefix + shown);
    EXPECT_LE(loaded.error().message.size(), 2048u);
    EXPECT_EQ(temp_entries(), 0u);
  }
}

TEST_F(RecordingGit, GitThatCannotStart) {
  // Found on PATH and executable, but its interpreter does not exist.
  std::ofstream(dir() / "bin" / "git", std::ios::trunc) << "#!/no/such/interpreter\n";
  const std::string message = "failed to run git: No such file or directory (os error 2)";
  auto loaded = stage("git+ssh://host/repo");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, message);
  auto probed = probe("git+ssh://host/repo#main");
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, message);
  EXPECT_EQ(temp_entries(), 0u);
}

// Each command gets the whole timeout; on expiry its group is killed.
TEST_F(RecordingGit, Timeouts) {
  struct Case {
    std::string command;
    std::string source;
    std::string message;
    bool probe;
  };
  const std::string pinned = "git+ssh://host/repo#" + kPinned;
  const Case cases[] = {
      {"clone", "git+ssh://host/repo#main", "git fetch timed out for package source: git+ssh://host/repo#main", false},
      {"checkout", pinned, "git checkout timed out for package source", false},
      {"rev-parse", "git+ssh://host/repo", "git rev-parse timed out for package source", false},
      {"ls-remote", "git+ssh://host/repo#main", "git check timed out for package source: git+ssh://host/repo#main", true},
      // Quoted escaped.
      {"clone", "git+ssh://host/re\x1b[31mpo\u202E#ma\r\nin",
       "git fetch timed out for package source: git+ssh://host/re\\u{1b}[31mpo\\u{202e}#ma\\u{d}\\u{a}in", false},
      {"ls-remote", "git+ssh://host/re\x1b[31mpo\u202E#ma\r\nin",
       "git check timed out for package source: git+ssh://host/re\\u{1b}[31mpo\\u{202e}#ma\\u{d}\\u{a}in", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    answer(c.command, {.sleep = true});
    const fs::path pids = control_ / (c.command + ".pids");
    // The deadline must pass while the sleeping command runs, once it has
    // recorded its group. On a busy machine a command before it may outlast
    // a short deadline, or the deadline may pass before it has started its
    // background child; the case then runs again with twice the time. The
    // command sleeps for longer than the test waits: only a kill at the
    // deadline ends the run.
    std::optional<error::VesnarError> failure;
    ASSERT_TRUE(test_support::with_growing_deadline(200ms, [&](std::chrono::milliseconds timeout) {
      fs::remove(pids);
      failure.reset();
      if (c.probe) {
        auto probed = probe(c.source, options(timeout));
        if (!probed) failure = probed.error();
      } else {
        auto loaded = stage(c.source, options(timeout));
        if (!loaded) failure = loaded.error();
      }
      EXPECT_EQ(temp_entries(), 0u);
      if (!failure) ADD_FAILURE() << "the sleeping command was not stopped";
      return !failure || fs::exists(pids);
    }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, c.message);
    const auto [leader, child] = sleeper_pids(c.command);
    EXPECT_NE(child, 0);
    expect_group_gone(leader);
    answer(c.command, {.out = c.command == "rev-parse" ? std::optional<std::string>(kCommit) : std::nullopt});
  }
}

// What a clone or a checkout writes is bounded: a look every 100 ms kills
// one still writing (with its group, long before its timeout), and a clone
// found too large when the child has ended fails as well.
TEST_F(RecordingGit, SizeLimit) {
  const std::string branch = "git+ssh://host/repo#main";
  const std::string pinned = "git+ssh://host/repo#" + kPinned;
  struct Case {
    std::string command;
    std::string source;
    std::uint64_t fill;
    bool sleep;  // still running when the limit is passed
    bool fails;
  };
  const Case cases[] = {
      {"clone", branch, 1 << 20, true, true},
      {"checkout", pinned, 1 << 20, true, true},
      {"clone", branch, 1 << 20, false, true},
      {"checkout", pinned, 1 << 20, false, true},
      {"clone", branch, 16 << 10, false, false},
      {"checkout", pinned, 16 << 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.sleep ? " still running" : " ended") + " with " + std::to_string(c.fill) + " bytes");
    answer(c.command, {.sleep = c.sleep, .fill = c.fill});
    types::SourceOptions o = options();
    o.max_git_clone_bytes = 64 << 10;
    // A command still running sleeps for longer than the test waits: the
    // message shows that the size, not the deadline, stopped it.
    auto loaded = stage(c.source, o);
    if (c.fails) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, "git package source is too large: exceeded limit of 65536 bytes");
      EXPECT_EQ(temp_entries(), 0u);
    } else {
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(fs::file_size(loaded->staged.temp_dir->path() / "clone" / "fill"), c.fill);
    }
    if (c.sleep) expect_group_gone(sleeper_pids(c.command).first);
    answer(c.command, {});
  }
}

// Cancelling a load or a probe kills the running git with its group and
// deletes the temporary directory (on the blocking pool, so soon after).
TEST_F(RecordingGit, Cancellation) {
  for (const std::string command : {"clone", "ls-remote"}) {
    SCOPED_TRACE(command);
    answer(command, {.sleep = true});
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    auto on_done = [promise](auto outcome) {
      promise->set_value(!outcome && platform::runtime::is_cancellation(outcome.error()));
    };
    const std::string source = "git+ssh://host/repo#main";
    platform::runtime::TaskHandle handle =
        command == "clone"
            ? platform::runtime::spawn([source]() { return load::load_package_source(source, options()); }, on_done)
            : platform::runtime::spawn([source]() { return load::probe_package_source(source, options(), {}); },
                                       on_done);
    ASSERT_TRUE(eventually([&] { return fs::exists(control_ / (command + ".pids")); }));
    const auto [leader, child] = sleeper_pids(command);
    EXPECT_TRUE(eventually([&, leader = leader] { return live_members(leader).size() >= 2; }));
    handle.cancel();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(future.get()) << "the task ended by cancellation";
    expect_group_gone(leader);
    (void)child;
    EXPECT_TRUE(eventually([&] { return temp_entries() == 0; }));
    answer(command, {});
  }
}

}  // namespace
}  // namespace vesnar::source::git
