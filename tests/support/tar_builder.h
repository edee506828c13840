// Builds tar archives (and gzip streams of them) in memory for tests, fuzz
// seeds and benchmarks. Headers are written field by field so a test can
// produce exactly the odd or hostile header it needs: wrong sizes, raw size
// fields, ustar prefixes, old GNU magic, bad checksums, extension headers.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Tests name only the TarHeader fields they care about with designated
// initializers; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vesnar::test_support {

struct TarHeader {
  std::string name;
  char type = '0';
  std::string linkname;
  std::string prefix;                       // ustar prefix field
  std::optional<std::uint64_t> size;        // declared size; default: the body's length
  std::optional<std::string> raw_size;      // 12 bytes written verbatim into the size field
  bool gnu_magic = false;                   // "ustar  \0" instead of "ustar\0" "00"
  bool bad_checksum = false;
};

class TarBuilder {
 public:
  // A member with `body` written after the header (padded to 512 bytes).
  TarBuilder& add(const TarHeader& h, std::string_view body = {}) {
    char block[512] = {};
    put(block, 0, 100, h.name);
    put(block, 100, 8, octal(h.type == '5' ? 0755 : 0644, 7));
    put(block, 108, 8, octal(1000, 7));
    put(block, 116, 8, octal(1000, 7));
    std::uint64_t size = h.size.value_or(body.size());
    if (h.raw_size) {
      std::memcpy(block + 124, h.raw_size->data(), std::min<std::size_t>(12, h.raw_size->size()));
    } else if (size <= 077777777777ull) {
      put(block, 124, 12, octal(size, 11));
    } else {
      block[124] = static_cast<char>(0x80);
      for (int i = 0; i < 8; ++i) block[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    put(block, 136, 12, octal(1700000000, 11));
    block[156] = h.type;
    put(block, 157, 100, h.linkname);
    if (h.gnu_magic) {
      std::memcpy(block + 257, "ustar  ", 8);
    } else {
      std::memcpy(block + 257, "ustar", 6);
      std::memcpy(block + 263, "00", 2);
      put(block, 345, 155, h.prefix);
    }
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    if (h.bad_checksum) sum += 1;
    put(block, 148, 8, octal(sum, 6));
    out_.append(block, 512);
    out_.append(body);
    out_.append((512 - body.size() % 512) % 512, '\0');
    return *this;
  }

  TarBuilder& file(std::string name, std::string_view content) {
    return add(TarHeader{.name = std::move(name)}, content);
  }
  TarBuilder& dir(std::string name) { return add(TarHeader{.name = std::move(name), .type = '5'}); }
  TarBuilder& link(char type, std::string name, std::string target) {
    return add(TarHeader{.name = std::move(name), .type = type, .linkname = std::move(target)});
  }
  // A member of any type flag with no body (FIFO '6', devices '3'/'4', ...).
  TarBuilder& special(char type, std::string name) { return add(TarHeader{.name = std::move(name), .type = type}); }

  // A pax extended header ('x') for the next member.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string body;
    for (const auto& [k, v] : records) body += pax_record(k, v);
    return add(TarHeader{.name = "PaxHeader", .type = 'x'}, body);
  }
  // A GNU long name ('L') or long link name ('K') for the next member.
  TarBuilder& gnu_long(char type, std::string_view name) {
    std::string body(name);
    body.push_back('\0');
    return add(TarHeader{.name = "././@LongLink", .type = type, .gnu_magic = true}, body);
  }

  TarBuilder& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  TarBuilder& end() {
    out_.append(1024, '\0');
    return *this;
  }
  const std::string& bytes() const { return out_; }

  // "<len> key=value\n" where len counts the whole record, itself included.
  static std::string pax_record(std::string_view key, std::string_view value) {
    std::size_t rest = key.size() + value.size() + 3;  // ' ', '=', '\n'
    std::size_t len = rest + 1;
    while (std::to_string(len).size() + rest != len) ++len;
    return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
  }

 private:
  static std::string octal(std::uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", digits, static_cast<unsigned long long>(v));
    return buf;
  }
  static void put(char* block, std::size_t at, std::size_t width, std::string_view text) {
    std::memcpy(block + at, text.data(), std::min(width, text.size()));
  }
  std::string out_;
};

// One gzip member holding `data`.
inline std::string gzip(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace vesnar::test_support
