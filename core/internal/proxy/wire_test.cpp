#include "core/internal/proxy/wire.h"

#include <gtest/gtest.h>

#include "core/base/format.h"

#include <string>
#include <vector>

namespace tw::proxy {
namespace {

using namespace std::string_literals;

TEST(ProxyConnectHead, Parses) {
  struct Case {
    std::string name;
    std::string data;
    int code;           // 0: incomplete
    std::string status;
    std::size_t length;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain 200", "HTTP/1.1 200 Connection established\r\n\r\n", 200, "200 Connection established", 39, ""},
      {"bytes after the head are not part of it", "HTTP/1.1 200 OK\r\n\r\nHELLO", 200, "200 OK", 19, ""},
      {"bare LF lines and headers", "HTTP/1.0 407 Auth\nProxy-Authenticate: Basic\n\n", 407, "407 Auth", 45, ""},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", 200, "200 OK", 29, ""},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 204, "204", 16, ""},
      {"extra blanks before the code", "HTTP/1.1  502 Bad Gateway\r\n\r\n", 502, "502 Bad Gateway", 29, ""},
      {"empty", "", 0, "", 0, ""},
      {"status line only so far", "HTTP/1.1 200 OK\r\n", 0, "", 0, ""},
      {"partial status line", "HTTP/1.1 20", 0, "", 0, ""},
      {"no blank", "HTTP/1.1\r\n\r\n", 0, "", 0, "malformed HTTP response \"HTTP/1.1\""},
      {"short code", "HTTP/1.1 20 OK\r\n\r\n", 0, "", 0, "malformed HTTP status code \"20\""},
      {"code not digits", "HTTP/1.1 2x0 OK\r\n\r\n", 0, "", 0, "malformed HTTP status code \"2x0\""},
      {"bad version", "HTTP/11 200 OK\r\n\r\n", 0, "", 0, "malformed HTTP version \"HTTP/11\""},
      {"not HTTP at all", "\x05\x00 xyz\r\n"s, 0, "", 0, "malformed HTTP status code \"xyz\""},
      {"header without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", 0, "", 0,
       "malformed MIME header line: \"nonsense\""},
      {"header name with blank", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", 0, "", 0,
       "malformed MIME header line: \"Bad Name: x\""},
      {"folded first header", "HTTP/1.1 200 OK\r\n x: y\r\n\r\n", 0, "", 0,
       "malformed MIME header initial line: \" x: y\""},
      {"control byte in value", "HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n", 0, "", 0,
       "malformed MIME header line: \"A: b\\x01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConnectHead(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    if (c.code == 0) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->code, c.code);
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->length, c.length);
  }
}

TEST(ProxyConnectHead, Limit) {
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(4096 - 24, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 4096u);
  auto exact = ParseConnectHead(head);
  ASSERT_TRUE(exact && exact->has_value());
  EXPECT_EQ((*exact)->length, 4096u);

  auto over = ParseConnectHead("HTTP/1.1 200 OK\r\nX: " + std::string(4096 - 23, 'a') + "\r\n\r\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "response head exceeds 4096 bytes");

  // A full buffer without the end of the head is an error even before more bytes arrive.
  auto full = ParseConnectHead(std::string("HTTP/1.1 200 OK\r\n") + std::string(4096, 'a'));
  ASSERT_FALSE(full);
}

TEST(ProxyConnectRequest, Bytes) {
  auto plain = EncodeConnectRequest("[2001:db8::1]:443", "tarnwick/0.2.7", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
                    "User-Agent: tarnwick/0.2.7\r\n\r\n");
  auto auth = EncodeConnectRequest("a.example:80", "ua", std::string("Aladdin:open sesame"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, "CONNECT a.example:80 HTTP/1.1\r\nHost: a.example:80\r\nUser-Agent: ua\r\n"
                   "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  for (std::string bad : {"a b:80", "a\r\nX: y:80", "a/b:80", "a@b:80", "\xc3\xa9:80"}) {
    auto r = EncodeConnectRequest(bad, "ua", std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid Host header " + Quote(bad));
  }
}

TEST(ProxyBase64, Padding) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("\xff\xfe"s), "//4=");
}

TEST(ProxySocks5, Requests) {
  EXPECT_EQ(socks5::EncodeGreeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(socks5::EncodeGreeting(true), "\x05\x02\x00\x02"s);

  struct Case {
    std::string host;
    std::uint16_t port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", 80, "\x05\x01\x00\x01\xc0\x00\x02\x07\x00\x50"s},
      {"::ffff:192.0.2.7", 443, "\x05\x01\x00\x01\xc0\x00\x02\x07\x01\xbb"s},
      {"2001:db8::1", 65535, "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\xff\xff"s},
      {"example.com", 8080, "\x05\x01\x00\x03\x0b" "example.com" "\x1f\x90"s},
      {"1.2.3", 1, "\x05\x01\x00\x03\x05" "1.2.3" "\x00\x01"s},  // not an address: sent as a name
      {"fe80::1%eth0", 1, "\x05\x01\x00\x03\x0c" "fe80::1%eth0" "\x00\x01"s},
      {std::string(255, 'n'), 1, "\x05\x01\x00\x03\xff"s + std::string(255, 'n') + "\x00\x01"s},
  };
  for (const auto& c : cases) {
    auto r = socks5::EncodeConnectRequest(c.host, c.port);
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(*r, c.want) << c.host;
  }
  auto long_name = socks5::EncodeConnectRequest(std::string(256, 'n'), 1);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "FQDN too long");

  auto auth = socks5::EncodeAuthRequest("bob", "");
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, "\x01\x03" "bob" "\x00"s);
  EXPECT_FALSE(socks5::EncodeAuthRequest("", "pw"));
  EXPECT_FALSE(socks5::EncodeAuthRequest(std::string(256, 'u'), "pw"));
  EXPECT_FALSE(socks5::EncodeAuthRequest("u", std::string(256, 'p')));
  EXPECT_TRUE(socks5::EncodeAuthRequest(std::string(255, 'u'), std::string(255, 'p')));
}

TEST(ProxySocks5, Replies) {
  struct Case {
    std::string name;
    std::string data;
    std::optional<std::size_t> length;  // nullopt: incomplete
    std::string error;
  };
  const std::vector<Case> cases = {
      {"IPv4 bound address", "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s, 10, ""},
      {"IPv4 with stream bytes after", "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38GET"s, 10, ""},
      {"IPv6 bound address", "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x00"s, 22, ""},
      {"domain bound address", "\x05\x00\x00\x03\x04host\x00\x50"s, 11, ""},
      {"empty domain", "\x05\x00\x00\x03\x00\x00\x50"s, 7, ""},
      {"header only", "\x05\x00\x00\x01"s, std::nullopt, ""},
      {"domain length not yet here", "\x05\x00\x00\x03"s, std::nullopt, ""},
      {"domain cut short", "\x05\x00\x00\x03\x04ho"s, std::nullopt, ""},
      {"port missing", "\x05\x00\x00\x01\x7f\x00\x00\x01"s, std::nullopt, ""},
      {"refused", "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, std::nullopt, "unknown error connection refused"},
      {"unassigned code", "\x05\x09\x00\x01"s, std::nullopt, "unknown error unknown code: 9"},
      {"bad version", "\x04\x5a\x00\x00"s, std::nullopt, "unexpected protocol version 4"},
      {"bad address type", "\x05\x00\x00\x02"s, std::nullopt, "unknown address type 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = socks5::ParseConnectReply(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.length);
  }
}

TEST(ProxySocks5, AssociateRequestAndReply) {
  auto req = socks5::EncodeAssociateRequest("127.0.0.1", 40000);
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, "\x05\x03\x00\x01\x7f\x00\x00\x01\x9c\x40"s);

  struct Case {
    std::string data;
    std::string relay;  // AddressText of the bound address
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"\x05\x00\x00\x01\x00\x00\x00\x00\x10\x00"s, "0.0.0.0", 4096},
      {"\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\xff\xfe"s, "::1", 65534},
      {"\x05\x00\x00\x03\x05relay\x00\x35"s, "relay", 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    socks5::BoundAddress bound;
    auto r = socks5::ParseAssociateReply(c.data, bound);
    ASSERT_TRUE(r && *r) << (r ? "incomplete" : r.error().message());
    EXPECT_EQ(**r, c.data.size());
    std::span<const std::uint8_t> addr(bound.address.data(), bound.atyp == socks5::kAtypIPv4 ? 4 : 16);
    if (bound.atyp == socks5::kAtypName) {
      addr = {reinterpret_cast<const std::uint8_t*>(bound.name.data()), bound.name.size()};
    }
    EXPECT_EQ(socks5::AddressText(bound.atyp, addr), c.relay);
    EXPECT_EQ(bound.port, c.port);
  }
  socks5::BoundAddress bound;
  auto refused = socks5::ParseAssociateReply("\x05\x07\x00\x01"s, bound);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Errc::kRefused));
  EXPECT_EQ(refused.error().message(), "unknown error command not supported");
}

TEST(ProxySocks5, MethodAndAuthReplies) {
  struct Case {
    std::string data;
    bool offered_password;
    int method;  // -1: incomplete
    std::string error;
  };
  const std::vector<Case> cases = {
      {"\x05\x00"s, false, 0, ""},
      {"\x05\x00"s, true, 0, ""},
      {"\x05\x02"s, true, 2, ""},
      {"\x05"s, true, -1, ""},
      {"\x05\x02"s, false, 0, "unsupported authentication method 2"},
      {"\x05\x01"s, true, 0, "unsupported authentication method 1"},
      {"\x05\xff"s, true, 0, "no acceptable authentication methods"},
      {"\x04\x00"s, false, 0, "unexpected protocol version 4"},
  };
  for (const auto& c : cases) {
    auto r = socks5::ParseMethodReply(c.data, c.offered_password);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else if (c.method < 0) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r && r->has_value());
      EXPECT_EQ(**r, c.method);
    }
  }

  EXPECT_EQ(*socks5::ParseAuthReply("\x01\x00"s), std::optional<std::size_t>(2));
  EXPECT_EQ(*socks5::ParseAuthReply("\x01"s), std::nullopt);
  auto refused = socks5::ParseAuthReply("\x01\x01"s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Errc::kUnauthorized));
  EXPECT_EQ(refused.error().message(), "username/password authentication failed");
  EXPECT_EQ(socks5::ParseAuthReply("\x05\x00"s).error().message(), "invalid username/password version");
}

}  // namespace
}  // namespace tw::proxy
