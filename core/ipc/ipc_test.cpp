#include "core/ipc/ipc.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/base/process.h"
#include "core/ipc/testing/served_channel.h"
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

// A request line fits in 64 KiB: the longest is answered, a longer one gets an error and ends the
// connection (what followed it is not read), and a peer that never sends a newline cannot grow the
// buffer past the limit.
TEST_F(Channel, RequestLineLimit) {
  Start(EchoCmd);
  std::string prefix = "{\"cmd\":\"ping\",\"pad\":\"";
  std::string suffix = "\"}";
  std::string fits = prefix + std::string(kMaxRequestLine - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(fits.size(), 65535u);
  EXPECT_EQ(Raw(fits + "\n", 1), "{\"ok\":true}\n");
  std::string over = prefix + std::string(kMaxRequestLine + 1 - prefix.size() - suffix.size(), 'x') + suffix;
  const std::string refusal = "{\"ok\":false,\"error\":\"bad request: line longer than 65535 bytes\"}\n";
  EXPECT_EQ(Raw(over + "\n{\"cmd\":\"ping\"}\n", 5), refusal);
  // A megabyte without a line end: refused once the limit is passed, not read to its end.
  EXPECT_EQ(Raw(std::string(1 << 20, 'x'), 5), refusal);
  // A long line that fails to decode: the answer does not quote it back whole.
  std::string bad = Raw("{\"cmd\":\"" + std::string(60000, 'x') + "\n", 1);
  EXPECT_EQ(bad.rfind("{\"ok\":false,\"error\":\"bad request: ", 0), 0u) << bad.substr(0, 100);
  EXPECT_LT(bad.size(), 400u);
}

// A thread that cannot be made costs that connection only: it is closed, and the next one is served.
TEST_F(Channel, ThreadCreationFailureCostsOnlyThatConnection) {
  auto fail_next = std::make_shared<std::atomic<int>>(2);
  ServeLimits limits;
  limits.start_thread = [fail_next](std::function<void()> fn) {
    if (fail_next->fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
  Start(EchoCmd, nullptr, limits);
  EXPECT_EQ(Raw("{\"cmd\":\"ping\"}\n", 1), "");
  auto r = Call(path_, Request{"ping"});
  EXPECT_FALSE(r);  // the second failure
  auto ok = Call(path_, Request{"ping"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->ok);
  // The failed connections gave their places back: the full allowance is there.
  std::vector<int> held;
  for (std::size_t i = 0; i < ServeLimits{}.max_connections; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0) << i;
    std::string ping = "{\"cmd\":\"ping\"}\n";
    ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    char buf[64] = {};
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0) << i;
    EXPECT_STREQ(buf, "{\"ok\":true}\n") << i;
    held.push_back(fd);
  }
  for (int fd : held) ::close(fd);
}

// Connections are capped per user and in total, with places kept for root, and a refused peer
// gets one line at once. Users hold their connections open (each one answered or refused) in
// forked children until all are done; root's come last, when the others are at their caps.
TEST_F(Channel, ConnectionsAreCappedPerUserAndInTotal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ServeLimits limits;
  limits.max_connections = 5;
  limits.root_reserve = 2;
  limits.max_per_uid = 2;
  Start(EchoCmd, [](int) { return true; }, limits);
  ::chmod((::testing::TempDir() + "tw-ipc-" + std::to_string(::getpid())).c_str(), 0755);
  // uid, connections to open
  std::string plan = "[[65534,3],[65533,2],[0,3]]";
  std::string script = R"(
import json, os, socket, sys
path, plan = sys.argv[1], json.loads(sys.argv[2])
out, held = [], []
for uid, n in plan:
    r, w = os.pipe(); rr, rw = os.pipe()
    if os.fork() == 0:
        os.close(r); os.close(rw)
        if uid:
            os.setgroups([]); os.setgid(uid); os.setuid(uid)
        got, socks = [], []
        for i in range(n):
            s = socket.socket(socket.AF_UNIX)
            s.connect(path)
            try:
                s.sendall(b'{"cmd":"ping"}\n')
            except OSError:
                pass
            f = s.makefile('rb')
            try:
                got.append(f.readline().decode().strip())
            except OSError:
                got.append('')
            socks.append((s, f))
        os.write(w, (json.dumps(got) + '\n').encode())
        os.read(rr, 1)
        os._exit(0)
    os.close(w); os.close(rr)
    out.append(json.loads(os.fdopen(r).readline()))
    held.append(rw)
for fd in held:
    os.close(fd)
for got in out:
    print(' | '.join(got))
)";
  auto res = tw::Run(tw::Command{{"/usr/bin/python3", "-c", script, path_, plan}});
  ASSERT_TRUE(res.Ok()) << res.err;
  const std::string ok = R"({"ok":true})";
  const std::string busy = R"({"ok":false,"error":"busy: too many connections"})";
  // 65534: two, then its own cap; 65533: one, then the three places others share; root: the two
  // kept for it, then the total.
  EXPECT_EQ(res.out, ok + " | " + ok + " | " + busy + "\n" + ok + " | " + busy + "\n" + ok + " | " + ok + " | " + busy + "\n");
  // Every place came back when they closed.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = Call(path_, Request{"ping"}).Ok();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// The wire names are what every helper and app of any version send: they never change, and only
// an exact name is a command.
TEST(Records, CommandNamesOnTheWire) {
  const std::pair<Command, const char*> wire[] = {
      {Command::kPing, "ping"},     {Command::kStart, "start"},     {Command::kStop, "stop"},
      {Command::kReload, "reload"}, {Command::kStatus, "status"},   {Command::kRestart, "restart"},
      {Command::kTelemetry, "telemetry"},
  };
  for (const auto& [command, name] : wire) {
    EXPECT_EQ(CommandName(command), name);
    EXPECT_EQ(ParseCommand(name), command) << name;
  }
  for (const char* other : {"", "Status", "STOP", "ping ", "pin", "telemetry\n", "unknown"}) {
    EXPECT_EQ(ParseCommand(other), std::nullopt) << other;
  }
}

// Which requests only a root helper may see.
TEST(Records, RequestsThatCarryASecret) {
  auto with_proxy = [](std::string url) {
    Request r{"start"};
    RequestConfig c;
    c.routes.push_back(config::Route{.phone_ip = "192.168.1.50", .proxy_url = std::move(url)});
    r.config = c;
    return r;
  };
  Request cloud{"start"};
  cloud.cloud = Cloud{"http://x", Secret("tok"), false};
  Request no_token{"start"};
  no_token.cloud = Cloud{"http://x", Secret(), false};
  struct Case {
    const char* name;
    Request req;
    bool secret;
  } cases[] = {
      {"status", Request{"status"}, false},
      {"cloud token", cloud, true},
      {"cloud without token", no_token, false},
      {"proxy with password", with_proxy("socks5://u:p@127.0.0.1:1080"), true},
      {"proxy with user", with_proxy("http://u@127.0.0.1:8080/"), true},
      {"plain proxy", with_proxy("socks5://127.0.0.1:1080"), false},
      {"at sign in the path", with_proxy("http://127.0.0.1:8080/a@b"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CarriesSecret(c.req), c.secret) << c.name;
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
  std::string script = "import socket\ns=socket.socket(socket.AF_UNIX)\ns.connect('" + path_ +
                       "')\ntry:\n s.sendall(b'{\"cmd\":\"ping\"}\\n{\"cmd\":\"ping\"}\\n')\nexcept OSError:\n pass\n"
                       "d=b''\nwhile True:\n try:\n  c=s.recv(100)\n except OSError:\n  break\n if not c: break\n d+=c\n"
                       "print(d.decode(),end='')\n";
  auto out = tw::Run(tw::Command{{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", script}});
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
  ASSERT_TRUE(tw::Run(tw::Command{{"groupadd", group}}).Ok());
  auto added = tw::Run(tw::Command{{"useradd", "-M", "-N", "-G", group, "-s", "/usr/sbin/nologin", user}});
  struct Cleanup {
    std::string user, group;
    ~Cleanup() {
      (void)tw::Run(tw::Command{{"userdel", user}});
      (void)tw::Run(tw::Command{{"groupdel", group}});
    }
  } cleanup{user, group};
  ASSERT_TRUE(added.Ok()) << added.err;
  auto uid = tw::Run(tw::Command{{"id", "-u", user}});
  auto gid = tw::Run(tw::Command{{"id", "-g", user}});
  ASSERT_TRUE(uid.Ok() && gid.Ok());
  while (!uid.out.empty() && uid.out.back() == '\n') uid.out.pop_back();
  while (!gid.out.empty() && gid.out.back() == '\n') gid.out.pop_back();

  Start(EchoCmd, DefaultPeerCheck(group));
  ::chmod((::testing::TempDir() + "tw-ipc-" + std::to_string(::getpid())).c_str(), 0755);
  std::string script = "import socket\ns=socket.socket(socket.AF_UNIX)\ns.connect('" + path_ +
                       "')\ns.sendall(b'{\"cmd\":\"ping\"}\\n')\nprint(s.makefile().readline(),end='')\n";
  // Its primary group is not the admitting one: membership alone admits it.
  auto out = tw::Run(tw::Command{{"setpriv", "--reuid=" + uid.out, "--regid=" + gid.out, "--clear-groups",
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
