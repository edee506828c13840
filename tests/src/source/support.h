// Helpers of the source tests: awaiting a task from a test thread, and a
// scratch directory per test that is also the TMPDIR of that test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/runtime/runtime.h"
#include "support/patience.h"

namespace vesnar::source::testing {

// Runs the task on the runtime and returns its value (a throw or a hang
// fails the test).
template <typename Factory>
auto run_task(Factory factory) {
  using T = typename std::invoke_result_t<Factory&>::value_type;
  auto promise = std::make_shared<std::promise<platform::runtime::Outcome<T>>>();
  auto future = promise->get_future();
  platform::runtime::spawn(std::move(factory),
                           [promise](platform::runtime::Outcome<T> outcome) { promise->set_value(std::move(outcome)); });
  if (future.wait_for(test_support::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  auto outcome = future.get();
  if (!outcome) {
    ADD_FAILURE() << "task threw";
    std::abort();
  }
  return std::move(*outcome);
}

// A fresh directory for one test, removed afterwards; "tmp" inside it is
// TMPDIR while the test runs, so temporary directories can be counted.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesnar-source-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(tmp());
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path tmp() const { return dir_ / "tmp"; }

  // Entries now directly inside TMPDIR.
  std::size_t temp_entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp())) ++n;
    return n;
  }

  // Nested directories named `name` under dir()/`top`, made one level at a
  // time (a many-level creation refuses more than 1000 missing levels),
  // until the path below `top` is at least `length` bytes; returns it.
  std::filesystem::path deep_tree(const std::string& top, const std::string& name, std::size_t length) const {
    std::string full = (dir_ / top).string();
    EXPECT_EQ(::mkdir(full.c_str(), 0700), 0) << full;
    std::filesystem::path relative;
    while (relative.native().size() < length) {
      full += "/" + name;
      relative /= name;
      if (::mkdir(full.c_str(), 0700) != 0) {
        ADD_FAILURE() << "mkdir failed at " << full.size() << " bytes";
        break;
      }
    }
    return relative;
  }

  std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const {
    const std::filesystem::path full = dir_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
    return full;
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_tmpdir_;
};

}  // namespace vesnar::source::testing
