#include "core/internal/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace tw::router {
namespace {

config::Route R(std::string ip, std::string url, std::string label = "", std::int64_t lane = 0, bool blocked = false) {
  config::Route r;
  r.phone_ip = std::move(ip);
  r.proxy_url = std::move(url);
  r.label = std::move(label);
  r.lane = lane;
  r.blocked = blocked;
  return r;
}

TEST(RouterBuild, Upstreams) {
  struct Case {
    std::string name;
    config::Route route;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"usable socks5", R("192.168.1.50", "socks5://u:p@127.0.0.1:1080", "Phone 1", 3), false},
      {"usable http", R("192.168.1.51", "http://127.0.0.1:3128", "Phone 2", 1), false},
      {"blocked with a valid URL", R("192.168.1.52", "http://127.0.0.1:3128", "Phone 3", 2, true), true},
      {"blocked with a URL that would not build", R("192.168.1.53", "ftp://x", "Phone 4", 4, true), true},
      {"no URL", R("192.168.1.54", "", "Phone 5", 5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Build({c.route});
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->size(), 1u);
    const auto& up = *t->at(c.route.phone_ip);
    EXPECT_EQ(up.blocked, c.blocked);
    EXPECT_EQ(up.dialer == nullptr, c.blocked);
    // A blocked upstream keeps what status and the portal show.
    EXPECT_EQ(up.phone_ip, c.route.phone_ip);
    EXPECT_EQ(up.label, c.route.label);
    EXPECT_EQ(up.lane, c.route.lane);
    EXPECT_EQ(up.url, c.route.proxy_url);
  }
}

TEST(RouterBuild, Failures) {
  struct Case {
    config::Route route;
    std::string error;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {R("192.168.1.50", "ftp://127.0.0.1:21", "Phone 1"), "phone 192.168.1.50 (Phone 1): unsupported proxy scheme \"ftp\"",
       "unsupported proxy scheme \"ftp\""},
      {R("10.0.0.2", "http://bob:s3cret@host:port", "Lane"),
       "phone 10.0.0.2 (Lane): parse proxy url: parse \"http://bob:xxxxx@host:port\": invalid port after host",
       "parse proxy url: parse \"http://bob:xxxxx@host:port\": invalid port after host"},
  };
  for (const auto& c : cases) {
    // A good route before the bad one does not make the build succeed partly.
    auto t = Build({R("192.168.1.9", "socks5://127.0.0.1:1080"), c.route});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
    ASSERT_NE(t.error().Cause(), nullptr);
    EXPECT_EQ(t.error().Cause()->message(), c.cause);
  }
}

TEST(RouterBuild, UnusableSocksCredentialsFailOnlyThatPhonesDials) {
  const std::vector<std::string> bad_urls = {
      "socks5://:s3cret@127.0.0.1:1080",
      "socks5://" + std::string(256, 'u') + ":pw@127.0.0.1:1080",
      "socks5://bob:" + std::string(256, 'p') + "@127.0.0.1:1080",
  };
  for (const auto& url : bad_urls) {
    SCOPED_TRACE(url.substr(0, 40));
    auto t = Build({R("192.168.1.9", "socks5://127.0.0.1:1080", "Good"), R("10.0.0.2", url, "Lane")});
    ASSERT_TRUE(t) << t.error().message();
    Router r(std::move(*t));
    auto good = r.Lookup("192.168.1.9");
    auto bad = r.Lookup("10.0.0.2");
    ASSERT_NE(good, nullptr);
    ASSERT_NE(bad, nullptr);
    EXPECT_FALSE(bad->blocked);
    ASSERT_NE(bad->dialer, nullptr);
    asio::io_context io;
    std::optional<Result<proxy::Conn>> got;
    auto dial = [&]() -> awaitable<void> {
      got.emplace(co_await bad->dialer->DialContext("tcp", "example.com:443", kNoDeadline));
    };
    asio::co_spawn(io, dial(), asio::detached);
    io.run();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(), "phone 10.0.0.2 (Lane): socks5 dialer: invalid username/password");
    EXPECT_EQ(got->error().message().find("s3cret"), std::string::npos);
  }
}

TEST(RouterBuild, LaterDuplicateWins) {
  auto t = Build({R("10.0.0.1", "", "first"), R("10.0.0.1", "http://127.0.0.1:1", "second")});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ(t->at("10.0.0.1")->label, "second");
}

TEST(Router, Empty) {
  auto t = Build({});
  ASSERT_TRUE(t);
  Router r(std::move(*t));
  EXPECT_TRUE(r.Phones().empty());
  EXPECT_TRUE(r.Upstreams().empty());
  EXPECT_EQ(r.Lookup("192.168.1.50"), nullptr);
}

TEST(Router, LookupIsExact) {
  auto t = Build({R("192.168.1.50", "socks5://127.0.0.1:1080")});
  ASSERT_TRUE(t);
  Router r(std::move(*t));
  ASSERT_NE(r.Lookup("192.168.1.50"), nullptr);
  for (const char* other : {"192.168.001.050", "192.168.1.50:1234", " 192.168.1.50", "192.168.1.5", ""}) {
    EXPECT_EQ(r.Lookup(other), nullptr) << other;
  }
}

TEST(Router, Order) {
  auto t = Build({R("10.0.0.9", "", "", 2), R("10.0.0.7", "", "", 1), R("10.0.0.10", "", "", 1),
                  R("192.168.1.9", "", "", 7), R("192.168.1.10", "", "", 0)});
  ASSERT_TRUE(t);
  Router r(std::move(*t));
  EXPECT_EQ(r.Phones(),
            (std::vector<std::string>{"10.0.0.10", "10.0.0.7", "10.0.0.9", "192.168.1.10", "192.168.1.9"}));
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& up : r.Upstreams()) got.emplace_back(up->lane, up->phone_ip);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                     {0, "192.168.1.10"}, {1, "10.0.0.10"}, {1, "10.0.0.7"}, {2, "10.0.0.9"}, {7, "192.168.1.9"}}));
}

TEST(Router, SetSwapsWholeTable) {
  auto first = Build({R("10.0.0.1", "socks5://127.0.0.1:1080", "a"), R("10.0.0.2", "http://127.0.0.1:3128", "b")});
  ASSERT_TRUE(first);
  Router r(std::move(*first));
  auto held = r.Lookup("10.0.0.2");
  ASSERT_NE(held, nullptr);
  auto held_dialer = held->dialer;

  auto second = Build({R("10.0.0.1", "", "a", 0, true), R("10.0.0.3", "http://127.0.0.1:3128", "c")});
  ASSERT_TRUE(second);
  r.Set(std::move(*second));

  // A connection that looked up before the swap keeps its upstream and dialer.
  EXPECT_EQ(held->label, "b");
  EXPECT_EQ(held->dialer, held_dialer);
  EXPECT_EQ(r.Lookup("10.0.0.2"), nullptr);
  EXPECT_TRUE(r.Lookup("10.0.0.1")->blocked);
  EXPECT_EQ(r.Phones(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
}

TEST(Router, ReadersDuringSwaps) {
  auto make = [](const std::string& label) {
    auto t = Build({R("10.0.0.1", "socks5://127.0.0.1:1080", label), R("10.0.0.2", "", label)});
    return std::move(*t);
  };
  Router r(make("0"));
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto up = r.Lookup("10.0.0.1");
        auto all = r.Upstreams();
        if (up == nullptr || all.size() != 2 || all[0]->label != all[1]->label) ++misses;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) r.Set(make(std::to_string(i)));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(r.Lookup("10.0.0.2")->label, "2000");
}

TEST(RouterMaskedURL, HidesPasswordOnly) {
  EXPECT_EQ(MaskedURL("socks5://bob:s3cret@10.0.0.1:1080"), "socks5://bob:xxxxx@10.0.0.1:1080");
  EXPECT_EQ(MaskedURL("http://bob@10.0.0.1:3128"), "http://bob@10.0.0.1:3128");
  EXPECT_EQ(MaskedURL("http://10.0.0.1:3128"), "http://10.0.0.1:3128");
}

}  // namespace
}  // namespace tw::router
