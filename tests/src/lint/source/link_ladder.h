// A ladder of directory links: `top`/l0 .. l<depth>, each level holding two
// links ("a", "b") to the next, and a file at the bottom. The number of
// paths to the file doubles with every level (2^depth), while the disk holds
// depth + 1 directories: a walk that follows links without bounding
// revisits never ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace vesnar::testing {

inline void write_link_ladder(const std::filesystem::path& top, int depth, const std::string& file_name) {
  namespace fs = std::filesystem;
  for (int level = 0; level <= depth; ++level) fs::create_directories(top / ("l" + std::to_string(level)));
  for (int level = 0; level < depth; ++level) {
    const fs::path next = "../l" + std::to_string(level + 1);
    fs::create_directory_symlink(next, top / ("l" + std::to_string(level)) / "a");
    fs::create_directory_symlink(next, top / ("l" + std::to_string(level)) / "b");
  }
  std::ofstream(top / ("l" + std::to_string(depth)) / file_name) << "x";
}

}  // namespace vesnar::testing
