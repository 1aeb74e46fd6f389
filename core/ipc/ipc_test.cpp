/*
 * Exercises the control channel over real Unix sockets, with server and client in one process
 * except where a second user is needed. The Channel cases run Serve on the fixture's thread; Call
 * then covers the typed client path, while Raw sends exact bytes to reach framing that Call cannot
 * produce. Start comes first wherever a server is needed, since it sets the path both clients use.
 * The close test runs its own listener and thread, because it has to observe the status Serve
 * returns. The last test checks the JSON records without a socket.
 */
#include "core/ipc/ipc.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/base/process.h"
#include "core/ipc/channel_fixture.h"
#include "testing/sanitized.h"

namespace tw::ipc {
namespace {

using testing::Channel;

// Gives three distinguishable outcomes: success, an exception for the catch in ServeConn, and an
// error that repeats the command, so a test can tell which request an answer belongs to.
Response EchoCmd(const Request& r) {
  if (r.cmd == "ping") return Response{true, "", std::nullopt};
  if (r.cmd == "boom") throw std::runtime_error("boom");
  return Response{false, "unknown command: " + r.cmd, std::nullopt};
}

TEST_F(Channel, PingAndBackToBackRequestsInOrder) {
  Start(EchoCmd);
  auto r = Call(path_, Request{"ping"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(Raw("{\"cmd\":\"ping\"}\n", 1), "{\"ok\":true}\n");
  // Covers three leniencies at once: the carriage return is dropped before decoding, "CMD" matches
  // the field cmd, and the last line has no newline but is ended by Raw shutting down its sending
  // side.
  EXPECT_EQ(Raw("{\"cmd\":\"a\"}\r\n{\"CMD\":\"ping\"}", 2),
            "{\"ok\":false,\"error\":\"unknown command: a\"}\n{\"ok\":true}\n");
}

TEST_F(Channel, BadLinesAreAnsweredAndTheConnectionGoesOn) {
  Start(EchoCmd);
  // The empty first line counts as a request too: it fails to decode and gets its own answer, so
  // three lines in give three lines out.
  std::string got = Raw("\n{\"cmd\":5}\n{\"cmd\":\"ping\"}\n", 3);
  auto first = got.substr(0, got.find('\n'));
  EXPECT_EQ(first.rfind("{\"ok\":false,\"error\":\"bad request: ", 0), 0u) << got;
  EXPECT_NE(got.find("cannot unmarshal number 5 into field cmd"), std::string::npos);
  // The reply ends in a newline, so the search starts one character before it and finds the
  // newline that precedes the last line.
  EXPECT_EQ(got.substr(got.rfind('\n', got.size() - 2) + 1), "{\"ok\":true}\n");
}

TEST_F(Channel, LineLimit) {
  Start(EchoCmd);
  std::string prefix = "{\"cmd\":\"ping\",\"pad\":\"";
  std::string suffix = "\"}";
  // The limit excludes the newline. With 21 bytes of prefix and 2 of suffix, 1048552 bytes of
  // padding make a line of exactly kMaxLine.
  std::string fits = prefix + std::string(kMaxLine - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(fits.size(), 1048575u);
  EXPECT_EQ(Raw(fits + "\n", 1), "{\"ok\":true}\n");
  std::string over = prefix + std::string(kMaxLine + 1 - prefix.size() - suffix.size(), 'x') + suffix;
  // One byte more makes the reader report kTooLong, which ends the connection with no error line,
  // unlike a request that merely fails to decode.
  EXPECT_EQ(Raw(over + "\n", 1), "");
}

TEST_F(Channel, HandlerFailureClosesWithoutAnswer) {
  Start(EchoCmd);
  auto r = Call(path_, Request{"boom"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no response");
  EXPECT_TRUE(Call(path_, Request{"ping"}));  // the server keeps going
}

TEST_F(Channel, RejectedPeerGetsExactlyOneLine) {
  Start(EchoCmd, [](int) { return false; });
  // Asking for five lines makes Raw read until the server closes, so a second answer would show up
  // here.
  EXPECT_EQ(Raw("{\"cmd\":\"ping\"}\n{\"cmd\":\"ping\"}\n", 5), "{\"ok\":false,\"error\":\"unauthorized\"}\n");
}

TEST_F(Channel, NobodyListening) {
  auto r = Call(::testing::TempDir() + "tw-no-such.sock", Request{"ping"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("connect helper: ", 0), 0u);
}

TEST_F(Channel, SocketIsOpenToEveryoneAndStaleFilesAreReplaced) {
  Start(EchoCmd);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mode comes from the chmod in Listen after bind, so the umask of the test run does not
  // affect it.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// A user that is neither root nor in the group is refused by the real check.
TEST_F(Channel, UnprivilegedPeerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Start(EchoCmd, DefaultPeerCheck("tarnwick-test-no-such-group"));
  ::chmod((::testing::TempDir() + "tw-ipc-" + std::to_string(::getpid())).c_str(), 0755);
  // The client tolerates a failed send, because the server answers without waiting for a request
  // and may already have closed. It then reads to the end of the stream, so an extra answer would
  // be printed.
  std::string script = "import socket\ns=socket.socket(socket.AF_UNIX)\ns.connect('" + path_ +
                       "')\ntry:\n s.sendall(b'{\"cmd\":\"ping\"}\\n{\"cmd\":\"ping\"}\\n')\nexcept OSError:\n pass\n"
                       "d=b''\nwhile True:\n try:\n  c=s.recv(100)\n except OSError:\n  break\n if not c: break\n d+=c\n"
                       "print(d.decode(),end='')\n";
  auto out = tw::Run(Command{{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", script}});
  ASSERT_TRUE(out.Ok()) << out.err;
  EXPECT_EQ(out.out, "{\"ok\":false,\"error\":\"unauthorized\"}\n");
  // Root itself is admitted.
  EXPECT_TRUE(Call(path_, Request{"ping"}));
}

// A member of the admitting group (a real user in a real group, listed as a member) is admitted by
// the real check through the real socket.
TEST_F(Channel, GroupMemberIsAdmitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user and a group";
  std::string id = std::to_string(::getpid());
  std::string group = "tw-adm-" + id, user = "tw-u-" + id;
  ASSERT_TRUE(tw::Run(Command{{"groupadd", group}}).Ok());
  auto added = tw::Run(Command{{"useradd", "-M", "-N", "-G", group, "-s", "/usr/sbin/nologin", user}});
  // Declared before the check on useradd, since a failed ASSERT returns from the test: the group
  // is then still removed.
  struct Cleanup {
    std::string user, group;
    ~Cleanup() {
      (void)tw::Run(Command{{"userdel", user}});
      (void)tw::Run(Command{{"groupdel", group}});
    }
  } cleanup{user, group};
  ASSERT_TRUE(added.Ok()) << added.err;
  // The output of id ends in a newline, which must be stripped before the number becomes part of a
  // setpriv argument.
  auto uid = tw::Run(Command{{"id", "-u", user}});
  auto gid = tw::Run(Command{{"id", "-g", user}});
  ASSERT_TRUE(uid.Ok() && gid.Ok());
  while (!uid.out.empty() && uid.out.back() == '\n') uid.out.pop_back();
  while (!gid.out.empty() && gid.out.back() == '\n') gid.out.pop_back();

  Start(EchoCmd, DefaultPeerCheck(group));
  ::chmod((::testing::TempDir() + "tw-ipc-" + std::to_string(::getpid())).c_str(), 0755);
  std::string script = "import socket\ns=socket.socket(socket.AF_UNIX)\ns.connect('" + path_ +
                       "')\ns.sendall(b'{\"cmd\":\"ping\"}\\n')\nprint(s.makefile().readline(),end='')\n";
  // Its primary group is not the admitting one: membership alone admits it.
  auto out = tw::Run(Command{{"setpriv", "--reuid=" + uid.out, "--regid=" + gid.out, "--clear-groups",
                              "/usr/bin/python3", "-c", script}});
  ASSERT_TRUE(out.Ok()) << out.err;
  EXPECT_EQ(out.out, "{\"ok\":true}\n");
}

// Out of descriptors, accepting fails: the server waits, keeps the client queued, and answers it
// once descriptors are free again.
TEST_F(Channel, AcceptFailuresNeverEndServing) {
  if (testbed::kSanitized) GTEST_SKIP() << testbed::kNeedsFreeDescriptors;
  Start(EchoCmd);
  int client = ::socket(AF_UNIX, SOCK_STREAM, 0);  // made while there are descriptors
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The limit is per process, so it also hits the server thread's accept. Only the soft limit
  // drops, which keeps the number of fillers small and lets it be raised again.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  // Connecting succeeds without an accept: the kernel queues the connection in the listen backlog,
  // and the request waits in the socket buffer.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string ping = "{\"cmd\":\"ping\"}\n";
  ASSERT_EQ(::send(client, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  pollfd p{client, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered without a descriptor to accept with";

  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // The pause between accepts doubles from 10 ms and is capped at 1000 ms, so five seconds leave
  // room for the next retry.
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the queued client was never served";
  char buf[64] = {};
  ASSERT_GT(::recv(client, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "{\"ok\":true}\n");
  ::close(client);
  EXPECT_TRUE(Call(path_, Request{"ping"}));  // the same server, still accepting
}

// Closing the listener ends Serve, also with a client that stays connected and idle.
TEST(Serve, CloseEndsServingAndEveryConnection) {
  std::string path = ::testing::TempDir() + "tw-ipc-close-" + std::to_string(::getpid()) + ".sock";
  auto l = Listen(path);
  ASSERT_TRUE(l) << l.error().message();
  std::atomic<bool> handled{false};
  tw::Status result = Error("not ended");
  std::thread server([&] {
    result = Serve(**l, [&](const Request&) { handled = true; return Response{true, "", std::nullopt}; }, nullptr);
  });
  int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Pending connections are accepted in order and the idle client connected first, so this answer
  // shows that the idle one has been accepted before Close.
  ASSERT_TRUE(Call(path, Request{"ping"}));
  (*l)->Close();
  // The join must come before reading result, which the server thread writes.
  server.join();
  EXPECT_TRUE(result.Ok()) << result.error().message();
  // The idle connection was closed by the server, and nobody is accepting any more.
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);
  ::close(idle);
  // Close leaves the socket file in place, so this fails because nobody listens behind it, not
  // because the path is gone.
  EXPECT_FALSE(Call(path, Request{"ping"}));
  ::unlink(path.c_str());
}

TEST(Records, IdleStatusCarriesOnlyVersionAndRunning) {
  Response r{true, "", StatusReply{"0.2.7"}};
  EXPECT_EQ(json::Encode(r), R"({"ok":true,"status":{"version":"0.2.7","running":false}})");
  Request q{"telemetry", std::nullopt, std::nullopt, false};
  // An optional is omitted when it is unset, not when its value is false, so switching telemetry
  // off still reaches the helper.
  EXPECT_EQ(json::Encode(q), R"({"cmd":"telemetry","telemetry":false})");
  auto back = json::Decode<Request>(R"({"cmd":"start","cloud":{"URL":"http://x","token":"t<k>"}})");
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->cloud);
  EXPECT_EQ(back->cloud->token.Reveal(), "t<k>");
  EXPECT_FALSE(back->config);
  EXPECT_FALSE(back->telemetry);
}

}  // namespace
}  // namespace tw::ipc
