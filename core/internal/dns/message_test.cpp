// One request in, the reply bytes (or nothing) out: screening and the handler.
#include "core/internal/dns/ldns_cxx.h"

#include <gtest/gtest.h>

#include "core/internal/dns/fakedns.h"
#include "core/internal/dns/testing/dns_messages.h"

namespace tw::dns {
namespace {

using testutil::Bytes;
using testutil::Query;

constexpr std::uint16_t kRD = 0x0100, kCD = 0x0010, kQR = 0x8000, kAA = 0x0400, kRA = 0x0080, kAD = 0x0020;

// The opcode takes bits 11 to 14 of the flags word, so UPDATE (5) becomes 0x2800. A value above 15
// would spill into the QR bit or be cut off.
std::uint16_t OpcodeBits(unsigned op) { return static_cast<std::uint16_t>(op << 11); }

class DnsAnswers : public ::testing::Test {
 protected:
  // Empty means the request was dropped. A reply that does not parse also comes back empty, but
  // has failed the EXPECT by then, so callers can simply ASSERT on the result.
  std::optional<testutil::Reply> Ask(const Bytes& req) {
    auto out = d_.Answer(req);
    if (!out) return std::nullopt;
    auto r = testutil::ParseReply(*out);
    EXPECT_TRUE(r.has_value()) << "reply does not parse";
    return r;
  }
  asio::io_context io_;
  // Declared after io_ because it takes its executor, and so also destroyed before it. Start is
  // not called here: Answer works without a socket.
  FakeDNS d_{io_.get_executor(), "127.0.0.1:0"};
};

TEST_F(DnsAnswers, AQuestionGetsAFakeAddressWithTtlOne) {
  auto r = Ask(Query("www.example.com", 1, kRD, 0xbeef));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0xbeef);
  EXPECT_EQ(r->flags & ~0x000F, kQR | kRD | kRA);  // no AA
  EXPECT_EQ(r->rcode, 0);
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0], "www.example.com.\tIN\tA");
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0], "www.example.com.\t1\tIN\tA\t198.18.0.2");
  EXPECT_EQ(d_.Hostname(std::string_view("198.18.0.2")), "www.example.com.");

  auto again = Ask(Query("www.example.com", 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answers, r->answers);
  auto other = Ask(Query("second.example.com", 1));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->answers, std::vector<std::string>{"second.example.com.\t1\tIN\tA\t198.18.0.3"});
}

TEST_F(DnsAnswers, LocalhostNamesAreTheAskersLoopbackNeverAFakeAddress) {
  for (const char* name : {"localhost", "LOCALHOST", "db.localhost", "a.b.Localhost"}) {
    auto r = Ask(Query(name, 1));
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->rcode, 0) << name;
    ASSERT_EQ(r->answers.size(), 1u) << name;
    EXPECT_NE(r->answers[0].find("\tA\t127.0.0.1"), std::string::npos) << r->answers[0];
    auto v6 = Ask(Query(name, 28));
    ASSERT_TRUE(v6) << name;
    EXPECT_TRUE(v6->answers.empty()) << name;
  }
  EXPECT_EQ(d_.Hostname(std::string_view("198.18.0.2")), std::nullopt);  // nothing was handed out
  auto near = Ask(Query("notlocalhost.example", 1));
  ASSERT_TRUE(near);
  EXPECT_EQ(near->answers, std::vector<std::string>{"notlocalhost.example.\t1\tIN\tA\t198.18.0.2"});
}

TEST_F(DnsAnswers, NoSafeAddressGivesServfail) {
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", PoolOptions{.range_size = 3, .is_lane = [](std::uint32_t) { return true; }});  // one address
  ASSERT_TRUE(d.Answer(Query("first.example", 1), 0x0A000001));
  auto out = d.Answer(Query("second.example", 1, kRD, 9), 0x0A000002);
  ASSERT_TRUE(out);
  auto r = testutil::ParseReply(*out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rcode, 2);  // SERVFAIL: asked again later
  EXPECT_TRUE(r->answers.empty());
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.2")), "first.example.");
}

TEST_F(DnsAnswers, AnyClassStillGetsAnInRecord) {
  // Class 3 is CH. The question is echoed with the class it came with, while the answer's class is
  // fixed to IN.
  auto r = Ask(Query("chaos.example", 1, kRD, 7, /*qclass=*/3));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->questions, std::vector<std::string>{"chaos.example.\tCH\tA"});
  EXPECT_EQ(r->answers, std::vector<std::string>{"chaos.example.\t1\tIN\tA\t198.18.0.2"});
}

TEST_F(DnsAnswers, OtherTypesGetAnEmptyNoErrorWithTheQuestion) {
  struct Case {
    std::uint16_t qtype;
    const char* question;
  };
  const Case cases[] = {
      {28, "v6.example.\tIN\tAAAA"}, {65, "v6.example.\tIN\tHTTPS"}, {64, "v6.example.\tIN\tSVCB"},
      {15, "v6.example.\tIN\tMX"},   {16, "v6.example.\tIN\tTXT"},   {255, "v6.example.\tIN\tANY"},
  };
  // All of these take the hand-built path, which asks for an address only when the type is A. One
  // name serves every case because none of them may enter it in the map.
  for (const auto& c : cases) {
    auto r = Ask(Query("v6.example", c.qtype, kRD, 42));
    ASSERT_TRUE(r) << c.qtype;
    EXPECT_EQ(r->rcode, 0) << c.qtype;
    EXPECT_EQ(r->questions, std::vector<std::string>{c.question});
    EXPECT_TRUE(r->answers.empty()) << c.qtype;
    EXPECT_TRUE(r->authority.empty() && r->additional.empty()) << c.qtype;
  }
  EXPECT_EQ(d_.Hostname(std::string_view("198.18.0.2")), std::nullopt);  // nothing was handed out
}

TEST_F(DnsAnswers, RdAndCdAreCopiedForQueriesOnly) {
  struct Case {
    unsigned opcode;
    int in;
    int want;
  };
  const Case cases[] = {
      {0, 0, kQR | kRA},
      {0, kRD, kQR | kRD | kRA},
      {0, kCD, kQR | kCD | kRA},
      {0, kRD | kCD | kAA | kRA | kAD, kQR | kRD | kCD | kRA},
      {4, kRD | kCD, kQR | OpcodeBits(4) | kRA},  // NOTIFY is handled, but copies nothing
  };
  for (const auto& c : cases) {
    auto r = Ask(Query("flags.example", 1, static_cast<std::uint16_t>(OpcodeBits(c.opcode) | c.in), 9));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags & ~0x000F, c.want) << std::hex << c.in;
    EXPECT_EQ(r->answers.size(), 1u);
  }
}

TEST_F(DnsAnswers, Screening) {
  using testutil::Header;
  using testutil::Record;
  // Both questions are well formed, so it is the count in the header, which must be exactly 1,
  // that gets this refused.
  Bytes two_questions = Header(5, kRD, 2, 0, 0, 0);
  testutil::PutQuestion(two_questions, "a.example", 1);
  testutil::PutQuestion(two_questions, "b.example", 1);
  Bytes truncated = Query("cut.example", 1, kRD, 5);
  // Cuts into the type and class at the end of the question. The header still passes the
  // screening, so the refusal has to come from parsing.
  truncated.resize(truncated.size() - 3);
  Bytes loop = Header(5, kRD, 1, 0, 0, 0);
  // 0xC0 0x0C is a compression pointer to offset 12, where the pointer itself stands. The quick
  // reader turns it down because 0xC0 is more than the label limit of 63, and ldns then has to
  // refuse it without looping.
  loop.insert(loop.end(), {0xC0, 12, 0, 1, 0, 1});  // a name that points at itself
  Bytes limits = Query("edge.example", 1, kRD, 5);  // one answer, one authority, two additional
  // The highest counts the screening lets through. The answer count alone sends the request to
  // ldns, so this also covers a NOERROR reply from that path.
  limits[7] = 1;
  limits[9] = 1;
  limits[11] = 2;
  for (int i = 0; i < 4; ++i) Record(limits);
  Bytes missing = Query("missing.example", 1, kRD, 5);
  missing[11] = 2;  // two additional records announced, none present
  // Adds as many records as the counts announce, so the message is consistent and only the limits
  // on the counts can be the cause of a refusal.
  auto with_counts = [](std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
    Bytes b = Query("count.example", 1, kRD, 5);
    b[6] = static_cast<std::uint8_t>(an >> 8), b[7] = static_cast<std::uint8_t>(an);
    b[8] = static_cast<std::uint8_t>(ns >> 8), b[9] = static_cast<std::uint8_t>(ns);
    b[10] = static_cast<std::uint8_t>(ar >> 8), b[11] = static_cast<std::uint8_t>(ar);
    for (int i = 0; i < an + ns + ar; ++i) Record(b);
    return b;
  };

  struct Case {
    const char* what;
    Bytes req;
    int rcode;  // negative: dropped without answer
    unsigned opcode = 0;
  };
  // Some cases pin the order of the checks. A response with a bad opcode is dropped, not refused,
  // because QR is tested first; opcode 15 without a question gives NOTIMPL and not FORMERR,
  // because the opcode is tested before the counts.
  const std::vector<Case> cases = {
      {"empty", {}, -1},
      {"shorter than a header", Bytes(11, 0), -1},
      {"a response", Query("r.example", 1, kQR | kRD, 5), -1},
      {"a response with a bad opcode", Query("r.example", 1, kQR | OpcodeBits(5), 5), -1},
      {"IQUERY", Query("o.example", 1, OpcodeBits(1) | kRD, 5), LDNS_RCODE_NOTIMPL, 1},
      {"STATUS", Query("o.example", 1, OpcodeBits(2), 5), LDNS_RCODE_NOTIMPL, 2},
      {"UPDATE", Query("o.example", 1, OpcodeBits(5), 5), LDNS_RCODE_NOTIMPL, 5},
      {"opcode 15", Header(5, OpcodeBits(15), 0, 0, 0, 0), LDNS_RCODE_NOTIMPL, 15},
      {"no question", Header(5, kRD, 0, 0, 0, 0), LDNS_RCODE_FORMERR},
      {"two questions", two_questions, LDNS_RCODE_FORMERR},
      {"two answers", with_counts(2, 0, 0), LDNS_RCODE_FORMERR},
      {"two authority", with_counts(0, 2, 0), LDNS_RCODE_FORMERR},
      {"three additional", with_counts(0, 0, 3), LDNS_RCODE_FORMERR},
      {"truncated question", truncated, LDNS_RCODE_FORMERR},
      {"name pointing at itself", loop, LDNS_RCODE_FORMERR},
      {"counts say more than there is", missing, LDNS_RCODE_FORMERR},
      {"one answer, one authority, two additional", limits, LDNS_RCODE_NOERROR},
  };
  for (const auto& c : cases) {
    auto out = d_.Answer(c.req);
    if (c.rcode < 0) {
      EXPECT_FALSE(out.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.what;
    ASSERT_GE(out->size(), 12u) << c.what;
    const Bytes& b = *out;
    EXPECT_EQ(b[0], 0) << c.what;
    EXPECT_EQ(b[1], 5) << c.what;  // the request's ID
    EXPECT_TRUE(b[2] & 0x80) << c.what;
    // The opcode lies in bits 3 to 6 of the third byte, between QR on top and AA, TC and RD below.
    EXPECT_EQ((b[2] >> 3) & 0xF, c.opcode) << c.what;
    EXPECT_EQ(b[3] & 0xF, c.rcode) << c.what;
    if (c.rcode != LDNS_RCODE_NOERROR) {
      EXPECT_EQ(b.size(), 12u) << c.what << ": an error reply carries only the header";
      // Every refused request here with opcode 0 has RD set, so the bit must come back. IQUERY
      // sets it too and must not get it back.
      EXPECT_EQ((b[2] & 0x01) != 0, c.opcode == 0) << c.what << ": RD copied for QUERY";
    }
  }
}

}  // namespace
}  // namespace tw::dns

namespace tw::dns {
namespace {

using testutil::Bytes;
using testutil::Query;

// A name given as raw labels, so that any byte and any length can be in one.
Bytes Labels(const std::vector<std::string>& labels, std::uint16_t qtype) {
  Bytes b = testutil::Header(8, 0x0100, 1, 0, 0, 0);
  for (const auto& l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  testutil::Put16(b, qtype);
  testutil::Put16(b, 1);
  return b;
}

// The same request in the shape only ldns answers: a plain record added to the additional section.
Bytes LdnsShape(Bytes b) {
  b[11] = static_cast<std::uint8_t>(b[11] + 1);
  testutil::Record(b);
  return b;
}

class DnsNameRules : public ::testing::Test {
 protected:
  // Both answer paths, each on its own pool asked the same things: they must agree.
  std::optional<testutil::Reply> Ask(const Bytes& req) {
    auto fast = hand_.Answer(req);
    auto ref = ldns_.AnswerWithLdns(req);
    EXPECT_EQ(fast, ref) << "the two answer paths disagree";
    if (!fast) return std::nullopt;
    auto r = testutil::ParseReply(*fast);
    EXPECT_TRUE(r.has_value()) << "reply does not parse";
    return r;
  }
  asio::io_context io_;
  FakeDNS hand_{io_.get_executor(), "127.0.0.1:0"};
  FakeDNS ldns_{io_.get_executor(), "127.0.0.1:0"};
};

TEST_F(DnsNameRules, NamesNoHostHasGetNxdomainAndNoAddress) {
  const std::string l63(63, 'a'), l61(61, 'c');
  struct Case {
    const char* what;
    Bytes req;
    int rcode;
    std::size_t answers;
  };
  const std::vector<Case> cases = {
      {"a host name", Query("web.example", 1), LDNS_RCODE_NOERROR, 1},
      {"underscore and dashes", Query("_srv-1.-x-.example", 1), LDNS_RCODE_NOERROR, 1},
      {"a label of 63 bytes", Labels({l63, "example"}, 1), LDNS_RCODE_NOERROR, 1},
      {"a name of 253 bytes", Labels({l63, l63, l63, l61}, 1), LDNS_RCODE_NOERROR, 1},
      {"the root", Labels({}, 1), LDNS_RCODE_NXDOMAIN, 0},
      {"the root, AAAA", Labels({}, 28), LDNS_RCODE_NXDOMAIN, 0},
      {"a single label", Query("printer", 1), LDNS_RCODE_NXDOMAIN, 0},
      {"a single label, AAAA", Query("printer", 28), LDNS_RCODE_NXDOMAIN, 0},
      {"a top-level domain", Query("COM", 1), LDNS_RCODE_NXDOMAIN, 0},
      {"a space", Labels({"sp ace", "example"}, 1), LDNS_RCODE_NXDOMAIN, 0},
      {"a dot inside a label", Labels({"a.b", "example"}, 1), LDNS_RCODE_NXDOMAIN, 0},
      {"a NUL byte", Labels({std::string("a\0b", 3), "example"}, 1), LDNS_RCODE_NXDOMAIN, 0},
      {"a byte past ASCII", Labels({"caf\xc3\xa9", "example"}, 1), LDNS_RCODE_NXDOMAIN, 0},
      {"a star", Query("*.example", 1), LDNS_RCODE_NXDOMAIN, 0},
      {"a LAN reverse name", Query("1.77.168.192.in-addr.arpa", 12), LDNS_RCODE_NXDOMAIN, 0},
      {"an IPv6 reverse name", Query("1.0.0.0.ip6.arpa", 12), LDNS_RCODE_NXDOMAIN, 0},
      {"an A question under arpa", Query("web.arpa", 1), LDNS_RCODE_NXDOMAIN, 0},
      {"the fake range's zone itself", Query("18.198.in-addr.arpa", 12), LDNS_RCODE_NXDOMAIN, 0},
      // A wire name cannot carry these: malformed, not a name.
      {"a label of 64 bytes", Labels({l63 + "a", "example"}, 1), LDNS_RCODE_FORMERR, 0},
      {"a name of 254 bytes", Labels({l63, l63, l63, l61 + "c"}, 1), LDNS_RCODE_FORMERR, 0},
  };
  for (const auto& c : cases) {
    for (const Bytes& req : {c.req, LdnsShape(c.req)}) {
      auto r = Ask(req);
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->rcode, c.rcode) << c.what;
      EXPECT_EQ(r->answers.size(), c.answers) << c.what;
      EXPECT_TRUE(r->flags & 0x0080) << c.what << ": RA";
    }
  }
  // Only the four host names took addresses.
  EXPECT_EQ(hand_.Hostname(std::string_view("198.18.0.5")), std::optional<std::string>(std::string(l63) + "." + l63 + "." + l63 + "." + l61 + "."));
  EXPECT_EQ(hand_.Hostname(std::string_view("198.18.0.6")), std::nullopt);
}

TEST_F(DnsNameRules, EverySpellingOfANameGetsOneAddressAndItsOwnSpellingBack) {
  // As a 0x20 resolver asks: the same name in random letter case, on both answer paths.
  const char* spellings[] = {"web.example", "WEB.EXAMPLE", "wEb.ExAmPlE", "Web.Example."};
  for (const char* s : spellings) {
    for (const Bytes& req : {Query(s, 1), LdnsShape(Query(s, 1))}) {
      auto r = Ask(req);
      ASSERT_TRUE(r) << s;
      std::string asked(s);
      if (asked.back() != '.') asked += '.';
      EXPECT_EQ(r->questions, std::vector<std::string>{asked + "\tIN\tA"});
      EXPECT_EQ(r->answers, std::vector<std::string>{asked + "\t1\tIN\tA\t198.18.0.2"});
    }
  }
  EXPECT_EQ(hand_.Hostname(std::string_view("198.18.0.2")), "web.example.");
  EXPECT_EQ(hand_.Hostname(std::string_view("198.18.0.3")), std::nullopt);
}

TEST_F(DnsNameRules, AnOptInTheQuestionGetsOneInTheAnswer) {
  Bytes two_opts = testutil::WithOpt(testutil::WithOpt(Query("two.example", 1)));
  struct Case {
    const char* what;
    Bytes req;
    int rcode;
    std::size_t answers;
    bool edns;
    std::uint8_t ext_rcode;
  };
  const std::vector<Case> cases = {
      {"no OPT", Query("plain.example", 1), LDNS_RCODE_NOERROR, 1, false, 0},
      {"version 0", testutil::WithOpt(Query("edns.example", 1)), LDNS_RCODE_NOERROR, 1, true, 0},
      {"version 0, AAAA", testutil::WithOpt(Query("edns.example", 28)), LDNS_RCODE_NOERROR, 0, true, 0},
      {"version 0, no host", testutil::WithOpt(Query("printer", 1)), LDNS_RCODE_NXDOMAIN, 0, true, 0},
      {"version 1: BADVERS", testutil::WithOpt(Query("v1.example", 1), 1), 0, 0, true, 1},
      {"version 255: BADVERS", testutil::WithOpt(Query("v255.example", 1), 255), 0, 0, true, 1},
      {"two OPTs", two_opts, LDNS_RCODE_FORMERR, 0, false, 0},
  };
  for (const auto& c : cases) {
    auto r = Ask(c.req);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->rcode, c.rcode) << c.what;
    EXPECT_EQ(r->answers.size(), c.answers) << c.what;
    EXPECT_EQ(r->edns, c.edns) << c.what;
    if (c.edns) {
      EXPECT_EQ(r->udp_size, 1232) << c.what;
      EXPECT_EQ(r->edns_version, 0) << c.what;
      EXPECT_EQ(r->ext_rcode, c.ext_rcode) << c.what;
    }
  }
  // A version this server does not speak takes no address.
  EXPECT_EQ(hand_.Hostname(std::string_view("198.18.0.3")), "edns.example.");
  EXPECT_EQ(hand_.Hostname(std::string_view("198.18.0.4")), std::nullopt);
}

TEST_F(DnsNameRules, PtrOfAFakeAddressAnswersItsName) {
  ASSERT_TRUE(Ask(Query("Web.Example", 1)));   // 198.18.0.2
  ASSERT_TRUE(Ask(Query("api.example", 1)));   // 198.18.0.3
  struct Case {
    const char* name;
    std::uint16_t qtype;
    int rcode;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"2.0.18.198.in-addr.arpa", 12, LDNS_RCODE_NOERROR, {"2.0.18.198.in-addr.arpa.\t1\tIN\tPTR\tweb.example."}},
      {"3.0.18.198.IN-ADDR.ARPA", 12, LDNS_RCODE_NOERROR, {"3.0.18.198.IN-ADDR.ARPA.\t1\tIN\tPTR\tapi.example."}},
      {"2.0.18.198.in-addr.arpa", 1, LDNS_RCODE_NOERROR, {}},  // the name is there, no A record
      {"4.0.18.198.in-addr.arpa", 12, LDNS_RCODE_NXDOMAIN, {}},  // never handed out
      {"1.0.18.198.in-addr.arpa", 12, LDNS_RCODE_NXDOMAIN, {}},
      {"2.0.19.198.in-addr.arpa", 12, LDNS_RCODE_NXDOMAIN, {}},
      {"02.0.18.198.in-addr.arpa", 12, LDNS_RCODE_NXDOMAIN, {}},  // not how a reverse name is spelled
      {"256.0.18.198.in-addr.arpa", 12, LDNS_RCODE_NXDOMAIN, {}},
      {"2.0.18.197.in-addr.arpa", 12, LDNS_RCODE_NXDOMAIN, {}},
      {"x.2.0.18.198.in-addr.arpa", 12, LDNS_RCODE_NXDOMAIN, {}},
  };
  for (const auto& c : cases) {
    for (const Bytes& req : {Query(c.name, c.qtype), testutil::WithOpt(Query(c.name, c.qtype))}) {
      auto r = Ask(req);
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->rcode, c.rcode) << c.name;
      EXPECT_EQ(r->answers, c.answers) << c.name;
    }
  }
}

}  // namespace
}  // namespace tw::dns
