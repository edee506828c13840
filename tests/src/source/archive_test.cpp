// HTTPS archive staging and the archive change probe against a loopback
// HTTPS server (tests/support/https_server.py) whose certificate comes from a
// throwaway CA; the options trust that CA instead of the system store.
// Archives are built in memory and served from the server's files directory.
#include "source/archive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <future>

#include "platform/http/http.h"
#include "platform/text/hex.h"
#include "source/archive_probe.h"
#include "source/archive_request.h"
#include "source/extract.h"
#include "source/load.h"
#include "support.h"
#include "support/https_fixture.h"
#include "support/patience.h"
#include "support/proc.h"
#include "support/tar_builder.h"

namespace vesnar::source::archive {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using proc_testing::eventually;
using test_support::kPatience;
using test_support::TarBuilder;
using FP = types::SourceFingerprint;

constexpr const char* kManifest = "schema_version = 1\n";

std::string gz(const TarBuilder& t) { return test_support::gzip(t.bytes()); }

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return vesnar::platform::text::hex_encode(std::span<const unsigned char>(digest, length));
}

// A package with its manifest at the top of the archive.
std::string top_level_package() {
  return gz(TarBuilder().file("vesnar-package.toml", kManifest).dir("variables").file("variables/a.toml", "x = 1\n").end());
}

class Archive : public source::testing::Scratch {
 protected:
  static void SetUpTestSuite() {
    test_support::clear_proxy_variables();
    std::string pattern = (fs::temp_directory_path() / "vesnar-archive-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    suite_dir_ = pattern;
    fs::create_directories(files());
    ASSERT_TRUE(test_support::make_test_ca(suite_dir_));
    ASSERT_TRUE(test_support::make_server_cert(suite_dir_, "server", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(server_.start(suite_dir_ / "server.pem", suite_dir_ / "server.key", files())) << server_.startup;
  }

  static void TearDownTestSuite() {
    server_.stop();
    std::error_code ignored;
    fs::remove_all(suite_dir_, ignored);
  }

  static fs::path files() { return suite_dir_ / "files"; }
  static std::string origin(const std::string& host = "127.0.0.1") { return server_.origin(host); }
  static std::string url(const std::string& path, const std::string& host = "127.0.0.1") {
    return origin(host) + path;
  }

  // Serves `bytes` as /files/<name>.
  static void serve(const std::string& name, const std::string& bytes) {
    std::ofstream(files() / name, std::ios::binary | std::ios::trunc) << bytes;
  }

  static types::SourceOptions options() {
    types::SourceOptions o;
    o.ca_bundle = suite_dir_ / "ca.pem";
    o.http_timeout = kPatience;
    return o;
  }

  error::Result<types::LoadedPackageSource> stage(const std::string& source, types::SourceOptions o = options(),
                                                  bool snapshot = false) {
    if (snapshot) return source::testing::run_task([=]() { return load::load_package_source_snapshot(source, o); });
    return source::testing::run_task([=]() { return load::load_package_source(source, o); });
  }

  std::string stage_error(const std::string& source, types::SourceOptions o = options()) {
    auto staged = stage(source, std::move(o));
    if (staged) return "staged at " + staged->staged.root.string();
    return staged.error().message;
  }

  error::Result<types::SourceProbe> probe(const std::string& source, std::optional<FP> current,
                                          types::SourceOptions o = options()) {
    return source::testing::run_task([=]() { return load::probe_package_source(source, o, current); });
  }

  // Request-log blocks of the server whose first line contains `tag`.
  static std::vector<std::string> requests(const std::string& tag) {
    http::Request r;
    r.url = url("/__log");
    r.ca_bundle = (suite_dir_ / "ca.pem").string();
    std::string log;
    r.on_body = [&log](std::string_view chunk) {
      log.append(chunk);
      return true;
    };
    EXPECT_TRUE(http::perform(r).has_value());
    return test_support::log_blocks_with(log, tag);
  }

  // The one request whose first line contains `tag` ("" when there is not
  // exactly one).
  static std::string one_request(const std::string& tag) {
    auto blocks = requests(tag);
    EXPECT_EQ(blocks.size(), 1u) << tag;
    return blocks.size() == 1 ? blocks[0] : std::string();
  }

  static bool has_header(const std::string& block, const std::string& line) {
    return block.find("\n" + line + "\n") != std::string::npos;
  }

  static inline fs::path suite_dir_;
  static inline test_support::HttpsServer server_;
};

// ---- staging and the package root --------------------------------------------

TEST_F(Archive, StagesIntoItsOwnTemporaryDirectory) {
  const std::string archive = top_level_package();
  serve("plain.tgz", archive);
  for (bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "snapshot" : "in place");
    const std::string source = url("/files/plain.tgz");
    {
      auto staged = stage(source, options(), snapshot);
      ASSERT_TRUE(staged) << staged.error().message;
      ASSERT_TRUE(staged->staged.temp_dir);
      const fs::path temp = staged->staged.temp_dir->path();
      EXPECT_EQ(temp.parent_path(), tmp());
      EXPECT_EQ(staged->staged.root, temp / "extract");
      EXPECT_TRUE(fs::is_regular_file(staged->staged.root / "variables/a.toml"));
      // The archive is kept byte for byte beside the tree.
      std::ifstream in(temp / "package.tar.gz", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), archive);
      // No validator: the content hash.
      const auto expected = FP::content_hash("sha256:" + sha256_hex(archive));
      EXPECT_EQ(staged->fingerprint, expected);
      EXPECT_FALSE(staged->immutable);
      ASSERT_EQ(staged->layers.size(), 1u);
      EXPECT_EQ(staged->layers[0].source, source);
      EXPECT_EQ(staged->layers[0].fingerprint, expected);
      EXPECT_FALSE(staged->layers[0].immutable);
    }
    EXPECT_EQ(temp_entries(), 0u);  // dropped with the package
  }
}

TEST_F(Archive, PackageRootInferenceAndSubdirectories) {
  serve("top.tgz", top_level_package());
  serve("wrapped.tgz", gz(TarBuilder().file("README", "r").dir("pkg-1.0").file("pkg-1.0/vesnar-package.toml", kManifest)
                              .file("pkg-1.0/nested/inner/vesnar-package.toml", kManifest).file("NOTICE", "n").end()));
  serve("two.tgz", gz(TarBuilder().file("a/vesnar-package.toml", kManifest).file("b/vesnar-package.toml", kManifest)
                          .file("c/d/x", "").end()));
  serve("bare-wrapper.tgz", gz(TarBuilder().file("pkg/variables/a.toml", "").end()));
  serve("empty.tgz", gz(TarBuilder().end()));
  serve("link.tgz", gz(TarBuilder().file("real/vesnar-package.toml", kManifest).file("README", "").end()));

  struct Case {
    std::string source;     // path on the server and fragment
    std::string root;       // expected root below the temporary directory, or
    std::string error;      // the failure ("{src}" stands for the source text)
  };
  const Case cases[] = {
      {"/files/top.tgz", "extract", ""},
      {"/files/wrapped.tgz", "extract/pkg-1.0", ""},
      {"/files/two.tgz", "", "package archive from `{src}` does not contain a clear package root; use #:subdir"},
      {"/files/bare-wrapper.tgz", "", "package archive from `{src}` does not contain a clear package root; use #:subdir"},
      {"/files/empty.tgz", "", "package archive from `{src}` does not contain a clear package root; use #:subdir"},
      // "#:subdir" from the top, then from inside the one wrapper directory.
      {"/files/two.tgz#:b", "extract/b", ""},
      {"/files/two.tgz#:c/d", "extract/c/d", ""},
      {"/files/wrapped.tgz#:pkg-1.0", "extract/pkg-1.0", ""},
      {"/files/wrapped.tgz#:nested/inner", "extract/pkg-1.0/nested/inner", ""},
      {"/files/wrapped.tgz#:nested/missing", "", "package source subdir `nested/missing` was not found in `{src}`"},
      {"/files/two.tgz#:c/d/x", "", "package source subdir `c/d/x` is not a directory"},
      // The first attempt's error, although the wrapper has no such file.
      {"/files/wrapped.tgz#:README", "", "package source subdir `README` is not a directory"},
      {"/files/top.tgz#:../x", "", "package source subdir is unsafe: ../x"},
      {"/files/top.tgz#:/etc", "", "package source subdir is unsafe: /etc"},
      {"/files/top.tgz#:./variables", "", "package source subdir is unsafe: ./variables"},
      // A name beginning with "." is a plain name.
      {"/files/top.tgz#:.git", "", "package source subdir `.git` was not found in `{src}`"},
      {"/files/top.tgz#main", "", "https package sources only support #:subdir fragments"},
      {"/files/top.tgz#main:sub", "", "https package sources only support #:subdir fragments"},
  };
  for (const Case& c : cases) {
    const std::string source = url(c.source);
    SCOPED_TRACE(source);
    auto staged = stage(source);
    if (c.error.empty()) {
      ASSERT_TRUE(staged) << staged.error().message;
      const fs::path temp = fs::canonical(staged->staged.temp_dir->path());
      EXPECT_EQ(fs::weakly_canonical(staged->staged.root), temp / c.root);
      EXPECT_EQ(staged->layers.at(0).source, source);
    } else {
      ASSERT_FALSE(staged);
      std::string expected = c.error;
      if (auto at = expected.find("{src}"); at != std::string::npos) expected.replace(at, 5, source);
      EXPECT_EQ(staged.error().message, expected);
    }
  }
  EXPECT_EQ(temp_entries(), 0u);
  // The fragment never reaches the server.
  for (const std::string& block : requests("/files/")) EXPECT_EQ(block.find('#'), std::string::npos) << block;
  EXPECT_TRUE(requests("/files/top.tgz#").empty());
}

// ---- fingerprints -------------------------------------------------------------

TEST_F(Archive, FingerprintFromValidatorsOrContent) {
  const std::string archive = top_level_package();
  serve("fp.tgz", archive);
  const std::string date = "Wed,%2021%20Oct%202015%2007:28:00%20GMT";
  const std::string date_text = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Case {
    std::string query;
    FP fingerprint;
  };
  const Case cases[] = {
      {"etag=%22v1%22&last_modified=" + date, FP::http_validator("etag:\"v1\"")},
      {"etag=W/%22weak%22", FP::http_validator("etag:W/\"weak\"")},
      {"etag=%22a%09b%22", FP::http_validator("etag:\"a\tb\"")},
      {"etag=%22first%22&etag=%22second%22", FP::http_validator("etag:\"first\"")},
      {"last_modified=" + date, FP::http_validator("last-modified:" + date_text)},
      // An ETag with a byte outside tab and 0x20..0x7E falls through.
      {"etag=%22caf%E9%22&last_modified=" + date, FP::http_validator("last-modified:" + date_text)},
      {"etag=%22a%01%22&last_modified=" + date, FP::http_validator("last-modified:" + date_text)},
      {"etag=%22caf%E9%22", FP::content_hash("sha256:" + sha256_hex(archive))},
      {"", FP::content_hash("sha256:" + sha256_hex(archive))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto staged = stage(url("/files/fp.tgz?" + c.query));
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(staged->fingerprint, c.fingerprint);
  }
}

TEST(ContentHash, StreamsTheFileAndReportsReadFailures) {
  auto temp = types::TempDir::create();
  ASSERT_TRUE(temp);
  const fs::path file = temp->path() / "package.tar.gz";
  std::string bytes;
  for (int i = 0; i < 200'000; ++i) bytes.push_back(static_cast<char>(i * 31));
  std::ofstream(file, std::ios::binary) << bytes;
  auto hashed = content_hash_fingerprint(file);
  ASSERT_TRUE(hashed) << hashed.error().message;
  EXPECT_EQ(*hashed, FP::content_hash("sha256:" + sha256_hex(bytes)));
  auto empty = content_hash_fingerprint(temp->path() / "missing");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "failed to read package archive " + (temp->path() / "missing").string() + ": No such file or directory (os error 2)");
  auto directory = content_hash_fingerprint(temp->path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message,
            "failed to read package archive " + temp->path().string() + ": Is a directory (os error 21)");
}

// ---- HTTP failures ----------------------------------------------------------

TEST_F(Archive, ErrorStatusesReadAShortPreviewAndAddHints) {
  types::SourceOptions none = options();
  types::SourceOptions bare = options().with_auth({auth::SourceAuth::Bearer{"secret"}});
  auto scoped_set = auth::ScopedBearerTokens::with_prefix({}, origin() + "/status", "scoped-secret");
  ASSERT_TRUE(scoped_set);
  types::SourceOptions scoped = options().with_auth({auth::SourceAuth::Scoped{*scoped_set}});
  const std::string o = origin();
  struct Case {
    std::string path;
    types::SourceOptions options;
    std::string message;
  };
  const std::string long_body = std::string(4096, 'a');
  const Case cases[] = {
      {"/status/404?body=", none, "failed to fetch package archive: HTTP 404 Not Found"},
      {"/status/404?body=%20%0A%09", none, "failed to fetch package archive: HTTP 404 Not Found"},
      {"/status/404", none, "failed to fetch package archive: HTTP 404 Not Found: error body"},
      // Our own phrase, never the server's reason text.
      {"/status/500?reason=Kaputt", none, "failed to fetch package archive: HTTP 500 Internal Server Error: error body"},
      {"/status/599?reason=Weird&body=x", none, "failed to fetch package archive: HTTP 599 <unknown status code>: x"},
      {"/status/302?body=moved", none, "failed to fetch package archive: HTTP 302 Found: moved"},
      // At most 256 bytes are read; the rest of the body never is.
      {"/status/500?body=ab&repeat=5000", none,
       "failed to fetch package archive: HTTP 500 Internal Server Error: " + [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "ab";
         return s;
       }()},
      // The server's words cannot forge a log line, colour a terminal or
      // turn the text around.
      {"/status/502?body=%20bad%0A2026-12-13%20ERROR%20forged%1B%5B31m%E2%80%AEgnp.%0D%0A", none,
       "failed to fetch package archive: HTTP 502 Bad Gateway: bad\\u{a}2026-12-13 ERROR forged\\u{1b}[31m\\u{202e}gnp."},
      {"/status/500?body=%FFok%C3", none, "failed to fetch package archive: HTTP 500 Internal Server Error: \xEF\xBF\xBDok\xEF\xBF\xBD"},
      {"/status/401?body=", none,
       "failed to fetch package archive: HTTP 401 Unauthorized (no package token configured; pass --package-token " + o +
           "/...=TOKEN or set VESNAR_PACKAGE_TOKEN)"},
      {"/status/403", bare, "failed to fetch package archive: HTTP 403 Forbidden: error body (sent the bare package token)"},
      {"/status/401?body=", scoped,
       "failed to fetch package archive: HTTP 401 Unauthorized (sent the token scoped to " + o + "/status)"},
      {"/status/500?body=", bare, "failed to fetch package archive: HTTP 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(stage_error(url(c.path), c.options), c.message);
  }
  // A scoped set with no prefix for the URL names the origin to add.
  auto elsewhere = auth::ScopedBearerTokens::with_prefix({}, "https://elsewhere.example", "t");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(stage_error(url("/status/403?body="), options().with_auth({auth::SourceAuth::Scoped{*elsewhere}})),
            "failed to fetch package archive: HTTP 403 Forbidden (no package token entry matched this URL; add " + o +
                "/...=TOKEN)");
  // The origin a hint names never carries the URL's user information.
  EXPECT_EQ(stage_error("https://Deploy:S3cret@" + url("/status/401?body=").substr(8), none),
            "failed to fetch package archive: HTTP 401 Unauthorized (no package token configured; pass --package-token " +
                o + "/...=TOKEN or set VESNAR_PACKAGE_TOKEN)");
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Archive, BrokenErrorBodyAndBrokenArchiveBody) {
  // The deadline must pass once the head has come (the server then falls
  // silent for good): one that passed before is tried again with twice the
  // time.
  const auto after_the_head = [&](const std::string& path, const std::string& failure) {
    SCOPED_TRACE(path);
    return test_support::with_growing_deadline(300ms, [&](std::chrono::milliseconds timeout) {
      types::SourceOptions quick = options();
      quick.http_timeout = timeout;
      const std::string timed_out = "request timed out after " + std::to_string(timeout.count()) + " ms";
      const std::string error = stage_error(url(path), quick);
      if (error.starts_with("failed to fetch package archive: " + timed_out)) return false;
      EXPECT_EQ(error, failure + ": " + timed_out);
      return true;
    });
  };
  EXPECT_TRUE(after_the_head("/status/503?stall=1", "failed to read error response"));
  EXPECT_TRUE(after_the_head("/stall", "failed to read package archive"));
  // A length larger than the body: the connection ends early.
  serve("short.tgz", top_level_package());
  const std::string declared = std::to_string(top_level_package().size() + 50);
  const std::string error = stage_error(url("/files/short.tgz?length=" + declared + "&tag=false-length"));
  EXPECT_TRUE(error.starts_with("failed to read package archive: ")) << error;
  EXPECT_EQ(temp_entries(), 0u);
}

// ---- limits --------------------------------------------------------------------

TEST_F(Archive, DownloadLimit) {
  ASSERT_EQ(types::SourceOptions{}.max_download_bytes, 52'428'800u);
  const std::string archive = top_level_package();
  serve("limit.tgz", archive);
  const std::uint64_t size = archive.size();

  types::SourceOptions exact = options();
  exact.max_download_bytes = size;
  for (const char* length : {"", "?length=none"}) {
    auto staged = stage(url(std::string("/files/limit.tgz") + length), exact);
    EXPECT_TRUE(staged) << length << ": " << staged.error().message;
  }

  types::SourceOptions under = options();
  under.max_download_bytes = size - 1;
  // Without a length the limit is enforced while streaming; the partial file
  // goes with the temporary directory.
  EXPECT_EQ(stage_error(url("/files/limit.tgz?length=none"), under),
            "package archive is too large: exceeded limit of " + std::to_string(size - 1) + " bytes");
  EXPECT_EQ(temp_entries(), 0u);

  // A declared length over the limit fails before any temporary directory
  // exists: with TMPDIR naming a plain file, creating one fails differently.
  const fs::path not_a_directory = write("not-a-directory", "");
  ::setenv("TMPDIR", not_a_directory.c_str(), 1);
  EXPECT_EQ(stage_error(url("/files/limit.tgz"), under),
            "package archive is too large: " + std::to_string(size) + " bytes exceeds limit of " +
                std::to_string(size - 1) + " bytes");
  EXPECT_EQ(stage_error(url("/files/limit.tgz?length=999999999999"), options()),
            "package archive is too large: 999999999999 bytes exceeds limit of 52428800 bytes");
  const std::string no_tempdir = stage_error(url("/files/limit.tgz"));
  EXPECT_TRUE(no_tempdir.starts_with("failed to create tempdir: ")) << no_tempdir;
  ::setenv("TMPDIR", tmp().c_str(), 1);
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Archive, ExtractionFailuresAndLimitsPassThrough) {
  serve("evil.tgz", gz(TarBuilder().file("vesnar-package.toml", kManifest).file("../evil", "x").end()));
  serve("three.tgz", gz(TarBuilder().file("vesnar-package.toml", kManifest).file("a", "1234").file("b", "5678").end()));
  serve("not-gzip.tgz", TarBuilder().file("vesnar-package.toml", kManifest).end().bytes());
  serve("nested.tgz", gz(TarBuilder().file("vesnar-package.toml", kManifest).file("a/b/c/d", "x").end()));
  types::SourceOptions two_entries = options();
  two_entries.max_archive_entries = 2;
  types::SourceOptions small = options();
  small.max_extracted_bytes = std::string(kManifest).size() + 4;
  struct Case {
    std::string path;
    types::SourceOptions options;
    std::string message;
  };
  const Case cases[] = {
      {"/files/evil.tgz", options(), "package archive contains unsafe path: ../evil"},
      {"/files/three.tgz", two_entries, "package archive contains too many entries: exceeded limit of 2"},
      {"/files/nested.tgz", two_entries, "package archive contains too many directories: exceeded limit of 2"},
      {"/files/three.tgz", small,
       "package archive decompressed content is too large: exceeded limit of " +
           std::to_string(small.max_extracted_bytes) + " bytes"},
      {"/files/not-gzip.tgz", options(), "failed to read archive entry: corrupt gzip data: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(stage_error(url(c.path), c.options), c.message);
    EXPECT_EQ(temp_entries(), 0u);
  }
}

// ---- redirects and transport ---------------------------------------------------

TEST_F(Archive, RedirectsStayOnHttpsAndStopAtTen) {
  serve("moved.tgz", top_level_package());
  const std::string http_target = "http://127.0.0.1:" + std::to_string(server_.port) + "/files/moved.tgz";
  struct Case {
    std::string path;
    std::string error;  // empty: stages
  };
  const Case cases[] = {
      {"/chain/9?end=/files/moved.tgz", ""},
      {"/chain/10?end=/files/moved.tgz", "failed to fetch package archive: too many redirects"},
      // Each failure names the URL requested, as given.
      {"/to?code=301&loc=../files/moved.tgz", ""},
      {"/to?code=307&loc=" + url("/files/moved.tgz", "localhost"), ""},
      // The target is judged as parsed: its scheme is lower-cased first.
      {"/to?code=302&loc=HTTPS://127.0.0.1:" + std::to_string(server_.port) + "/files/moved.tgz", ""},
      {"/to?code=308&loc=" + http_target, "failed to fetch package archive: package archive redirects must stay on https"},
      {"/chain/3?end=" + http_target, "failed to fetch package archive: package archive redirects must stay on https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto staged = stage(url(c.path));
    if (c.error.empty()) {
      EXPECT_TRUE(staged) << staged.error().message;
    } else {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().message, c.error + " (" + url(c.path) + ")");
    }
  }
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Archive, RequestHeaders) {
  serve("headers.tgz", top_level_package());
  ASSERT_TRUE(stage(url("/files/headers.tgz?tag=plain-headers")));
  const std::string block = one_request("plain-headers");
  EXPECT_TRUE(block.starts_with("GET ")) << block;
  EXPECT_TRUE(has_header(block, "User-Agent: vesnar/0.1.0-alpha.8")) << block;
  EXPECT_EQ(block.find("Accept-Encoding"), std::string::npos) << block;
  EXPECT_EQ(block.find("Authorization"), std::string::npos) << block;
}

TEST_F(Archive, TransportFailures) {
  ASSERT_TRUE(test_support::make_server_cert(suite_dir_, "other", "DNS:other.invalid"));
  test_support::HttpsServer other;
  ASSERT_TRUE(other.start(suite_dir_ / "other.pem", suite_dir_ / "other.key", files())) << other.startup;
  serve("tls.tgz", top_level_package());
  types::SourceOptions system_store = options();
  system_store.ca_bundle.reset();
  const std::string cases[][2] = {
      {url("/files/tls.tgz"), "unknown CA"},
      {other.origin() + "/files/tls.tgz", "wrong host name"},
      {"https://127.0.0.1:1/files/tls.tgz", "connection refused"},
  };
  for (const auto& [source, name] : cases) {
    SCOPED_TRACE(name);
    const std::string error = stage_error(source, std::string(name) == "unknown CA" ? system_store : options());
    // The client's words, then the URL they are about.
    EXPECT_TRUE(error.starts_with("failed to fetch package archive: ")) << error;
    EXPECT_TRUE(error.ends_with(" (" + source + ")")) << error;
    EXPECT_GT(error.size(), std::string("failed to fetch package archive:  ()").size() + source.size());
  }
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Archive, HttpsProxyVariableCarriesTheRequest) {
  serve("proxied.tgz", top_level_package());
  test_support::Child proxy;
  ASSERT_TRUE(proxy.start("connect_proxy.py", {})) << proxy.startup;
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str(), 1);
  auto staged = stage(url("/files/proxied.tgz"));
  ::unsetenv("HTTPS_PROXY");
  const std::string connect = proxy.next_line();
  proxy.stop();
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(connect, "CONNECT 127.0.0.1:" + std::to_string(server_.port) + "\n");
}

TEST_F(Archive, CancellingAStagingDeletesItsTemporaryDirectory) {
  const std::string source = url("/stall?tag=cancelled");
  const types::SourceOptions o = options();
  std::promise<void> done;
  auto handle = runtime::spawn([=]() { return load::load_package_source(source, o); },
                               [&](runtime::Outcome<error::Result<types::LoadedPackageSource>> outcome) {
                                 EXPECT_FALSE(outcome.has_value());
                                 done.set_value();
                               });
  // The body has started: the archive file exists.
  ASSERT_TRUE(eventually([&] { return temp_entries() != 0; }));
  ASSERT_EQ(temp_entries(), 1u);
  handle.cancel();
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return temp_entries() == 0; }));
}

// ---- tokens ------------------------------------------------------------------------

// The bearer token goes only to the origin it was chosen for, also across
// redirects, and only the original request binds the bare token.
TEST_F(Archive, TokensStayWithTheirOrigin) {
  serve("tok.tgz", top_level_package());
  const std::string elsewhere = url("/files/tok.tgz?tag=tok-other-origin", "localhost");
  const std::string same = "/files/tok.tgz%3Ftag%3Dtok-same-origin";

  types::SourceOptions bare = options().with_auth({auth::SourceAuth::Bearer{"bare-secret"}});
  ASSERT_TRUE(stage(url("/to?tag=tok-first&loc=" + same), bare));
  // The redirect target on another origin gets no token and binds nothing.
  ASSERT_TRUE(stage(url("/to?tag=tok-redirect&loc=" + elsewhere), bare));
  const std::string first = one_request("GET /to?tag=tok-first");
  const std::string same_hop = one_request("GET /files/tok.tgz?tag=tok-same-origin");
  const std::string redirect = one_request("GET /to?tag=tok-redirect");
  const std::string other = one_request("GET /files/tok.tgz?tag=tok-other-origin");
  EXPECT_TRUE(has_header(first, "Authorization: Bearer bare-secret")) << first;
  EXPECT_TRUE(has_header(same_hop, "Authorization: Bearer bare-secret")) << same_hop;
  EXPECT_TRUE(has_header(redirect, "Authorization: Bearer bare-secret")) << redirect;
  EXPECT_EQ(other.find("Authorization"), std::string::npos) << other;
  EXPECT_EQ(*bare.bare_token_origin->origin, origin());
  // The probe's HEAD requests follow the same rule.
  ASSERT_TRUE(probe(url("/to?tag=tok-probe&loc=" + url("/files/tok.tgz%3Ftag%3Dtok-probe-other", "localhost")),
                    std::nullopt, bare));
  const std::string probe_first = one_request("HEAD /to?tag=tok-probe");
  const std::string probe_other = one_request("HEAD /files/tok.tgz?tag=tok-probe-other");
  EXPECT_TRUE(has_header(probe_first, "Authorization: Bearer bare-secret")) << probe_first;
  EXPECT_EQ(probe_other.find("Authorization"), std::string::npos) << probe_other;

  // A bare token a header cannot carry is refused before anything is sent
  // and before it binds an origin.
  types::SourceOptions injecting = options().with_auth({auth::SourceAuth::Bearer{"abc\r\nX-Injected: yes"}});
  EXPECT_EQ(stage_error(url("/files/tok.tgz?tag=tok-unsendable"), injecting),
            "package token holds a control or non-ASCII character; an HTTP header cannot carry it");
  auto probed = probe(url("/files/tok.tgz?tag=tok-unsendable"), std::nullopt, injecting);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message,
            "package token holds a control or non-ASCII character; an HTTP header cannot carry it");
  EXPECT_TRUE(requests("tok-unsendable").empty());
  EXPECT_FALSE(injecting.bare_token_origin->origin.has_value());

  // A request of its own to the other origin is refused before it is sent.
  EXPECT_EQ(stage_error(url("/files/tok.tgz?tag=tok-refused", "localhost"), bare),
            "a bare package token is bound to a single archive origin, but this load fetches both " + origin() +
                " and " + origin("localhost") + "; scope the tokens as " + origin() + "=TOKEN " + origin("localhost") +
                "=TOKEN");
  EXPECT_TRUE(requests("tok-refused").empty());
  // Copies of the options share the binding; the origin is normalised.
  auto again = stage("HTTPS://127.0.0.1:" + std::to_string(server_.port) + "/files/tok.tgz", bare.with_auth(bare.auth));
  EXPECT_TRUE(again) << again.error().message;
  // User information is no part of the origin: the same server, reached
  // with it, is the origin already bound.
  auto with_user = stage("https://Deploy:S3cret@127.0.0.1:" + std::to_string(server_.port) + "/files/tok.tgz", bare);
  EXPECT_TRUE(with_user) << with_user.error().message;
  EXPECT_EQ(*bare.bare_token_origin->origin, origin());

  // Scoped: the token chosen for the first URL rides along to the same
  // origin, even where another prefix would match the redirect target.
  auto set = auth::ScopedBearerTokens::with_prefix({}, origin() + "/chain", "chain-token");
  ASSERT_TRUE(set);
  set = auth::ScopedBearerTokens::with_prefix(std::move(*set), origin() + "/files", "files-token");
  ASSERT_TRUE(set);
  types::SourceOptions scoped = options().with_auth({auth::SourceAuth::Scoped{*set}});
  ASSERT_TRUE(stage(url("/chain/0?tag=scoped-first&end=/files/tok.tgz%3Ftag%3Dscoped-second"), scoped));
  ASSERT_TRUE(stage(url("/chain/0?tag=scoped-away&end=" + url("/files/tok.tgz%3Ftag%3Dscoped-other", "localhost")), scoped));
  const std::string s1 = one_request("GET /chain/0?tag=scoped-first");
  const std::string s2 = one_request("GET /files/tok.tgz?tag=scoped-second");
  const std::string s3 = one_request("GET /files/tok.tgz?tag=scoped-other");
  EXPECT_TRUE(has_header(s1, "Authorization: Bearer chain-token")) << s1;
  EXPECT_TRUE(has_header(s2, "Authorization: Bearer chain-token")) << s2;
  EXPECT_EQ(s3.find("Authorization"), std::string::npos) << s3;
  // No prefix matches: no header.
  auto unrelated = auth::ScopedBearerTokens::with_prefix({}, origin() + "/x", "x");
  ASSERT_TRUE(unrelated);
  ASSERT_TRUE(stage(url("/files/tok.tgz?tag=scoped-none"), options().with_auth({auth::SourceAuth::Scoped{*unrelated}})));
  const std::string s4 = one_request("scoped-none");
  EXPECT_TRUE(s4.starts_with("GET ")) << s4;
  EXPECT_EQ(s4.find("Authorization"), std::string::npos) << s4;
}

// ---- the change probe --------------------------------------------------------------

TEST_F(Archive, ProbeComparesValidators) {
  serve("probe.tgz", top_level_package());
  const std::string etag = "/files/probe.tgz?etag=%22v2%22&last_modified=Mon";
  struct Case {
    std::string path;
    std::optional<FP> current;
    std::string outcome;  // "unchanged", "unknown", or the new fingerprint's text
  };
  const Case cases[] = {
      {etag, std::nullopt, "etag:\"v2\""},
      {etag, FP::http_validator("etag:\"v2\""), "unchanged"},
      {etag, FP::http_validator("etag:\"v1\""), "etag:\"v2\""},
      {etag, FP::content_hash("etag:\"v2\""), "etag:\"v2\""},
      {"/files/probe.tgz?last_modified=Mon", FP::http_validator("last-modified:Mon"), "unchanged"},
      {"/files/probe.tgz", FP::http_validator("etag:\"v2\""), "unknown"},
      {"/files/probe.tgz#:sub", std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto probed = probe(url(c.path), c.current);
    ASSERT_TRUE(probed) << probed.error().message;
    std::string outcome = std::visit(
        [](const auto& kind) -> std::string {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, types::SourceProbe::Unchanged>) {
            return "unchanged";
          } else if constexpr (std::is_same_v<K, types::SourceProbe::Unknown>) {
            return "unknown";
          } else if constexpr (std::is_same_v<K, types::SourceProbe::Changed>) {
            if (!kind.fingerprint) return "changed without fingerprint";
            const auto* validator = std::get_if<FP::HttpValidator>(&kind.fingerprint->kind);
            return validator ? validator->value : "not a validator";
          } else {
            return "immutable";
          }
        },
        probed->kind);
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(Archive, ProbeSendsOneHeadAndReadsNoBody) {
  serve("head.tgz", top_level_package());
  for (int code : {301, 302, 303}) {
    const std::string tag = "probe-head-" + std::to_string(code);
    auto probed = probe(url("/to?code=" + std::to_string(code) + "&loc=/files/head.tgz%3Fetag%3Dx%26tag%3D" + tag + "-end"),
                        std::nullopt);
    ASSERT_TRUE(probed) << probed.error().message;
    const std::string final_hop = one_request("/files/head.tgz?etag=x&tag=" + tag + "-end");
    EXPECT_TRUE(final_hop.starts_with("HEAD ")) << final_hop;
    EXPECT_TRUE(has_header(final_hop, "User-Agent: vesnar/0.1.0-alpha.8")) << final_hop;
  }
  // The fragment is not sent, and nothing is staged.
  ASSERT_TRUE(probe(url("/files/head.tgz?tag=probe-fragment#:pkg"), std::nullopt));
  const std::string fragment = one_request("probe-fragment");
  EXPECT_TRUE(fragment.starts_with("HEAD /files/head.tgz?tag=probe-fragment\n")) << fragment;
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Archive, ProbeFailures) {
  types::SourceOptions bare = options().with_auth({auth::SourceAuth::Bearer{"t"}});
  struct Case {
    std::string source;
    types::SourceOptions options;
    std::string message;
  };
  const Case cases[] = {
      {url("/status/405"), options(), "failed to check package archive: HTTP 405 Method Not Allowed"},
      {url("/status/404?reason=Gone%20Fishing"), options(), "failed to check package archive: HTTP 404 Not Found"},
      {url("/status/401"), options(),
       "failed to check package archive: HTTP 401 Unauthorized (no package token configured; pass --package-token " +
           origin() + "/...=TOKEN or set VESNAR_PACKAGE_TOKEN)"},
      {url("/status/403"), bare, "failed to check package archive: HTTP 403 Forbidden (sent the bare package token)"},
      {url("/to?loc=http://127.0.0.1/x"), options(),
       "failed to check package archive: package archive redirects must stay on https (" +
           url("/to?loc=http://127.0.0.1/x") + ")"},
      {url("/chain/10#:pkg"), options(), "failed to check package archive: too many redirects (" + url("/chain/10") + ")"},
      {url("/files/x.tgz#v1"), options(), "https package sources only support #:subdir fragments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto probed = probe(c.source, std::nullopt, c.options);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, c.message);
  }
  // The probe binds the bare token like a load does.
  EXPECT_EQ(*bare.bare_token_origin->origin, origin());
  auto refused = probe(url("/status/200", "localhost"), std::nullopt, bare);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("a bare package token is bound to a single archive origin"))
      << refused.error().message;
}

TEST(ArchiveRequest, RedirectRuleAndClient) {
  const std::string visited[11] = {"https://a/0", "https://a/1", "https://a/2", "https://a/3", "https://a/4", "https://a/5",
                                   "https://a/6", "https://a/7", "https://a/8", "https://a/9", "https://a/10"};
  struct Case {
    std::string target;
    std::size_t visited;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"https://b/x", 1, std::nullopt},
      {"https://b/x", 10, std::nullopt},
      {"https://b/x", 11, "too many redirects"},
      {"http://b/x", 11, "too many redirects"},
      {"http://b/x", 1, "package archive redirects must stay on https"},
      {"ftp://b/x", 1, "package archive redirects must stay on https"},
      {"httpsx://b/x", 1, "package archive redirects must stay on https"},
      {"https:/b", 1, "package archive redirects must stay on https"},
  };
  for (const Case& c : cases) {
    http::RedirectHop hop{302, c.target, std::span<const std::string>(visited, c.visited)};
    EXPECT_EQ(https_only_redirect_policy(hop), c.refusal) << c.target << " after " << c.visited;
  }

  types::SourceOptions o;
  o.http_timeout = std::chrono::nanoseconds(1'500'001);
  auto client = https_archive_client(o);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->timeout, 2ms);  // rounded up, never to zero
  EXPECT_TRUE(client->ca_bundle.empty());
  EXPECT_EQ(https_archive_client(types::SourceOptions{})->timeout, 30s);
}

}  // namespace
}  // namespace vesnar::source::archive
