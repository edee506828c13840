// Running the git CLI from a benchmark's thread to make its repositories.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/process.h"
#include "run_task.h"

namespace vesnar::bench {

// Runs git with `args` in `cwd` (author named on the command line); its
// standard output without the final line break. Throws when git fails.
inline std::string git(const std::filesystem::path& cwd, std::vector<std::string> args) {
  platform::runtime::Command command{.program = "git",
                                     .args = {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.working_directory = cwd;
  auto result = run_task([command]() { return platform::runtime::run_process(command); });
  if (!result || !result->status.success()) throw std::runtime_error("git " + args.front() + " failed");
  std::string out = result->standard_output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace vesnar::bench
