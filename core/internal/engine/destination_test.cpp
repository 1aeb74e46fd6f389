#include "core/internal/engine/destination.h"

#include <gtest/gtest.h>

namespace tw::engine {
namespace {

TEST(ProxyLocal, LoopbackAndTheLikeInEverySpellingAreRefused) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost.", true},
      {"db.localhost", true},
      {"a.b.LOCALHOST", true},
      {"notlocalhost", false},
      {"localhost.example", false},
      {"127.0.0.1", true},
      {"127.1", true},
      {"0x7f.0.0.1", true},
      {"0177.0.0.1", true},
      {"2130706433", true},
      {"127.255.255.254", true},
      {"0.0.0.0", true},
      {"0", true},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"[::1]", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"fe80::1%eth0", true},
      {"[fe80::1]", true},
      {"ff02::1", true},
      {"", true},
      {"example.com", false},
      {"web.test", false},
      {"93.184.216.34", false},
      {"10.1.2.3", false},
      {"198.18.0.5", false},
      {"::ffff:93.184.216.34", false},
      {"2001:db8::1", false},
      {"128.0.0.1", false},
      {"1.2.3.4.5", false},  // no address: a name, and the proxy resolves it
  };
  for (const auto& c : cases) EXPECT_EQ(IsProxyLocal(c.host), c.local) << c.host;
}

TEST(FakeAddress, OnlyTheFakeRangeInDottedDecimal) {
  struct Case {
    const char* ip;
    bool fake;
  };
  const Case cases[] = {
      {"198.18.0.0", true},     {"198.18.0.2", true},    {"198.18.200.7", true}, {"198.19.255.255", true},
      {"198.17.255.255", false}, {"198.20.0.0", false},  {"10.84.0.1", false},   {"192.168.77.10", false},
      {"0.0.0.0", false},        {"255.255.255.255", false}, {"::ffff:198.18.0.2", false}, {"2001:db8::1", false},
      {"198.18.2", false},       {"web.test", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFakeAddress(c.ip), c.fake) << c.ip;
}

}  // namespace
}  // namespace tw::engine
