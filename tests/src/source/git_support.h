// Git repositories for the source tests, made with the real git CLI in the
// test's scratch directory. HOME points into the scratch directory while a
// test runs, so no configuration of the machine's user takes part; commits
// name their author on the command line.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/process.h"
#include "platform/text/white_space.h"
#include "support.h"

namespace vesnar::source::testing {

// Scratch plus a private HOME (and no XDG configuration) for git.
class GitScratch : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    std::filesystem::create_directories(dir() / "home");
    save_and_set("HOME", (dir() / "home").string());
    save_and_set("XDG_CONFIG_HOME", std::nullopt);
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    saved_.clear();
    Scratch::TearDown();
  }

  // Sets (or, with nothing, removes) a variable of this process until the
  // test ends.
  void save_and_set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Runs git in `cwd`; fails the test unless it succeeds. Its standard
  // output, trimmed.
  std::string git(const std::filesystem::path& cwd, std::vector<std::string> args) const {
    platform::runtime::Command command{
        .program = "git", .args = {"-c", "user.name=Vesnar Test", "-c", "user.email=test@example.invalid"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.working_directory = cwd;
    auto result = run_task([command]() { return platform::runtime::run_process(command); });
    if (!result) {
      ADD_FAILURE() << "git: " << result.error().message;
      return {};
    }
    EXPECT_TRUE(result->status.success()) << "git " << args.front() << ": " << result->standard_error;
    return std::string(platform::text::trim_white_space(result->standard_output));
  }

  // Writes `files` (path, text) under `repo` and commits them; the commit.
  std::string commit(const std::filesystem::path& repo, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& message) const {
    for (const auto& [path, text] : files) write((repo / path).lexically_relative(dir()), text);
    git(repo, {"add", "--all"});
    git(repo, {"commit", "--quiet", "--allow-empty", "-m", message});
    return git(repo, {"rev-parse", "HEAD"});
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vesnar::source::testing
