/*
 * Tests peer verification against a scripted code-signing system, so signed and unsigned helpers
 * and refused peers need no real signatures. FakeSystem supplies the hooks for the helper's own
 * team, the socket's audit token and the requirement check; a test sets their results before using
 * the verifier and reads the recorded calls afterwards. The fixture adds real Unix and TCP sockets
 * and captures the log. The requirement text and the socket test are also checked directly.
 */
#include "core/ipc/peer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logx/logx.h"

namespace tw::ipc {
namespace {

std::string WithoutNewline(std::string_view l) {
  while (!l.empty() && l.back() == '\n') l.remove_suffix(1);
  return std::string(l);
}

// A fake code-signing system that records what the check asks of it.
struct FakeSystem {
  std::string team = "ABCDE12345";
  int self_result = 0;
  int token_result = 0;
  int check_result = 0;
  // Atomic because the threaded test may enter the hook from several threads; the vectors below
  // have no lock, as that test asks only for Requirement().
  std::atomic<int> self_calls{0};
  std::atomic<int> token_calls{0};
  std::vector<std::string> checked;  // requirement texts handed to check
  std::vector<std::uint32_t> first_words;

  // The hooks keep a pointer to this object, so it must outlive every use of the verifier that
  // holds them.
  PeerSystem Hooks() {
    return PeerSystem{
        [this](char* buf, std::size_t size) {
          ++self_calls;
          // The extra byte is the NUL: a team of 10 characters needs 11 bytes, one of 64 needs 65.
          if (self_result != 0 || team.size() + 1 > size) return -1;
          std::memcpy(buf, team.c_str(), team.size() + 1);
          return 0;
        },
        [this](int, tw_audit_token* token) {
          ++token_calls;
          // The token is filled even when token_result reports a failure, so the verifier has to
          // go by the result, not the contents. The words run from 100 to 107, which makes the
          // token recognizable when it reaches the check.
          for (std::uint32_t i = 0; i < 8; ++i) token->val[i] = 100 + i;
          return token_result;
        },
        [this](const tw_audit_token* token, const char* req) {
          checked.emplace_back(req);
          first_words.push_back(token->val[0]);
          return check_result;
        },
    };
  }
};

class PeerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.push_back(WithoutNewline(l));
    });
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unix_), 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp_, 0);
  }
  void TearDown() override {
    // The sink's lambda points at this fixture and must go before the fixture does.
    logx::ResetSink();
    ::close(unix_[0]);
    ::close(unix_[1]);
    ::close(tcp_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // GoogleTest runs TearDown even after a failed ASSERT in SetUp; closing a descriptor that is
  // still -1 merely fails.
  int unix_[2] = {-1, -1};
  int tcp_ = -1;

 private:
  // Guards lines_, since the sink runs on whichever thread logs; Lines() hands out a copy for the
  // same reason.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Requirement, Text) {
  EXPECT_EQ(BuildRequirement("ABCDE12345"),
            "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier "
            "\"com.tarnwick.app\"");
  EXPECT_EQ(BuildRequirement("T", "x.y"), "anchor apple generic and certificate leaf[subject.OU] = \"T\" and identifier \"x.y\"");
}

TEST_F(PeerCheck, RequirementBuiltOnceAcrossThreads) {
  FakeSystem sys;
  PeerVerifier v(sys.Hooks());
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  // Each thread writes its own element of a vector already at full size, so no lock is needed, and
  // the joins order those writes before the reads.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = v.Requirement(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sys.self_calls.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, BuildRequirement("ABCDE12345"));
  // Equal addresses show that the text is stored once and returned by reference.
  EXPECT_EQ(&v.Requirement(), &v.Requirement());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(PeerCheck, UnsignedHelperAdmitsEveryoneAndSaysSoOnce) {
  FakeSystem sys;
  sys.self_result = -1;
  PeerVerifier v(sys.Hooks());
  EXPECT_TRUE(v.VerifyPeer(unix_[0]));
  EXPECT_TRUE(v.VerifyPeer(tcp_));
  // Even an invalid descriptor is admitted, so the unsigned case is settled before the socket is
  // looked at; token_calls stays 0 for the same reason.
  EXPECT_TRUE(v.VerifyPeer(-1));
  EXPECT_EQ(v.Requirement(), "");
  EXPECT_EQ(sys.self_calls.load(), 1);
  EXPECT_EQ(sys.token_calls.load(), 0);
  auto got = Lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with("WARN  ipc: helper is not Developer ID signed; peer verification is OFF (dev build)"))
      << got[0];
}

TEST_F(PeerCheck, TeamThatDoesNotFitCountsAsUnsigned) {
  FakeSystem sys;
  sys.team = std::string(64, 'T');  // no room for the NUL in 64 bytes
  PeerVerifier v(sys.Hooks());
  EXPECT_EQ(v.Requirement(), "");
  // A signed helper refuses a TCP socket, so being admitted here proves the unsigned path was
  // taken.
  EXPECT_TRUE(v.VerifyPeer(tcp_));
}

TEST_F(PeerCheck, Decisions) {
  struct Case {
    const char* name;
    bool use_unix;
    int token_result;
    int check_result;
    bool want;
    bool want_check_called;
    std::string want_log;  // "" = nothing logged
  };
  // In the last two rows check_result is 0, which would admit the peer if the check were reached.
  // The refusal must therefore come from the token or the kind of socket, and neither logs a line.
  const std::vector<Case> cases = {
      {"app of the same team", true, 0, 0, true, true, ""},
      {"other bundle or team", true, 0, -67050, false, true, "WARN  ipc: peer failed code requirement (OSStatus -67050)"},
      {"no code object for the peer", true, 0, -67065, false, true,
       "WARN  ipc: peer failed code requirement (OSStatus -67065)"},
      {"audit token unreadable", true, -1, 0, false, false, ""},
      {"not a Unix-domain socket", false, 0, 0, false, false, ""},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.token_result = c.token_result;
    sys.check_result = c.check_result;
    PeerVerifier v(sys.Hooks());
    // Building the requirement first, under a sink that drops everything, leaves only VerifyPeer's
    // own lines in logged.
    logx::SetSink([](std::string_view) {});
    (void)v.Requirement();
    std::vector<std::string> logged;
    logx::SetSink([&](std::string_view l) { logged.push_back(WithoutNewline(l)); });

    EXPECT_EQ(v.VerifyPeer(c.use_unix ? unix_[0] : tcp_), c.want) << c.name;
    if (c.want_check_called) {
      ASSERT_EQ(sys.checked.size(), 1u) << c.name;
      EXPECT_EQ(sys.checked[0], BuildRequirement("ABCDE12345")) << c.name;
      EXPECT_EQ(sys.first_words[0], 100u) << c.name;  // the token the system gave
    } else {
      EXPECT_TRUE(sys.checked.empty()) << c.name;
    }
    if (c.want_log.empty()) {
      EXPECT_TRUE(logged.empty()) << c.name;
    } else {
      ASSERT_EQ(logged.size(), 1u) << c.name;
      EXPECT_TRUE(logged[0].ends_with(c.want_log)) << logged[0];
    }
  }
  // The temporary fake lives until the end of the full expression, long enough for its hooks. With
  // a signed helper -1 is refused, unlike in the unsigned case.
  EXPECT_FALSE(PeerVerifier(FakeSystem().Hooks()).VerifyPeer(-1));
}

// The Unix pair and the UDP socket are both datagram sockets, so only the address family tells
// them apart; the pipe is a valid descriptor that is no socket at all.
TEST(IsUnixSocket, Kinds) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sp), 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  EXPECT_TRUE(IsUnixSocket(sp[0]));
  EXPECT_FALSE(IsUnixSocket(udp));
  EXPECT_FALSE(IsUnixSocket(pipefd[0]));
  EXPECT_FALSE(IsUnixSocket(-1));
  for (int fd : {sp[0], sp[1], udp, pipefd[0], pipefd[1]}) ::close(fd);
}

}  // namespace
}  // namespace tw::ipc
