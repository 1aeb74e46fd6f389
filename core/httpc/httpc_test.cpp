#include "core/httpc/httpc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/httpc/testing/http_server.h"

namespace tw::httpc {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(PostJSON, SendsBodyAndHeadersAndReturnsAnyStatus) {
  struct Case {
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{200, R"({"ok":true})"}, {204, ""}, {403, R"({"error":"x"})"},
                                         {500, "oops"}}) {
    HttpServer srv([&](const HttpRequest&) { return HttpReply{c.status, c.body}; });
    std::string big(5000, 'a');  // past the size at which curl would wait for 100-continue
    auto got = PostJSON(srv.Url() + "/v1/x", R"({"k":")" + big + R"("})", {"Authorization: Device k1"}, 5s);
    ASSERT_TRUE(got.Ok()) << got.error().message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/x");
    EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].Header("authorization"), "Device k1");
    EXPECT_EQ(reqs[0].Header("expect"), "");
    EXPECT_EQ(reqs[0].body, R"({"k":")" + big + R"("})");
  }
}

TEST(PostJSON, DoesNotFollowRedirects) {
  HttpServer target([](const HttpRequest&) { return HttpReply{200, "{}"}; });
  HttpServer srv([&](const HttpRequest&) { return HttpReply{.status = 307, .headers = {"Location: " + target.Url() + "/"}}; });
  auto got = PostJSON(srv.Url() + "/", "{}", {}, 5s);
  ASSERT_TRUE(got.Ok()) << got.error().message();
  EXPECT_EQ(got->status, 307);
  EXPECT_TRUE(target.Requests().empty());
}

TEST(PostJSON, IgnoresProxyFromEnvironment) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{200, "{}"}; });
  std::string bogus = "http://127.0.0.1:" + std::to_string(ClosedPort());
  ::setenv("http_proxy", bogus.c_str(), 1);
  ::setenv("HTTP_PROXY", bogus.c_str(), 1);
  ::setenv("ALL_PROXY", bogus.c_str(), 1);
  auto got = PostJSON(srv.Url() + "/", "{}", {}, 5s);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(got.Ok()) << got.error().message();
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(PostJSON, TransportFailuresNameTheURL) {
  std::string port = std::to_string(ClosedPort());
  std::string refused = "http://127.0.0.1:" + port + "/v1/events";
  struct Case {
    std::string url;
    std::string want_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {refused, "Post \"" + refused + "\": Failed to connect to 127.0.0.1 port "},
           {"file:///etc/hostname", "Post \"file:///etc/hostname\": "},
           {"ftp://127.0.0.1/x", "Post \"ftp://127.0.0.1/x\": "},
       }) {
    auto got = PostJSON(c.url, "{}", {}, 5s);
    ASSERT_FALSE(got.Ok()) << c.url;
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix)) << got.error().message();
    EXPECT_GT(got.error().message().size(), c.want_prefix.size());
    if (c.url == refused) {
      // Always the same text for the same failure (no timing in it), so reports of it fold.
      EXPECT_EQ(got.error().message(),
                "Post \"" + refused + "\": Failed to connect to 127.0.0.1 port " + port + ": connection refused");
    }
  }
}

TEST(PostJSON, TimeLimitsEndAHangingRequest) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{.hang = true}; });
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds caller;
  };
  for (const auto& c : std::vector<Case>{{"client limit", 200ms, 30s}, {"caller deadline", 30s, 200ms}}) {
    auto start = std::chrono::steady_clock::now();
    auto got = PostJSON(srv.Url() + "/hang", "{}", {}, c.timeout, Context::WithTimeout(c.caller));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.Ok()) << c.name;
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_EQ(got.error().message(), "Post \"" + srv.Url() + "/hang\": context deadline exceeded") << c.name;
    EXPECT_TRUE(got.error().Is(Errc::kDeadlineExceeded)) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST(PostJSON, DeadlineAlreadyPastSendsNothing) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{200, "{}"}; });
  Context ctx;
  ctx.deadline = std::chrono::steady_clock::now() - 1ms;
  auto got = PostJSON(srv.Url() + "/", "{}", {}, 5s, ctx);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.error().Is(Errc::kDeadlineExceeded));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(PostJSON, CancelSignalEndsAHangingRequest) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{.hang = true}; });
  CancelSignal cancel;
  Context ctx;
  ctx.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = PostJSON(srv.Url() + "/hang", "{}", {}, 30s, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.error().message(), "Post \"" + srv.Url() + "/hang\": context canceled");
  EXPECT_TRUE(got.error().Is(Errc::kCanceled));
  EXPECT_LT(took, 5s);

  // Already cancelled: no request goes out.
  HttpServer quiet([](const HttpRequest&) { return HttpReply{200, "{}"}; });
  auto again = PostJSON(quiet.Url() + "/", "{}", {}, 5s, ctx);
  ASSERT_FALSE(again.Ok());
  EXPECT_TRUE(again.error().Is(Errc::kCanceled));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(quiet.Requests().empty());
}

TEST(PostJSON, AnswerBodyIsCapped) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{200, std::string(kMaxBody + 1, 'x')}; });
  auto got = PostJSON(srv.Url() + "/", "{}", {}, 10s);
  ASSERT_FALSE(got.Ok());
  EXPECT_NE(got.error().message().find("longer than"), std::string::npos) << got.error().message();

  HttpServer fits([](const HttpRequest&) { return HttpReply{200, std::string(kMaxBody, 'x')}; });
  auto ok = PostJSON(fits.Url() + "/", "{}", {}, 10s);
  ASSERT_TRUE(ok.Ok()) << ok.error().message();
  EXPECT_EQ(ok->body.size(), kMaxBody);
}

TEST(ReasonPhrase, StandardTexts) {
  struct Case {
    long status;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{200, "OK"},
                                         {401, "Unauthorized"},
                                         {403, "Forbidden"},
                                         {404, "Not Found"},
                                         {429, "Too Many Requests"},
                                         {500, "Internal Server Error"},
                                         {503, "Service Unavailable"},
                                         {599, ""}}) {
    EXPECT_EQ(ReasonPhrase(c.status), c.want) << c.status;
  }
}

}  // namespace
}  // namespace tw::httpc
