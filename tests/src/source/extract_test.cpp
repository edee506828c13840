// Archive extraction: what lands on disk for good archives, and the exact
// failure for each kind of hostile or broken archive, with nothing written
// past the member that broke a rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "source/extract.h"
#include "source/types.h"
#include "support/tar_builder.h"

namespace fs = std::filesystem;
using vesnar::source::archive::extract_archive;
using vesnar::test_support::gzip;
using vesnar::test_support::TarBuilder;
using vesnar::test_support::TarHeader;

namespace {

// Each test gets its own TMPDIR holding the archive and the extraction
// directory, removed afterwards.
class ExtractTest : public ::testing::Test {
 protected:
  // The order matters here. The caller's TMPDIR is saved before it is overwritten, and the root is
  // made under the caller's temporary directory before TMPDIR is pointed at that root.
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    // The pattern has to be a writable string, because mkdtemp replaces the six X characters in
    // place and the result is then the directory's real name.
    std::string pattern = (fs::temp_directory_path() / "vesnar-extract-XXXXXX").string();
    // A fatal failure here skips the test body but not TearDown, so root_ is assigned only after
    // mkdtemp has succeeded and otherwise stays empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("TMPDIR", root_.c_str(), 1);
    dest_ = root_ / "extract";
    fs::create_directories(dest_);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }

  // Writes `bytes` as the archive file and extracts it.
  vesnar::error::Result<void> extract_bytes(const std::string& bytes, std::uint64_t max_bytes = 209'715'200,
                                            std::uint64_t max_entries = 10'000) {
    // The same file name is used for each call, so a test that loops over cases overwrites its
    // previous archive. Truncation keeps the tail of a longer archive from surviving behind a
    // shorter one.
    fs::path archive = root_ / "package.tar.gz";
    {
      // The stream lives in its own block so that it is flushed and closed before extract_archive
      // opens the file by path. Without that, the end of the archive could still sit in the
      // stream's buffer.
      std::ofstream out(archive, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return extract_archive(archive, dest_, max_bytes, max_entries);
  }

  // The extracted tree: "d path" for directories, "f path=content" for files,
  // "l path" for links, "? path" for anything else; sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    // The iterator does not descend through symbolic links to directories, and it yields entries
    // in no fixed order, which is why the list is sorted at the end.
    for (const auto& e : fs::recursive_directory_iterator(dest_)) {
      std::string rel = fs::relative(e.path(), dest_).string();
      // The link test has to come first: is_directory and is_regular_file follow links, so a link
      // to a directory would otherwise be listed as "d".
      if (e.is_symlink()) {
        out.push_back("l " + rel);
      } else if (e.is_directory()) {
        out.push_back("d " + rel);
      } else if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        // Stream buffer iterators copy the raw bytes, whitespace included. An empty file gives
        // nothing after the equals sign, as in "f pkg/variables/a.toml=".
        out.push_back("f " + rel + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
      } else {
        out.push_back("? " + rel);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Empty when TMPDIR was not set at all, which differs from being set to an empty string.
  // TearDown unsets the variable in the first case and restores the value in the second.
  std::optional<std::string> old_tmpdir_;
  fs::path root_;
  fs::path dest_;
};

// For whole archives straight from the builder. Tests that cut or patch the tar bytes call gzip
// themselves on the changed string.
std::string gz(const TarBuilder& t) { return gzip(t.bytes()); }

}  // namespace

// ---- archives that unpack ---------------------------------------------------

TEST_F(ExtractTest, UnpacksFilesAndDirectoriesAndSkipsLinks) {
  struct Case {
    const char* name;
    TarBuilder archive;
    std::vector<std::string> tree;
  };
  // The chained builder calls end in a reference to the temporary, so each case wraps the chain in
  // std::move to take over its contents instead of copying them.
  std::vector<Case> cases;
  cases.push_back({"package in a wrapper directory",
                   std::move(TarBuilder().dir("pkg/").file("pkg/vesnar-package.toml", "name = 1\n")
                                 .dir("pkg/variables").file("pkg/variables/a.toml", "").end()),
                   {"d pkg", "d pkg/variables", "f pkg/variables/a.toml=", "f pkg/vesnar-package.toml=name = 1\n"}});
  // "a/./b//c.txt" lands as a/b/c.txt. The trailing slash of "x//y/" does not turn a regular file
  // member into a directory: y is still written as a file.
  cases.push_back({"missing parents are created; '.' after the first component and doubled slashes normalise",
                   std::move(TarBuilder().file("a/./b//c.txt", "c").file("x//y/", "y").end()),
                   {"d a", "d a/b", "d x", "f a/b/c.txt=c", "f x/y=y"}});
  // The second text is shorter on purpose. Writing over the old file without truncating it would
  // leave "second longer".
  cases.push_back({"a later file replaces an earlier one",
                   std::move(TarBuilder().file("f", "first, longer").file("f", "second").end()), {"f f=second"}});
  // The link named "../outside" is skipped without an error, while a file with such a name fails
  // as unsafe. Links are therefore passed over before their path is judged.
  cases.push_back({"symbolic and hard links are never made",
                   std::move(TarBuilder().link('2', "s", "/etc").link('1', "passwd", "/etc/passwd")
                                 .link('2', "../outside", "x").file("kept", "k").end()),
                   {"f kept=k"}});
  // Because the link is not made, "a" does not exist when "a/x" arrives, and it is created as an
  // ordinary directory. Had the link been made, the write would have gone to /x.
  cases.push_back({"a link 'a' to the root, then 'a/x', stays inside",
                   std::move(TarBuilder().link('2', "a", "/").file("a/x", "inside").end()), {"d a", "f a/x=inside"}});
  cases.push_back({"pax global header is skipped",
                   std::move(TarBuilder().add(TarHeader{.name = "g", .type = 'g'}, TarBuilder::pax_record("comment", "c"))
                                 .file("a", "1").end()),
                   {"f a=1"}});
  // The 'L' member and the pax path each rename only the member that follows, so "short" appears
  // nowhere in the tree. The prefix is joined to the name with a slash, giving pre/fix/u. In the
  // raw size, the leading 0x80 marks base-256 and the last byte gives 2, the length of "BB". The
  // explicit length 12 is needed because a string built from the literal alone would stop at the
  // first NUL.
  cases.push_back({"long names, ustar prefix, NUL type flag and base-256 size",
                   std::move(TarBuilder().gnu_long('L', std::string(120, 'n') + "/f").file("short", "L")
                                 .pax({{"path", "p/" + std::string(150, 'p')}}).file("short", "P")
                                 .add(TarHeader{.name = "u", .prefix = "pre/fix"}, "U")
                                 .add(TarHeader{.name = "old", .type = '\0'}, "O")
                                 .add(TarHeader{.name = "b", .raw_size = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x02", 12)}, "BB").end()),
                   {"d " + std::string(120, 'n'), "d p", "d pre", "d pre/fix", "f " + std::string(120, 'n') + "/f=L",
                    "f b=BB", "f old=O", "f p/" + std::string(150, 'p') + "=P", "f pre/fix/u=U"}});
  // Only a whole component equal to "." or ".." is special. "..notes" begins with two dots but is
  // an ordinary file name, so a check on the leading characters would wrongly reject it.
  cases.push_back({"names beginning with '.' below or at the top, as repository archives carry them",
                   std::move(TarBuilder().file("pkg/.gitignore", "i").file(".github/ci.yml", "c").file("..notes", "n")
                                 .end()),
                   {"d .github", "d pkg", "f ..notes=n", "f .github/ci.yml=c", "f pkg/.gitignore=i"}});
  cases.push_back({"empty archive", std::move(TarBuilder().end()), {}});
  // If the trailing text were parsed as a header it would fail the extraction, so success shows
  // that reading stops at the end block.
  cases.push_back({"data after the end-of-archive block is never read",
                   std::move(TarBuilder().file("a", "1").end().raw("this is not a tar header at all")), {"f a=1"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per case, so the destination is emptied here to keep
    // files of one case out of the next one's tree.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = extract_bytes(gz(c.archive));
    EXPECT_TRUE(r) << r.error().message;
    // The expected lists are written in readable order and sorted here the same way tree() sorts.
    // The size limit test below compares without this step, so its lists must be written already
    // sorted.
    std::sort(c.tree.begin(), c.tree.end());
    EXPECT_EQ(tree(), c.tree);
  }
}

// Builds a normal one-file archive, then edits the header inside the tar bytes before compressing,
// so the mode reaches the extractor exactly as written here.
TEST_F(ExtractTest, NoModeBitsFromTheArchiveAreApplied) {
  TarBuilder t;
  TarHeader h{.name = "suid"};
  t.add(h, "x").end();
  std::string bytes = t.bytes();
  // Rewrite the mode field to 06777 (set-uid, set-gid, world-writable) and fix the checksum.
  std::memcpy(bytes.data() + 100, "0006777", 7);
  // The tar checksum is taken over the 512 header bytes with its own eight-byte field counted as
  // spaces, so the field is blanked before the sum is made.
  std::memset(bytes.data() + 148, ' ', 8);
  unsigned sum = 0;
  // The cast matters where char is signed: bytes above 127 would otherwise be subtracted from the
  // sum.
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(bytes[i]);
  char field[8];
  // Six octal digits always suffice, since 512 * 255 is 130560, or 377000 in octal. The copy below
  // takes the digits and their NUL, seven bytes, and leaves the eighth as the space set above.
  std::snprintf(field, sizeof field, "%06o", sum);
  std::memcpy(bytes.data() + 148, field, 7);
  ASSERT_TRUE(extract_bytes(gzip(bytes)));
  struct stat st{};
  ASSERT_EQ(::stat((dest_ / "suid").c_str(), &st), 0);
  // Had the archive's 06777 been set on the file, the masked value would be 06002 instead of 0.
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IWOTH), 0u);
}

// ---- limits -----------------------------------------------------------------

TEST_F(ExtractTest, MemberLimitCountsEveryMemberBeforeItsType) {
  // Default limits, as the options give them.
  vesnar::source::types::SourceOptions options;
  // The archives below are built for exactly these numbers. If a default changes, the test stops
  // here rather than checking the wrong boundary.
  ASSERT_EQ(options.max_archive_entries, 10'000u);
  ASSERT_EQ(options.max_extracted_bytes, 209'715'200u);
  TarBuilder at_limit;
  // 9,999 links, symbolic for even i and hard for odd i, plus one file make exactly 10,000
  // members. Links leave nothing on disk, so a count of written members alone would reach just 1
  // and the limit would not be tested.
  for (int i = 0; i < 9'999; ++i) at_limit.link(i % 2 ? '1' : '2', "l" + std::to_string(i), "/etc/passwd");
  at_limit.file("last", "z");
  // The copy is taken before end(), because a member added after the end-of-archive block would
  // not be read.
  TarBuilder over = at_limit;
  at_limit.end();
  over.file("one-too-many", "x").end();

  auto ok = extract_bytes(gz(at_limit), options.max_extracted_bytes, options.max_archive_entries);
  EXPECT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(tree(), std::vector<std::string>{"f last=z"});

  fs::remove_all(dest_);
  fs::create_directories(dest_);
  auto r = extract_bytes(gz(over), options.max_extracted_bytes, options.max_archive_entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "package archive contains too many entries: exceeded limit of 10000");
  // Member 10,001 is refused, but "last", the 10,000th, was already written and stays. A failed
  // extraction does not undo earlier members.
  EXPECT_EQ(tree(), std::vector<std::string>{"f last=z"});
}

TEST_F(ExtractTest, SizeLimitIsCheckedBeforeTheFileIsWritten) {
  struct Case {
    const char* name;
    TarBuilder archive;
    std::uint64_t limit;
    std::string error;  // empty: succeeds
    std::vector<std::string> tree;
  };
  std::vector<Case> cases;
  // 4 + 6 bytes come to exactly 10, so the limit is inclusive, and the directory between the two
  // files adds nothing.
  cases.push_back({"total equal to the limit", std::move(TarBuilder().file("a", "1234").dir("d").file("b", "567890").end()),
                   10, "", {"d d", "f a=1234", "f b=567890"}});
  // 4 + 7 is 11. File b is missing altogether rather than cut at 10 bytes, so the declared size is
  // compared before the file is opened.
  cases.push_back({"one byte over: the crossing file is not created",
                   std::move(TarBuilder().file("a", "1234").file("b", "5678901").end()), 10,
                   "package archive decompressed content is too large: exceeded limit of 10 bytes", {"f a=1234"}});
  // The header declares 1 GiB but no such body follows, so this error can only come from the
  // declared size, not from counting bytes as they are unpacked.
  cases.push_back({"1 GiB declared in a tiny gzip, default limit",
                   std::move(TarBuilder().file("small", "s").add(TarHeader{.name = "huge", .size = 1ull << 30}).end()),
                   209'715'200, "package archive decompressed content is too large: exceeded limit of 209715200 bytes",
                   {"f small=s"}});
  // The directory declares 100 bytes and the file uses the whole limit of 10. Counting the
  // directory's body against the same limit would make this fail.
  cases.push_back({"directories do not count, whatever size they declare",
                   std::move(TarBuilder().add(TarHeader{.name = "d", .type = '5'}, std::string(100, 'z')).file("a", "0123456789").end()),
                   10, "", {"d d", "f a=0123456789"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    std::string bytes = gz(c.archive);
    // The extra check is tied to the case by its name, so this string and the one in the case list
    // have to change together.
    if (std::string(c.name) == "1 GiB declared in a tiny gzip, default limit") {
      EXPECT_LT(bytes.size(), 1024u);
    }
    auto r = extract_bytes(bytes, c.limit);
    // Success is mapped to an empty string, so one comparison covers both outcomes, and error() is
    // read only when there is an error.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    EXPECT_EQ(tree(), c.tree);
  }
}

// Directories count against the member limit too, whether a member names
// them or a path implies them, and a member path has at most 64 components:
// a few hundred tiny members a thousand levels deep would otherwise create
// hundreds of thousands of directories.
TEST_F(ExtractTest, DirectoriesAndPathDepthAreBounded) {
  using vesnar::source::archive::kMaxArchivePathDepth;
  // The depths 64 and 65 and the 63 directories in the cases are written out for this value, so a
  // new limit means new cases.
  ASSERT_EQ(kMaxArchivePathDepth, 64u);
  // "d/d/.../<leaf>" with `depth` components in all, written as a pax path.
  auto nested = [](const std::string& top, std::size_t depth, const std::string& leaf) {
    std::string path = top;
    // The loop starts at 2 because the top and the leaf are already two of the components.
    // nested("a", 4, "f") adds "/d" for i = 2 and 3 and gives "a/d/d/f".
    for (std::size_t i = 2; i < depth; ++i) path += "/d";
    return path + "/" + leaf;
  };
  // The long path travels in a pax record that overrides the name "placeholder", since a path this
  // deep may not fit the header's own name field.
  auto deep_file = [&](TarBuilder& t, const std::string& top, std::size_t depth) -> TarBuilder& {
    return t.pax({{"path", nested(top, depth, "f")}}).file("placeholder", "x");
  };
  const std::string too_deep = "package archive contains a path nested too deeply: exceeded limit of 64 components";
  struct Case {
    const char* name;
    TarBuilder archive;
    std::uint64_t limit;  // members and directories
    std::string error;    // empty: succeeds
    std::size_t directories;  // on disk afterwards
  };
  std::vector<Case> cases;
  {
    TarBuilder t;
    deep_file(t, "a", 64).end();
    // 64 components are 63 directories and the file itself, hence 63 on disk.
    cases.push_back({"a file 64 components deep", std::move(t), 10'000, "", 63});
  }
  {
    TarBuilder t;
    deep_file(t, "a", 65).end();
    // No directory at all is left, so the depth is checked before the first parent is made, not
    // while walking down.
    cases.push_back({"a file 65 components deep", std::move(t), 10'000, too_deep, 0});
  }
  cases.push_back({"a directory 65 components deep",
                   std::move(TarBuilder().pax({{"path", nested("a", 65, "d/")}}).dir("placeholder").end()), 10'000,
                   too_deep, 0});
  // The path becomes "a/./b///d/.../f". "a" and the 63 nested components make 64, just within the
  // limit. Counting the "." or the empty parts would push it over.
  cases.push_back({"'.' after the first component and doubled slashes are not counted",
                   std::move(TarBuilder().pax({{"path", "a/./" + nested("b", 63, "f").insert(1, "//")}}).file("p", "x").end()),
                   10'000, "", 63});
  {
    // The shape of the hostile archive: many tiny members, each a thousand
    // directories deep. The first one fails.
    TarBuilder t;
    for (int i = 0; i < 3; ++i) deep_file(t, "t" + std::to_string(i), 1'000);
    cases.push_back({"members a thousand directories deep", std::move(t.end()), 10'000, too_deep, 0});
  }
  // Three directories and one member pass under a limit of 3, so the two counts are kept
  // separately and not added together.
  cases.push_back({"implied parents up to the limit",
                   std::move(TarBuilder().file("a/b/c/f", "x").end()), 3, "", 3});
  // Six members meet the limit of 6, and the distinct directories are a, a/b and a/c. If each
  // mention counted, the total would be 1, 3, 5 and then 7 at "a/c/g", which would fail.
  cases.push_back({"a directory named again, by a member or as a parent, counts once",
                   std::move(TarBuilder().dir("a/").dir("a/b/").file("a/b/f", "x").file("a/c/g", "y").dir("a/./b")
                                 .file("a//b/h", "z").end()),
                   6, "", 3});
  // The file needs a, a/b, a/b/c and a/b/c/d, four against a limit of 3. The three that would fit
  // are not made either: the whole need is weighed before anything is created.
  cases.push_back({"implied parents over the limit: none of the file's parents is made",
                   std::move(TarBuilder().file("x", "1").file("a/b/c/d/f", "x").end()), 3,
                   "package archive contains too many directories: exceeded limit of 3", 0});
  // a and b are made first. "c/d" needs two more, 4 in all, so it fails and leaves two
  // directories; c alone is not made even though it would be the third.
  cases.push_back({"a directory member whose parent crosses the limit",
                   std::move(TarBuilder().dir("a").dir("b").dir("c/d").end()), 3,
                   "package archive contains too many directories: exceeded limit of 3", 2});
  {
    // Two members within the member limit, each implying 63 directories.
    TarBuilder t;
    deep_file(t, "a", 64);
    deep_file(t, "b", 64).end();
    // 63 + 63 is 126, over 100. The first member's 63 directories remain, and the second member
    // adds none.
    cases.push_back({"deep members over the limit together", std::move(t), 100,
                     "package archive contains too many directories: exceeded limit of 100", 63});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = extract_bytes(gz(c.archive), 209'715'200, c.limit);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    std::size_t directories = 0;
    // The comparison adds 1 for each entry marked "d" and 0 for the others.
    for (const std::string& entry : tree()) directories += entry[0] == 'd';
    EXPECT_EQ(directories, c.directories);
  }
}

// Bodies that are only passed over (links, directories, pax globals,
// extension headers) are bounded too, before they are decompressed: a body
// declared but absent would otherwise fail as a cut archive instead.
TEST_F(ExtractTest, PassedOverBytesHaveABudget) {
  using vesnar::source::archive::kMinUnwrittenBytes;
  // With the tiny limit of 10 the message quotes this floor, while under the default limit it
  // quotes the configured limit. The budget for unwritten bytes is thus the larger of the two.
  const std::string budget_floor = std::to_string(kMinUnwrittenBytes);
  const std::string comment(1'000'000, 'c');
  TarBuilder many_headers;
  // Each header stays below the 1048576-byte cap on a single extension header, so it is their sum
  // that counts. The files are empty to keep the written size at 0. The two cases built from this
  // hold only while the floor lies between the cost of 16 and of 17 such headers.
  for (int i = 0; i < 16; ++i) many_headers.pax({{"comment", comment}}).file("f" + std::to_string(i), "");
  TarBuilder one_more = many_headers;
  many_headers.end();
  one_more.pax({{"comment", comment}}).file("crossing", "").end();
  struct Case {
    const char* name;
    TarBuilder archive;
    std::uint64_t limit;
    std::string error;  // empty: succeeds
  };
  std::vector<Case> cases;
  // This archive and the next three stop after one header, with neither a body nor an end block.
  // Reading on would report a cut archive, so the expected message proves that the declared size
  // was refused first.
  cases.push_back({"symbolic link declaring 1 GiB, default limit",
                   std::move(TarBuilder().add(TarHeader{.name = "l", .type = '2', .size = 1ull << 30})),
                   209'715'200, "package archive decompressed content is too large: exceeded limit of 209715200 bytes"});
  cases.push_back({"hard link over the floor under a small limit",
                   std::move(TarBuilder().add(TarHeader{.name = "l", .type = '1', .size = kMinUnwrittenBytes + 1})), 10,
                   "package archive decompressed content is too large: exceeded limit of " + budget_floor + " bytes"});
  cases.push_back({"directory body over the floor",
                   std::move(TarBuilder().add(TarHeader{.name = "d", .type = '5', .size = kMinUnwrittenBytes + 1})), 10,
                   "package archive decompressed content is too large: exceeded limit of " + budget_floor + " bytes"});
  cases.push_back({"pax global header over the floor",
                   std::move(TarBuilder().add(TarHeader{.name = "g", .type = 'g', .size = kMinUnwrittenBytes + 1})), 10,
                   "package archive decompressed content is too large: exceeded limit of " + budget_floor + " bytes"});
  // The file's single byte uses up the limit of 1, so the header's record must be charged to the
  // separate budget for this to succeed.
  cases.push_back({"a commit-id global header under a one-byte limit",
                   std::move(TarBuilder().add(TarHeader{.name = "pax_global_header", .type = 'g'},
                                              TarBuilder::pax_record("comment", std::string(40, 'a')))
                                 .file("a", "1").end()),
                   1, ""});
  cases.push_back({"extension headers summing to just under the floor", std::move(many_headers), 10, ""});
  cases.push_back({"one more extension header crosses the floor", std::move(one_more), 10,
                   "package archive decompressed content is too large: exceeded limit of " + budget_floor + " bytes"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = extract_bytes(gz(c.archive), c.limit);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
}

// ---- hostile and broken archives ----------------------------------------------

TEST_F(ExtractTest, BadArchivesFailWithTheirMessage) {
  std::string big_comment(2 * 1024 * 1024, 'c');
  // A pax record starts with its own length and a key, so the body is a little longer than the 2
  // MiB comment. Taking the size from the builder keeps the expected message exact.
  std::string big_record_size = std::to_string(TarBuilder::pax_record("comment", big_comment).size());
  TarBuilder good;
  // The first member takes 512 header bytes and 5000 bytes padded to 5120, 11 blocks in all. The
  // cut at 512 * 11 + 100 therefore falls inside the second header, and the one at 512 + 3000
  // inside the first body.
  good.file("a.toml", std::string(5000, 'a')).file("b.toml", "b").end();
  std::string tar = good.bytes();
  // What an archive names is quoted as a short escaped excerpt: its first
  // 256 bytes, line breaks, terminal controls and bidirectional controls
  // written as \u{hex}.
  const std::string hostile = "\x1b[2J\r\n\u202E";  // 9 bytes
  // 900 KiB is under the 1048576-byte cap on extension headers, so the name is read in full and
  // fails as a path, not as an oversized header.
  const std::string long_name = "../" + hostile + std::string(900 * 1024, 'x');
  // The 256 bytes are counted before escaping: 3 for "../", 9 for the controls and 244 of the x's.
  // The escaped text is therefore longer than 256.
  const std::string shown_name = "../\\u{1b}[2J\\u{d}\\u{a}\\u{202e}" + std::string(256 - 3 - 9, 'x');
  TarBuilder cut_hostile;
  cut_hostile.file("a" + hostile, std::string(5000, 'a')).end();
  const std::string cut_tar = cut_hostile.bytes().substr(0, 512 + 3000);
  // "invalid pax size record: invalid decimal number \"" is 49 bytes.
  const std::string shown_size = "invalid pax size record: invalid decimal number \"1\\u{1b}[2J\\u{d}\\u{a}\\u{202e}" +
                                 std::string(256 - 49 - 1 - 9, '9');
  // A gzip header without optional fields is 10 bytes, so the case that keeps only 10 ends before
  // any compressed data.
  std::string tgz = gzip(tar);
  struct Case {
    const char* name;
    std::string bytes;  // the archive file as written
    std::string error;
  };
  // The start of each message tells the stage: "failed to read archive entry" for headers and the
  // gzip stream around them, "failed to extract package archive" with the member's name once a
  // body is being read. Unsafe paths are reported before unsupported types, as the "../fifo" case
  // shows.
  const std::vector<Case> cases = {
      // paths
      {"absolute path", gz(TarBuilder().file("/etc/cron.d/x", "x").end()), "package archive contains unsafe path: /etc/cron.d/x"},
      {"'..' component", gz(TarBuilder().file("a/../../x", "x").end()), "package archive contains unsafe path: a/../../x"},
      {"'..' alone", gz(TarBuilder().dir("..").end()), "package archive contains unsafe path: .."},
      {"'./' as archivers write the top directory", gz(TarBuilder().dir("./").file("./a", "").end()),
       "package archive contains unsafe path: ./"},
      {"leading './'", gz(TarBuilder().file("./a", "").end()), "package archive contains unsafe path: ./a"},
      {"empty name", gz(TarBuilder().file("", "x").end()), "package archive contains unsafe path: "},
      {"pax path making a safe name unsafe", gz(TarBuilder().pax({{"path", "../evil"}}).file("fine", "x").end()),
       "package archive contains unsafe path: ../evil"},
      {"ustar prefix making a name absolute", gz(TarBuilder().add(TarHeader{.name = "x", .prefix = "/tmp"}, "x").end()),
       "package archive contains unsafe path: /tmp/x"},
      {"ustar prefix with '..'", gz(TarBuilder().add(TarHeader{.name = "x", .prefix = "a/.."}, "x").end()),
       "package archive contains unsafe path: a/../x"},
      {"GNU long name with '..'", gz(TarBuilder().gnu_long('L', "../" + std::string(120, 'x')).file("fine", "").end()),
       "package archive contains unsafe path: ../" + std::string(120, 'x')},
      {"900 KiB pax path with controls", gz(TarBuilder().pax({{"path", long_name}}).file("fine", "x").end()),
       "package archive contains unsafe path: " + shown_name},
      {"GNU long name with controls, unsupported", gz(TarBuilder().gnu_long('L', "f" + hostile).special('6', "f").end()),
       "package archive contains unsupported entry type at: f\\u{1b}[2J\\u{d}\\u{a}\\u{202e}"},
      {"pax path with a NUL byte", gz(TarBuilder().pax({{"path", std::string("a\0b", 3)}}).file("fine", "").end()),
       "archive entry path is invalid: path contains a NUL byte"},
      // member types
      {"FIFO", gz(TarBuilder().file("ok", "").special('6', "fifo").end()), "package archive contains unsupported entry type at: fifo"},
      {"character device", gz(TarBuilder().special('3', "dev/null").end()), "package archive contains unsupported entry type at: dev/null"},
      {"block device", gz(TarBuilder().special('4', "sda").end()), "package archive contains unsupported entry type at: sda"},
      {"contiguous file", gz(TarBuilder().special('7', "c").end()), "package archive contains unsupported entry type at: c"},
      {"GNU sparse file", gz(TarBuilder().special('S', "sparse").end()), "package archive contains unsupported entry type at: sparse"},
      {"pax sparse file", gz(TarBuilder().pax({{"GNU.sparse.major", "1"}}).file("GNUSparseFile.0/s", "map").end()),
       "package archive contains unsupported entry type at: GNUSparseFile.0/s"},
      {"unknown type flag", gz(TarBuilder().special('Z', "z").end()), "package archive contains unsupported entry type at: z"},
      {"unsupported type with an unsafe path fails as unsafe", gz(TarBuilder().special('6', "../fifo").end()),
       "package archive contains unsafe path: ../fifo"},
      // sizes
      {"negative base-256 size", gz(TarBuilder().add(TarHeader{.name = "n", .raw_size = std::string(12, '\xff')}).end()),
       "archive entry size is invalid: base-256 value is negative"},
      {"base-256 size over 64 bits",
       gz(TarBuilder().add(TarHeader{.name = "n", .raw_size = std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12)}).end()),
       "archive entry size is invalid: base-256 value does not fit in 64 bits"},
      {"900 KiB pax size with controls",
       gz(TarBuilder().pax({{"size", "1" + hostile + std::string(900 * 1024, '9')}}).file("n", "").end()),
       "archive entry size is invalid: " + shown_size},
      // headers and data
      {"2 MiB pax header", gz(TarBuilder().pax({{"comment", big_comment}}).file("x", "").end()),
       "failed to read archive entry: extension header is too large: " + big_record_size +
           " bytes exceeds limit of 1048576 bytes"},
      {"tar cut inside a header", gzip(tar.substr(0, 512 * 11 + 100)),
       "failed to read archive entry: unexpected end of archive inside a header"},
      {"tar cut inside a member body", gzip(tar.substr(0, 512 + 3000)),
       "failed to extract package archive: a.toml: unexpected end of archive inside an entry body"},
      {"cut inside the body of a member named with controls", gzip(cut_tar),
       "failed to extract package archive: a\\u{1b}[2J\\u{d}\\u{a}\\u{202e}: unexpected end of archive inside an entry "
       "body"},
      {"gzip cut inside the first header", tgz.substr(0, 10), "failed to read archive entry: unexpected end of gzip stream"},
      {"not gzip data", tar, "failed to read archive entry: corrupt gzip data: incorrect header check"},
      {"empty file", "", "failed to read archive entry: unexpected end of gzip stream"},
      {"corrupt tar header", gzip(std::string(1024, 'x')),
       "failed to read archive entry: archive entry header checksum is invalid: invalid octal digit in numeric field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = extract_bytes(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // Bounds the message whatever the archive holds: names and sizes of 900 KiB must not reach the
    // text at full length.
    EXPECT_LE(r.error().message.size(), 2048u);
    // Nothing outside the destination, and no special files inside it.
    for (const std::string& entry : tree()) EXPECT_EQ(entry[0] == 'f' || entry[0] == 'd', true) << entry;
  }
}

TEST_F(ExtractTest, GzipCutInsideABodyFailsAsExtraction) {
  TarBuilder t;
  std::string noise;
  // The bytes are mixed so that they compress poorly, which keeps the middle of the gzip stream
  // inside this body. The largest product, about 1.58 billion, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>((i * 7919) ^ (i >> 3)));
  t.file("big.bin", noise).end();
  std::string bytes = gzip(t.bytes(), 1);
  auto r = extract_bytes(bytes.substr(0, bytes.size() / 2));
  ASSERT_FALSE(r);
  // The same gzip failure inside a header reads "failed to read archive entry"; here the member is
  // already known, so it is named.
  EXPECT_EQ(r.error().message, "failed to extract package archive: big.bin: unexpected end of gzip stream");
}

TEST_F(ExtractTest, FileSystemConflictsFailAsExtraction) {
  struct Case {
    const char* name;
    TarBuilder archive;
    // Only the start is compared, because the rest of the message is left open here.
    std::string prefix;
  };
  std::vector<Case> cases;
  // The parent "a" is already a file, so making the directory fails. The message names the member
  // being extracted, a/b, and not the parent that is in the way.
  cases.push_back({"file below a file", std::move(TarBuilder().file("a", "").file("a/b", "").end()),
                   "failed to extract package archive: failed to create directory for a/b: "});
  // Replacing an earlier member works for files only: an existing directory is not removed to make
  // room for a file.
  cases.push_back({"file over a directory", std::move(TarBuilder().dir("a").file("a", "").end()),
                   "failed to extract package archive: failed to create a: "});
  cases.push_back({"directory over a file", std::move(TarBuilder().file("a", "").dir("a").end()),
                   "failed to extract package archive: failed to create directory for a: "});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = extract_bytes(gz(c.archive));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
  }
}

TEST_F(ExtractTest, MissingArchiveFile) {
  // The limits of 10 play no part, since opening the archive fails before a member is read.
  auto r = extract_archive(root_ / "missing.tar.gz", dest_, 10, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to open package archive " + (root_ / "missing.tar.gz").string() +
                                   ": No such file or directory");
}

