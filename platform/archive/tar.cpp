// The tar reader: 512-byte headers, bodies padded to the block size, and the
// extension headers (GNU 'L'/'K', pax 'x') folded into the member after them.
#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/archive/archive.h"

namespace vesnar::platform::archive {
namespace {

constexpr std::size_t kBlock = 512;

// Header field offsets and widths (POSIX ustar; old GNU shares them up to
// the magic).
constexpr std::size_t kNameAt = 0, kNameLen = 100;
constexpr std::size_t kSizeAt = 124, kSizeLen = 12;
constexpr std::size_t kChecksumAt = 148, kChecksumLen = 8;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kLinkAt = 157, kLinkLen = 100;
constexpr std::size_t kMagicAt = 257;
constexpr std::size_t kPrefixAt = 345, kPrefixLen = 155;

std::unexpected<Error> failure(std::string text) { return std::unexpected(Error{std::move(text)}); }

// A NUL-terminated field (or the whole width when there is no NUL).
std::string c_field(const char* block, std::size_t at, std::size_t len) {
  const char* begin = block + at;
  const char* end = static_cast<const char*>(std::memchr(begin, '\0', len));
  return std::string(begin, end ? end : begin + len);
}

Result<void> verify_checksum(const char* block) {
  auto stored = parse_numeric_field(std::string_view(block + kChecksumAt, kChecksumLen));
  if (!stored) return failure("archive entry header checksum is invalid: " + stored.error().message);
  // The field itself counts as eight blanks. Some old writers summed signed
  // chars, so accept either sum.
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= kChecksumAt && i < kChecksumAt + kChecksumLen;
    unsigned char u = in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed char s = in_field ? ' ' : static_cast<signed char>(block[i]);
    unsigned_sum += u;
    signed_sum += s;
  }
  if (*stored != unsigned_sum && static_cast<std::int64_t>(*stored) != signed_sum) {
    return failure("archive entry header checksum mismatch");
  }
  return {};
}

Result<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return failure("empty number");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return failure("invalid decimal number \"" + std::string(text) + "\"");
    if (value > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
      return failure("number \"" + std::string(text) + "\" does not fit in 64 bits");
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Extension-header state collected for the member that follows.
struct Pending {
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<std::string> pax_path;
  std::optional<std::string> pax_link;
  std::optional<std::string> pax_size;
  bool pax_sparse = false;
  bool any() const { return long_name || long_link || pax_path || pax_link || pax_size || pax_sparse; }
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
Result<void> parse_pax(std::string_view data, Pending& pending) {
  while (!data.empty()) {
    std::size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) {
      return failure("invalid pax extended header record");
    }
    auto length = parse_decimal(data.substr(0, space));
    if (!length || *length <= space + 1 || *length > data.size()) {
      return failure("invalid pax extended header record");
    }
    std::string_view record = data.substr(space + 1, *length - space - 1);
    data.remove_prefix(*length);
    if (record.empty() || record.back() != '\n') return failure("invalid pax extended header record");
    record.remove_suffix(1);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return failure("invalid pax extended header record");
    std::string_view key = record.substr(0, eq);
    std::string value(record.substr(eq + 1));
    if (key == "path") {
      pending.pax_path = std::move(value);
    } else if (key == "linkpath") {
      pending.pax_link = std::move(value);
    } else if (key == "size") {
      pending.pax_size = std::move(value);
    } else if (key.starts_with("GNU.sparse.")) {
      // A pax-format sparse file: its body is a sparse map, not the content.
      pending.pax_sparse = true;
    }
  }
  return {};
}

}  // namespace

Result<std::uint64_t> parse_numeric_field(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    // Base-256: big-endian two's complement after the marker bit; 0x40 of
    // the first byte is the sign.
    auto first = static_cast<unsigned char>(field[0]);
    if (first & 0x40) return failure("base-256 value is negative");
    std::uint64_t value = first & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) {
        return failure("base-256 value does not fit in 64 bits");
      }
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < field.size() && field[i] != '\0' && field[i] != ' '; ++i) {
    char c = field[i];
    if (c < '0' || c > '7') return failure("invalid octal digit in numeric field");
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) {
      return failure("octal value does not fit in 64 bits");
    }
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != '\0' && field[i] != ' ') return failure("invalid octal digit in numeric field");
  }
  return value;
}

TarReader::TarReader(ByteSource& source) : source_(source) {}

Result<void> TarReader::read_exact(char* out, std::size_t n, const char* where) {
  while (n > 0) {
    auto got = source_.read(std::span<char>(out, n));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return failure(std::string("unexpected end of archive inside ") + where);
    out += *got;
    n -= *got;
  }
  return {};
}

Result<void> TarReader::skip(std::uint64_t n, const char* where) {
  char scratch[16 * 1024];
  while (n > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
    auto got = source_.read(std::span<char>(scratch, want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return failure(std::string("unexpected end of archive inside ") + where);
    n -= *got;
  }
  return {};
}

Result<std::string> TarReader::read_extension(std::uint64_t size) {
  if (size > kMaxExtensionHeaderBytes) {
    return failure("extension header is too large: " + std::to_string(size) + " bytes exceeds limit of " +
                   std::to_string(kMaxExtensionHeaderBytes) + " bytes");
  }
  std::string body(static_cast<std::size_t>(size), '\0');
  if (auto r = read_exact(body.data(), body.size(), "an extension header"); !r) return std::unexpected(r.error());
  if (auto r = skip((kBlock - size % kBlock) % kBlock, "an extension header"); !r) return std::unexpected(r.error());
  return body;
}

Result<std::optional<Entry>> TarReader::next() {
  auto poisoned = [this](Error e) -> std::unexpected<Error> {
    done_ = true;
    return std::unexpected(std::move(e));
  };
  if (done_) return std::nullopt;
  if (size_unknown_) return poisoned(Error{"cannot move past an entry whose size is invalid"});
  if (auto r = skip(body_left_, "an entry body"); !r) return poisoned(r.error());
  if (auto r = skip(padding_left_, "an entry body"); !r) return poisoned(r.error());
  body_left_ = padding_left_ = 0;

  Pending pending;
  std::size_t extensions = 0;
  std::uint64_t extension_bytes = 0;
  char block[kBlock];
  for (;;) {
    // Read the first chunk alone: no bytes at all is a clean end of data.
    auto first = source_.read(std::span<char>(block, kBlock));
    if (!first) return poisoned(first.error());
    if (*first == 0) {
      done_ = true;
      if (pending.any()) return poisoned(Error{"unexpected end of archive after an extension header"});
      return std::nullopt;
    }
    if (auto r = read_exact(block + *first, kBlock - *first, "a header"); !r) return poisoned(r.error());
    if (std::all_of(block, block + kBlock, [](char c) { return c == '\0'; })) {
      // End-of-archive marker: stop here and never read what follows.
      done_ = true;
      if (pending.any()) return poisoned(Error{"unexpected end of archive after an extension header"});
      return std::nullopt;
    }
    if (auto r = verify_checksum(block); !r) return poisoned(r.error());

    char type = block[kTypeAt];
    auto header_size = parse_numeric_field(std::string_view(block + kSizeAt, kSizeLen));
    if (type == 'L' || type == 'K' || type == 'x') {
      if (++extensions > kMaxExtensionHeadersPerMember) {
        return poisoned(Error{"too many extension headers for one entry: more than the limit of " +
                              std::to_string(kMaxExtensionHeadersPerMember)});
      }
      if (!header_size) return poisoned(Error{"extension header size is invalid: " + header_size.error().message});
      auto body = read_extension(*header_size);
      if (!body) return poisoned(body.error());
      extension_bytes += *header_size;
      if (type == 'x') {
        if (auto r = parse_pax(*body, pending); !r) return poisoned(r.error());
      } else {
        // GNU writes the name NUL-terminated.
        std::string name = body->substr(0, body->find('\0'));
        (type == 'L' ? pending.long_name : pending.long_link) = std::move(name);
      }
      continue;
    }

    Entry entry;
    entry.type = pending.pax_sparse ? 'S' : type;
    entry.extension_bytes = extension_bytes;
    if (pending.pax_path) {
      entry.path = std::move(*pending.pax_path);
    } else if (pending.long_name) {
      entry.path = std::move(*pending.long_name);
    } else {
      entry.path = c_field(block, kNameAt, kNameLen);
      // POSIX ustar only: in old GNU headers this area holds other fields.
      if (std::memcmp(block + kMagicAt, "ustar\0", 6) == 0) {
        std::string prefix = c_field(block, kPrefixAt, kPrefixLen);
        if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
      }
    }
    if (pending.pax_link) {
      entry.link_target = std::move(*pending.pax_link);
    } else if (pending.long_link) {
      entry.link_target = std::move(*pending.long_link);
    } else {
      entry.link_target = c_field(block, kLinkAt, kLinkLen);
    }
    if (pending.pax_size) {
      auto size = parse_decimal(*pending.pax_size);
      entry.size = size ? Result<std::uint64_t>(*size)
                        : Result<std::uint64_t>(std::unexpected(Error{"invalid pax size record: " + size.error().message}));
    } else {
      entry.size = header_size;
    }
    if (entry.path.find('\0') != std::string::npos) entry.path_error = "path contains a NUL byte";
    if (entry.size) {
      body_left_ = *entry.size;
      padding_left_ = (kBlock - *entry.size % kBlock) % kBlock;
    } else {
      size_unknown_ = true;
    }
    return std::optional<Entry>(std::move(entry));
  }
}

Result<std::size_t> TarReader::read_body(std::span<char> out) {
  if (body_left_ == 0 || out.empty()) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), body_left_));
  auto got = source_.read(out.first(want));
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return failure("unexpected end of archive inside an entry body");
  body_left_ -= *got;
  return *got;
}

}  // namespace vesnar::platform::archive
