// Package-like archives for the archive benchmarks, built in memory: files
// of text that compresses about as well as package files do, spread over
// directories below one wrapper directory "pkg" that holds the manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/tar_builder.h"

namespace vesnar::bench {

inline std::string package_text(std::size_t size, std::size_t salt) {
  static const char* words[] = {"name", "=", "\"value\"", "rule", "when", "context.region", "==", "true",
                                "[[variables]]", "id", "catalog", "\n", "default", "0.25", "entry"};
  std::string out;
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ salt;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += words[x % std::size(words)];
    out += (x >> 20) % 7 == 0 ? '\n' : ' ';
    if ((x >> 30) % 5 == 0) out += std::to_string(x % 100000);
  }
  out.resize(size);
  return out;
}

struct PackageArchive {
  std::string gzip;                // the .tar.gz bytes
  std::uint64_t content_bytes = 0; // bytes of file content inside
  std::size_t files = 0;           // regular files, the manifest included
};

// `files` files of `file_size` bytes, `per_dir` to a directory, plus the manifest.
inline PackageArchive package_archive(std::size_t files, std::size_t file_size, std::size_t per_dir) {
  test_support::TarBuilder t;
  PackageArchive out;
  t.file("pkg/vesnar-package.toml", "schema_version = 1\n");
  for (std::size_t i = 0; i < files; ++i) {
    t.file("pkg/d" + std::to_string(i / per_dir) + "/f" + std::to_string(i) + ".toml", package_text(file_size, i));
    out.content_bytes += file_size;
  }
  t.end();
  out.files = files + 1;
  out.gzip = test_support::gzip(t.bytes());
  return out;
}

}  // namespace vesnar::bench
