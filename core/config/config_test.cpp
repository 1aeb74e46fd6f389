/*
 * Pins down the defaults, their JSON form, the validation rules with their exact messages, and how
 * a file is merged over the defaults. The rule tests edit a Config in memory; the loading tests
 * use the ConfigFile fixture, which writes JSON to a directory of its own and passes the path to
 * Load. Much of the loading part rests on one behaviour: decoding starts from Default, whose
 * placeholder route lies under the file's first route.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace tw::config {
namespace {

// Gives each test its own directory, made before it and removed with its contents afterwards. The
// name joins process id and test name, so test programs running at the same time do not share
// files.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tw-config-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& body) {
    std::string p = (dir_ / "config.json").string();
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // Load opens it. A second Write in the same test replaces the first file's content, as the
    // path is the same.
    std::ofstream(p) << body;
    return p;
  }
  std::filesystem::path dir_;
};

TEST(Default, IsTheTableWithOnePlaceholder) {
  Config c = Default();
  EXPECT_EQ(c.tun_name, "utun");
  EXPECT_EQ(c.tun_mtu, 1500);
  EXPECT_EQ(c.tun_addr, "10.84.0.1");
  EXPECT_EQ(c.tun_peer, "10.84.0.2");
  EXPECT_EQ(c.dns_listen, "");
  EXPECT_EQ(c.portal_listen, "127.0.0.1:8088");
  EXPECT_FALSE(c.enforce_firewall);
  EXPECT_TRUE(c.drop_udp);
  EXPECT_FALSE(c.debug);
  EXPECT_FALSE(c.ip_forward);
  ASSERT_EQ(c.routes.size(), 1u);
  EXPECT_EQ(c.routes[0], (Route{"192.168.1.50", "socks5://127.0.0.1:1080", "Phone 1 (placeholder)", 0, false}));
  // A fresh copy each call.
  c.routes.clear();
  // Clearing the routes above must not reach the next caller's copy.
  EXPECT_EQ(Default().routes.size(), 1u);
}

TEST(Default, EncodesEveryConfigKeyAndOmitsEmptyRouteKeys) {
  // The top level writes empty and false values, while the route drops lane 0 and blocked false.
  // The last piece needs the J delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(Encode(Default()),
            R"({"tun_name":"utun","tun_mtu":1500,"tun_addr":"10.84.0.1","tun_peer":"10.84.0.2",)"
            R"("dns_listen":"","portal_listen":"127.0.0.1:8088","enforce_firewall":false,"drop_udp":true,)"
            R"("debug":false,"ip_forward":false,"routes":[{"phone_ip":"192.168.1.50",)"
            R"J("proxy_url":"socks5://127.0.0.1:1080","label":"Phone 1 (placeholder)"}]})J");
}

TEST(Validate, Rules) {
  // Edits a fresh default and validates it, so a case differs from a valid configuration just by
  // its own change.
  auto with = [](auto f) {
    Config c = Default();
    f(c);
    return c.Validate();
  };
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* want;  // empty: valid
  } cases[] = {
      {"mtu 576", [](Config& c) { c.tun_mtu = 576; }, ""},
      {"mtu 9000", [](Config& c) { c.tun_mtu = 9000; }, ""},
      {"mtu 575", [](Config& c) { c.tun_mtu = 575; }, "tun_mtu 575 out of range"},
      {"mtu 9001", [](Config& c) { c.tun_mtu = 9001; }, "tun_mtu 9001 out of range"},
      {"no routes", [](Config& c) { c.routes.clear(); }, ""},
      {"empty phone", [](Config& c) { c.routes[0].phone_ip = ""; }, "route 0: empty phone_ip"},
      {"empty phone and url reports phone",
       [](Config& c) { c.routes[0].phone_ip = "", c.routes[0].proxy_url = ""; }, "route 0: empty phone_ip"},
      {"duplicate", [](Config& c) { c.routes.push_back({"192.168.1.50", "http://p:1", "", 0, false}); },
       "route 1: duplicate phone_ip 192.168.1.50"},
      {"same address written differently is not a duplicate",
       [](Config& c) { c.routes.push_back({"192.168.001.050", "http://p:1", "", 0, false}); }, ""},
      {"empty url", [](Config& c) { c.routes.push_back({"10.0.0.2", "", "", 0, false}); },
       "route 1 (10.0.0.2): empty proxy_url"},
      {"blocked needs no url", [](Config& c) { c.routes.push_back({"10.0.0.2", "", "", 0, true}); }, ""},
      {"mtu checked first", [](Config& c) { c.tun_mtu = 1; c.routes[0].phone_ip = ""; }, "tun_mtu 1 out of range"},
      {"mtu far out of range", [](Config& c) { c.tun_mtu = std::int64_t(1) << 31; }, "tun_mtu 2147483648 out of range"},
      {"dns on the lan", [](Config& c) { c.dns_listen = "lan"; }, ""},
      {"no dns", [](Config& c) { c.dns_listen = ""; }, ""},
      {"dns at an address", [](Config& c) { c.dns_listen = "[::1]:5353"; }, ""},
      {"dns port too big", [](Config& c) { c.dns_listen = "127.0.0.1:99999"; },
       "dns_listen \"127.0.0.1:99999\": not an address with a port from 0 to 65535"},
      {"dns without a port", [](Config& c) { c.dns_listen = "127.0.0.1"; },
       "dns_listen \"127.0.0.1\": not an address with a port from 0 to 65535"},
      {"portal port 0 picks one", [](Config& c) { c.portal_listen = "127.0.0.1:0"; }, ""},
      {"no portal", [](Config& c) { c.portal_listen = ""; }, ""},
      {"portal port 65536", [](Config& c) { c.portal_listen = ":65536"; },
       "portal_listen \":65536\": not an address with a port from 0 to 65535"},
      {"portal port not a number", [](Config& c) { c.portal_listen = "127.0.0.1:http"; },
       "portal_listen \"127.0.0.1:http\": not an address with a port from 0 to 65535"},
      {"label of 128 bytes", [](Config& c) { c.routes[0].label = std::string(128, 'a'); }, ""},
      {"label of 129 bytes", [](Config& c) { c.routes[0].label = std::string(129, 'a'); },
       "route 0 (192.168.1.50): label longer than 128 bytes"},
      {"label in any script", [](Config& c) { c.routes[0].label = "T\u00e9l\u00e9 de Zo\u00e9 \u2014 \u4e2d\u6587 \U0001F4F1"; }, ""},
      {"label with a newline", [](Config& c) { c.routes[0].label = "a\nb"; },
       "route 0 (192.168.1.50): label is not printable text"},
      {"label with an escape", [](Config& c) { c.routes[0].label = "a\x1b[2J"; },
       "route 0 (192.168.1.50): label is not printable text"},
      {"label with a C1 control", [](Config& c) { c.routes[0].label = "a\u0085b"; },
       "route 0 (192.168.1.50): label is not printable text"},
      {"label cut inside a character", [](Config& c) { c.routes[0].label = std::string("ab\xc3"); },
       "route 0 (192.168.1.50): label is not printable text"},
      {"label with an overlong form", [](Config& c) { c.routes[0].label = std::string("\xc0\xaf"); },
       "route 0 (192.168.1.50): label is not printable text"},
  };
  for (const auto& c : cases) {
    auto st = with(c.edit);
    if (*c.want == 0) {
      EXPECT_TRUE(st.Ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.Ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
      // A broken rule is an error of its own, with nothing wrapped inside.
      EXPECT_EQ(st.error().Cause(), nullptr);
    }
  }
}

// A label from elsewhere (the service's map) is made to fit: blanks for what is not printable, cut at
// the end of a character.
TEST(FitLabel, MeetsTheRule) {
  // Length is counted in bytes, not characters: 127 plus the two of the accented letter make 129,
  // so that letter is dropped whole and 127 remain. The lone ff becomes one blank.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Lane 3", "Lane 3"},
      {"a\tb\nc", "a b c"},
      {std::string(300, 'x'), std::string(128, 'x')},
      {std::string(127, 'x') + "\u00e9", std::string(127, 'x')},  // a two-byte character does not fit
      {"ok\xff", "ok "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitLabel(c.in), c.want) << c.in.substr(0, 20);
    // Ties the two functions together: what FitLabel returns must pass the check that Validate
    // applies to labels.
    EXPECT_TRUE(PrintableLabel(FitLabel(c.in)));
  }
}

TEST_F(ConfigFile, EmptyPathAndMissingFileGiveDefaults) {
  auto a = Load("");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Default());
  // SetUp made the directory but no file in it, so the open fails with "no such file".
  auto b = Load((dir_ / "missing.json").string());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Default());
}

TEST_F(ConfigFile, OnlyMtuKeepsTheRest) {
  auto c = Load(Write(R"({"tun_mtu": 1400})"));
  ASSERT_TRUE(c);
  Config want = Default();
  want.tun_mtu = 1400;
  // Comparing whole configurations shows that no other field moved, the placeholder route
  // included.
  EXPECT_EQ(*c, want);
}

TEST_F(ConfigFile, FirstRouteMergesOverThePlaceholder) {
  auto c = Load(Write(R"({"routes":[{"phone_ip":"10.0.0.5","proxy_url":"http://a:1"},
                                     {"phone_ip":"10.0.0.6","proxy_url":"http://b:1"}]})"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->routes.size(), 2u);
  // The first element is decoded over the placeholder and keeps its label, as the file gives none.
  // The second has nothing beneath it and starts from an empty Route.
  EXPECT_EQ(c->routes[0].label, "Phone 1 (placeholder)");
  EXPECT_EQ(c->routes[1].label, "");
}

TEST_F(ConfigFile, BlockedRoutesWithoutUrl) {
  auto c = Load(Write(R"({"routes":[{"phone_ip":"10.0.0.5","blocked":true},{"phone_ip":"10.0.0.6","blocked":true}]})"));
  ASSERT_TRUE(c) << c.error().message();
  // The blocked first route inherits the placeholder's URL. The second has none and passes
  // validation just because it is blocked.
  EXPECT_EQ(c->routes[0].proxy_url, "socks5://127.0.0.1:1080");
  EXPECT_EQ(c->routes[1].proxy_url, "");
}

TEST_F(ConfigFile, EmptyAndNullRoutes) {
  // An empty array and null both remove the placeholder. Leaving the key out is different: then
  // the placeholder stays.
  for (const char* body : {R"({"routes":[]})", R"({"routes":null})"}) {
    auto c = Load(Write(body));
    ASSERT_TRUE(c) << body;
    EXPECT_TRUE(c->routes.empty()) << body;
  }
}

TEST_F(ConfigFile, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // The route names no URL and is not blocked, yet it loads, because the placeholder's URL lies
  // beneath it.
  auto c = Load(Write(R"({"TUN_MTU": 1300, "Routes":[{"PHONE_IP":"10.1.1.1"}], "future_key": [1,2]})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tun_mtu, 1300);
  EXPECT_EQ(c->routes[0].phone_ip, "10.1.1.1");
}

TEST_F(ConfigFile, Errors) {
  std::string p = Write("{not json");
  auto bad = Load(p);
  ASSERT_FALSE(bad);
  // rfind from position 0 tests for a prefix, which leaves the decoder's own wording open.
  EXPECT_EQ(bad.error().message().rfind("parse config " + p + ": ", 0), 0u) << bad.error().message();

  // Well-formed JSON with a value of the wrong type must fail in the same way as broken JSON, not
  // fall back to the default MTU.
  p = Write(R"({"tun_mtu":"big"})");
  bad = Load(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse config " + p + ": ", 0), 0u);

  // A directory can be opened for reading, and it is the read that fails. That is why the message
  // has "read" twice, once from Load and once from the file reader.
  bad = Load(dir_.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read config " + dir_.string() + ": read " + dir_.string() + ": Is a directory");
  EXPECT_TRUE(bad.error().Is(std::errc::is_a_directory));

  bad = Load(Write(R"({"tun_mtu":9001})"));
  ASSERT_FALSE(bad);
  // Load passes a broken rule on as it is, so there is no path in front, unlike the read and parse
  // errors above.
  EXPECT_EQ(bad.error().message(), "tun_mtu 9001 out of range");
}

}  // namespace
}  // namespace tw::config
