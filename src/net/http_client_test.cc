/*
 * Exercises HttpRequest against local test servers that answer, stay silent, answer slowly, reset
 * the connection or speak TLS. The tests check the returned status together with the error text
 * and, in most cases, the reply; for answering servers some also check the request that arrived.
 * Failures are matched by the start of the error text, which holds the client's own wording and
 * curl's code, while the rest is mostly left to curl.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "testutil/http_server.h"
#include "testutil/testutil.h"
#include "testutil/tls_server.h"

namespace net {
namespace {

using testutil::HttpTestServer;

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs before each test. The variables are not restored, so they stay unset for the rest of the
  // process.
  void SetUp() override {
    // The servers are on this machine: no proxy may stand between.
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(v);
  }
};

TEST_F(HttpClientTest, PostsTheBodyAsJsonAndReturnsStatusAndReply) {
  HttpTestServer server(HttpTestServer::Mode::kAnswer, 200, "thanks");
  const std::string body = "{ \"text\" : \"a\\nb\" }";
  std::string reply, err;
  EXPECT_EQ(HttpRequest(server.Url("/hook?x=1"), "", body, &reply, &err), 200);
  EXPECT_EQ(err, "");
  EXPECT_EQ(reply, "thanks");
  auto reqs = server.Requests();
  // An ASSERT, since the lines below index the first request and must not run without one.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hook?x=1");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_NE(reqs[0].headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(reqs[0].headers.find("User-Agent: olx/"), std::string::npos);
  // The client's "Expect:" entry tells curl to leave that header out; it must not be sent as an
  // empty one.
  EXPECT_EQ(reqs[0].headers.find("Expect:"), std::string::npos);
}

TEST_F(HttpClientTest, OptionsAndTargetForms) {
  struct Case {
    const char* what;
    int status;
    std::string reply;
    int options;
    bool host_form;  // target is "127.0.0.1:PORT" with the path apart
    const char* method;
    // Null skips the check. The client adds a content type to a GET as well.
    const char* content_type;
    std::string body_seen;
  } cases[] = {
      {"server error is a response", 500, "broken", 0, false, "POST", "application/json", "b"},
      {"empty reply", 200, "", 0, false, "POST", "application/json", "b"},
      {"GET sends no body", 200, "r", kHttpGet, false, "GET", nullptr, ""},
      {"form content type", 200, "r", kHttpForm, false, "POST", "application/x-www-form-urlencoded",
       "b"},
      {"host and path, no TLS", 200, "r", kHttpForm, true, "POST",
       "application/x-www-form-urlencoded", "b"},
  };
  for (const Case& c : cases) {
    HttpTestServer server(HttpTestServer::Mode::kAnswer, c.status, c.reply);
    // The old text shows that the reply is cleared: in the "empty reply" case no data arrives to
    // overwrite it.
    std::string reply = "stale", err;
    // In the host form the path is passed as "hook", so the "/hook" expected below also proves
    // that the client adds the slash. The options there are nonzero without kHttpTls, which
    // selects plain http.
    std::string target = c.host_form ? "127.0.0.1:" + std::to_string(server.port()) : server.Url();
    EXPECT_EQ(HttpRequest(target, c.host_form ? "hook" : "", "b", &reply, &err, c.options),
              c.status)
        << c.what << ": " << err;
    EXPECT_EQ(err, "") << c.what;
    EXPECT_EQ(reply, c.reply) << c.what;
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    EXPECT_EQ(reqs[0].method, c.method) << c.what;
    EXPECT_EQ(reqs[0].target, "/hook") << c.what;
    EXPECT_EQ(reqs[0].body, c.body_seen) << c.what;
    if (c.content_type) {
      EXPECT_NE(reqs[0].headers.find(std::string("Content-Type: ") + c.content_type),
                std::string::npos)
          << c.what << "\n"
          << reqs[0].headers;
    }
  }
}

TEST_F(HttpClientTest, FailuresGiveTheErrorTextWithCurlsCode) {
  HttpTestServer never(HttpTestServer::Mode::kNeverAnswer);
  HttpTestServer slow(HttpTestServer::Mode::kSlow);
  HttpTestServer reset(HttpTestServer::Mode::kReset);
  const std::string refused = "http://127.0.0.1:" + std::to_string(HttpTestServer::FreePort());
  // A timeout of 0 sets no limit. Code 7 is a failed connection and 28 a timeout. The silent
  // server gives status 0, while the slow one has sent its 200 before the 500 ms run out, so the
  // same code 28 appears under a different prefix. The reset case leaves curl's code open.
  struct Case {
    std::string url;
    int timeout_ms;
    int status;
    std::string prefix;
  } cases[] = {
      {"ftp://127.0.0.1/file", 0, 0,
       "URL parse err " + std::to_string(CURLUE_UNSUPPORTED_SCHEME) + "\n"},
      {"http://bad host/", 0, 0, "URL parse err "},
      {"http://127.0.0.1:99999/", 0, 0, "URL parse err "},
      {refused + "/hook", 0, 0, "HttpSendRequest err 7: "},
      {reset.Url(), 0, 0, "HttpSendRequest err "},
      {never.Url(), 300, 0, "HttpSendRequest err 28: "},
      {slow.Url(), 500, 200, "InternetReadFile err 28: "},
  };
  for (const Case& c : cases) {
    HttpControl ctl;
    ctl.timeout_ms = c.timeout_ms;
    std::string reply = "stale", err;
    EXPECT_EQ(HttpRequest(c.url, "", "body", &reply, &err, 0, ctl), c.status) << c.url;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << c.url << ": " << err;
    EXPECT_EQ(err.back(), '\n') << c.url;
    EXPECT_EQ(reply, "") << c.url;
  }
}

TEST_F(HttpClientTest, CancelStopsARequestThatGetsNoAnswer) {
  HttpTestServer never(HttpTestServer::Mode::kNeverAnswer);
  std::atomic<bool> cancel{false};
  // HttpRequest blocks the test's own thread, so the flag has to be set from another one.
  std::thread stopper([&] {
    never.Requests();
    cancel = true;
  });
  HttpControl ctl;
  // No timeout is set, so the request has to end through this flag. Code 42 below is curl's abort
  // by callback.
  ctl.cancel = &cancel;
  std::string reply, err;
  EXPECT_EQ(HttpRequest(never.Url(), "", "x", &reply, &err, 0, ctl), 0);
  // The thread uses `never` and `cancel` by reference and must be joined before they go out of
  // scope.
  stopper.join();
  EXPECT_EQ(err.rfind("HttpSendRequest err 42: ", 0), 0u) << err;
}

TEST_F(HttpClientTest, ReplyLargerThanTheLimitIsRefused) {
  // One byte over the limit. The status line arrives before the body, so 200 is still returned,
  // and code 23 is the write error caused by OnData returning 0.
  HttpTestServer big(HttpTestServer::Mode::kAnswer, 200, std::string(kMaxHttpReply + 1, 'r'));
  std::string reply, err;
  EXPECT_EQ(HttpRequest(big.Url(), "", "x", &reply, &err), 200);
  EXPECT_EQ(err.rfind("vbuf grow err 23: ", 0), 0u) << err;
  EXPECT_EQ(reply, "");
}

TEST_F(HttpClientTest, TlsCertificatesAreVerified) {
  testutil::TempDir tmp;
  testutil::TlsTestServer tls(tmp.path());
  if (!tls.ok()) GTEST_SKIP() << "openssl s_server not available";
  std::string reply, err;
  // A self-signed certificate is refused; no plain request follows.
  EXPECT_EQ(HttpRequest(tls.Url(), "", "x", &reply, &err, kHttpGet), 0);
  // Code 60 is a failed certificate check. It happens in the TLS handshake, before any HTTP is
  // exchanged, hence the status 0.
  EXPECT_EQ(err.rfind("HttpSendRequest err 60: SSL certificate problem", 0), 0u) << err;
  // The same server, its certificate trusted: TLS on the URL's own port.
  HttpControl ctl;
  ctl.ca_file = tls.cert();
  EXPECT_EQ(HttpRequest(tls.Url(), "", "", &reply, &err, kHttpGet, ctl), 200) << err;
  EXPECT_EQ(err, "");
  // The name in the page shows that the reply came from the openssl server.
  EXPECT_NE(reply.find("s_server"), std::string::npos) << reply.substr(0, 200);
}

}  // namespace
}  // namespace net
