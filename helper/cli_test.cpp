// Runs the built tarnwick-helper as a user would.
#include <gtest/gtest.h>

#include "core/base/target_os.h"
#include "core/ipc/ipc.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/process.h"
#include "core/ipc/ipc.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class HelperCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& body) {
    std::string p = (dir_ / "c.json").string();
    std::ofstream(p) << body;
    return p;
  }
  ProcessOutput Helper(std::vector<std::string> args) {
    Command c;
    c.argv = {TW_HELPER_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.timeout = std::chrono::seconds(20);
    c.extra_env = {"XPC_SERVICE_NAME="};
    return tw::Run(c);
  }
  // The helper in a child of its own, with the session file, crash file and standard error
  // (err.log) in the test's directory; `args` come before "-state".
  pid_t Spawn(const std::vector<std::string>& args) {
    const std::string err_path = (dir_ / "err.log").string();
    const std::string crash = (dir_ / "crash.log").string();
    std::vector<std::string> argv = {TW_HELPER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-state");
    argv.push_back((dir_ / "session.json").string());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::unsetenv("XPC_SERVICE_NAME");
      ::setenv("TARNWICK_CRASH_FILE", crash.c_str(), 1);
      ::execv(TW_HELPER_BIN, cargv.data());
      ::_exit(127);
    }
    return pid;
  }
  fs::path dir_;
};

TEST_F(HelperCli, ConfigErrorsExitOne) {
  const std::string routes2 = R"({"routes":[{"phone_ip":"10.0.0.2","proxy_url":"http://p:1"},
                                            {"phone_ip":"10.0.0.2","proxy_url":"http://p:1"}]})";
  struct Case {
    std::string body;  // empty: use the directory itself
    std::string want;  // the whole message after "helper: config: ", or its start when it ends in '*'
  } cases[] = {
      {R"({"tun_mtu":575})", "tun_mtu 575 out of range"},
      {R"({"tun_mtu":9001})", "tun_mtu 9001 out of range"},
      {routes2, "route 1: duplicate phone_ip 10.0.0.2"},
      {R"({"routes":[{"phone_ip":"","proxy_url":""}]})", "route 0: empty phone_ip"},
      {"this is not json", "parse config @: *"},
      {"", "read config @: *"},
  };
  for (auto c : cases) {
    std::string path = c.body.empty() ? dir_.string() : Write(c.body);
    auto pos = c.want.find('@');
    if (pos != std::string::npos) c.want.replace(pos, 1, path);
    auto r = Helper({"-config", path, "-socket", (dir_ / "s.sock").string()});
    EXPECT_EQ(r.exit_code, 1) << c.want << "\n" << r.err;
    std::string prefix = "helper: config: ";
    auto at = r.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string line = r.err.substr(at + prefix.size());
    line = line.substr(0, line.find('\n'));
    if (c.want.back() == '*') {
      EXPECT_EQ(line.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << line;
    } else {
      EXPECT_EQ(line, c.want);
    }
    // The start line comes first, with the whole argument vector quoted.
    EXPECT_NE(r.err.find("helper: start v0.2.7 pid="), std::string::npos);
    EXPECT_NE(r.err.find("args=[\"" + std::string(TW_HELPER_BIN) + "\" \"-config\""), std::string::npos);
  }
}

TEST_F(HelperCli, BadOptionsAndHelp) {
  auto r = Helper({"-nope"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(r.err.find("Usage of"), std::string::npos);
  r = Helper({"-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Usage of"), std::string::npos);
}

TEST_F(HelperCli, MissingConfigStartsAndSigtermShutsDown) {
  std::string missing = (dir_ / "absent.json").string();
  std::string err_path = (dir_ / "err.log").string();
  pid_t pid = Spawn({"-config", missing, "-socket", (dir_ / "s.sock").string()});
  ASSERT_GE(pid, 0);
  auto read_err = [&] {
    std::ifstream in(err_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (int i = 0; i < 100 && read_err().find("helper: start") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "helper exited early:\n" << read_err();
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_err().find("helper: shutting down"), std::string::npos) << read_err();
}

TEST_F(HelperCli, RestartAnswersThenExits) {
  std::string sock = (dir_ / "s.sock").string();
  Command c;
  c.argv = {TW_HELPER_BIN, "-socket", sock, "-state", (dir_ / "session.json").string()};
  c.extra_env = {"XPC_SERVICE_NAME=", "TARNWICK_CRASH_FILE=" + (dir_ / "crash.log").string()};
  c.timeout = std::chrono::seconds(20);
  ProcessOutput out;
  std::thread t([&] { out = tw::Run(c); });
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = ipc::Call(sock, ipc::Request{"ping"}).Ok();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  auto r = ipc::Call(sock, ipc::Request{"restart"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->status.has_value());
  t.join();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The service manager that starts it again is the system's own.
  const char* line = ThisPlatform() == Platform::kDarwin
                         ? "helper: restart requested, exiting (launchd starts the installed version)"
                         : "helper: restart requested, exiting (systemd starts the installed version)";
  EXPECT_NE(out.err.find(line), std::string::npos) << out.err;
}

bool WaitUp(const std::string& sock);

// SIGTERM with a client connected and idle: the helper ends its connections and exits cleanly.
TEST_F(HelperCli, SigtermWithAConnectedClientShutsDownInOrder) {
  std::string sock = (dir_ / "s.sock").string();
  std::string err_path = (dir_ / "err.log").string();
  pid_t pid = Spawn({"-socket", sock});
  ASSERT_GE(pid, 0);
  auto read_err = [&] {
    std::ifstream in(err_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(WaitUp(sock)) << read_err();
  int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string ping = "{\"cmd\":\"ping\"}\n";
  ASSERT_EQ(::write(client, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  char buf[64];
  ASSERT_GT(::read(client, buf, sizeof buf), 0);  // served, and now idle

  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 200 && got == 0; ++i) {
    got = ::waitpid(pid, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "no exit within 10 s of SIGTERM:\n" << read_err();
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string err = read_err();
  EXPECT_NE(err.find("helper: shutting down"), std::string::npos) << err;
  EXPECT_EQ(err.find("serve ended"), std::string::npos) << err;
  EXPECT_EQ(::read(client, buf, sizeof buf), 0);  // the helper closed the connection
  ::close(client);
}

bool WaitUp(const std::string& sock) {
  for (int i = 0; i < 200; ++i) {
    if (ipc::Call(sock, ipc::Request{"ping"}).Ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A second helper on a live socket leaves the first one alone; a socket file nobody answers on
// (a helper that died) is taken over.
TEST_F(HelperCli, SecondHelperOnALiveSocketRefuses) {
  std::string sock = (dir_ / "s.sock").string();
  Command c;
  c.argv = {TW_HELPER_BIN, "-socket", sock, "-state", (dir_ / "session.json").string()};
  c.extra_env = {"XPC_SERVICE_NAME=", "TARNWICK_CRASH_FILE=" + (dir_ / "crash.log").string()};
  c.timeout = std::chrono::seconds(20);
  ProcessOutput first;
  std::thread t([&] { first = tw::Run(c); });
  ASSERT_TRUE(WaitUp(sock));

  auto second = Helper({"-socket", sock, "-state", (dir_ / "session.json").string()});
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_NE(second.err.find("control socket " + sock + " is in use by a running helper"), std::string::npos)
      << second.err;
  EXPECT_TRUE(ipc::Call(sock, ipc::Request{"ping"}).Ok());  // the first one still answers

  // "restart" ends the first without removing its socket file: a stale file, replaced by the next.
  ASSERT_TRUE(ipc::Call(sock, ipc::Request{"restart"}).Ok());
  t.join();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(fs::exists(sock));
  ProcessOutput third;
  std::thread t3([&] { third = tw::Run(c); });
  EXPECT_TRUE(WaitUp(sock)) << "a stale socket file kept the helper from starting";
  ASSERT_TRUE(ipc::Call(sock, ipc::Request{"restart"}).Ok());
  t3.join();
  EXPECT_EQ(third.exit_code, 0) << third.err;
}

// The operator recorded at installation (-operator, else TARNWICK_OPERATOR) is admitted by the real
// helper besides root; with no operator, or another one, the same user is refused.
TEST_F(HelperCli, OperatorIsAdmitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper checks peers only as root";
  struct Case {
    std::vector<std::string> args;
    std::string env;  // TARNWICK_OPERATOR
    std::string want;
  } cases[] = {
      {{"-operator", "65534"}, "", "{\"ok\":true}\n"},
      {{}, "65534", "{\"ok\":true}\n"},
      {{}, "", "{\"ok\":false,\"error\":\"unauthorized\"}\n"},
      {{"-operator", "1234"}, "65534", "{\"ok\":false,\"error\":\"unauthorized\"}\n"},
      {{"-operator="}, "65534", "{\"ok\":false,\"error\":\"unauthorized\"}\n"},
  };
  std::string sock = (dir_ / "s.sock").string();
  ::chmod(dir_.c_str(), 0755);
  // A refused peer may find the connection closed before it has written or read everything.
  std::string script = "import socket\ns=socket.socket(socket.AF_UNIX)\ns.connect('" + sock +
                       "')\ntry:\n s.sendall(b'{\"cmd\":\"ping\"}\\n')\nexcept OSError:\n pass\n"
                       "d=b''\nwhile not d.endswith(b'\\n'):\n try:\n  c=s.recv(100)\n except OSError:\n  break\n"
                       " if not c: break\n d+=c\nprint(d.decode(),end='')\n";
  for (const auto& c : cases) {
    Command h;
    h.argv = {TW_HELPER_BIN, "-socket", sock, "-state", (dir_ / "session.json").string()};
    h.argv.insert(h.argv.end(), c.args.begin(), c.args.end());
    h.extra_env = {"XPC_SERVICE_NAME=", "TARNWICK_CRASH_FILE=" + (dir_ / "crash.log").string(),
                   "TARNWICK_OPERATOR=" + c.env};
    h.timeout = std::chrono::seconds(20);
    ProcessOutput helper;
    std::thread t([&] { helper = tw::Run(h); });
    if (WaitUp(sock)) {
      auto out = tw::Run(Command{{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                  "-c", script}});
      EXPECT_EQ(out.out, c.want) << ::testing::PrintToString(c.args) << " TARNWICK_OPERATOR=" << c.env << out.err;
      EXPECT_TRUE(ipc::Call(sock, ipc::Request{"restart"}).Ok());
    } else {
      ADD_FAILURE() << "the helper did not come up";
    }
    t.join();
    EXPECT_EQ(helper.exit_code, 0) << helper.err;
  }

  // An operator that is not a uid keeps the helper from starting.
  Command bad;
  bad.argv = {TW_HELPER_BIN, "-socket", sock, "-state", (dir_ / "session.json").string()};
  bad.extra_env = {"XPC_SERVICE_NAME=", "TARNWICK_OPERATOR=alice"};
  bad.timeout = std::chrono::seconds(20);
  auto r = tw::Run(bad);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("helper: settings: TARNWICK_OPERATOR: invalid uid \"alice\""), std::string::npos) << r.err;
}

// A local user floods the control socket while the helper lives under a task limit (a pids cgroup,
// as systemd's TasksMax): refused peers never cost a thread, an admitted one (the operator) is held
// to its cap, and a thread the limit denies costs that connection only. The helper lives through
// it and answers root; a connection that found a thread answers too.
TEST_F(HelperCli, ConnectionFloodUnderATaskLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the flood comes from another user";
  const fs::path pids_root = "/sys/fs/cgroup/pids";
  if (!fs::exists(pids_root / "cgroup.procs")) GTEST_SKIP() << "no pids cgroup to set a task limit with";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int spare_tasks;         // above the helper's threads at rest
    bool root_during_flood;  // root is answered while the flood holds its connections
  } cases[] = {
      {"unverified user", {}, 2, true},
      {"operator at its cap", {"-operator", "65534"}, 12, true},
      {"operator past the task limit", {"-operator", "65534"}, 3, false},
  };
  const std::string flood = R"(
import os, socket, sys, time
sock, ready = sys.argv[1], sys.argv[2]
held = []
for i in range(300):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock)
        s.sendall(b'{"cmd":"status"}\n')
        held.append(s)
    except OSError:
        pass
open(ready, 'w').close()
for i in range(1200):
    if not os.path.exists(ready):
        break
    time.sleep(0.05)
)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cg = pids_root / ("tw-flood-" + std::to_string(::getpid()));
    fs::create_directory(cg);
    ::chmod(dir_.c_str(), 0755);
    const fs::path user_dir = dir_ / "flood";
    fs::create_directories(user_dir);
    ::chmod(user_dir.c_str(), 0777);
    const std::string sock = (dir_ / "s.sock").string();
    const std::string ready = (user_dir / "ready").string();

    std::vector<std::string> args = {"-socket", sock};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pid_t pid = Spawn(args);
    ASSERT_GT(pid, 0);
    std::ofstream(cg / "cgroup.procs") << pid << "\n";
    struct Cleanup {
      pid_t pid;
      fs::path cg;
      ~Cleanup() {
        if (pid > 0 && ::kill(pid, 0) == 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
        for (int i = 0; i < 100 && ::rmdir(cg.c_str()) != 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    } cleanup{pid, cg};
    ASSERT_TRUE(WaitUp(sock));
    std::size_t tasks = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++tasks;
    std::ofstream(cg / "pids.max") << tasks + static_cast<std::size_t>(c.spare_tasks) << "\n";

    ProcessOutput flooder;
    std::thread t([&] {
      flooder = tw::Run(Command{.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/usr/bin/python3", "-c", flood, sock, ready},
                                .timeout = std::chrono::seconds(120)});
    });
    bool flooded = false;
    for (int i = 0; i < 1200 && !flooded; ++i) {
      flooded = fs::exists(ready);
      if (!flooded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(flooded);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the helper died in the flood";
    if (c.root_during_flood) {
      auto st = ipc::Call(sock, ipc::Request{"status"});
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(st->ok && st->status);
    }
    fs::remove(ready);
    t.join();
    EXPECT_TRUE(flooder.Ok()) << flooder.err;

    // The flood is over: its places and threads are back, and the helper answers as before.
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      auto st = ipc::Call(sock, ipc::Request{"status"});
      answered = st && st->ok && st->status;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(answered);
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the helper died in the flood";
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    cleanup.pid = 0;
    std::ifstream in(dir_ / "err.log");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err.find("terminate"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tw
