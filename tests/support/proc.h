// Looking at processes through /proc from tests: which processes of a group
// (or children of ours) still run, what a process's stat line says, and
// waiting a little for a condition to hold (a killed process takes a moment
// to go).
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/patience.h"

namespace vesnar::proc_testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True as soon as `condition()` holds, polling every 10 ms; false when it
// still does not after `limit`.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = test_support::kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Fields of a /proc/<pid>/stat line after the command name: state, ppid,
// pgrp, session, tty_nr, ...
inline std::vector<std::string> stat_fields(const std::string& stat) {
  std::vector<std::string> fields;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// The processes still running (not zombies) for which `keep(pid, fields)`
// holds, `fields` being their stat_fields.
template <typename Keep>
std::vector<pid_t> live_processes(Keep keep) {
  std::vector<pid_t> kept;
  DIR* dir = ::opendir("/proc");
  if (!dir) return kept;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const auto fields = stat_fields(read_file(std::filesystem::path("/proc") / entry->d_name / "stat"));
    if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") continue;
    if (keep(static_cast<pid_t>(pid), fields)) kept.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return kept;
}

// Processes that are still running (not zombies) in process group `pgrp`.
inline std::vector<pid_t> live_members(pid_t pgrp) {
  return live_processes([pgrp](pid_t, const auto& fields) { return std::stol(fields[2]) == pgrp; });
}

// Children of this process that are still running (not zombies) and whose
// command name starts with `name` (the kernel keeps 15 bytes of it).
inline std::vector<pid_t> live_children(const std::string& name) {
  const std::string self = std::to_string(::getpid());
  return live_processes([&](pid_t pid, const auto& fields) {
    return fields[1] == self &&
           read_file(std::filesystem::path("/proc") / std::to_string(pid) / "comm").starts_with(name.substr(0, 15));
  });
}

}  // namespace vesnar::proc_testing
