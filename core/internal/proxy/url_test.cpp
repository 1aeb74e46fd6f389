#include "core/internal/proxy/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::proxy {
namespace {

TEST(ProxyURL, Accepted) {
  struct Case {
    std::string raw;
    std::string scheme, user, password;
    bool has_user, password_set;
    std::string host, hostname, port;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http", "", "", false, false, "127.0.0.1:8080", "127.0.0.1", "8080"},
      {"SOCKS5H://Proxy.Example:1080", "socks5h", "", "", false, false, "Proxy.Example:1080", "Proxy.Example", "1080"},
      {"socks5://bob:s3cret@10.0.0.1:1080", "socks5", "bob", "s3cret", true, true, "10.0.0.1:1080", "10.0.0.1", "1080"},
      {"http://us%40er:p%3Ass%20w@h:1", "http", "us@er", "p:ss w", true, true, "h:1", "h", "1"},
      {"http://user@h:1", "http", "user", "", true, false, "h:1", "h", "1"},
      {"http://user:@h:1", "http", "user", "", true, true, "h:1", "h", "1"},
      {"http://a:b:c@h:1", "http", "a", "b:c", true, true, "h:1", "h", "1"},
      {"http://u:p@ss@h:1", "http", "u", "p@ss", true, true, "h:1", "h", "1"},
      {"https://[::1]:8443", "https", "", "", false, false, "[::1]:8443", "::1", "8443"},
      {"https://[fe80::1%25eth0]:8443", "https", "", "", false, false, "[fe80::1%eth0]:8443", "fe80::1%eth0", "8443"},
      {"http://127.0.0.1", "http", "", "", false, false, "127.0.0.1", "127.0.0.1", ""},
      {"http://h:", "http", "", "", false, false, "h:", "h", ""},
      {"http://h:3128/path?q=1#frag", "http", "", "", false, false, "h:3128", "h", "3128"},
      {"ftp://h:21", "ftp", "", "", false, false, "h:21", "h", "21"},
      {"", "", "", "", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user.has_value(), c.has_user);
    if (u->user) {
      EXPECT_EQ(u->user->username, c.user);
      EXPECT_EQ(u->user->password.Reveal(), c.password);
      EXPECT_EQ(u->user->password_set, c.password_set);
    }
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
}

TEST(ProxyURL, OpaqueAndPath) {
  auto u = ParseURL("http:127.0.0.1:8080");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->opaque, "127.0.0.1:8080");
  EXPECT_EQ(u->host, "");
  auto p = ParseURL("http://h:1/a%20b?x=1#f%21");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "/a b");
  EXPECT_EQ(p->raw_query, "x=1");
  EXPECT_EQ(p->fragment, "f!");
}

TEST(ProxyURL, Rejected) {
  struct Case {
    std::string raw;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"://h:1", "parse \"://h:1\": missing protocol scheme"},
      {"127.0.0.1:1080", "parse \"127.0.0.1:1080\": first path segment in URL cannot contain colon"},
      {"http://h:port", "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://[::1:80", "parse \"http://[::1:80\": missing ']' in host"},
      {"http://[::1]x:80", "parse \"http://[::1]x:80\": invalid port \"x:80\" after host"},
      {"http://h h:1", "parse \"http://h h:1\": invalid character \" \" in host name"},
      {"http://h%zz:1", "parse \"http://h%zz:1\": invalid URL escape \"%zz\""},
      {"http://u%zz@h:1", "parse \"http://u%zz@h:1\": invalid URL escape \"%zz\""},
      {"http://h:1\n", "parse \"http://h:1\\n\": invalid control character in URL"},
      {"http://u ser@h:1", "parse \"http://u ser@h:1\": invalid userinfo"},
      // With a password present nothing of it shows, not even in the reason.
      {"http://u:s3%zzcret@h:1", "parse \"http://u:xxxxx@h:1\": invalid URL escape"},
      {"http://u:s3 cret@h:1", "parse \"http://u:xxxxx@h:1\": invalid userinfo"},
      {"http://u:s3/cret@h:1", "parse \"http://u:xxxxx@h:1\": invalid port after host"},
      {"http://u:s3cret@h:1\x01", "parse \"http://u:xxxxx@h:1\\x01\": invalid control character in URL"},
      {"9u:s3cret@h", "parse \"9u:xxxxx@h\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.error);
    EXPECT_EQ(u.error().message().find("s3"), std::string::npos);
  }
}

TEST(ProxyRedact, MasksOnlyThePassword) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {"socks5://bob:s3cret@10.0.0.1:1080", "socks5://bob:xxxxx@10.0.0.1:1080"},
      {"http://user:@h:1", "http://user:xxxxx@h:1"},
      {"http://u:p@ss@h:1", "http://u:xxxxx@h:1"},
      {"http://u:p/ss?x#y@h:1", "http://u:xxxxx@h:1"},
      {"http://user@h:1", "http://user@h:1"},
      {"http://h:1", "http://h:1"},
      {"", ""},
      {"http:u:p@h", "http:xxxxx@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.raw), c.want) << c.raw;
}

TEST(ProxyAddress, Forms) {
  struct Case {
    std::string in, host, port, error;
  };
  const std::vector<Case> cases = {
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},
      {"h:", "h", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.in);
  }
}

}  // namespace
}  // namespace tw::proxy
