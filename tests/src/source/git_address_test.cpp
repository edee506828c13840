// Every way a delimiter can sit in a git address's user name, password,
// path or ref, written as it is or percent-encoded, run through a logging
// stand-in for git first on PATH: an address is refused before git runs,
// or git's command line holds no piece of its secret, the credentials reach
// git whole in its environment, and no error holds a piece of them.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_support.h"
#include "source/git.h"
#include "source/load.h"
#include "support/proc.h"

namespace vesnar::source::git {
namespace {

namespace fs = std::filesystem;

// Appends one record per run to $VESNAR_GIT_LOG (fields ended by NUL, a run
// ended by an empty field): its arguments, and the credential variables it
// was given. Then fails as git fails to reach a host, quoting the URL it
// was given (its last argument holding "://") as git does.
constexpr std::string_view kLoggingGit = R"(#!/bin/sh
u=
for a in "$@"; do case "$a" in *://*) u="$a" ;; esac; done
{
  for a in "$@"; do printf 'arg %s\0' "$a"; done
  if [ -n "${VESNAR_GIT_USERNAME+set}" ]; then printf 'user %s\0' "$VESNAR_GIT_USERNAME"; fi
  if [ -n "${VESNAR_GIT_PASSWORD+set}" ]; then printf 'password %s\0' "$VESNAR_GIT_PASSWORD"; fi
  printf '\0'
} >> "$VESNAR_GIT_LOG"
printf "fatal: unable to access '%s': Could not resolve host\n" "$u" >&2
exit 128
)";

struct GitRun {
  std::vector<std::string> args;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// The delimiters, as written and percent-encoded.
constexpr std::array<std::string_view, 10> kForms = {"@", ":", "/", "#", "?", "%40", "%3A", "%2F", "%23", "%3F"};

enum Slot { kUser, kPassword, kPath, kRef };

// One address: slot texts of pieces joined by delimiters. Every piece of a
// user name or password holds "S3c_", which nothing else in a run holds (a
// temporary directory's name never has a "_").
struct Address {
  std::string transport;  // "https" or "ssh"
  std::string user;
  std::optional<std::string> password;
  std::string path;
  std::optional<std::string> ref;

  std::string text() const {
    return "git+" + transport + "://" + user + (password ? ":" + *password : "") + "@host/org/" + path +
           "/repo.git" + (ref ? "#" + *ref : "");
  }
  // The pieces no command line and no message may hold: the password's,
  // and the user name's but for an ssh login, which git hands to ssh.
  std::vector<std::string> secret() const {
    std::vector<std::string> out;
    for (int n = 0; n < 3; ++n) {
      if (transport != "ssh") out.push_back("S3c_u" + std::to_string(n));
      if (password) out.push_back("S3c_p" + std::to_string(n));
    }
    return out;
  }
  bool has_raw(Slot slot, std::string_view delimiters) const {
    const std::optional<std::string>& t = slot == kUser ? user : slot == kPassword ? password : slot == kPath ? path : ref;
    return t && t->find_first_of(delimiters) != std::string::npos;
  }
  // What the rule refuses, read off the slots: a delimiter as written in
  // the credentials cuts them short of their "@", so "@" after the host is
  // refused, and so is an ssh password, however its ":" is written.
  std::optional<std::string_view> refusal() const {
    if (has_raw(kUser, "@/#?") || has_raw(kPassword, "@/#?") || has_raw(kPath, "@") || has_raw(kRef, "@")) {
      return kAmbiguousCredentials;
    }
    if (transport == "ssh" && (password || uri::percent_decoded(user).find(':') != std::string::npos)) {
      return kSshPassword;
    }
    return std::nullopt;
  }
};

std::string piece(Slot slot, int n) {
  static constexpr std::array<std::string_view, 4> kNames = {"S3c_u", "S3c_p", "pa", "re"};
  return std::string(kNames[slot]) + std::to_string(n);
}

// A slot's text: its pieces with the delimiters between them.
std::string slot_text(Slot slot, std::span<const std::string_view> delimiters) {
  std::string out = piece(slot, 0);
  int n = 1;
  for (std::string_view d : delimiters) out += std::string(d) + piece(slot, n++);
  return out;
}

// Addresses of four shapes (https and ssh, each with a password and with a
// user name alone): the user name or the password holding each ordered pair
// of delimiter forms, or the user name one form and the password another,
// each with a ref and without one; and the path or the ref holding each
// form. A delimiter in the credentials decides where they end, alone or
// after another, and what follows decides where their tail lands; one in
// the path or the ref comes after the authority and moves nothing but
// itself, so one form there shows what the rule makes of it.
std::vector<Address> addresses() {
  std::vector<Address> out;
  auto with = [](Address address, Slot slot, std::span<const std::string_view> delimiters) {
    std::string& text = slot == kUser ? address.user : slot == kPassword ? *address.password
                                                   : slot == kPath       ? address.path
                                                                         : *address.ref;
    text = slot_text(slot, delimiters);
    return address;
  };
  auto with_and_without_ref = [&out](Address address) {
    out.push_back(address);
    address.ref.reset();
    out.push_back(std::move(address));
  };
  for (const char* transport : {"https", "ssh"}) {
    for (bool with_password : {true, false}) {
      Address plain{transport, slot_text(kUser, {}), std::nullopt, slot_text(kPath, {}), slot_text(kRef, {})};
      if (with_password) plain.password = slot_text(kPassword, {});
      for (std::string_view a : kForms) {
        const std::string_view one[] = {a};
        out.push_back(with(plain, kPath, one));
        out.push_back(with(plain, kRef, one));
        for (std::string_view b : kForms) {
          const std::string_view pair[] = {a, b};
          const std::string_view other[] = {b};
          with_and_without_ref(with(plain, kUser, pair));
          if (!with_password) continue;
          with_and_without_ref(with(plain, kPassword, pair));
          with_and_without_ref(with(with(plain, kUser, one), kPassword, other));
        }
      }
    }
  }
  return out;
}

class LoggingGit : public testing::GitScratch {
 protected:
  void SetUp() override {
    GitScratch::SetUp();
    fs::create_directories(dir() / "bin");
    write("bin/git", std::string(kLoggingGit));
    fs::permissions(dir() / "bin" / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    save_and_set("PATH", (dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    log_ = dir() / "log";
    save_and_set("VESNAR_GIT_LOG", log_.string());
  }

  // The runs logged since the last call, which empties the log.
  std::vector<GitRun> take_runs() {
    std::vector<GitRun> out;
    if (!fs::exists(log_)) return out;
    const std::string log = proc_testing::read_file(log_);
    fs::remove(log_);
    GitRun run;
    for (std::size_t start = 0; start < log.size();) {
      const std::size_t end = log.find('\0', start);
      if (end == std::string::npos) {
        ADD_FAILURE() << "a run's record is cut short";
        break;
      }
      const std::string field = log.substr(start, end - start);
      start = end + 1;
      if (field.empty()) {
        out.push_back(std::move(run));
        run = GitRun{};
      } else if (field.starts_with("arg ")) {
        run.args.push_back(field.substr(4));
      } else if (field.starts_with("user ")) {
        run.user = field.substr(5);
      } else if (field.starts_with("password ")) {
        run.password = field.substr(9);
      }
    }
    return out;
  }

  fs::path log_;
};

TEST_F(LoggingGit, NoPieceOfASecretReachesGitsCommandLineOrAnError) {
  types::SourceOptions options;
  options.git_timeout = test_support::kPatience;
  std::size_t refused = 0;
  for (const Address& address : addresses()) {
    const std::string source = address.text();
    SCOPED_TRACE(source);
    auto loaded = testing::run_task([&] { return load::load_package_source(source, options); });
    auto probed = testing::run_task([&] { return load::probe_package_source(source, options, std::nullopt); });
    ASSERT_FALSE(loaded);
    const std::vector<GitRun> runs = take_runs();
    const std::vector<std::string> secret = address.secret();
    std::vector<std::string> shown = {loaded.error().message};
    if (probed) {
      // No ref (a "#" of the credentials makes one): git is asked nothing.
      EXPECT_TRUE(std::holds_alternative<types::SourceProbe::Unknown>(probed->kind));
    } else {
      shown.push_back(probed.error().message);
    }
    for (const std::string& message : shown) {
      for (const std::string& part : secret) {
        EXPECT_EQ(message.find(part), std::string::npos) << part << " in " << message;
      }
    }
    for (const GitRun& run : runs) {
      for (const std::string& arg : run.args) {
        for (const std::string& part : secret) EXPECT_EQ(arg.find(part), std::string::npos) << part << " in " << arg;
      }
    }
    if (const auto refusal = address.refusal()) {
      ++refused;
      for (const std::string& message : shown) EXPECT_EQ(message, *refusal);
      EXPECT_TRUE(runs.empty()) << "git ran for a refused address";
      continue;
    }
    EXPECT_TRUE(shown[0].starts_with("git fetch failed for package source: fatal: unable to access")) << shown[0];
    // The clone, and the ls-remote check when there is a ref.
    ASSERT_EQ(shown.size(), address.ref ? 2u : 1u);
    if (address.ref) {
      EXPECT_TRUE(shown[1].starts_with("git check failed for package source: fatal: unable to access")) << shown[1];
    }
    ASSERT_EQ(runs.size(), shown.size());
    // The credentials, split at the first ":" and decoded, travel whole in
    // the environment; an ssh login stays in the URL and no more.
    const std::string user_info = address.user + (address.password ? ":" + *address.password : "");
    const std::size_t colon = user_info.find(':');
    for (const GitRun& run : runs) {
      const auto url = std::find_if(run.args.rbegin(), run.args.rend(),
                                    [](const std::string& arg) { return arg.find("://") != std::string::npos; });
      ASSERT_NE(url, run.args.rend());
      if (address.transport == "ssh") {
        EXPECT_TRUE(url->starts_with("ssh://" + address.user + "@host/org/")) << *url;
        EXPECT_FALSE(run.user);
        EXPECT_FALSE(run.password);
        continue;
      }
      EXPECT_TRUE(url->starts_with("https://host/org/")) << *url;
      EXPECT_EQ(run.user, uri::percent_decoded(std::string_view(user_info).substr(0, colon)));
      EXPECT_EQ(run.password, colon == std::string::npos
                                  ? std::nullopt
                                  : std::optional(uri::percent_decoded(std::string_view(user_info).substr(colon + 1))));
    }
  }
  // Both outcomes are walked.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, addresses().size());
}

}  // namespace
}  // namespace vesnar::source::git
