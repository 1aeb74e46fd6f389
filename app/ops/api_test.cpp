/*
 * Checks the address helpers, and Api::Call against a local HTTP server that records requests and
 * sends fixed replies. One test reads back the headers and bodies that went out, another puts
 * various statuses and bodies through the sorting into answer, refusal and error, and the last
 * calls a port where no server is expected.
 */
#include "app/ops/api.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/httpc/testing/http_server.h"

namespace tw::app {
namespace {

// The environment variable belongs to the whole process, so it is set or unset afresh for each
// case and removed again after the loop.
TEST(ApiBase, TrailingSlashesGoAndTheSiteDropsApi) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string base;
    std::string site;
  };
  // In the first case both trailing slashes must go before "/api" can be recognised as the ending.
  // An empty `site` means that the site is not compared, which the cases with the default base
  // use.
  for (const Case& c : {Case{"http://127.0.0.1:1/api//", "http://127.0.0.1:1/api", "http://127.0.0.1:1"},
                        Case{"http://127.0.0.1:1/", "http://127.0.0.1:1", "http://127.0.0.1:1"},
                        Case{"http://127.0.0.1:1/v2", "http://127.0.0.1:1/v2", "http://127.0.0.1:1/v2"},
                        Case{"", DefaultApiBase(), ""}, Case{nullptr, DefaultApiBase(), ""}}) {
    if (c.env) ::setenv("TARNWICK_CLOUD_URL", c.env, 1); else ::unsetenv("TARNWICK_CLOUD_URL");
    EXPECT_EQ(ApiBase(), c.base);
    if (!c.site.empty()) {
      EXPECT_EQ(SiteUrl(ApiBase()), c.site);
    }
  }
  ::unsetenv("TARNWICK_CLOUD_URL");
  EXPECT_TRUE(DefaultApiBase().starts_with("https://"));
  EXPECT_TRUE(DefaultApiBase().ends_with("/api"));
  // The shortest base that matches: all four characters go and nothing is left.
  EXPECT_EQ(SiteUrl("/api"), "");
  EXPECT_EQ(SiteUrl("api"), "api");  // too short to end in "/api"
}

TEST(Api, HeadersOnEveryRequest) {
  // One fixed reply serves all three calls, since it is the requests that are examined.
  testing::HttpServer server([](const testing::HttpRequest&) { return testing::HttpReply{200, R"({"ok":1})"}; });
  Api api("http://127.0.0.1:" + std::to_string(server.Port()) + "/api");
  ASSERT_TRUE(api.Call("GET", "/v1/me", Secret("dk_1"), std::nullopt, true).Ok());
  ASSERT_TRUE(api.Call("POST", "/v1/device/start", Secret(), json::Value{{"a", "b"}}, true).Ok());
  ASSERT_TRUE(api.Call("DELETE", "/v1/lanes", Secret("dk_1"), json::Value{{"lane", 3}}, false).Ok());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/me");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("user-agent"), "Tarnwick/0.2.7");
  EXPECT_EQ(reqs[0].Header("authorization"), "Device dk_1");
  // std::nullopt as the body sends nothing, unlike an empty JSON object, which would send "{}".
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].Header("authorization"), "");
  // The empty string above could also come from an empty header; the count shows that none was
  // sent.
  EXPECT_FALSE(reqs[1].headers.count("authorization"));
  EXPECT_EQ(reqs[1].body, R"({"a":"b"})");
  EXPECT_EQ(reqs[2].method, "DELETE");
  // DELETE carries its body too, although the reply to this call was not read.
  EXPECT_EQ(reqs[2].body, R"({"lane":3})");
}

// Each row pairs a reply with the expected outcome. A 409 with an "error" string takes its code
// from the body, a 500 with "oops" takes the reason phrase, and 599 has no phrase, so its code is
// empty and its text is " (599)".
TEST(Api, RefusalsAndBadAnswers) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool read;
    bool ok;
    int refused;  // 0: not a refusal
    const char* code;
    const char* text_prefix;
  };
  for (const Case& c : {
           Case{"code from the body", 409, R"({"error":"choose_team","teams":[1]})", true, false, 409, "choose_team",
                "choose_team (409)"},
           Case{"body not JSON", 500, "oops", true, false, 500, "Internal Server Error", "Internal Server Error (500)"},
           Case{"error is a number", 401, R"({"error":7})", true, false, 401, "Unauthorized", "Unauthorized (401)"},
           Case{"status without a phrase", 599, "", true, false, 599, "", " (599)"},
           Case{"empty success body", 200, "", true, false, 0, "", ""},
           Case{"success body not read", 204, "", false, true, 0, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    // Each row gets its own server, whose reply refers to `c` and so must not be used after this
    // pass of the loop.
    testing::HttpServer server([&](const testing::HttpRequest&) { return testing::HttpReply{c.status, c.body}; });
    Api api("http://127.0.0.1:" + std::to_string(server.Port()));
    auto r = api.Call("POST", "/v1/x", Secret("k"), json::Value::object(), c.read);
    EXPECT_EQ(r.Ok(), c.ok);
    EXPECT_EQ(r.refusal.has_value(), c.refused != 0);
    if (r.refusal) {
      EXPECT_EQ(r.refusal->status, c.refused);
      EXPECT_EQ(r.refusal->code, c.code);
      EXPECT_EQ(r.Text(), c.text_prefix);
    }
    // With neither an answer nor a refusal there must be an error, as for the empty 200 body that
    // was to be decoded.
    if (!c.ok && !c.refused) {
      EXPECT_TRUE(r.error.has_value());
    }
  }
  // The refusal keeps the body's other members for the caller.
  testing::HttpServer server([](const testing::HttpRequest&) {
    return testing::HttpReply{409, R"({"error":"choose_team","teams":[1]})"};
  });
  auto r = Api("http://127.0.0.1:" + std::to_string(server.Port())).Call("GET", "/", Secret(), std::nullopt, true);
  ASSERT_TRUE(r.refusal);
  EXPECT_EQ(r.refusal->body["teams"], json::Value({1}));
}

TEST(Api, NoServiceIsATransportError) {
  // With no listener on the port the connection fails, so no status arrives and there is nothing
  // to refuse.
  auto r = Api("http://127.0.0.1:9").Call("GET", "/v1/me", Secret(), std::nullopt, true);
  EXPECT_FALSE(r.Ok());
  EXPECT_FALSE(r.refusal);
  ASSERT_TRUE(r.error);
  // Only the start is compared, because the reason after the address depends on the system.
  EXPECT_TRUE(r.Text().starts_with("Get \"http://127.0.0.1:9/v1/me\": ")) << r.Text();
}

}  // namespace
}  // namespace tw::app
