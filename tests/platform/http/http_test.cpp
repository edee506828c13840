// The HTTP client against a loopback HTTPS server (tests/support/https_server.py)
// whose certificate comes from a throwaway CA made with the openssl CLI.
#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "support/https_fixture.h"
#include "support/patience.h"
#include "support/proc.h"

namespace http = vesnar::platform::http;
namespace runtime = vesnar::platform::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using vesnar::test_support::Child;
using vesnar::test_support::make_server_cert;
using Server = vesnar::test_support::HttpsServer;
using vesnar::proc_testing::eventually;
using vesnar::test_support::kPatience;

// Runs http::perform and http::fetch against one HTTPS server that the whole suite shares, and
// judges them by both the result returned and the log the server keeps. Setup has a fixed order:
// proxy variables are cleared, the CA is made, the server certificate is made, then the server
// starts and its port becomes known. A test builds on request(), adds hooks or sinks, performs the
// transfer and, where it matters what went over the wire, reads the log back through log_blocks().
// That log is shared by the tests too, so those that look for their own requests put a distinctive
// tag in the path.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The transfers here must go straight to the loopback server.
    vesnar::test_support::clear_proxy_variables();
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vesnar-http-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(vesnar::test_support::make_test_ca(dir_));
    ASSERT_TRUE(make_server_cert(dir_, "server", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(server_.start(dir_ / "server.pem", dir_ / "server.key")) << server_.startup;
  }

  static void TearDownTestSuite() {
    server_.stop();
    // With an error_code, remove_all reports a failure there instead of throwing, so leftovers in
    // the directory don't fail the suite.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Valid once SetUpTestSuite has started the server, since the port comes from there.
  static std::string url(const std::string& path, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(server_.port) + path;
  }

  // Leaves on_redirect unset, so a test that wants redirects followed has to add a hook. The CA
  // bundle is what makes the throwaway certificate acceptable; tests of certificate failures clear
  // or replace it.
  static http::Request request(const std::string& path) {
    http::Request r;
    r.url = url(path);
    r.ca_bundle = (dir_ / "ca.pem").string();
    r.timeout = kPatience;
    return r;
  }

  // Takes the request by value, so the sink set here stays out of the caller's copy. Chunks are
  // appended, so `body` should start empty and must live until perform returns.
  static http::Result<http::ResponseHead> get(http::Request r, std::string* body = nullptr) {
    if (body != nullptr) {
      r.on_body = [body](std::string_view chunk) {
        body->append(chunk);
        return true;
      };
    }
    return http::perform(r);
  }

  // Request-log blocks (first line "METHOD PATH", then the headers) whose
  // path contains `tag`.
  static std::vector<std::string> log_blocks(const std::string& tag) {
    std::string log;
    auto head = get(request("/__log"), &log);
    // A failed log fetch is recorded but doesn't stop the test; the blocks are then taken from
    // whatever text arrived.
    EXPECT_TRUE(head.has_value());
    return vesnar::test_support::log_blocks_with(log, tag);
  }

  // Static because the test framework makes a new fixture object for each test, while the
  // directory and the server are set up once for the suite.
  static inline fs::path dir_;
  static inline Server server_;
};

// ---------------------------------------------------------------------------
// A plain response: status, headers, body.

TEST_F(HttpTest, GetDeliversBodyAndHeaders) {
  std::string body;
  auto head = get(request("/body"), &body);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(body, "hello archive");
  // The quotes belong to the ETag's value and are expected to come through untouched.
  EXPECT_EQ(head->header("etag"), "\"v1\"");
  EXPECT_EQ(head->header("Last-Modified"), "Wed, 21 Oct 2015 07:28:00 GMT");
  // "hello archive" is 5 + 1 + 7 = 13 bytes.
  EXPECT_EQ(head->content_length(), 13u);
  // A header that was not sent gives nullopt, which keeps it apart from one sent with an empty
  // value.
  EXPECT_EQ(head->header("X-Missing"), std::nullopt);
  EXPECT_EQ(head->url, url("/body"));
}

TEST_F(HttpTest, HeadReadsNoBody) {
  auto r = request("/body?head-only");
  r.method = http::Method::Head;
  bool body_seen = false;
  // The assignment yields true, so an unexpected chunk is recorded and the transfer goes on,
  // rather than ending as Stopped and hiding what happened.
  r.on_body = [&](std::string_view) { return body_seen = true; };
  auto head = http::perform(r);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  // In a HEAD response Content-Length gives the size a GET would deliver, so 13 is right although
  // no body follows.
  EXPECT_EQ(head->content_length(), 13u);
  EXPECT_FALSE(body_seen);
  auto blocks = log_blocks("head-only");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].starts_with("HEAD "));
}

TEST_F(HttpTest, ContentLengthParsing) {
  // A length counts only if the whole value is digits and fits 64 bits. 18446744073709551615 is
  // 2^64 - 1 and passes; one more gives nullopt instead of wrapping to 0. "1x" and "1 2" must not
  // be read as 1, nor "-1" wrap to a huge number.
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"13", 13},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"1x", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    // The head is filled by hand, so the parser gets values no real transfer has to produce.
    http::ResponseHead head;
    head.headers.push_back({"content-length", c.value});
    EXPECT_EQ(head.content_length(), c.expected) << c.value;
  }
}

// ---------------------------------------------------------------------------
// Status text: our own phrase table, never the server's reason text.

TEST_F(HttpTest, StatusTextTable) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {301, "301 Moved Permanently"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {405, "405 Method Not Allowed"},
      {500, "500 Internal Server Error"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  // A code without a phrase keeps its number in front, so 299 and 599 can still be told apart in a
  // message.
  for (const Case& c : cases) EXPECT_EQ(http::status_text(c.status), c.text);
}

TEST_F(HttpTest, ErrorStatusesKeepTheirBodies) {
  // An HTTP error status is a successful transfer: perform returns a head, and the caller has to
  // look at the status. The paths ask for odd reason texts such as "Kaputt", yet the text for 500
  // stays "500 Internal Server Error".
  struct Case {
    const char* path;
    int status;
    const char* text;
  } cases[] = {
      {"/status/404?reason=Nothing%20Here", 404, "404 Not Found"},
      {"/status/500?reason=Kaputt", 500, "500 Internal Server Error"},
      {"/status/599?reason=Weird", 599, "599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    std::string body;
    auto head = get(request(c.path), &body);
    ASSERT_TRUE(head.has_value()) << c.path << ": " << head.error().message;
    EXPECT_EQ(head->status, c.status) << c.path;
    EXPECT_EQ(http::status_text(head->status), c.text);
    // The spaces at both ends and the newline show that the body is handed over untrimmed.
    EXPECT_EQ(body, "  error body \n") << c.path;
  }
}

// ---------------------------------------------------------------------------
// Redirects: our own loop, asking the hook before each hop.

TEST_F(HttpTest, RedirectsAreFollowedThroughTheHook) {
  // /chain/N answers with N + 1 redirects, because /chain/0 still points on to /body. So /chain/2
  // passes through /chain/1 and /chain/0, and the hook sees three 302s.
  struct Case {
    std::string path;
    http::Method method;
    std::string final_url;
    std::vector<int> statuses;  // of the redirects, in order
  } cases[] = {
      {"/chain/2", http::Method::Get, url("/body"), {302, 302, 302}},
      {"/dir/relative", http::Method::Get, url("/body"), {301}},
      {"/to?code=307&loc=" + url("/body"), http::Method::Get, url("/body"), {307}},
      {"/to?code=308&loc=/body", http::Method::Get, url("/body"), {308}},
      {"/to?code=303&loc=/body", http::Method::Head, url("/body"), {303}},
      {"/to?code=301&loc=/body", http::Method::Head, url("/body"), {301}},
  };
  for (const Case& c : cases) {
    auto r = request(c.path);
    r.method = c.method;
    std::vector<int> statuses;
    std::vector<std::size_t> visited_sizes;
    // Returning nullopt lets the hop go ahead; returning a text would refuse it.
    r.on_redirect = [&](const http::RedirectHop& hop) -> std::optional<std::string> {
      statuses.push_back(hop.status);
      visited_sizes.push_back(hop.visited.size());
      // The list of visited URLs begins with the one the request started from, however many hops
      // have followed.
      EXPECT_EQ(hop.visited.front(), url(c.path));
      return std::nullopt;
    };
    std::string body;
    auto head = get(r, c.method == http::Method::Get ? &body : nullptr);
    ASSERT_TRUE(head.has_value()) << c.path << ": " << head.error().message;
    EXPECT_EQ(head->status, 200) << c.path;
    EXPECT_EQ(head->url, c.final_url) << c.path;
    EXPECT_EQ(statuses, c.statuses) << c.path;
    // The hook is asked before the target is added to the list. For /chain/2 the sizes are 1, 2
    // and 3: the starting URL alone at the first redirect, then one more per hop.
    for (std::size_t i = 0; i < visited_sizes.size(); ++i) EXPECT_EQ(visited_sizes[i], i + 1) << c.path;
    if (c.method == http::Method::Get) {
      // get() appends whatever the sink receives, so an exact match also shows that the bodies of
      // the followed redirects were not delivered.
      EXPECT_EQ(body, "hello archive") << c.path;
    }
  }
}

TEST_F(HttpTest, HeadStaysHeadAcrossRedirects) {
  // %3F keeps the question mark inside the loc parameter; the server decodes it, and the second
  // request goes to /body?head-after-redirect.
  auto r = request("/to?code=302&loc=/body%3Fhead-after-redirect");
  r.method = http::Method::Head;
  r.on_redirect = [](const http::RedirectHop&) { return std::optional<std::string>(); };
  auto head = http::perform(r);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  // The first request's path has the mark as %3F, so a tag with a plain "?" matches the second hop
  // alone.
  auto blocks = log_blocks("/body?head-after-redirect");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].starts_with("HEAD /body?head-after-redirect")) << blocks[0];
}

// The hook enforces the caller's rules; its refusal text is the error text.
http::RedirectHook https_only_up_to_ten() {
  return [](const http::RedirectHop& hop) -> std::optional<std::string> {
    // At the nth redirect `visited` holds n URLs, the starting one included. The tenth therefore
    // passes with size 10, and the eleventh is refused with size 11.
    if (hop.visited.size() > 10) return "too many redirects";
    // The target is the absolute URL, already resolved against the current one: a Location of just
    // "/body" passes this test.
    if (!hop.target.starts_with("https://")) return "package archive redirects must stay on https";
    return std::nullopt;
  };
}

TEST_F(HttpTest, RedirectRefusalBecomesTheTransportError) {
  struct Case {
    std::string path;
    std::optional<std::string> error;  // nullopt: succeeds
  } cases[] = {
      {"/chain/9", std::nullopt},  // ten redirects
      {"/chain/10", "too many redirects"},
      {"/to?loc=http://127.0.0.1:" + std::to_string(server_.port) + "/body",
       "package archive redirects must stay on https"},
      {"/to?loc=ftp://example.invalid/x", "package archive redirects must stay on https"},
      {"/to?loc=https://%5B::1/x", "invalid redirect location: Bad IPv6 address"},
  };
  for (const Case& c : cases) {
    auto r = request(c.path);
    r.on_redirect = https_only_up_to_ten();
    auto head = http::perform(r);
    if (!c.error) {
      ASSERT_TRUE(head.has_value()) << c.path << ": " << head.error().message;
      EXPECT_EQ(head->status, 200);
      continue;
    }
    ASSERT_FALSE(head.has_value()) << c.path;
    EXPECT_EQ(head.error().kind, http::ErrorKind::Transport);
    EXPECT_EQ(head.error().message, *c.error);
  }
}

TEST_F(HttpTest, RedirectWithoutTargetIsTheResponse) {
  auto r = request("/to?code=302&loc=");
  // If the hook were asked, its refusal would turn the result into an error, so the success below
  // proves that an empty Location is not treated as a redirect to follow.
  r.on_redirect = [](const http::RedirectHop&) -> std::optional<std::string> { return "must not be asked"; };
  auto head = http::perform(r);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 302);
}

TEST_F(HttpTest, WithoutHookTheRedirectIsTheResponse) {
  std::string body;
  auto head = get(request("/chain/0"), &body);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(head->header("Location"), "/body");
  // A redirect that is itself the final response does deliver its body, unlike one that is
  // followed.
  EXPECT_EQ(body, "moving on");
}

TEST_F(HttpTest, HeadersPerHopAndNoAcceptEncoding) {
  const std::string origin = "https://127.0.0.1:" + std::to_string(server_.port);
  auto r = request("/to?code=302&loc=" + url("/body%3Fcross-origin-hop", "localhost") + "&tag=cross-origin-first");
  r.on_redirect = [](const http::RedirectHop&) { return std::optional<std::string>(); };
  std::vector<std::size_t> hops;
  r.headers_for = [&](std::string_view hop_url, std::size_t hop) {
    hops.push_back(hop);
    std::vector<http::Header> headers{{"User-Agent", "vesnar-test/1"}};
    // The slash after the port matters: without it an origin ending in :4433 would also match a
    // URL on port 44330.
    if (hop_url.starts_with(origin + "/")) headers.push_back({"Authorization", "Bearer secret"});
    return headers;
  };
  auto head = http::perform(r);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  // headers_for is called once per hop, counting from 0, which gives the caller the chance to
  // withhold credentials from a new origin.
  EXPECT_EQ(hops, (std::vector<std::size_t>{0, 1}));

  auto first = log_blocks("cross-origin-first");
  auto second = log_blocks("/body?cross-origin-hop");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].find("Authorization: Bearer secret\n"), std::string::npos) << first[0];
  EXPECT_EQ(second[0].find("Authorization"), std::string::npos) << second[0];
  for (const auto& block : {first[0], second[0]}) {
    EXPECT_NE(block.find("User-Agent: vesnar-test/1\n"), std::string::npos) << block;
    EXPECT_EQ(block.find("Accept-Encoding"), std::string::npos) << block;
  }
}

// A header holding CR or LF would smuggle a header (or a whole request) past
// the caller; NUL would cut it short. Nothing of such a hop is sent.
TEST_F(HttpTest, HeadersHoldingLineBreaksOrNulAreRefusedBeforeSending) {
  using namespace std::string_literals;
  struct Case {
    http::Header header;
    // Index of the hop that gets the bad header; it is also the number of requests expected to
    // have gone out before the refusal.
    std::size_t bad_hop;
    std::string message;
  };
  // A bad value can be reported under its header's name, but a bad name is not repeated, since it
  // holds the line break or NUL itself.
  const std::string value_refused = "request header Authorization holds CR, LF or NUL in its value";
  const std::string name_refused = "request header name holds CR, LF or NUL";
  const Case cases[] = {
      {{"Authorization", "Bearer abc\r\nX-Injected: yes"}, 0, value_refused},
      {{"Authorization", "Bearer abc\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n"}, 0, value_refused},
      {{"Authorization", "Bearer abc\nX-Injected: yes"}, 0, value_refused},
      {{"Authorization", "Bearer abc\rX-Injected: yes"}, 0, value_refused},
      {{"Authorization", "Bearer ab\0cd"s}, 0, value_refused},
      {{"X-Injected: yes\r\nAuthorization", "Bearer abc"}, 0, name_refused},
      {{"X-Na\0me"s, "v"}, 0, name_refused},
      // Refused on the redirect hop: only the first hop went out.
      {{"Authorization", "Bearer abc\r\nX-Injected: yes"}, 1, value_refused},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A tag per case keeps the requests of earlier cases out of the count below.
    const std::string tag = "header-refused-" + std::to_string(index++);
    auto r = request("/chain/1?tag=" + tag);
    r.on_redirect = [](const http::RedirectHop&) { return std::optional<std::string>(); };
    r.headers_for = [&c](std::string_view, std::size_t hop) {
      std::vector<http::Header> headers{{"User-Agent", "vesnar-test/1"}};
      if (hop == c.bad_hop) headers.push_back(c.header);
      return headers;
    };
    auto head = http::perform(r);
    ASSERT_FALSE(head.has_value()) << tag;
    EXPECT_EQ(head.error().kind, http::ErrorKind::Transport) << tag;
    EXPECT_EQ(head.error().message, c.message) << tag;
    // The message must not repeat the credential, as error texts may end up in places where it
    // should not be seen.
    EXPECT_EQ(head.error().message.find("abc"), std::string::npos) << tag;
    auto sent = log_blocks(tag);
    // With bad_hop 0 nothing was sent. With bad_hop 1 the first request went out and was
    // redirected, and the second was held back.
    ASSERT_EQ(sent.size(), c.bad_hop) << tag;
    for (const auto& block : sent) EXPECT_EQ(block.find("X-Injected"), std::string::npos) << block;
  }
  EXPECT_TRUE(log_blocks("X-Injected").empty());
  // The second case carries a complete request for /other inside its value; had it gone out, the
  // server could have logged it as a request of its own.
  EXPECT_TRUE(log_blocks("/other").empty());
}

// ---------------------------------------------------------------------------
// Stopping, deadlines, cancellation.

TEST_F(HttpTest, BodySinkCanStopTheTransfer) {
  auto r = request("/sized?n=4000000");
  std::size_t received = 0;
  r.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    // The chunk that brings the total to 8192 or beyond is still counted, and then the transfer is
    // told to stop.
    return received < 8192;
  };
  auto head = http::perform(r);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, http::ErrorKind::Stopped);
  // The bound is loose because chunk sizes are not fixed: the last one may carry the total well
  // past 8192. What matters is that the 4000000 bytes did not all arrive.
  EXPECT_LT(received, 4000000u);
}

TEST_F(HttpTest, HeadSinkSeesFinalHeadBeforeAnyBody) {
  auto r = request("/chain/1");
  r.on_redirect = [](const http::RedirectHop&) { return std::optional<std::string>(); };
  std::vector<int> heads;
  bool body_seen = false;
  // Returning false ends the transfer as Stopped before the body sink has been called, so a caller
  // can decide by status or length alone.
  r.on_head = [&](const http::ResponseHead& head) {
    heads.push_back(head.status);
    EXPECT_EQ(head.content_length(), 13u);
    return false;
  };
  r.on_body = [&](std::string_view) { return body_seen = true; };
  auto head = http::perform(r);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, http::ErrorKind::Stopped);
  // /chain/1 answers with two redirects first; their heads are not passed to on_head, so 200 is
  // the sole entry.
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_FALSE(body_seen);
}

// The deadline must pass once the body has begun (the server then falls
// silent for good): one that passed before the first bytes came is tried
// again with twice the time.
TEST_F(HttpTest, DeadlineCoversTheBody) {
  const std::string sent = "0123456789";
  // The callback returns true when the attempt settles the matter and false to ask for another
  // with a longer deadline.
  ASSERT_TRUE(vesnar::test_support::with_growing_deadline(300ms, [&](std::chrono::milliseconds timeout) {
    auto r = request("/stall");
    r.timeout = timeout;
    std::string body;
    auto head = get(r, &body);
    if (head.has_value()) {
      ADD_FAILURE() << "the stalled transfer succeeded";
      // A transfer that succeeded is a failure already recorded, and more time would not change
      // it.
      return true;
    }
    const std::string timed_out = "request timed out after " + std::to_string(timeout.count()) + " ms";
    EXPECT_EQ(head.error().kind, http::ErrorKind::Transport);
    EXPECT_EQ(head.error().message, timed_out);
    EXPECT_TRUE(sent.starts_with(body)) << body;
    // Done when all ten bytes came before the deadline, which is the case being tested. A wrong
    // message ends it too, having been recorded above. The right message with part of the body
    // means the deadline struck too early, so it is tried again.
    return body == sent || head.error().message != timed_out;
  }));
}

TEST_F(HttpTest, DeadlineCoversAllHops) {
  // Nine redirects with 150 ms spent in each hook make 1350 ms, well past the 600 ms limit, though
  // a single hop takes far less. A deadline restarted at each hop would let this succeed; one
  // covering the whole call runs out after about four.
  auto r = request("/chain/8");
  r.timeout = 600ms;
  r.on_redirect = [](const http::RedirectHop&) {
    std::this_thread::sleep_for(150ms);
    return std::optional<std::string>();
  };
  auto head = http::perform(r);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().message, "request timed out after 600 ms");
}

TEST_F(HttpTest, TimeoutBounds) {
  // Zero and negative limits are deadlines already passed, not "no limit", which is what 0 means
  // to libcurl's own timeout option. The largest value has to work as well, although adding it to
  // the current time would overflow.
  struct Case {
    std::chrono::milliseconds timeout;
    std::optional<std::string> error;  // nullopt: succeeds
  } cases[] = {
      {0ms, "request timed out after 0 ms"},
      {-5ms, "request timed out after -5 ms"},
      {std::chrono::milliseconds::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = request("/body");
    r.timeout = c.timeout;
    auto head = http::perform(r);
    if (c.error) {
      ASSERT_FALSE(head.has_value()) << c.timeout.count();
      EXPECT_EQ(head.error().message, *c.error);
    } else {
      ASSERT_TRUE(head.has_value()) << head.error().message;
    }
  }
}

// The flag goes up from another thread once the body has begun and the
// server has fallen silent for good: nothing but the flag ends the transfer
// before its far deadline.
TEST_F(HttpTest, CancelFlagAbortsAStalledTransfer) {
  auto r = request("/stall");
  std::atomic<bool> cancel{false};
  bool began = false;
  std::promise<void> body_began;
  r.on_body = [&](std::string_view) {
    // A promise can be set once and throws on a second try, so later chunks must skip it.
    if (!std::exchange(began, true)) body_began.set_value();
    return true;
  };
  std::thread canceller([&, signal = body_began.get_future()] {
    signal.wait();
    cancel = true;
  });
  auto head = http::perform(r, &cancel);
  // Releases the canceller if the transfer ended before a chunk came; otherwise it would wait for
  // good and join() would hang.
  if (!began) body_began.set_value();  // the sink runs on this thread: no call comes after perform
  canceller.join();
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, http::ErrorKind::Cancelled) << head.error().message;
  // Rules out a run in which the transfer ended before its body began and the flag played no part.
  EXPECT_TRUE(began);
}

TEST_F(HttpTest, FetchRunsOnTheRuntime) {
  std::promise<runtime::Outcome<http::Result<http::ResponseHead>>> done;
  auto r = request("/body");
  // The callback refers to the local `done`, so the test has to wait for the outcome before it
  // returns.
  runtime::spawn([r]() { return http::fetch(r); },
                 [&](runtime::Outcome<http::Result<http::ResponseHead>> outcome) { done.set_value(std::move(outcome)); });
  auto outcome = done.get_future().get();
  // There are two layers: the outer one tells how the task ended, the inner one how the transfer
  // went. A transport error would show in the inner one.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << (*outcome).error().message;
  EXPECT_EQ((*outcome)->status, 200);
}

// The await of a cancelled fetch ends while the transfer's job is still
// busy (here held inside the body sink by the test), and the job, once let
// go, notices the cancellation although the server stays silent: long
// before its deadline, which lies beyond the test's patience.
TEST_F(HttpTest, CancellingFetchAbortsTheTransfer) {
  auto r = request("/stall");
  r.timeout = 10 * kPatience;
  // Held by every copy of the body sink: the job's copy goes when it ends.
  auto sink_copies = std::make_shared<int>(0);
  auto in_sink = std::make_shared<std::promise<void>>();
  // Shared by the copies of the sink, so the first chunk alone blocks, whichever copy receives it.
  auto first_chunk = std::make_shared<std::atomic<bool>>(true);
  // If an assertion leaves the test early, destroying this promise also ends the wait in the sink,
  // so the job isn't held for good.
  std::promise<void> let_go;
  // A std::function needs a callable that can be copied, and a plain future can only be moved.
  std::shared_future<void> let_go_signal = let_go.get_future().share();
  auto entered = in_sink->get_future();
  // The body sink owns what it touches: it may outlive the cancelled await.
  r.on_body = [sink_copies, in_sink, first_chunk, let_go_signal](std::string_view) {
    if (first_chunk->exchange(false)) {
      in_sink->set_value();
      let_go_signal.wait();
    }
    return true;
  };
  // Owned by the callback as well, which may run after a failed assertion has ended the test.
  auto done = std::make_shared<std::promise<runtime::Outcome<http::Result<http::ResponseHead>>>>();
  auto finished = done->get_future();
  // The request is moved, not copied: a copy of the sink left in `r` would keep use_count above 1
  // and the last check could not pass.
  auto handle = runtime::spawn([r = std::move(r)]() { return http::fetch(r); },
                               [done](runtime::Outcome<http::Result<http::ResponseHead>> outcome) {
                                 done->set_value(std::move(outcome));
                               });
  // Cancelling before the sink is entered would test a different case, where no job is held up
  // yet.
  ASSERT_EQ(entered.wait_for(kPatience), std::future_status::ready);
  handle.cancel();
  ASSERT_EQ(finished.wait_for(kPatience), std::future_status::ready);
  auto outcome = finished.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(runtime::is_cancellation(outcome.error()));
  // The outcome is in while the job still sits in its sink and holds a copy of the counter.
  EXPECT_GT(sink_copies.use_count(), 1) << "the await waited for the job";
  let_go.set_value();
  // One owner is left, the test's own pointer, once the job has ended and dropped its request.
  EXPECT_TRUE(eventually([&] { return sink_copies.use_count() == 1; }));
}

// ---------------------------------------------------------------------------
// Proxies: libcurl's lookup of the proxy variables is kept.

TEST_F(HttpTest, HttpsProxyVariableCarriesTheRequest) {
  Child proxy;
  ASSERT_TRUE(proxy.start("connect_proxy.py", {})) << proxy.startup;
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str(), 1);
  std::string body;
  auto head = get(request("/body?through-proxy"), &body);
  // Removed before the first assertion that could leave the test, so that later tests don't go
  // through a proxy that has stopped.
  unsetenv("HTTPS_PROXY");
  const std::string connect = proxy.next_line();
  proxy.stop();
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(body, "hello archive");
  // For an https URL the proxy is asked for a tunnel and told just the host and port; the path
  // travels inside the encrypted connection.
  EXPECT_EQ(connect, "CONNECT 127.0.0.1:" + std::to_string(server_.port) + "\n");
}

// ---------------------------------------------------------------------------
// Transport failures.

TEST_F(HttpTest, UntrustedCertificateIsATransportError) {
  auto r = request("/body");
  r.ca_bundle.clear();  // the system store does not know the test CA
  auto head = http::perform(r);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, http::ErrorKind::Transport);
  EXPECT_FALSE(head.error().message.empty());
}

// Without a bundle of its own, a request trusts what SSL_CERT_FILE or
// SSL_CERT_DIR name, read as each call starts.
TEST_F(HttpTest, SslCertVariablesReplaceTheSystemStore) {
  const fs::path hashed = dir_ / "hashed";
  const fs::path other = dir_ / "other-ca";
  fs::create_directories(hashed);
  fs::create_directories(other);
  fs::copy_file(dir_ / "ca.pem", hashed / "ca.pem", fs::copy_options::overwrite_existing);
  // OpenSSL finds certificates in a directory by file names derived from the subject's hash.
  // Rehashing creates those names; ca.pem by itself would not be found there.
  ASSERT_TRUE(vesnar::test_support::run_quietly("openssl rehash " + hashed.string()));
  ASSERT_TRUE(vesnar::test_support::make_test_ca(other, "other-ca"));
  struct Case {
    const char* name;
    std::string file;  // "" leaves the variable unset
    std::string directory;
    std::string bundle;  // the request's own
    bool trusted;
  };
  const std::string ca = (dir_ / "ca.pem").string();
  const std::string other_ca = (other / "ca.pem").string();
  // The two variables add up: a file without the CA does no harm when the directory has it. The
  // request's own bundle replaces both, so a bundle with the wrong CA fails even while the
  // variables name the right one.
  const Case cases[] = {
      {"no variables: the system store", "", "", "", false},
      {"SSL_CERT_FILE", ca, "", "", true},
      {"SSL_CERT_DIR", "", hashed.string(), "", true},
      {"a file without the CA, with the directory", other_ca, hashed.string(), "", true},
      {"a file without the CA", other_ca, "", "", false},
      {"the request's bundle wins", ca, hashed.string(), other_ca, false},
      {"the request's bundle wins over a bad file", other_ca, "", ca, true},
      {"a missing file", (dir_ / "missing.pem").string(), "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or removed for each case, so nothing carries over from the one
    // before.
    for (const auto& [name, value] : {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.directory}}) {
      if (value.empty()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value.c_str(), 1);
      }
    }
    auto r = request("/body");
    // An empty bundle also clears the one request() filled in, which leaves the choice to the
    // variables.
    r.ca_bundle = c.bundle;
    auto head = http::perform(r);
    EXPECT_EQ(head.has_value(), c.trusted) << (head ? "" : head.error().message);
    if (!head) {
      EXPECT_EQ(head.error().kind, http::ErrorKind::Transport);
    }
  }
  // Empty values count as unset.
  ::setenv("SSL_CERT_FILE", "", 1);
  ::setenv("SSL_CERT_DIR", "", 1);
  auto r = request("/body");
  r.ca_bundle.clear();
  EXPECT_FALSE(http::perform(r).has_value());
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(HttpTest, WrongHostNameIsATransportError) {
  // Made in the same directory as the suite's CA, which the request trusts, so what is left to
  // fail is the name: the certificate is for other.invalid and the URL says 127.0.0.1.
  ASSERT_TRUE(make_server_cert(dir_, "other", "DNS:other.invalid"));
  Server other;
  ASSERT_TRUE(other.start(dir_ / "other.pem", dir_ / "other.key")) << other.startup;
  auto r = request("/body");
  r.url = "https://127.0.0.1:" + std::to_string(other.port) + "/body";
  auto head = http::perform(r);
  other.stop();
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, http::ErrorKind::Transport);
  EXPECT_FALSE(head.error().message.empty());
}

TEST_F(HttpTest, ConnectionAndUrlFailuresAreTransportErrors) {
  // Three stages of failure: a port where no server is expected to listen, a text that isn't a
  // URL, and a scheme that is not HTTP, which must give an error instead of a local file's
  // contents.
  for (const char* target : {"https://127.0.0.1:1/", "not a url", "file:///etc/passwd"}) {
    auto r = request("/body");
    r.url = target;
    auto head = http::perform(r);
    ASSERT_FALSE(head.has_value()) << target;
    EXPECT_EQ(head.error().kind, http::ErrorKind::Transport) << target;
    EXPECT_FALSE(head.error().message.empty()) << target;
  }
}

}  // namespace
