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

std::uint16_t OpcodeBits(unsigned op) { return static_cast<std::uint16_t>(op << 11); }

class DnsAnswers : public ::testing::Test {
 protected:
  std::optional<testutil::Reply> Ask(const Bytes& req) {
    auto out = d_.Answer(req);
    if (!out) return std::nullopt;
    auto r = testutil::ParseReply(*out);
    EXPECT_TRUE(r.has_value()) << "reply does not parse";
    return r;
  }
  asio::io_context io_;
  FakeDNS d_{io_.get_executor(), "127.0.0.1:0"};
};

TEST_F(DnsAnswers, AQuestionGetsAFakeAddressWithTtlOne) {
  auto r = Ask(Query("www.example.com", 1, kRD, 0xbeef));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0xbeef);
  EXPECT_EQ(r->flags & ~0x000F, kQR | kRD);  // no AA, no RA
  EXPECT_EQ(r->rcode, 0);
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0], "www.example.com.\tIN\tA");
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0], "www.example.com.\t1\tIN\tA\t198.18.0.2");
  EXPECT_EQ(d_.Hostname(std::string_view("198.18.0.2")), "www.example.com.");

  auto again = Ask(Query("www.example.com", 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answers, r->answers);
  auto other = Ask(Query("WWW.example.com", 1));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->answers, std::vector<std::string>{"WWW.example.com.\t1\tIN\tA\t198.18.0.3"});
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
  auto near = Ask(Query("notlocalhost", 1));
  ASSERT_TRUE(near);
  EXPECT_EQ(near->answers, std::vector<std::string>{"notlocalhost.\t1\tIN\tA\t198.18.0.2"});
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
      {0, 0, kQR},
      {0, kRD, kQR | kRD},
      {0, kCD, kQR | kCD},
      {0, kRD | kCD | kAA | kRA | kAD, kQR | kRD | kCD},
      {4, kRD | kCD, kQR | OpcodeBits(4)},  // NOTIFY is handled, but copies nothing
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
  Bytes two_questions = Header(5, kRD, 2, 0, 0, 0);
  testutil::PutQuestion(two_questions, "a.example", 1);
  testutil::PutQuestion(two_questions, "b.example", 1);
  Bytes truncated = Query("cut.example", 1, kRD, 5);
  truncated.resize(truncated.size() - 3);
  Bytes loop = Header(5, kRD, 1, 0, 0, 0);
  loop.insert(loop.end(), {0xC0, 12, 0, 1, 0, 1});  // a name that points at itself
  Bytes limits = Query("edge.example", 1, kRD, 5);  // one answer, one authority, two additional
  limits[7] = 1;
  limits[9] = 1;
  limits[11] = 2;
  for (int i = 0; i < 4; ++i) Record(limits);
  Bytes missing = Query("missing.example", 1, kRD, 5);
  missing[11] = 2;  // two additional records announced, none present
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
    EXPECT_EQ((b[2] >> 3) & 0xF, c.opcode) << c.what;
    EXPECT_EQ(b[3] & 0xF, c.rcode) << c.what;
    if (c.rcode != LDNS_RCODE_NOERROR) {
      EXPECT_EQ(b.size(), 12u) << c.what << ": an error reply carries only the header";
      EXPECT_EQ((b[2] & 0x01) != 0, c.opcode == 0) << c.what << ": RD copied for QUERY";
    }
  }
}

}  // namespace
}  // namespace tw::dns
