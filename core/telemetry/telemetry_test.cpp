#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

#include "core/base/runner.h"
#include "core/httpc/testing/http_server.h"

namespace tw::telemetry {
namespace {

using namespace std::chrono_literals;
using tw::testing::HttpReply;
using tw::testing::HttpRequest;
using tw::testing::HttpServer;

std::shared_ptr<Reporter> Reporter(std::string url = "http://127.0.0.1:1") {
  return New(url, "helper", "0.2.7", std::string("TestOS 1"));
}

// ---- Scrub ---------------------------------------------------------------------------------

TEST(Scrub, Rules) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      // URL credentials: the scheme stays; the address behind goes too.
      {"dial socks5://alice:s3cret@10.0.0.5:1080 failed", "dial socks5://***@<ip> failed"},
      {"HTTP://u:p@proxy.example.com:8080/x", "HTTP://***@<host>/x"},
      // E-mail.
      {"signed in as Bob.Smith+x@mail.example.co.uk today", "signed in as <email> today"},
      // MAC addresses, either separator, any case.
      {"device aa:bb:cc:dd:ee:ff joined", "device <mac> joined"},
      {"device 0A-1B-2C-3D-4E-5F joined", "device <mac> joined"},
      // IPv4 with and without port.
      {"connect 192.168.1.23:443 refused", "connect <ip> refused"},
      {"from 10.0.0.8 to 8.8.8.8", "from <ip> to <ip>"},
      // IPv6 written in full becomes <ip6>; short last groups are caught by the MAC rule first.
      {"addr 2001:0db8:85a3:0000:0000:8a2e:0370:7334 down", "addr <ip6> down"},
      {"addr 2001:0db8:1:2:3:4:5:6 down", "addr 2001:0db8:<mac> down"},
      {"addr FE80:ABCD:0:1 down", "addr <ip6> down"},
      // Host names under the listed domains, with a port.
      {"lookup proxy.example.net: no such host", "lookup <host>: no such host"},
      {"GET https://api.Tarnwick.APP:8443/v1/me", "GET https://<host>/v1/me"},
      {"file report.txt stays", "file report.txt stays"},
      // Credential-like settings in any letter case keep their name.
      {"password=hunter2 next", "password=*** next"},
      {"PASSWD=x", "PASSWD=***"},
      {"Pass=abc;def", "Pass=***"},
      {"TOKEN=abc.def ok", "TOKEN=*** ok"},
      {"api_Key=12345", "api_Key=***"},
      {"SeCrEt=s", "SeCrEt=***"},
      {"token= spaced", "token= spaced"},
      // Home folders.
      {"open /Users/alice/Library/x failed", "open /Users/<user>/Library/x failed"},
      {"/Users/", "/Users/"},
      // Nothing personal.
      {"start_failed: tunnel: no device", "start_failed: tunnel: no device"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in, 400), c.want) << c.in;
}

// Spellings that escaped the rules above: each comes out without the personal part.
TEST(Scrub, EverySpellingOfAddressesNamesAndCredentials) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Compressed IPv6, with a zone, in brackets with a port.
      {"neighbour fe80::1 up", "neighbour <ip6> up"},
      {"neighbour fe80::1%en0 up", "neighbour <ip6> up"},
      {"dial 2001:db8::5 refused", "dial <ip6> refused"},
      {"dial [2001:db8::5]:443 refused", "dial <ip6> refused"},
      {"listen ::1 and [::1]:53", "listen <ip6> and <ip6>"},
      {"mapped ::ffff:192.168.1.9 ok", "mapped <ip6> ok"},
      {"addr FE80::AA:BB:CC:DD:EE:FF", "addr <ip6>"},
      // Home folders on both systems.
      {"open /home/alice/.config/x failed", "open /home/<user>/.config/x failed"},
      {"open /Users/bob failed", "open /Users/<user> failed"},
      // Credentials without a scheme, and the forms of a password setting.
      {"proxy alice:s3cret@10.0.0.5:1080", "proxy ***@<ip>"},
      {"proxy alice:s3cret@proxy.example.com", "proxy ***@<host>"},
      {"password: hunter2 next", "password: *** next"},
      {"Password = \"two words\" next", "Password = *** next"},
      {"password=\"two words\" next", "password=*** next"},
      {"passwd=x", "passwd=***"},
      {"PASSWD: x", "PASSWD: ***"},
      // JSON credentials in any letter case, also escaped inside a quoted text.
      {R"({"token":"abc.def","lane":1})", R"({"token":"***","lane":1})"},
      {R"({"Access_Token" : "a\"b", "SECRET":"s"})", R"({"Access_Token" : "***", "SECRET":"***"})"},
      {R"(err="{\"refresh_token\":\"zz\"}")", R"(err="{\"refresh_token\":\"***\"}")"},
      {R"({"device_key":"k1","password":"p"})", R"({"device_key":"***","password":"***"})"},
      // Authorization headers and bare bearer tokens.
      {"Authorization: Bearer eyJhbGciOi.x-y_z", "Authorization: Bearer ***"},
      {"authorization: Device dk_123/+=", "authorization: Device ***"},
      {"AUTHORIZATION: Basic YWxpY2U6czNjcmV0", "AUTHORIZATION: Basic ***"},
      {"Authorization: rawsecret", "Authorization: ***"},
      {"sent bearer abc123", "sent bearer ***"},
      // Proxy URLs in other spellings: credentials and the proxy's host go.
      {"SOCKS5H://u:p@10.1.2.3:1080", "SOCKS5H://***@<ip>"},
      {"socks5h://u:p@proxy.internal:1080 down", "socks5h://***@<host> down"},
      {"http://user@gw.lan:3128", "http://***@<host>"},
      {"Http://al%40ice:p%3Ass@h.example.org/x", "Http://***@<host>/x"},
      {"socks5://u:p@ss@host.lan:1 x", "socks5://***@<host> x"},
      {"HTTPS://myproxy:8443/", "HTTPS://<host>/"},
      // Names that phones looked up, under any top-level domain, in the engine's and dialers' lines.
      {"netstack: <ip> [lane 1] dial shop.example:443: refused", "netstack: <ip> [lane 1] dial <host>: refused"},
      {"dial printer:631: i/o timeout", "dial <host>: i/o timeout"},
      {"socks connect tcp <ip>->video.site.se:443: EOF", "socks connect tcp <ip>-><host>: EOF"},
      {"lookup proxy.internal: no such host", "lookup <host>: no such host"},
      {"netstack: refuse <ip> → router.local (a loopback)", "netstack: refuse <ip> → <host> (a loopback)"},
      {"dns: intranet not answered: full", "dns: <host> not answered: full"},
      {"invalid Host header \"x.se\"", "invalid Host header \"<host>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in, 400), c.want) << c.in;
}

// Texts with nothing personal in them come out unchanged.
TEST(Scrub, LeavesVersionsTimesCountsAndCodeAlone) {
  for (const char* text : {
           "app 0.2.7 · Debian GNU/Linux 12 (bookworm) · helper 0.2.7 connected=true",
           "2027/01/02 17:29:41 helper: start v0.2.7 pid=42 uid=0",
           "17:29:41.123 WARN  ipc: accepting again after 3 failed attempts",
           "at 2027-01-02T17:29:41.5Z took 1.5s",
           "lane 1 blocked=false exit_ok=true err=\"\" conns=12",
           "cloud: map changed v1 → v2",
           "dial tcp: missing address",
           "proxy dial failed 3 times",
           "std::vector<int> tw::dns::Server at engine.cpp:97",
           "file report.txt stays; 10 of 200 entries",
           "token= spaced",
           "start_failed: token: no such file",
       }) {
    EXPECT_EQ(Scrub(text, 400), text);
  }
}

TEST(Scrub, KeepsTheServiceHost) {
  const std::vector<std::string> keep = {HostOfURL("https://api.tarnwick.app/api")};
  EXPECT_EQ(keep[0], "api.tarnwick.app");
  EXPECT_EQ(Scrub("GET https://api.tarnwick.app/v1/heartbeat: 503; dial shop.example.com:443", 400, keep),
            "GET https://api.tarnwick.app/v1/heartbeat: 503; dial <host>");
  // Only the whole name: one that merely contains it is somebody's lookup.
  EXPECT_EQ(Scrub("dial evil-api.tarnwick.app:443 and api.tarnwick.app.site.se:443", 400, keep),
            "dial <host> and <host>");
  EXPECT_EQ(Scrub("GET https://API.Tarnwick.app/v1", 400, keep), "GET https://API.Tarnwick.app/v1");
  for (const auto& [url, host] : std::vector<std::pair<std::string, std::string>>{
           {"http://u:p@h.example:8080/x", "h.example"}, {"https://[::1]:443/", "::1"}, {"no url", ""}}) {
    EXPECT_EQ(HostOfURL(url), host) << url;
  }
}

TEST(Scrub, CutsAtBytePositions) {
  // 40 host names of 25 bytes: only the first 32 (800 bytes) reach the rules, 7 bytes each after.
  std::string hosts;
  for (int i = 0; i < 40; ++i) hosts += "aaaaaaaaaaaaaaaaaaaa.com ";
  ASSERT_EQ(hosts.size(), 1000u);
  std::string want_hosts;
  for (int i = 0; i < 32; ++i) want_hosts += "<host> ";

  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"1000 bytes to 400", std::string(1000, 'x'), 400, std::string(400, 'x')},
      {"cut to 800 before the rules", hosts, 400, want_hosts},
      {"inside a two-byte character", std::string(399, 'a') + "\xc3\xa9", 400, std::string(399, 'a') + "\xc3"},
      {"pre-cut inside a character", "a\xc3\xa9\xc3\xa9", 2, "a\xc3"},
      {"exactly max stays", std::string(400, 'y'), 400, std::string(400, 'y')},
      // The rules may lengthen the text; the result is still cut.
      {"grown by the rules", "a@b.cc", 4, "<ema"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in, c.max), c.want) << c.name;
}

// ---- queue -----------------------------------------------------------------------------------

TEST(Reporter, FoldsEqualCodeAndScrubbedDetail) {
  auto r = Reporter();
  r->Report("proxy_dial_failed", "lane 1: refused");
  r->Report("proxy_dial_failed", "lane 1: refused");
  r->Report("proxy_dial_failed", "lane 1: refused");
  r->Report("proxy_dial_failed", "lane 2: refused");
  // Differ only in the address or the e-mail: one entry each after scrubbing.
  r->Report("exit_check_failed", "dial 10.0.0.1:1080 refused");
  r->ReportN("exit_check_failed", "dial 192.168.7.9 refused", 4);
  r->Report("signin", "user a@b.com");
  r->Report("signin", "user c.d@e.org");
  // Counts of zero or below change nothing.
  r->ReportN("ignored", "x", 0);
  r->ReportN("ignored", "x", -3);

  auto q = r->Pending();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].code, "proxy_dial_failed");
  EXPECT_EQ(q[0].detail, "lane 1: refused");
  EXPECT_EQ(q[0].count, 3);
  EXPECT_EQ(q[1].detail, "lane 2: refused");
  EXPECT_EQ(q[1].count, 1);
  EXPECT_EQ(q[2].detail, "dial <ip> refused");
  EXPECT_EQ(q[2].count, 5);
  EXPECT_EQ(q[3].detail, "user <email>");
  EXPECT_EQ(q[3].count, 2);
}

TEST(Reporter, FoldedEntryKeepsItsFirstTime) {
  auto r = Reporter();
  r->Report("a", "");
  auto first = r->Pending().at(0).at;
  std::this_thread::sleep_for(5ms);
  r->Report("a", "");
  auto q = r->Pending();
  EXPECT_EQ(q.at(0).at, first);
  EXPECT_EQ(q.at(0).at.OffsetSeconds(), 0);
  EXPECT_FALSE(first.IsZero());
}

TEST(Reporter, FullQueueDropsNewKindsButCountsRepeats) {
  auto r = Reporter();
  for (int i = 0; i < 200; ++i) r->Report(fmt::format("code_{}", i), "");
  r->Report("new_code", "");
  r->ReportN("code_7", "", 2);
  auto q = r->Pending();
  ASSERT_EQ(q.size(), 200u);
  EXPECT_EQ(q[7].count, 3);
  for (const auto& e : q) EXPECT_NE(e.code, "new_code");
}

TEST(Reporter, SwitchingOffEmptiesAndIgnores) {
  auto r = Reporter();
  EXPECT_TRUE(r->Enabled());
  r->Report("a", "x");
  r->SetEnabled(false);
  EXPECT_FALSE(r->Enabled());
  r->Report("b", "y");
  EXPECT_TRUE(r->Pending().empty());
  r->SetEnabled(true);
  EXPECT_TRUE(r->Pending().empty());
  r->Report("c", "z");
  EXPECT_EQ(r->Pending().size(), 1u);
}

TEST(Reporter, URLWithoutTrailingSlashesAtFirstThenAsGiven) {
  auto r = New("https://api.example.test///", "app", "1", std::string("x"));
  EXPECT_EQ(r->URL(), "https://api.example.test");
  r->SetURL("http://127.0.0.1:9/");
  EXPECT_EQ(r->URL(), "http://127.0.0.1:9/");
  EXPECT_EQ(r->Source(), "app");
  EXPECT_EQ(r->Version(), "1");
  EXPECT_EQ(r->OS(), "x");
}

// ---- Flush -----------------------------------------------------------------------------------

TEST(Flush, SendsFirstBatchAndKeepsTheRest) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{200, "{}"}; });
  auto r = Reporter(srv.Url() + "/");
  for (int i = 0; i < 120; ++i) r->Report(fmt::format("e{}", i), i % 2 ? "odd" : "");
  Auth auth;
  auth.token = Secret("tok-1");
  ASSERT_TRUE(r->Flush(auth).Ok());

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/events");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("authorization"), "");
  auto body = json::Parse(reqs[0].body);
  ASSERT_TRUE(body.Ok());
  std::vector<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "events", "os_version", "source", "token", "version"}));
  EXPECT_EQ((*body)["source"], "helper");
  EXPECT_EQ((*body)["version"], "0.2.7");
  EXPECT_EQ((*body)["os_version"], "TestOS 1");
  EXPECT_EQ((*body)["device_id"], "");
  EXPECT_EQ((*body)["token"], "tok-1");
  const auto& events = (*body)["events"];
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events[0]["code"], "e0");
  EXPECT_FALSE(events[0].contains("detail"));
  EXPECT_EQ(events[1]["detail"], "odd");
  EXPECT_EQ(events[49]["code"], "e49");
  EXPECT_EQ(events[0]["count"], 1);
  std::string at = events[0]["at"];
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_TRUE(Time::ParseRfc3339(at).has_value()) << at;

  auto q = r->Pending();
  ASSERT_EQ(q.size(), 70u);
  EXPECT_EQ(q.front().code, "e50");
  EXPECT_EQ(q.back().code, "e119");
}

TEST(Flush, AuthorizationOnlyWithADeviceKey) {
  struct Case {
    std::string key;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"", ""}, {"dk-9", "Device dk-9"}}) {
    HttpServer srv([](const HttpRequest&) { return HttpReply{204, ""}; });
    auto r = Reporter(srv.Url());
    r->Report("a", "");
    Auth auth{Secret(c.key), Secret(), "dev-1"};
    ASSERT_TRUE(r->Flush(auth).Ok());
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("authorization"), c.want);
    EXPECT_EQ((*json::Parse(reqs[0].body))["device_id"], "dev-1");
    EXPECT_TRUE(r->Pending().empty());
  }
}

TEST(Flush, FailureKeepsEveryEntry) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{500, "{}"}; });
  auto r = Reporter(srv.Url());
  r->ReportN("a", "x", 2);
  r->Report("b", "");
  auto st = r->Flush({});
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.error().message(), "events: 500");
  auto q = r->Pending();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].count, 2);

  // A transport failure too.
  r->SetURL("http://127.0.0.1:" + std::to_string(0));
  auto down = r->Flush({});
  ASSERT_FALSE(down.Ok());
  EXPECT_TRUE(down.error().message().starts_with("Post \"http://127.0.0.1:0/v1/events\": ")) << down.error().message();
  EXPECT_EQ(r->Pending().size(), 2u);
}

TEST(Flush, CountsAddedInFlightRemain) {
  std::promise<void> arrived;
  std::promise<void> release;
  auto released = release.get_future().share();
  HttpServer srv([&](const HttpRequest&) {
    arrived.set_value();
    released.wait();
    return HttpReply{200, "{}"};
  });
  auto r = Reporter(srv.Url());
  r->ReportN("dial", "lane 1", 2);
  r->Report("sent_once", "");
  std::thread flusher([&] { EXPECT_TRUE(r->Flush({}).Ok()); });
  arrived.get_future().wait();
  r->ReportN("dial", "lane 1", 3);  // 2 -> 5 while the batch is out
  r->Report("late", "");
  release.set_value();
  flusher.join();

  auto q = r->Pending();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].code, "dial");
  EXPECT_EQ(q[0].count, 3);
  EXPECT_EQ(q[1].code, "late");
  EXPECT_EQ(q[1].count, 1);
}

TEST(Flush, NothingToSendMeansNoRequest) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{200, "{}"}; });
  auto empty = Reporter(srv.Url());
  EXPECT_TRUE(empty->Flush({}).Ok());

  auto off = Reporter(srv.Url());
  off->Report("a", "");
  off->SetEnabled(false);
  off->Report("b", "");
  EXPECT_TRUE(off->Flush({}).Ok());

  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(Flush, CallerDeadlineBoundsTheRequest) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{.hang = true}; });
  auto r = Reporter(srv.Url());
  r->Report("a", "");
  auto start = std::chrono::steady_clock::now();
  auto st = r->Flush({}, httpc::Context::WithTimeout(200ms));
  ASSERT_FALSE(st.Ok());
  EXPECT_TRUE(st.error().Is(Errc::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r->Pending().size(), 1u);
}

// ---- OSVersion -------------------------------------------------------------------------------

TEST(OSVersion, MacFromSwVers) {
  struct Case {
    const char* out;
    int exit_code;
    const char* want;
  };
  for (const auto& c : {Case{" 14.5\n", 0, "macOS 14.5"}, Case{"", 1, "macOS"}}) {
    RecordingRunner runner;
    RecordingRunner::Reply reply;
    reply.out = c.out;
    reply.exit_code = c.exit_code;
    runner.Expect({"/usr/bin/sw_vers"}, reply);
    EXPECT_EQ(OSVersionFor(Platform::kDarwin, runner), c.want);
    EXPECT_EQ(runner.Commands(), (std::vector<std::vector<std::string>>{{"/usr/bin/sw_vers", "-productVersion"}}));
  }
}

TEST(OSVersion, LinuxFromOSRelease) {
  auto dir = std::filesystem::temp_directory_path() / ("tw_telemetry_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{dir};
  struct Case {
    const char* text;  // nullptr: no file
    std::string want;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME_X=\"no\"\nNAME=x\n", "Linux"},
      {"PRETTY_NAME=\"\"\n", "Linux"},
      {nullptr, "Linux"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto path = dir / ("os-release-" + std::to_string(i++));
    if (c.text != nullptr) std::ofstream(path) << c.text;
    RecordingRunner runner;
    EXPECT_EQ(OSVersionFor(Platform::kLinux, runner, path.string()), c.want) << (c.text ? c.text : "(none)");
    EXPECT_TRUE(runner.Commands().empty());
  }
}

}  // namespace
}  // namespace tw::telemetry
