// source::types: fingerprint equality, option copies and temporary
// directories.
#include "source/types.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "lint/source/path.h"

namespace vesnar::source::types {

SourceOptions SourceOptions::with_auth(auth::SourceAuth replacement) const {
  SourceOptions out = *this;
  out.auth = std::move(replacement);
  return out;
}

bool operator==(const SourceFingerprint& a, const SourceFingerprint& b) {
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      [&b](const auto& left) {
        using K = std::decay_t<decltype(left)>;
        const K& right = std::get<K>(b.kind);
        if constexpr (std::is_same_v<K, SourceFingerprint::PackageLayers>) {
          return left.layers == right.layers;
        } else {
          return left.value == right.value;
        }
      },
      a.kind);
}

error::Result<TempDir> TempDir::create() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return error::failf("failed to create tempdir: {}", lint::source::path::os_error_text(ec.value()));
  std::string pattern = (base / ".tmpXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return error::failf("failed to create tempdir: {}", lint::source::path::os_error_text(errno));
  }
  return TempDir(std::filesystem::path(pattern));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    TempDir old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vesnar::source::types
