// Directories a benchmark generates its packages in, removed when the
// program ends (at static destruction, after the last benchmark).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesnar::bench {

// A new empty directory <temp>/<prefix>XXXXXX, removed at exit.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  struct Made {
    std::vector<std::filesystem::path> dirs;
    ~Made() {
      std::error_code ignored;
      for (const auto& dir : dirs) std::filesystem::remove_all(dir, ignored);
    }
  };
  static Made made;
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  made.dirs.emplace_back(pattern);
  return made.dirs.back();
}

}  // namespace vesnar::bench
