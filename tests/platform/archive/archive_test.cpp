// Tar reader and gzip source: members as reported (paths, links, sizes,
// bodies), the folding of extension headers, the end-of-archive rules and
// every failure a hostile or damaged archive can cause.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "support/tar_builder.h"

namespace archive = vesnar::platform::archive;
using vesnar::test_support::TarBuilder;
using vesnar::test_support::TarHeader;

namespace {

// These tests drive the tar reader over in-memory archives, plain or gzip-compressed, and over one
// file on disk, then compare what it reports. Most go through list(), which drains a reader into a
// Listing: the members completed so far plus the text of the first failure, so a single comparison
// covers both. list_tar and list_gzip differ only in the source they put under the reader. Tests
// that depend on the exact order of calls, on partly read bodies or on per-entry errors call
// next() and read_body() themselves.
struct Member {
  char type;
  std::string path;
  std::string link;
  std::uint64_t size;
  std::string body;
  bool operator==(const Member&) const = default;
};

// Every member with its body, or the first error text.
struct Listing {
  std::vector<Member> members;
  std::string error;
};

// Takes entries until next() fails or reports the end. The prefix of the error tells which step
// failed: "size: " for a size field that was refused, "body: " for read_body(), none for next()
// itself. Members collected before a failure stay in the result.
Listing list(archive::ByteSource& source) {
  Listing out;
  archive::TarReader reader(source);
  for (;;) {
    auto next = reader.next();
    // The two tests on next() differ: the outer result is empty on failure, while a good result
    // holding an empty optional is the regular end of the archive. The outer one must be checked
    // first, since *next is only valid without an error.
    if (!next) {
      out.error = next.error().message;
      return out;
    }
    if (!*next) return out;
    const archive::Entry& e = **next;
    // A bad size does not make next() fail; the entry carries the error itself. It has to be
    // checked before *e.size is taken below.
    if (!e.size) {
      out.error = "size: " + e.size.error().message;
      return out;
    }
    Member m{e.type, e.path, e.link_target, *e.size, {}};
    // 512 is not a multiple of 7 (73 * 7 = 511), so in a body longer than one block the reads
    // straddle block boundaries.
    char buf[7];  // odd chunk size on purpose
    for (;;) {
      auto got = reader.read_body(buf);
      if (!got) {
        out.error = "body: " + got.error().message;
        return out;
      }
      // Zero bytes mean the end of the body. A directory or link of size 0 gets here on the first
      // read and keeps an empty body.
      if (*got == 0) break;
      m.body.append(buf, *got);
    }
    // Only a member whose body was read to the end is listed. An archive cut inside a body
    // therefore lists nothing for that entry, while one cut in the padding after the body still
    // lists it.
    out.members.push_back(std::move(m));
  }
}

Listing list_tar(const std::string& bytes) {
  archive::MemorySource source(bytes);
  return list(source);
}

// The decoder reads from raw, so raw is declared first and destroyed last. The check is an EXPECT
// because gtest's ASSERT macros only work in functions returning void.
Listing list_gzip(const std::string& bytes) {
  archive::MemorySource raw(bytes);
  auto gz = archive::GzipSource::create(raw);
  EXPECT_TRUE(gz.has_value());
  return list(**gz);
}

// Counts the bytes the reader takes from the source below it.
class CountingSource final : public archive::ByteSource {
 public:
  explicit CountingSource(archive::ByteSource& inner) : inner_(inner) {}
  archive::Result<std::size_t> read(std::span<char> out) override {
    auto got = inner_.read(out);
    // Adds the bytes actually delivered, not the size of the buffer offered, and nothing for a
    // failed read.
    if (got) consumed += *got;
    return got;
  }
  std::size_t consumed = 0;

 private:
  // Held by reference: the wrapped source must outlive this object.
  archive::ByteSource& inner_;
};

std::string long_text(std::size_t n, char c = 'n') { return std::string(n, c); }

}  // namespace

// ---- members as reported ----------------------------------------------------

TEST(TarReader, ReportsMembersWithEffectivePathsLinksAndSizes) {
  struct Case {
    const char* name;
    TarBuilder archive;
    std::vector<Member> expected;
  };
  // Longer than the 100-byte name field of a tar header, so this name can only arrive through an
  // extension header.
  std::string name150 = long_text(150);
  std::vector<Case> cases;
  // Link targets that climb out of the tree or are absolute come back unchanged: the reader
  // reports them and leaves the judgement to its caller. The directory keeps its trailing slash.
  cases.push_back({"files, directories and links",
                   std::move(TarBuilder().dir("pkg/").file("pkg/a.toml", "x = 1\n").link('2', "pkg/s", "../../etc")
                                 .link('1', "pkg/h", "/etc/passwd").end()),
                   {{'5', "pkg/", "", 0, ""},
                    {'0', "pkg/a.toml", "", 6, "x = 1\n"},
                    {'2', "pkg/s", "../../etc", 0, ""},
                    {'1', "pkg/h", "/etc/passwd", 0, ""}}});
  cases.push_back({"ustar prefix joined to the name",
                   std::move(TarBuilder().add(TarHeader{.name = "c.toml", .prefix = "a/b"}, "1").end()),
                   {{'0', "a/b/c.toml", "", 1, "1"}}});
  cases.push_back({"old GNU header: prefix area is not part of the name",
                   std::move(TarBuilder().add(TarHeader{.name = "c.toml", .gnu_magic = true}, "1").end()),
                   {{'0', "c.toml", "", 1, "1"}}});
  // Both long-name headers apply to the same following link and replace "short" and
  // "short-target". The file after it keeps its own name, so neither value carries over.
  cases.push_back({"GNU long name and long link name",
                   std::move(TarBuilder().gnu_long('L', name150).gnu_long('K', "t/" + name150)
                                 .link('2', "short", "short-target").file("after", "z").end()),
                   {{'2', name150, "t/" + name150, 0, ""}, {'0', "after", "", 1, "z"}}});
  // The header says size 0 and the pax record says 5. The record must also steer the reading: with
  // 0 the reader would take the block holding "hello" for the next header. The second pax header
  // sets only linkpath, so the path "l" still comes from the header.
  cases.push_back({"pax path, linkpath and size override the header",
                   std::move(TarBuilder().pax({{"path", name150}, {"size", "5"}, {"mtime", "1.5"}})
                                 .add(TarHeader{.name = "short", .size = 0}, "hello")
                                 .pax({{"linkpath", "far/away"}}).link('2', "l", "near").end()),
                   {{'0', name150, "", 5, "hello"}, {'2', "l", "far/away", 0, ""}}});
  cases.push_back({"pax path wins over a GNU long name",
                   std::move(TarBuilder().gnu_long('L', "gnu-name").pax({{"path", "pax-name"}}).file("hdr", "").end()),
                   {{'0', "pax-name", "", 0, ""}}});
  // Fifteen long names plus one pax header make exactly the 16 allowed; 17 are refused in the
  // damaged-archive test. Repeated long names replace each other, so the last one, "n14" from i =
  // 14, wins.
  cases.push_back({"sixteen extension headers in a row are still one member",
                   [] {
                     TarBuilder t;
                     for (int i = 0; i < 15; ++i) t.gnu_long('L', "n" + std::to_string(i));
                     return std::move(t.pax({{"linkpath", "t"}}).link('2', "x", "y").end());
                   }(),
                   {{'2', "n14", "t", 0, ""}}});
  cases.push_back({"extension headers apply to one member only",
                   std::move(TarBuilder().pax({{"path", "first"}}).file("a", "").file("b", "").end()),
                   {{'0', "first", "", 0, ""}, {'0', "b", "", 0, ""}}});
  // The global header's record stays as an ordinary body: "9 path=x\n" is 9 bytes, its length
  // digit and newline included. The file after it is still called "a", so the global path is not
  // applied.
  cases.push_back({"pax global header is reported, not folded",
                   std::move(TarBuilder().add(TarHeader{.name = "g", .type = 'g'}, TarBuilder::pax_record("path", "x"))
                                 .file("a", "1").end()),
                   {{'g', "g", "", 9, "9 path=x\n"}, {'0', "a", "", 1, "1"}}});
  // The records change the reported type from '0' to 'S', so a caller can tell that the body is
  // not the plain file content. The body itself is delivered as stored.
  cases.push_back({"pax sparse records make a sparse member",
                   std::move(TarBuilder().pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}})
                                 .file("GNUSparseFile.0/s", "map").end()),
                   {{'S', "GNUSparseFile.0/s", "", 3, "map"}}});
  // The old-style NUL flag is reported as it stands, not turned into '0', so callers must accept
  // both as regular files.
  cases.push_back({"NUL type flag and special members",
                   std::move(TarBuilder().add(TarHeader{.name = "old", .type = '\0'}, "o").special('6', "fifo")
                                 .special('3', "chr").special('S', "sparse").end()),
                   {{'\0', "old", "", 1, "o"}, {'6', "fifo", "", 0, ""}, {'3', "chr", "", 0, ""}, {'S', "sparse", "", 0, ""}}});
  // A first byte of 0x80 marks a binary big-endian number; the last byte gives 3. The explicit
  // length 12 is needed because the literal contains NULs, which would otherwise end the string.
  cases.push_back({"base-256 size field",
                   std::move(TarBuilder().add(TarHeader{.name = "b256", .raw_size = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x03", 12)}, "abc").end()),
                   {{'0', "b256", "", 3, "abc"}}});
  // Accepted because the data stops exactly where a header would start. Stopping inside a header,
  // or after a pending extension header, is an error.
  cases.push_back({"no end-of-archive blocks: the end of the data at a boundary ends it",
                   std::move(TarBuilder().file("a", "1")), {{'0', "a", "", 1, "1"}}});
  cases.push_back({"empty archive", std::move(TarBuilder().end()), {}});
  cases.push_back({"no data at all", TarBuilder(), {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing tar = list_tar(c.archive.bytes());
    EXPECT_EQ(tar.error, "");
    EXPECT_EQ(tar.members, c.expected);
    // The same archive through the decoder must give the same listing, so reading must not depend
    // on which source is underneath.
    Listing gz = list_gzip(vesnar::test_support::gzip(c.archive.bytes()));
    EXPECT_EQ(gz.error, "");
    EXPECT_EQ(gz.members, c.expected);
  }
}

// Callers bound what they decompress without writing; the reader tells
// them how much each member's extension headers took.
TEST(TarReader, ReportsTheExtensionBytesFoldedIntoEachMember) {
  const std::string record = TarBuilder::pax_record("path", "p");
  TarBuilder t;
  t.gnu_long('L', long_text(150)).pax({{"path", "p"}}).file("a", "1").file("b", "2").pax({{"path", "p"}}).link('2', "c", "t").end();
  archive::MemorySource source(t.bytes());
  archive::TarReader reader(source);
  std::vector<std::uint64_t> bytes;
  for (;;) {
    auto next = reader.next();
    ASSERT_TRUE(next.has_value()) << next.error().message;
    if (!*next) break;
    bytes.push_back((*next)->extension_bytes);
  }
  // Only the bodies of the extension headers count, not their 512-byte headers or padding. The
  // long name takes 151 bytes (150 plus a closing NUL) and the record "9 path=p\n" takes 9, so the
  // first member reports 160. The 0 for "b" shows that the count starts again with each member.
  EXPECT_EQ(bytes, (std::vector<std::uint64_t>{151 + record.size(), 0, record.size()}));
}

TEST(TarReader, UnreadBodiesAreSkipped) {
  std::string big(100000, 'b');
  TarBuilder t;
  t.file("big", big).file("small", "s").end();
  archive::MemorySource source(t.bytes());
  archive::TarReader reader(source);
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  char buf[10];
  // 100,000 bytes fill 196 blocks, or 100,352 bytes. After these 10, next() has to pass over
  // 99,990 body bytes and 352 of padding; any other distance would put the next header in the
  // wrong place.
  ASSERT_EQ(reader.read_body(buf).value(), 10u);  // partly read, rest skipped
  auto second = reader.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->path, "small");
  // The buffer has room for 10 bytes, but the read stops at the member's size and does not hand
  // out padding.
  EXPECT_EQ(reader.read_body(buf).value(), 1u);
  EXPECT_EQ(buf[0], 's');
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(TarReader, NothingIsReadAfterTheEndOfArchiveBlock) {
  TarBuilder t;
  // The bytes after the end would fail as a header, so reading on would show up as an error as
  // well as in the count.
  t.file("a", "1").end().raw(std::string(4096, '\x5a'));
  archive::MemorySource raw(t.bytes());
  CountingSource counting(raw);
  archive::TarReader reader(counting);
  ASSERT_TRUE(reader.next().value().has_value());
  EXPECT_FALSE(reader.next().value().has_value());
  EXPECT_EQ(counting.consumed, 3u * 512);  // header, body block, one zero block
  // The end is remembered: asking again gives the same answer without touching the source.
  EXPECT_FALSE(reader.next().value().has_value());
  EXPECT_EQ(counting.consumed, 3u * 512);
}

TEST(TarReader, ExtensionHeaderLimitIsOneMebibyte) {
  // Exactly at the limit: one record padding the body to 1 MiB.
  std::string path_rec = TarBuilder::pax_record("path", "ok");
  // The path record is "11 path=ok\n", 11 bytes, which leaves 1,048,565 for the comment record.
  std::size_t target = archive::kMaxExtensionHeaderBytes - path_rec.size();
  std::string value;
  // A pax record's length counts its own digits, so the value size is found by trying. Here the
  // overhead is 17 bytes (seven digits, a space, "comment=" and a newline), which gives 1,048,548,
  // inside the 20 sizes tried.
  for (std::size_t v = target - 20; v < target; ++v) {
    if (TarBuilder::pax_record("comment", std::string(v, 'c')).size() == target) value.assign(v, 'c');
  }
  // If no size fitted, the archive below would be far under the limit and the test would prove
  // nothing.
  ASSERT_FALSE(value.empty());
  TarBuilder at;
  // The path record comes last, so seeing "ok" shows that the whole body was parsed up to its
  // final bytes.
  at.pax({{"comment", value}, {"path", "ok"}}).file("x", "").end();
  Listing ok = list_tar(at.bytes());
  EXPECT_EQ(ok.error, "");
  ASSERT_EQ(ok.members.size(), 1u);
  EXPECT_EQ(ok.members[0].path, "ok");

  struct Case {
    const char* name;
    TarBuilder archive;
  };
  std::vector<Case> cases;
  cases.push_back({"2 MiB pax header", std::move(TarBuilder().pax({{"comment", std::string(2 * 1024 * 1024, 'c')}}).file("x", "").end())});
  cases.push_back({"one byte over in a GNU long name",
                   std::move(TarBuilder().add(TarHeader{.name = "L", .type = 'L'}, std::string(archive::kMaxExtensionHeaderBytes + 1, 'n')).file("x", "").end())});
  // With no body present, the expected text can only come from checking the declared size before
  // reading. Reading first would run into the end of the archive instead.
  cases.push_back({"a declared 1 GiB long link name with no body",
                   std::move(TarBuilder().add(TarHeader{.name = "K", .type = 'K', .size = 1ull << 30}).end())});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing l = list_tar(c.archive.bytes());
    EXPECT_TRUE(l.error.starts_with("extension header is too large: ")) << l.error;
    EXPECT_TRUE(l.error.ends_with(" bytes exceeds limit of 1048576 bytes")) << l.error;
  }
}

// ---- damaged and hostile archives -------------------------------------------

TEST(TarReader, DamagedArchivesFailWithClearTexts) {
  TarBuilder good;
  good.file("a.toml", std::string(1000, 'a')).file("b", "b").end();
  // Layout for the cuts below: header at 0, the 1,000-byte body from 512 to 1,512, padding up to
  // 1,536, then the second header.
  const std::string& g = good.bytes();
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    // Members that list() completed before the error.
    std::size_t members_before;
  };
  // A cut at 512 + 1000 keeps the whole body and loses only the 24 padding bytes, so "a.toml" is
  // listed and the error comes from next(), without the "body: " prefix. In the 64-bit case the
  // byte 0x01 has eight bytes after it, which makes 2^64, the first value too large. The record "9
  // pathx\n\n" has a correct length of 9, so only the absent '=' can be what refuses it.
  const std::vector<Case> cases = {
      {"cut inside the first header", g.substr(0, 100), "unexpected end of archive inside a header", 0},
      {"cut inside a later header", g.substr(0, 512 * 3 + 200), "unexpected end of archive inside a header", 1},
      {"cut inside a body", g.substr(0, 512 + 300), "body: unexpected end of archive inside an entry body", 0},
      {"cut inside the padding of a body", g.substr(0, 512 + 1000), "unexpected end of archive inside an entry body", 1},
      {"bad checksum", TarBuilder().add(TarHeader{.name = "a", .bad_checksum = true}).end().bytes(),
       "archive entry header checksum mismatch", 0},
      {"not a tar header", std::string(512, 'x'), "archive entry header checksum is invalid: invalid octal digit in numeric field", 0},
      {"negative base-256 size",
       TarBuilder().add(TarHeader{.name = "n", .raw_size = std::string(12, '\xff')}).end().bytes(),
       "size: base-256 value is negative", 0},
      {"base-256 size over 64 bits",
       TarBuilder().add(TarHeader{.name = "n", .raw_size = std::string("\x80\0\0\x01\0\0\0\0\0\0\0\0", 12)}).end().bytes(),
       "size: base-256 value does not fit in 64 bits", 0},
      {"octal size with a bad digit",
       TarBuilder().add(TarHeader{.name = "n", .raw_size = std::string("0000000009\0", 12)}).end().bytes(),
       "size: invalid octal digit in numeric field", 0},
      {"pax size that is not a number",
       TarBuilder().pax({{"size", "12x"}}).file("n", "").end().bytes(),
       "size: invalid pax size record: invalid decimal number \"12x\"", 0},
      {"malformed pax record",
       TarBuilder().add(TarHeader{.name = "p", .type = 'x'}, "99 path=x\n").file("n", "").end().bytes(),
       "invalid pax extended header record", 0},
      {"pax record without '='",
       TarBuilder().add(TarHeader{.name = "p", .type = 'x'}, "9 pathx\n\n").file("n", "").end().bytes(),
       "invalid pax extended header record", 0},
      {"extension headers without end", [] {
         TarBuilder t;
         // One more than the limit; sixteen are accepted in the test of reported members.
         for (int i = 0; i < 17; ++i) t.gnu_long('L', "n");
         return t.file("x", "").end().bytes();
       }(), "too many extension headers for one entry: more than the limit of 16", 0},
      {"extension header with nothing after it", TarBuilder().gnu_long('L', "lost").bytes(),
       "unexpected end of archive after an extension header", 0},
      {"extension header followed by the end block", TarBuilder().gnu_long('L', "lost").end().bytes(),
       "unexpected end of archive after an extension header", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing l = list_tar(c.bytes);
    EXPECT_EQ(l.error, c.error);
    EXPECT_EQ(l.members.size(), c.members_before);
  }
}

TEST(TarReader, EntryWithRefusedSizeCannotBeSkipped) {
  TarBuilder t;
  // Even a directory, which normally has no body, needs a valid size here: the size decides where
  // the next header starts.
  t.add(TarHeader{.name = "d", .type = '5', .raw_size = std::string(12, '\xff')}).file("after", "").end();
  archive::MemorySource source(t.bytes());
  archive::TarReader reader(source);
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((*first)->size.has_value());
  auto second = reader.next();
  // The first next() succeeded, so a caller can still report the entry's path and type; only
  // moving on is refused.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "cannot move past an entry whose size is invalid");
}

TEST(TarReader, PaxPathWithNulIsFlagged) {
  TarBuilder t;
  // The length 3 keeps the NUL inside the string. A pax record has an explicit length and can
  // carry one, whereas in a header's name field a NUL ends the name.
  t.pax({{"path", std::string("a\0b", 3)}}).file("x", "").end();
  archive::MemorySource source(t.bytes());
  archive::TarReader reader(source);
  auto e = reader.next();
  ASSERT_TRUE(e && *e);
  // The flag sits on the entry while next() itself succeeds, so callers have to look at path_error
  // before using the path.
  EXPECT_EQ((*e)->path_error, "path contains a NUL byte");
}

TEST(NumericField, OctalAndBase256) {
  struct Case {
    std::string field;
    // Empty means the field must be refused.
    std::optional<std::uint64_t> value;
  };
  // Octal "12" is 10 and "17" is 15; padding around the digits is allowed, a space between them is
  // not, and a field of NULs counts as 0. A 1 followed by 21 sevens fills exactly 64 bits, and the
  // next value, 2 followed by zeros, overflows. In the binary form, 0x81 sets a bit far above the
  // 64th and 0xc0 sets the sign bit, so both are refused.
  const std::vector<Case> cases = {
      {std::string("00000000012\0", 12), 10},
      {"   17 \0", 15},
      {std::string("\0\0\0\0", 4), 0},
      {"77777777777", 077777777777ull},
      {"1777777777777777777777", std::numeric_limits<std::uint64_t>::max()},
      {"2000000000000000000000", std::nullopt},
      {"12 3", std::nullopt},
      {"8", std::nullopt},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12), 256},
      {std::string("\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12), std::numeric_limits<std::uint64_t>::max()},
      {std::string("\x81\0\0\0\0\0\0\0\0\0\0\0", 12), std::nullopt},
      {std::string("\xc0\0\0\0\0\0\0\0\0\0\0\0", 12), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto got = archive::parse_numeric_field(c.field);
    if (c.value) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.value);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// ---- gzip ---------------------------------------------------------------------

TEST(GzipSource, DecodesOneMemberAndFailsClearly) {
  TarBuilder t;
  t.file("a", "one").end();
  std::string gz = vesnar::test_support::gzip(t.bytes());
  TarBuilder other;
  other.file("b", "two").end();
  // Without end-of-archive blocks the reader runs into the gzip trailer.
  TarBuilder open_ended;
  // At the end of "a" the reader asks for another header, which makes the decoder go on through
  // the trailer and check it.
  open_ended.file("a", "one");
  std::string gz_open = vesnar::test_support::gzip(open_ended.bytes());
  std::string corrupt_crc = gz_open;
  // The gzip trailer is 8 bytes, a 4-byte CRC and then a 4-byte length. Six from the end is inside
  // the CRC, so the failure is the data check and not the length check.
  corrupt_crc[corrupt_crc.size() - 6] ^= 0x01;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    // Members listed before the error, if there is one.
    std::vector<std::string> paths;
  };
  // Two cases lose the same last 4 bytes with opposite results. With an end block the reader stops
  // before the trailer matters, so the cut goes unnoticed; without one it reads on and fails,
  // after "a" has already been listed. A clean listing therefore does not prove that the checksum
  // was verified.
  const std::vector<Case> cases = {
      {"one member", gz, "", {"a"}},
      {"a second member is never decoded", gz + vesnar::test_support::gzip(other.bytes()), "", {"a"}},
      {"garbage after the member is never read", gz + "garbage", "", {"a"}},
      {"not gzip data", t.bytes(), "corrupt gzip data: incorrect header check", {}},
      {"empty input", "", "unexpected end of gzip stream", {}},
      {"cut in the middle", gz.substr(0, gz.size() / 2), "unexpected end of gzip stream", {}},
      {"cut before the trailer", gz_open.substr(0, gz_open.size() - 4), "unexpected end of gzip stream", {"a"}},
      {"trailer never needed once the end block is read", gz.substr(0, gz.size() - 4), "", {"a"}},
      {"bad CRC", corrupt_crc, "corrupt gzip data: incorrect data check", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing l = list_gzip(c.bytes);
    EXPECT_EQ(l.error, c.error);
    std::vector<std::string> paths;
    for (const Member& m : l.members) paths.push_back(m.path);
    EXPECT_EQ(paths, c.paths);
  }
}

TEST(FileSource, ReadsThroughItsBufferAndReportsOpenErrors) {
  // The process id keeps test processes running at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vesnar-archive-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The extra 17 bytes keep the content from being a whole number of buffers.
  std::string content(3 * archive::kFileBufferBytes + 17, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before repeating, and bytes that
  // are lost or shifted show up in the comparison unless the shift is a multiple of 256.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  TarBuilder t;
  t.file("data.bin", content).end();
  {
    // The inner scope closes the stream, which flushes it, before the file is opened for reading.
    std::ofstream out(dir / "a.tar.gz", std::ios::binary);
    out << vesnar::test_support::gzip(t.bytes());
  }
  auto file = archive::FileSource::open(dir / "a.tar.gz");
  ASSERT_TRUE(file);
  // The decoder reads through the opened file, so file has to stay alive as long as gz is used.
  auto gz = archive::GzipSource::create(**file);
  ASSERT_TRUE(gz);
  Listing l = list(**gz);
  EXPECT_EQ(l.error, "");
  ASSERT_EQ(l.members.size(), 1u);
  EXPECT_EQ(l.members[0].body, content);

  auto missing = archive::FileSource::open(dir / "missing.tar.gz");
  ASSERT_FALSE(missing);
  // This is the system's own text for ENOENT, passed on without the path.
  EXPECT_EQ(missing.error().message, "No such file or directory");
  std::filesystem::remove_all(dir);
}
