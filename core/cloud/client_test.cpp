/*
 * Runs the cloud client against a local HTTP server and checks what it sends and what it makes of
 * each answer. A test scripts the reply in a handler, calls through a client from New and, where
 * the request matters, reads it back from the server. Refusals are judged with Fatal and Code,
 * which must find the APIError in a wrapped error by its error code, not its text, so transport
 * and decoding failures come out neither fatal nor coded. The session token belongs in the request
 * body and in no error text.
 */
#include "core/cloud/client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/httpc/testing/http_server.h"

namespace tw::cloud {
namespace {

using namespace std::chrono_literals;
using tw::testing::HttpReply;
using tw::testing::HttpRequest;
using tw::testing::HttpServer;

// Ends a stuck call after 10 s, ahead of the client's own 20 s limit per request.
httpc::Context Ctx() { return httpc::Context::WithTimeout(10s); }

TEST(New, TrailingSlashesAndBuiltInBase) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{200, R"({"map_version":1})"}; });
  struct Case {
    std::string base;
    std::string builtin;
  };
  // The .invalid names cannot resolve, so a client that took the built-in base despite a given one
  // would fail its call. The last case turns this round: with an empty base the built-in is used,
  // and it loses its slashes too.
  const std::vector<Case> cases = {
      {srv.Url(), "https://unused.invalid"},
      {srv.Url() + "/", "https://unused.invalid"},
      {srv.Url() + "///", "https://unused.invalid"},
      {"", srv.Url() + "//"},
  };
  for (const auto& c : cases) {
    auto cl = New(c.base, c.builtin);
    EXPECT_EQ(cl->Base(), srv.Url()) << c.base;
    ASSERT_TRUE(cl->ProxyMap(Ctx(), Secret("t")).Ok()) << c.base;
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), cases.size());
  // Slashes left on the base would show here, since the path is appended to it: "///" would give
  // "////v1/proxymap".
  for (const auto& r : reqs) EXPECT_EQ(r.target, "/v1/proxymap");
  EXPECT_EQ(New("")->Base(), kDefaultAPIURL);
}

TEST(ProxyMap, RequestCarriesTheTokenInTheBodyOnly) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{200, "{}"}; });
  // The quotes inside the token show that it is escaped as a JSON string, not pasted into the
  // body.
  ASSERT_TRUE(New(srv.Url())->ProxyMap(Ctx(), Secret("tok-\"1\"")).Ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("authorization"), "");
  EXPECT_EQ(reqs[0].body, R"({"token":"tok-\"1\""})");
}

// What a proxy-map call makes of each answer.
TEST(ProxyMap, Answers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::string error;  // whole text when not ok ("" = do not compare)
    bool fatal;
    std::string code;
  };
  // Without a string under "error" the code falls back to the status's reason phrase: an empty
  // body, HTML and an object value all give "Forbidden (403)". Fatal follows the status alone, so
  // 429 and 500 have a code but are not fatal. A 2xx body that does not decode is an error without
  // a code, while "{}" passes because no key is required.
  const std::vector<Case> cases = {
      {"403 with code", 403, R"({"error":"team_suspended","detail":"x"})", false, "team_suspended (403)", true,
       "team_suspended"},
      {"403 empty body", 403, "", false, "Forbidden (403)", true, "Forbidden"},
      {"403 not JSON", 403, "<html>nope</html>", false, "Forbidden (403)", true, "Forbidden"},
      {"403 error not a string", 403, R"({"error":{"a":1}})", false, "Forbidden (403)", true, "Forbidden"},
      {"401", 401, "", false, "Unauthorized (401)", true, "Unauthorized"},
      {"401 with code, any key case", 401, R"({"Error":"bad_token"})", false, "bad_token (401)", true, "bad_token"},
      {"500 not fatal", 500, R"({"error":"db_down"})", false, "db_down (500)", false, "db_down"},
      {"429 not fatal", 429, "", false, "Too Many Requests (429)", false, "Too Many Requests"},
      {"2xx bad JSON", 200, "{\"map_version\":", false, "", false, ""},
      {"2xx empty body", 200, "", false, "EOF", false, ""},
      {"2xx wrong type", 200, R"({"map_version":"7"})", false, "", false, ""},
      {"2xx array", 200, "[]", false, "", false, ""},
      {"2xx empty object", 200, "{}", true, "", false, ""},
      {"2xx trailing text ignored", 201, R"({"map_version":4} tail)", true, "", false, ""},
  };
  for (const auto& c : cases) {
    HttpServer srv([&](const HttpRequest&) { return HttpReply{c.status, c.body}; });
    auto got = New(srv.Url())->ProxyMap(Ctx(), Secret("t"));
    ASSERT_EQ(got.Ok(), c.ok) << c.name;
    if (c.ok) continue;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(Fatal(got.error()), c.fatal) << c.name;
    EXPECT_EQ(Code(got.error()), c.code) << c.name;
  }
}

TEST(ProxyMap, DecodesLanes) {
  HttpServer srv([](const HttpRequest&) {
    // The three lanes give proxy_url as a value, as null and as "". Keys in mixed case and unknown
    // keys, nested or inside a lane, must not disturb the rest.
    return HttpReply{200, R"({"Map_Version": 12, "extra": {"x": [1,2]}, "LANES": [
        {"lane": 1, "phone_ip": "192.168.1.50", "label": "Front desk", "country": "DE",
         "proxy_url": "socks5://u:p@proxy.example:1080", "future": true},
        {"Lane": 2, "PHONE_IP": "192.168.1.51", "label": null, "country": null, "proxy_url": null},
        {"lane": 3, "phone_ip": "192.168.1.52", "proxy_url": ""}
      ]})"};
  });
  auto got = New(srv.Url())->ProxyMap(Ctx(), Secret("t"));
  ASSERT_TRUE(got.Ok()) << got.error().message();
  EXPECT_EQ(got->map_version, 12);
  ASSERT_EQ(got->lanes.size(), 3u);
  const auto& a = got->lanes[0];
  EXPECT_EQ(a.lane, 1);
  EXPECT_EQ(a.phone_ip, "192.168.1.50");
  EXPECT_EQ(a.label, "Front desk");
  EXPECT_EQ(a.country, "DE");
  EXPECT_EQ(a.proxy_url, "socks5://u:p@proxy.example:1080");
  const auto& b = got->lanes[1];
  EXPECT_EQ(b.lane, 2);
  EXPECT_EQ(b.phone_ip, "192.168.1.51");
  EXPECT_FALSE(b.label.has_value());
  EXPECT_FALSE(b.country.has_value());
  EXPECT_FALSE(b.proxy_url.has_value());
  // An unset optional does not equal "", so this also shows that a present but empty URL stays
  // distinct from lane 2's null.
  EXPECT_EQ(got->lanes[2].proxy_url, "");
}

TEST(Heartbeat, SendsReportsAndReadsTheNewToken) {
  struct Case {
    std::vector<LaneReport> reports;
    std::string want_body;
  };
  // Bodies are compared whole, so key order counts: "lanes" before "token". An empty exit_ip drops
  // its key, while a false ok is still written.
  const std::vector<Case> cases = {
      {{}, R"({"lanes":[],"token":"old"})"},
      {{{"192.168.1.50", "203.0.113.9", true}, {"192.168.1.51", "", false}},
       R"({"lanes":[{"phone_ip":"192.168.1.50","exit_ip":"203.0.113.9","ok":true},)"
       R"({"phone_ip":"192.168.1.51","ok":false}],"token":"old"})"},
  };
  for (const auto& c : cases) {
    HttpServer srv([](const HttpRequest&) { return HttpReply{200, R"({"token":"new","map_version":9,"x":1})"}; });
    auto got = New(srv.Url() + "/")->Heartbeat(Ctx(), Secret("old"), c.reports);
    ASSERT_TRUE(got.Ok()) << got.error().message();
    EXPECT_EQ(got->token.Reveal(), "new");
    EXPECT_EQ(got->map_version, 9);
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/heartbeat");
    EXPECT_EQ(reqs[0].body, c.want_body);
  }
}

TEST(Heartbeat, TokenNeverInAnErrorText) {
  const std::string token = "tok-SENSITIVE-1234567890";
  // Each answer puts the token where a decoder's message might quote it. The first four break in
  // or next to the token, the fifth reads it whole and fails on a later key, and the last is a
  // refusal whose body has no "error" to take a code from.
  const std::vector<std::pair<int, std::string>> answers = {
      {200, R"({"token":")" + token},                        // cut short
      {200, R"({"token":")" + token + R"(", "map_version":x})"},  // bad literal after it
      {200, R"({"token":")" + token + "\x01\"}"},                  // control byte in the string
      {200, R"({"token":)" + token + "}"},                         // not quoted
      {200, R"({"token":")" + token + R"(","map_version":"1"})"},  // wrong type later
      {500, R"({"nope":")" + token + R"("})"},
  };
  for (const auto& answer : answers) {
    HttpServer srv([&](const HttpRequest&) { return HttpReply{answer.first, answer.second}; });
    auto got = New(srv.Url())->Heartbeat(Ctx(), Secret(token), {});
    ASSERT_FALSE(got.Ok()) << answer.second;
    // Searching for the middle of the token also catches a message that quotes just a part of it.
    EXPECT_EQ(got.error().message().find("SENSITIVE"), std::string::npos) << got.error().message();
  }
  HeartbeatAnswer a{Secret(token), 1};
  EXPECT_EQ(fmt::format("{}", a.token).find("SENSITIVE"), std::string::npos);
}

TEST(Errors, APIErrorThroughTheCauseChain) {
  Error refused = APIError{403, "team_suspended"}.error();
  // Two layers of context go in front of the text; status and code must still be found through the
  // cause chain.
  Error wrapped = Wrapf(Wrap(refused, "proxy map"), "start");
  EXPECT_EQ(wrapped.message(), "start: proxy map: team_suspended (403)");
  EXPECT_TRUE(Fatal(wrapped));
  EXPECT_EQ(Code(wrapped), "team_suspended");
  auto a = APIError::From(wrapped);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 403);

  // A code that itself ends like a status stays whole.
  EXPECT_EQ(Code(APIError{500, "x (1)"}.error()), "x (1)");

  // Text alone is not a refusal.
  Error look_alike("bad_token (401)");
  // The text is the same as a real refusal's, but the error lacks the category that From looks
  // for.
  EXPECT_FALSE(Fatal(look_alike));
  EXPECT_EQ(Code(look_alike), "");
  EXPECT_FALSE(APIError::From(look_alike).has_value());
  EXPECT_FALSE(Fatal(APIError{404, "gone"}.error()));
}

TEST(Errors, TransportFailuresAreNotRefusals) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{.hang = true}; });
  auto start = std::chrono::steady_clock::now();
  auto got = New(srv.Url())->ProxyMap(httpc::Context::WithTimeout(200ms), Secret("t"));
  ASSERT_FALSE(got.Ok());
  // 5 s leaves a slow machine room above the 200 ms deadline, yet stays well under the client's
  // own 20 s, so a pass shows that the context ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(got.error().message(), "Post \"" + srv.Url() + "/v1/proxymap\": context deadline exceeded");
  EXPECT_TRUE(got.error().Is(Errc::kDeadlineExceeded));
  EXPECT_FALSE(Fatal(got.error()));
  EXPECT_EQ(Code(got.error()), "");

  CancelSignal cancel;
  cancel.Cancel();
  // The context holds a pointer to the signal, so the signal is declared first and outlives it. It
  // has already fired when the call starts.
  httpc::Context canceled;
  canceled.cancel = &cancel;
  auto hb = New(srv.Url())->Heartbeat(canceled, Secret("t"), {});
  ASSERT_FALSE(hb.Ok());
  EXPECT_TRUE(hb.error().Is(Errc::kCanceled));
  EXPECT_FALSE(Fatal(hb.error()));
}

}  // namespace
}  // namespace tw::cloud
