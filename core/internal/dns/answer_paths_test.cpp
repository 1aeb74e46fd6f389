// The hand-built replies against ldns: every request gets the same bytes (or the same drop) from
// Answer as from AnswerWithLdns, on two pools that are asked the same things in the same order.
#include <gtest/gtest.h>

#include <random>

#include "core/internal/dns/fakedns.h"
#include "core/internal/dns/testing/dns_messages.h"
#include "core/logx/logx.h"

namespace tw::dns {
namespace {

using testutil::Bytes;
using testutil::Header;
using testutil::Put16;
using testutil::PutQuestion;
using testutil::Query;

constexpr int kRD = 0x0100, kCD = 0x0010, kQR = 0x8000, kAA = 0x0400, kRA = 0x0080, kAD = 0x0020,
                        kTC = 0x0200, kZ = 0x0040;

std::uint16_t OpcodeBits(unsigned op) { return static_cast<std::uint16_t>(op << 11); }

// A name given as raw labels, so that any byte can be in one.
Bytes RawQuery(const std::vector<std::string>& labels, std::uint16_t qtype, std::uint16_t id = 3) {
  Bytes b = Header(id, kRD, 1, 0, 0, 0);
  for (const auto& l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  Put16(b, qtype);
  Put16(b, 1);
  return b;
}

// An OPT record appended to the additional section.
Bytes WithOpt(Bytes b, const Bytes& options = {}, std::uint8_t owner_label = 0) {
  b[11] = static_cast<std::uint8_t>(b[11] + 1);
  if (owner_label != 0) b.insert(b.end(), {1, owner_label});
  b.push_back(0);
  Put16(b, 41);
  Put16(b, 1232);                  // the asker's UDP size
  b.insert(b.end(), {0, 0, 0x80, 0});  // DO set
  Put16(b, static_cast<std::uint16_t>(options.size()));
  b.insert(b.end(), options.begin(), options.end());
  return b;
}

std::string Label(std::size_t n, char c = 'x') { return std::string(n, c); }

// Every request a table of ours can think of: the message tests' cases, odd names, compression,
// EDNS, counts, cut-off requests and letter case.
std::vector<Bytes> Requests() {
  std::vector<Bytes> r;
  for (const char* name : {"www.example.com", "WWW.example.com", "WwW.ExAmPlE.CoM", "www.example.com.", "a",
                           "under_score.example", "-dash-.example", "x1.y2.z3", "localhost", "LOCALHOST",
                           "db.localhost", "a.b.Localhost", "notlocalhost", "localhost.example", "chaos.example"}) {
    for (std::uint16_t qtype : {1, 28, 65, 64, 15, 16, 255, 0, 5}) r.push_back(Query(name, qtype, kRD, 0xbeef));
  }
  for (std::uint16_t qclass : {1, 3, 4, 254, 255, 0}) r.push_back(Query("class.example", 1, kRD, 7, qclass));
  for (unsigned opcode : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 15u}) {
    for (int bits : {0, kRD, kCD, kRD | kCD | kAA | kRA | kAD, kTC | kZ, 0x000F, kQR}) {
      r.push_back(Query("flags.example", 1, static_cast<std::uint16_t>(OpcodeBits(opcode) | bits), 9));
    }
  }
  // Names with bytes ldns escapes or keeps, lengths at the limits, and the root.
  for (const std::string& odd : std::initializer_list<std::string>{"a.b", "back\\slash", "sp ace", "semi;colon", "paren(", "quote\"", "at@", "star*",
                                "dollar$", std::string("nul\0byte", 8), "\x7f", "\xff\xfe", "tab\t", "UPPER"}) {
    r.push_back(RawQuery({odd, "example"}, 1));
  }
  r.push_back(RawQuery({Label(63), "example"}, 1));
  r.push_back(RawQuery({Label(64), "example"}, 1));
  for (std::size_t last : {58, 59, 60, 61, 62, 63}) {  // names of 252 to 257 bytes on the wire
    r.push_back(RawQuery({Label(63, 'a'), Label(63, 'b'), Label(63, 'c'), Label(last, 'd')}, 1));
  }
  r.push_back(RawQuery({}, 1));
  r.push_back(RawQuery({}, 28));
  for (std::uint8_t first : {0x40, 0x41, 0x80, 0xBF}) {  // extended label types
    Bytes b = Query("ext.example", 1);
    b[12] = first;
    r.push_back(b);
  }
  // Compression in the question: to a name further on, to the header, to itself, out of the packet.
  {
    Bytes b = Header(4, kRD, 1, 0, 0, 0);
    b.insert(b.end(), {3, 'w', 'w', 'w', 0xC0, 22, 0, 1, 0, 1, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0});
    r.push_back(b);
    for (std::uint8_t target : {0, 2, 12, 16, 200}) {
      Bytes p = Header(4, kRD, 1, 0, 0, 0);
      p.insert(p.end(), {3, 'w', 'w', 'w', 0xC0, target, 0, 1, 0, 1});
      r.push_back(p);
    }
  }
  // EDNS: a bare OPT, with a cookie, with a name as owner, two of them, one too short.
  const Bytes cookie = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  r.push_back(WithOpt(Query("edns.example", 1)));
  r.push_back(WithOpt(Query("edns.example", 28)));
  r.push_back(WithOpt(Query("edns.example", 1), cookie));
  r.push_back(WithOpt(Query("edns.example", 1), {0, 10, 0, 20, 1}));  // an option longer than its data
  r.push_back(WithOpt(Query("edns.example", 1), {}, 'o'));
  r.push_back(WithOpt(WithOpt(Query("edns.example", 1)), cookie));
  r.push_back(WithOpt(Query("localhost", 1), cookie));
  {
    Bytes b = WithOpt(Query("edns.example", 1), cookie);
    b[b.size() - cookie.size() - 1] = 200;  // data length past the end
    r.push_back(b);
  }
  // Other records in the other sections, and bytes after the last record.
  {
    Bytes b = Query("edge.example", 1, kRD, 5);
    b[7] = 1, b[9] = 1, b[11] = 2;
    for (int i = 0; i < 4; ++i) testutil::Record(b);
    r.push_back(b);
    Bytes one_answer = Query("an.example", 1, kRD, 5);
    one_answer[7] = 1;
    testutil::Record(one_answer);
    r.push_back(one_answer);
    Bytes plain_additional = Query("ar.example", 1, kRD, 5);
    plain_additional[11] = 1;
    testutil::Record(plain_additional);
    r.push_back(plain_additional);
    Bytes trailing = Query("trailing.example", 1);
    trailing.insert(trailing.end(), {0, 0, 0});
    r.push_back(trailing);
    r.push_back(WithOpt(Query("trailing.example", 1)));
    r.back().push_back(0);
  }
  Bytes two = Header(5, kRD, 2, 0, 0, 0);
  PutQuestion(two, "a.example", 1);
  PutQuestion(two, "b.example", 1);
  r.push_back(two);
  r.push_back(Header(5, kRD, 0, 0, 0, 0));
  r.push_back(Header(5, OpcodeBits(15), 0, 0, 0, 0));
  // Every cut of a request with EDNS, from nothing to all but its last byte.
  const Bytes whole = WithOpt(Query("cut.example", 1, kRD, 6), cookie);
  for (std::size_t n = 0; n < whole.size(); ++n) r.emplace_back(whole.begin(), whole.begin() + static_cast<long>(n));
  return r;
}

PoolOptions SmallPool() { return {.range_size = 40, .hold = std::chrono::milliseconds(0), .per_phone_share = 12}; }

class AnswerPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetSink([](std::string_view) {});  // the pools' recycling and refusal notices
  }
  void TearDown() override { logx::ResetSink(); }
  void ExpectSame(const Bytes& req, std::uint32_t asker) {
    const auto fast = hand_.Answer(req, asker);
    const auto ref = ldns_.AnswerWithLdns(req, asker);
    ASSERT_EQ(fast.has_value(), ref.has_value()) << Hex(req);
    if (fast) {
      ASSERT_EQ(Hex(*fast), Hex(*ref)) << "request " << Hex(req);
    }
  }
  static std::string Hex(const Bytes& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) s += {kDigits[c >> 4], kDigits[c & 0xF]};
    return s;
  }
  asio::io_context io_;
  FakeDNS hand_{io_.get_executor(), "127.0.0.1:0", SmallPool()};
  FakeDNS ldns_{io_.get_executor(), "127.0.0.1:0", SmallPool()};
};

TEST_F(AnswerPaths, EveryRequestOfTheTableGetsTheSameReply) {
  const auto requests = Requests();
  // Twice over with different askers: names seen before, recycling, the share and SERVFAIL.
  for (std::uint32_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      ExpectSame(requests[i], round == 0 ? 0 : 0x0A000001 + static_cast<std::uint32_t>(i % 3));
    }
  }
  for (std::uint32_t off = 0; off < 40; ++off) {
    const auto ip = asio::ip::address_v4(0xC6120000 + off);
    EXPECT_EQ(hand_.Hostname(ip), ldns_.Hostname(ip)) << ip.to_string();
  }
}

TEST_F(AnswerPaths, MutatedRequestsGetTheSameReply) {
  const auto requests = Requests();
  std::mt19937 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    Bytes b = requests[rng() % requests.size()];
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0 && !b.empty(); --flips) {
      b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    }
    ExpectSame(b, rng() % 4);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tw::dns
