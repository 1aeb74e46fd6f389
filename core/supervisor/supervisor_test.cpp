// The supervisor's order, rollback and bookkeeping, with every system piece replaced: a recording
// tool runner, a socket pair for the tunnel, a scripted kill switch and LAN.
#include "core/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "core/internal/firewall/testing/fake_firewall.h"
#include "core/internal/netstack/packet.h"
#include "core/internal/router/router.h"
#include "core/supervisor/forwarding_file.h"

namespace tw::supervisor {
namespace {

using firewall::testing::FakeFirewall;
using firewall::testing::FirewallCalls;

class Sup : public ::testing::Test {
 public:
  Deps MakeDeps() {
    Deps d;
    d.runner = runner;
    d.platform = Platform::kLinux;
    d.ipv6_watch.reset();  // "eth0" here is the test's word, not this machine's interface
    d.primary = [this]() -> Result<lan::Info> {
      if (!lan) return Error("no Wi-Fi or Ethernet network found");
      return *lan;
    };
    d.make_firewall = [this](Runner& r, firewall::LanSource) {
      return std::make_unique<FakeFirewall>(fw_calls, FakeFirewall::Options{.fail_enable = firewall_fails, .runner = &r});
    };
    d.create_tunnel = [this](const std::string&, int) -> Result<tunnel::Device::Created> {
      int sv[2];
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
      kernel_side = sv[1];
      ++tunnels;
      tunnel::Device::Created c;
      c.fd = sv[0];
      c.name = "utun7";
      c.mtu = 1500;
      return c;
    };
    d.probe_udp = [this](const std::vector<std::shared_ptr<const router::Upstream>>& ups, const CancelSignal&) {
      std::lock_guard lk(udp_mu);
      std::vector<std::pair<std::string, exitcheck::UdpProbe>> out;
      for (const auto& up : ups) {
        auto it = udp_answers.find(up->url);
        exitcheck::UdpProbe p{up->url, false, ""};
        if (it != udp_answers.end() && it->second == "carries") p.carries = true;
        if (it != udp_answers.end() && it->second != "carries" && it->second != "refuses") p.err = it->second;
        out.emplace_back(up->phone_ip, p);
      }
      return out;
    };
    return d;
  }
  void TearDown() override {
    if (kernel_side >= 0) ::close(kernel_side);
  }
  config::Config Cfg() {
    config::Config c = config::Default();
    c.dns_listen = "127.0.0.1:0";
    c.portal_listen = "";
    return c;
  }
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::optional<lan::Info> lan = lan::Info{"eth0", "192.168.1.2", "192.168.1.0/24"};
  bool firewall_fails = false;
  std::shared_ptr<FirewallCalls> fw_calls = std::make_shared<FirewallCalls>();
  std::vector<std::string>& events = fw_calls->lines;  // what the kill switch was asked, in order
  int tunnels = 0;
  int kernel_side = -1;
  // What a UDP probe through each proxy URL finds: "carries", "refuses" (the default) or an error.
  std::mutex udp_mu;
  std::map<std::string, std::string> udp_answers;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares the whole command, whereas the runner's Expect is scripted here with just its first
// words, such as "sysctl" and "-n".
bool Ran(const RecordingRunner& r, const std::vector<std::string>& argv) {
  for (const auto& c : r.Commands()) {
    if (c == argv) return true;
  }
  return false;
}

// Follows one session through its life: the status while it runs, a second start refused without
// harm to the first, and what is left after the stop.
TEST_F(Sup, StartStatusStop) {
  Supervisor s(MakeDeps());
  ASSERT_TRUE(s.Start(Cfg()).Ok());
  auto st = s.CurrentStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.tun_name, "utun7");
  EXPECT_EQ(st.phones, std::vector<std::string>{"192.168.1.50"});
  ASSERT_EQ(st.lanes.size(), 1u);
  EXPECT_EQ(st.lanes[0].label, "Phone 1 (placeholder)");
  EXPECT_EQ(st.lan_ip, "192.168.1.2");
  EXPECT_EQ(st.dns, "127.0.0.1:0");
  EXPECT_EQ(events, (std::vector<std::string>{"enable utun7 dns=127.0.0.1:0"}));

  auto again = s.Start(Cfg());
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.error().message(), "already running");

  EXPECT_TRUE(s.Stop().Ok());
  // The second stop finds no session and is Ok too.
  EXPECT_TRUE(s.Stop().Ok());
  EXPECT_EQ(events.back(), "disable");
  st = s.CurrentStatus();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.tun_name, "");
  EXPECT_TRUE(st.phones.empty());
  EXPECT_EQ(st.lan_ip, "192.168.1.2");  // the last session's addresses stay
  EXPECT_EQ(st.dns, "127.0.0.1:0");
}

TEST_F(Sup, DnsOnTheLanNeedsALan) {
  lan.reset();
  Supervisor s(MakeDeps());
  auto c = Cfg();
  c.dns_listen = "lan";
  auto st = s.Start(c);
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.error().message(), "this computer isn't on a Wi-Fi or Ethernet network");
  // No tunnel was made: the missing network is noticed before anything is opened.
  EXPECT_EQ(tunnels, 0);
}

// The cases fail at later and later steps, and `fw_events` shows how far each start came. A router
// or conflict error comes before the kill switch is touched. A kill switch that fails itself is
// not disabled, while a DNS or forwarding failure after it must disable it.
TEST_F(Sup, FailuresUndoWhatCameBefore) {
  struct Case {
    const char* name;
    std::function<void(Sup&, config::Config&)> arrange;
    std::string want;  // prefix of the error
    std::vector<std::string> fw_events;
  } cases[] = {
      {"router", [](Sup&, config::Config& c) { c.routes[0].proxy_url = "ftp://x:1"; },
       "router: phone 192.168.1.50 (Phone 1 (placeholder)): unsupported proxy scheme \"ftp\"", {}},
      {"conflict",
       [](Sup& t, config::Config&) {
         // The parser takes "wg0" from between " dev " and the next blank; it differs from the
         // tunnel's "utun7", so the start is refused.
         t.runner->Expect({"ip", "route", "get"}, {"198.18.0.2 via 10.0.0.1 dev wg0 src 10.0.0.2 uid 0\n", 0});
       },
       "another VPN or proxy app (like Surge or ClashX in enhanced mode) is using the same network range on wg0. "
       "Quit it or turn its enhanced mode off, then start routing again",
       {}},
      {"firewall", [](Sup& t, config::Config&) { t.firewall_fails = true; },
       "firewall: load nft table: exit status 1", {"enable utun7 dns=127.0.0.1:0"}},
      {"dns", [](Sup&, config::Config& c) { c.dns_listen = "256.0.0.1:53"; }, "dns: listen 256.0.0.1:53",
       {"enable utun7 dns=256.0.0.1:53", "disable"}},
      {"forwarding",
       [](Sup& t, config::Config& c) {
         c.ip_forward = true;
         // Reading the value fails when the engine is built but not yet running, so this case also
         // covers a teardown without an engine to wait for.
         t.runner->Expect({"sysctl", "-n"}, {"", 1});
       },
       "ip forwarding: exit status 1", {"enable utun7 dns=127.0.0.1:0", "disable"}},
  };
  for (const auto& c : cases) {
    // A fresh runner for each case, or one case's scripted replies would answer the next one's
    // commands.
    runner = std::make_shared<RecordingRunner>();
    events.clear();
    firewall_fails = false;
    auto conf = Cfg();
    c.arrange(*this, conf);
    Supervisor s(MakeDeps());
    auto st = s.Start(conf);
    ASSERT_FALSE(st.Ok()) << c.name;
    // rfind from position 0 is a prefix test: an error may say more after the part that is
    // compared.
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << c.name << ": " << st.error().message();
    EXPECT_EQ(events, c.fw_events) << c.name;
    EXPECT_FALSE(s.CurrentStatus().running) << c.name;
    // The tunnel was closed again: its kernel side sees the end.
    if (kernel_side >= 0) {
      char b;
      // 0 means the other end was closed; a tunnel still open and silent would give -1. The router
      // case never opened one, so it skips this check.
      EXPECT_EQ(::recv(kernel_side, &b, 1, MSG_DONTWAIT), 0) << c.name;
      ::close(kernel_side);
      kernel_side = -1;
    }
  }
}

// With "0" before, the start writes "1" and the stop writes "0". With "1" before, neither writes,
// since forwarding wasn't the session's doing. No file is set here, so the value is held in memory
// alone.
TEST_F(Sup, ForwardingIsSetAndPutBack) {
  struct Case {
    std::string before;
    bool written;
  } cases[] = {{"0", true}, {"1", false}};
  for (const auto& c : cases) {
    runner = std::make_shared<RecordingRunner>();
    // The newline is there because the real tool prints one; untrimmed, "1\n" would not equal "1"
    // and forwarding would be written needlessly.
    runner->Expect({"sysctl", "-n"}, {c.before + "\n", 0});
    auto conf = Cfg();
    conf.ip_forward = true;
    Supervisor s(MakeDeps());
    ASSERT_TRUE(s.Start(conf).Ok());
    EXPECT_EQ(Ran(*runner, {"sysctl", "-w", "net.ipv4.ip_forward=1"}), c.written) << c.before;
    EXPECT_TRUE(s.Stop().Ok());
    EXPECT_EQ(Ran(*runner, {"sysctl", "-w", "net.ipv4.ip_forward=0"}), c.written) << c.before;
    ::close(kernel_side);
    kernel_side = -1;
  }
  // Not asked for: neither read nor written.
  runner = std::make_shared<RecordingRunner>();
  Supervisor s(MakeDeps());
  ASSERT_TRUE(s.Start(Cfg()).Ok());
  EXPECT_TRUE(s.Stop().Ok());
  EXPECT_FALSE(Ran(*runner, {"sysctl", "-n", "net.ipv4.ip_forward"}));
}

// The forwarding file as a crashed helper leaves it, and what start, stop and the leftover clean-up
// of a new helper do with it.
TEST_F(Sup, ForwardingFromBeforeTheFirstSessionOutlivesACrash) {
  // The process id keeps test runs side by side out of each other's files.
  const std::string dir = ::testing::TempDir() + "tw-fwd-" + std::to_string(::getpid());
  // "state" doesn't exist at first, so the write must also make the directory, whose mode is
  // checked below.
  const std::string file = dir + "/state/forwarding";
  struct Case {
    std::string what;
    std::optional<std::string> kept;  // the file before the start; none: no file
    std::string now;                  // forwarding when the session starts
    bool start;                       // false: only the clean-up of a helper without a session
    // Replies for single commands, such as a restore that is refused; other writes get the
    // runner's default answer.
    std::vector<std::pair<std::vector<std::string>, RecordingRunner::Reply>> script;
    // None also when forwarding was "1" before: there is nothing to put back, so no file is
    // needed.
    std::optional<std::string> kept_while_running;
    // Compared whole and in order. In "after_a_crash" the file says "0" and the system "1", so the
    // start writes nothing and the one write is the stop's "0".
    std::vector<std::vector<std::string>> writes;  // sysctl -w runs, start and stop together
    // True where the restore failed, so that it can be tried again, and where the content was no
    // plain number and was left untouched.
    bool file_after;
  } cases[] = {
      {"off_before", std::nullopt, "0", true, {}, "0",
       {{"sysctl", "-w", "net.ipv4.ip_forward=1"}, {"sysctl", "-w", "net.ipv4.ip_forward=0"}}, false},
      {"on_before", std::nullopt, "1", true, {}, std::nullopt, {}, false},
      // A new helper's session after a crash puts back the value from before the crashed one.
      {"after_a_crash", "0", "1", true, {}, "0", {{"sysctl", "-w", "net.ipv4.ip_forward=0"}}, false},
      {"after_a_crash_and_a_reboot", "0", "0", true, {}, "0",
       {{"sysctl", "-w", "net.ipv4.ip_forward=1"}, {"sysctl", "-w", "net.ipv4.ip_forward=0"}}, false},
      // A failed restore keeps the file for the next stop.
      {"restore_fails", std::nullopt, "0", true,
       {{{"sysctl", "-w", "net.ipv4.ip_forward=0"}, {"sysctl: permission denied", 1}}}, "0",
       {{"sysctl", "-w", "net.ipv4.ip_forward=1"}, {"sysctl", "-w", "net.ipv4.ip_forward=0"}}, true},
      {"cleanup_puts_it_back", "0", "1", false, {}, std::nullopt, {{"sysctl", "-w", "net.ipv4.ip_forward=0"}},
       false},
      {"cleanup_without_a_file", std::nullopt, "1", false, {}, std::nullopt, {}, false},
      {"cleanup_restore_fails", "0", "1", false,
       {{{"sysctl", "-w", "net.ipv4.ip_forward=0"}, {"sysctl: permission denied", 1}}}, std::nullopt,
       {{"sysctl", "-w", "net.ipv4.ip_forward=0"}}, true},
      {"cleanup_ignores_a_file_it_did_not_write", "1; reboot", "1", false, {}, std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    if (c.kept) {
      // Also writes "1; reboot", which reads back as no value, so the clean-up neither runs a
      // command with it nor deletes the file.
      ASSERT_TRUE(WriteForwardingFile(file, *c.kept).Ok());
    }
    runner = std::make_shared<RecordingRunner>();
    for (const auto& [argv, reply] : c.script) runner->Expect(argv, reply);
    runner->Expect({"sysctl", "-n"}, {c.now + "\n", 0});
    auto deps = MakeDeps();
    deps.forwarding_file = file;
    Supervisor s(std::move(deps));
    if (c.start) {
      auto conf = Cfg();
      conf.ip_forward = true;
      ASSERT_TRUE(s.Start(conf).Ok()) << c.what;
      EXPECT_EQ(ReadForwardingFile(file), c.kept_while_running) << c.what;
      if (c.kept_while_running) {
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600)) << c.what;
        EXPECT_EQ(std::filesystem::status(dir + "/state").permissions(), std::filesystem::perms(0700)) << c.what;
      }
      // Drops the "enable" entry of the start, so that anything logged next comes from
      // RemoveLeftovers.
      events.clear();
      s.RemoveLeftovers();  // a running session is left alone
      EXPECT_TRUE(events.empty()) << c.what;
      // Ok in "restore_fails" too: the refused write shows only in the log and in the file that
      // stays.
      EXPECT_TRUE(s.Stop().Ok());
      ::close(kernel_side);
      kernel_side = -1;
    } else {
      events.clear();
      s.RemoveLeftovers();
      // Forwarding goes off first: a dead helper's kill switch is removed after it.
      EXPECT_EQ(events, std::vector<std::string>{"remove leftovers"}) << c.what;
      // The last command being the kill switch's proves that a forwarding write, where there is
      // one, came before it.
      EXPECT_EQ(runner->Commands().back(), (std::vector<std::string>{"kill-switch", "remove-leftovers"})) << c.what;
    }
    std::vector<std::vector<std::string>> writes;
    for (const auto& cmd : runner->Commands()) {
      // Leaves out the reads and the route lookup, which this table doesn't judge.
      if (cmd.size() > 1 && cmd[0] == "sysctl" && cmd[1] == "-w") writes.push_back(cmd);
    }
    EXPECT_EQ(writes, c.writes) << c.what;
    EXPECT_EQ(std::filesystem::exists(file), c.file_after) << c.what;
  }
  std::filesystem::remove_all(dir);
}

// Covers the start that fails at its very last step, and then a session that doesn't forward at
// all.
TEST_F(Sup, ForwardingFileOnlyWhenForwardingWasTurnedOn) {
  const std::string dir = ::testing::TempDir() + "tw-fwd-fail-" + std::to_string(::getpid());
  const std::string file = dir + "/forwarding";
  std::filesystem::remove_all(dir);
  // Turning forwarding on fails: the file just written goes again, one left by a crash stays.
  for (bool crashed_before : {false, true}) {
    if (crashed_before) {
      ASSERT_TRUE(WriteForwardingFile(file, "0").Ok());
    }
    runner = std::make_shared<RecordingRunner>();
    runner->Expect({"sysctl", "-n"}, {"0\n", 0});
    runner->Expect({"sysctl", "-w"}, {"sysctl: permission denied\n", 1});
    auto deps = MakeDeps();
    deps.forwarding_file = file;
    Supervisor s(std::move(deps));
    auto conf = Cfg();
    conf.ip_forward = true;
    auto st = s.Start(conf);
    ASSERT_FALSE(st.Ok());
    // Three layers make this text: the step's name from Start, the exit status from the runner,
    // and the tool's output with its newline trimmed.
    EXPECT_EQ(st.error().message(), "ip forwarding: exit status 1: sysctl: permission denied");
    // First round: the start wrote the file itself and removes it. Second round: it found the file
    // there and leaves it.
    EXPECT_EQ(std::filesystem::exists(file), crashed_before);
    ::close(kernel_side);
    kernel_side = -1;
  }
  // Not asked to forward: the file is neither read nor written by the session.
  runner = std::make_shared<RecordingRunner>();
  auto deps = MakeDeps();
  deps.forwarding_file = file;
  Supervisor s(std::move(deps));
  ASSERT_TRUE(s.Start(Cfg()).Ok());
  EXPECT_TRUE(s.Stop().Ok());
  // Still the "0" from the second round above, after a full start and stop.
  EXPECT_EQ(ReadForwardingFile(file), "0");
  std::filesystem::remove_all(dir);
}

// What a session changes (forwarding, the redirects that would teach a phone to bypass this
// computer), what its end puts back, and whether a guard or nothing follows the kill switch. A
// shutdown for resume leaves everything for the next helper, whose start or stop picks it up.
TEST_F(Sup, SettingsPutBackAndTheGuardThatFollows) {
  const std::string dir = ::testing::TempDir() + "tw-kept-" + std::to_string(::getpid());
  const std::string file = dir + "/forwarding";
  using Argv = std::vector<std::string>;
  const Argv fwd_read = {"sysctl", "-n", "net.ipv4.ip_forward"};
  const Argv all_read = {"sysctl", "-n", "net/ipv4/conf/all/send_redirects"};
  const Argv lan_read = {"sysctl", "-n", "net/ipv4/conf/eth0/send_redirects"};
  auto w = [](const std::string& setting) { return Argv{"sysctl", "-w", setting}; };
  enum class EndBy { kStop, kResumeThenStop, kResumeThenRestart };
  struct Case {
    std::string what;
    std::string fwd, all, lan;  // before the session
    EndBy end;
    std::string fwd_at_end;  // what forwarding reads when the end decides on a guard
    std::optional<std::vector<config::Route>> update;
    std::vector<Argv> start_writes;
    std::string file;  // while running
    std::vector<Argv> end_writes;
    std::vector<std::string> end_events;  // of the kill switch, after the first enable
  } cases[] = {
      {"off_before", "0", "1", "1", EndBy::kStop, "0", std::nullopt,
       {w("net.ipv4.ip_forward=1"), w("net/ipv4/conf/all/send_redirects=0"), w("net/ipv4/conf/eth0/send_redirects=0")},
       "net.ipv4.ip_forward=0\nnet/ipv4/conf/all/send_redirects=1\nnet/ipv4/conf/eth0/send_redirects=1\n"
       "phone 192.168.1.50\n",
       {w("net.ipv4.ip_forward=0"), w("net/ipv4/conf/all/send_redirects=1"), w("net/ipv4/conf/eth0/send_redirects=1")},
       {"disable"}},
      // A router: forwarding stays on after the stop, so the lane phones stay guarded.
      {"on_before", "1", "1", "0", EndBy::kStop, "1", std::nullopt,
       {w("net/ipv4/conf/all/send_redirects=0"), w("net/ipv4/conf/eth0/send_redirects=0")},
       "net/ipv4/conf/all/send_redirects=1\nphone 192.168.1.50\n", {w("net/ipv4/conf/all/send_redirects=1")},
       {"guard 192.168.1.50"}},
      // A phone that left the lane list is not guarded; one that joined is.
      {"on_before_lanes_changed", "1", "0", "0", EndBy::kStop, "1",
       std::vector<config::Route>{{"192.168.1.60", "socks5://127.0.0.1:1", "sixty", 6, false}},
       {w("net/ipv4/conf/all/send_redirects=0"), w("net/ipv4/conf/eth0/send_redirects=0")}, "phone 192.168.1.60\n",
       {}, {"guard 192.168.1.60"}},
      // A forwarding setting that cannot be read counts as on.
      {"unreadable_at_the_end", "0", "0", "0", EndBy::kStop, "", std::nullopt,
       {w("net.ipv4.ip_forward=1"), w("net/ipv4/conf/all/send_redirects=0"), w("net/ipv4/conf/eth0/send_redirects=0")},
       "net.ipv4.ip_forward=0\nphone 192.168.1.50\n", {w("net.ipv4.ip_forward=0")}, {"guard 192.168.1.50"}},
      {"shutdown_then_stop", "0", "1", "1", EndBy::kResumeThenStop, "0", std::nullopt,
       {w("net.ipv4.ip_forward=1"), w("net/ipv4/conf/all/send_redirects=0"), w("net/ipv4/conf/eth0/send_redirects=0")},
       "net.ipv4.ip_forward=0\nnet/ipv4/conf/all/send_redirects=1\nnet/ipv4/conf/eth0/send_redirects=1\n"
       "phone 192.168.1.50\n",
       {w("net.ipv4.ip_forward=0"), w("net/ipv4/conf/all/send_redirects=1"), w("net/ipv4/conf/eth0/send_redirects=1")},
       {"remove leftovers"}},
      {"shutdown_then_stop_on_a_router", "1", "1", "1", EndBy::kResumeThenStop, "1", std::nullopt,
       {w("net/ipv4/conf/all/send_redirects=0"), w("net/ipv4/conf/eth0/send_redirects=0")},
       "net/ipv4/conf/all/send_redirects=1\nnet/ipv4/conf/eth0/send_redirects=1\nphone 192.168.1.50\n",
       {w("net/ipv4/conf/all/send_redirects=1"), w("net/ipv4/conf/eth0/send_redirects=1")}, {"guard 192.168.1.50"}},
      // The next helper's session reads what is on now (forwarding on, redirects off) but keeps and
      // later puts back the values from before the first session.
      {"shutdown_then_start_again", "0", "1", "1", EndBy::kResumeThenRestart, "0", std::nullopt,
       {w("net.ipv4.ip_forward=1"), w("net/ipv4/conf/all/send_redirects=0"), w("net/ipv4/conf/eth0/send_redirects=0")},
       "net.ipv4.ip_forward=0\nnet/ipv4/conf/all/send_redirects=1\nnet/ipv4/conf/eth0/send_redirects=1\n"
       "phone 192.168.1.50\n",
       {w("net/ipv4/conf/all/send_redirects=0"), w("net/ipv4/conf/eth0/send_redirects=0"), w("net.ipv4.ip_forward=0"),
        w("net/ipv4/conf/all/send_redirects=1"), w("net/ipv4/conf/eth0/send_redirects=1")},
       {"enable utun7 dns=127.0.0.1:0", "disable"}},
  };
  auto writes_of = [](const RecordingRunner& r, std::size_t from) {
    std::vector<Argv> out;
    auto cmds = r.Commands();
    for (std::size_t i = from; i < cmds.size(); ++i) {
      if (cmds[i].size() > 1 && cmds[i][0] == "sysctl" && cmds[i][1] == "-w") out.push_back(cmds[i]);
    }
    return out;
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    runner = std::make_shared<RecordingRunner>();
    runner->Expect(fwd_read, {c.fwd + "\n", 0});
    runner->Expect(all_read, {c.all + "\n", 0});
    runner->Expect(lan_read, {c.lan + "\n", 0});
    events.clear();
    auto deps = MakeDeps();
    deps.forwarding_file = file;
    auto conf = Cfg();
    conf.ip_forward = true;
    conf.enforce_firewall = true;
    auto s = std::make_unique<Supervisor>(deps);
    ASSERT_TRUE(s->Start(conf).Ok()) << c.what;
    EXPECT_EQ(writes_of(*runner, 0), c.start_writes) << c.what;
    if (c.update) {
      ASSERT_TRUE(s->Update(*c.update).Ok()) << c.what;
    }
    EXPECT_EQ(ReadFile(file), c.file) << c.what;
    const std::size_t at_end = runner->Commands().size();
    events.clear();
    if (c.end == EndBy::kStop) {
      runner->Expect(fwd_read, {c.fwd_at_end + "\n", c.fwd_at_end.empty() ? 1 : 0});
      EXPECT_TRUE(s->Stop().Ok());
    } else {
      s->StopForResume();
      // Nothing put back, nothing removed: the next helper finds it all as a crash leaves it.
      EXPECT_TRUE(writes_of(*runner, at_end).empty()) << c.what;
      EXPECT_TRUE(events.empty()) << c.what;
      EXPECT_EQ(ReadFile(file), c.file) << c.what;
      s = std::make_unique<Supervisor>(deps);
      if (c.end == EndBy::kResumeThenStop) {
        runner->Expect(fwd_read, {c.fwd_at_end + "\n", 0});
        s->RemoveLeftovers();
      } else {
        runner->Expect(fwd_read, {"1\n", 0});
        runner->Expect(all_read, {"0\n", 0});
        runner->Expect(lan_read, {"0\n", 0});
        ::close(kernel_side);
        ASSERT_TRUE(s->Start(conf).Ok()) << c.what;
        EXPECT_EQ(ReadFile(file), c.file) << c.what;
        runner->Expect(fwd_read, {c.fwd_at_end + "\n", 0});
        EXPECT_TRUE(s->Stop().Ok());
      }
    }
    EXPECT_EQ(writes_of(*runner, at_end), c.end_writes) << c.what;
    EXPECT_EQ(events, c.end_events) << c.what;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
    s.reset();
    ::close(kernel_side);
    kernel_side = -1;
  }
  std::filesystem::remove_all(dir);
}

// What a kept file may hand to sysctl and to the guard's rule text.
TEST(KeptSettings, OnlyWhatASessionWrites) {
  const std::string file = ::testing::TempDir() + "tw-kept-read-" + std::to_string(::getpid());
  struct Case {
    std::string text;
    Platform platform;
    std::optional<std::vector<std::pair<std::string, std::string>>> restore;  // none: no file
    std::vector<std::string> phones;
  } cases[] = {
      {"0\n", Platform::kLinux, {{{"net.ipv4.ip_forward", "0"}}}, {}},  // as earlier versions wrote it
      {"0\n", Platform::kDarwin, {{{"net.inet.ip.forwarding", "0"}}}, {}},
      {"net.ipv4.ip_forward=0\nnet/ipv4/conf/br-lan.10/send_redirects=1\nphone 192.168.1.5\n", Platform::kLinux,
       {{{"net.ipv4.ip_forward", "0"}, {"net/ipv4/conf/br-lan.10/send_redirects", "1"}}}, {"192.168.1.5"}},
      {"net.inet.ip.forwarding=0\nnet.inet.ip.redirect=1\n", Platform::kDarwin,
       {{{"net.inet.ip.forwarding", "0"}, {"net.inet.ip.redirect", "1"}}}, {}},
      // Not ours: other settings, values that are not plain numbers, paths out of the tree, phones
      // that are not addresses.
      {"kernel.modprobe=1\nnet/ipv4/conf/../../../kernel/x/send_redirects=1\nnet.ipv4.ip_forward=1; reboot\n"
       "net/ipv4/conf/all/send_redirects=-1\nphone 1.2.3.4 }\nphone ::1\nnet.inet.ip.redirect=1\n",
       Platform::kLinux, std::nullopt, {}},
      {"1; reboot", Platform::kLinux, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::ofstream(file) << c.text;
    auto kept = ReadKeptSettings(file, c.platform);
    ASSERT_EQ(kept.has_value(), c.restore.has_value()) << c.text;
    if (!kept) continue;
    EXPECT_EQ(kept->restore, *c.restore) << c.text;
    EXPECT_EQ(kept->phones, c.phones) << c.text;
  }
  std::filesystem::remove(file);
  EXPECT_FALSE(ReadKeptSettings(file, Platform::kLinux));
}

// A start that fails after an earlier helper left its session's changes (forwarding on) keeps the
// kill switch it loaded, where one without such leftovers takes it away again.
TEST_F(Sup, FailedStartOverLeftoversKeepsTheKillSwitch) {
  const std::string dir = ::testing::TempDir() + "tw-left-" + std::to_string(::getpid());
  const std::string file = dir + "/forwarding";
  for (bool left : {false, true}) {
    std::filesystem::remove_all(dir);
    if (left) {
      ASSERT_TRUE(WriteForwardingFile(file, "0").Ok());
    }
    runner = std::make_shared<RecordingRunner>();
    events.clear();
    auto deps = MakeDeps();
    deps.forwarding_file = file;
    Supervisor s(std::move(deps));
    auto conf = Cfg();
    conf.dns_listen = "256.0.0.1:53";
    ASSERT_FALSE(s.Start(conf).Ok());
    std::vector<std::string> want{"enable utun7 dns=256.0.0.1:53"};
    if (!left) want.push_back("disable");
    EXPECT_EQ(events, want);
    EXPECT_EQ(std::filesystem::exists(file), left);
    ::close(kernel_side);
    kernel_side = -1;
  }
  std::filesystem::remove_all(dir);
}

// Walks through the three outcomes of an update: no session, routes that don't build, and a good
// swap.
TEST_F(Sup, UpdateSwapsRoutesOnly) {
  Supervisor s(MakeDeps());
  auto u = s.Update({});
  ASSERT_FALSE(u.Ok());
  EXPECT_EQ(u.error().message(), "not running");
  ASSERT_TRUE(s.Start(Cfg()).Ok());
  // The values are phone, proxy URL, label, lane and whether it is blocked.
  auto bad = s.Update({{"10.0.0.9", "ftp://x:1", "nine", 9, false}});
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.error().message().rfind("phone 10.0.0.9 (nine): ", 0), 0u);
  // A refused update changes nothing: the phone from the start is still the one routed.
  EXPECT_EQ(s.CurrentStatus().phones, std::vector<std::string>{"192.168.1.50"});
  ASSERT_TRUE(s.Update({{"10.0.0.9", "socks5://127.0.0.1:1", "nine", 9, false},
                        {"10.0.0.10", "", "ten", 10, true}})
                  .Ok());
  auto st = s.CurrentStatus();
  EXPECT_EQ(st.phones, (std::vector<std::string>{"10.0.0.10", "10.0.0.9"}));
  ASSERT_EQ(st.lanes.size(), 2u);
  EXPECT_EQ(st.lanes[0].lane, 9);
  EXPECT_TRUE(st.lanes[1].blocked);
  EXPECT_EQ(tunnels, 1);  // the tunnel stayed
}

// The reply code to an A question for `name` asked from `from` (a loopback address, host order)
// to 127.0.0.1:`port`; -1 without a reply.
int AskFrom(std::uint32_t from, std::uint16_t port, const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::vector<std::uint8_t> q = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - at));
    q.insert(q.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(dot));
    at = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::uint8_t reply[512];
  const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  return n >= 4 ? reply[3] & 0xF : -1;
}

TEST_F(Sup, TheFakeDnsKnowsTheLaneListAlsoAfterAnUpdate) {
  Deps d = MakeDeps();
  d.dns_pool.stranger_share = 1;  // one name for every source without a lane together
  Supervisor s(std::move(d));
  // A port of the system's choosing, for the test to ask at.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  ::close(probe);
  config::Config c = Cfg();
  c.dns_listen = "127.0.0.1:" + std::to_string(port);
  c.routes = {{"127.0.0.2", "socks5://127.0.0.1:1", "two", 2, false}};
  ASSERT_TRUE(s.Start(c).Ok());
  constexpr std::uint32_t kLane = 0x7F000002, kOther = 0x7F000003;
  constexpr int kNoError = 0, kRefused = 5;
  EXPECT_EQ(AskFrom(kOther, port, "first.example"), kNoError);
  EXPECT_EQ(AskFrom(kOther, port, "second.example"), kRefused) << "past the strangers' bucket";
  EXPECT_EQ(AskFrom(kLane, port, "third.example"), kNoError);
  // The phone of 127.0.0.3 joins the lane list: from now on it has a share of its own.
  ASSERT_TRUE(s.Update({{"127.0.0.2", "socks5://127.0.0.1:1", "two", 2, false},
                        {"127.0.0.3", "socks5://127.0.0.1:1", "three", 3, false}})
                  .Ok());
  EXPECT_EQ(AskFrom(kOther, port, "second.example"), kNoError);
  EXPECT_TRUE(s.Stop().Ok());
}

// Exit checks whose answers the test scripts: each call hands every checked phone the next address
// of its list ("" for a failed check), through whatever proxy URL the lane has then.
struct ScriptedExits {
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, std::size_t> next;
  ExitChecker Checker() {
    return [this](const std::vector<std::shared_ptr<const router::Upstream>>& ups, const exitcheck::Settings&,
                  const CancelSignal&) {
      std::vector<std::pair<std::string, exitcheck::Result>> out;
      for (const auto& up : ups) {
        if (up->blocked || !up->dialer) continue;
        auto& list = answers[up->phone_ip];
        std::string ip = list.at(std::min(next[up->phone_ip]++, list.size() - 1));
        exitcheck::Result r;
        r.ok = !ip.empty();
        r.ip = ip;
        r.err = ip.empty() ? "unexpected answer" : "";
        r.at = Time::Now();
        r.url = up->url;
        out.emplace_back(up->phone_ip, std::move(r));
      }
      return out;
    };
  }
};

TEST_F(Sup, AnExitAddressThatChangesThroughTheSameProxyIsAnEvent) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one per check
    bool url_changes_before_last;      // the lane moves to another proxy before the last check
    std::string from, to;              // the change shown; empty: none
    std::int64_t count;
  };
  const std::vector<Case> cases = {
      {"first check", {"203.0.113.1"}, false, "", "", 0},
      {"same address", {"203.0.113.1", "203.0.113.1"}, false, "", "", 0},
      {"rotated", {"203.0.113.1", "203.0.113.2"}, false, "203.0.113.1", "203.0.113.2", 1},
      {"rotated across a failed check", {"203.0.113.1", "", "203.0.113.3"}, false, "203.0.113.1", "203.0.113.3", 1},
      {"rotated twice", {"203.0.113.1", "203.0.113.2", "203.0.113.3"}, false, "203.0.113.2", "203.0.113.3", 2},
      {"another proxy URL", {"203.0.113.1", "203.0.113.9"}, true, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExits script;
    script.answers["192.168.1.60"] = c.answers;
    Deps d = MakeDeps();
    d.check_exits = script.Checker();
    Supervisor s(std::move(d));
    config::Config cfg = Cfg();
    cfg.routes = {{"192.168.1.60", "socks5://127.0.0.1:1", "six", 6, false}};
    ASSERT_TRUE(s.Start(cfg).Ok());
    CancelSignal cancel;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      if (c.url_changes_before_last && i + 1 == c.answers.size()) {
        ASSERT_TRUE(s.Update({{"192.168.1.60", "socks5://127.0.0.1:2", "six", 6, false}}).Ok());
      }
      s.CheckExits(cancel);
    }
    auto st = s.CurrentStatus();
    ASSERT_EQ(st.lanes.size(), 1u);
    const auto& lane = st.lanes[0];
    EXPECT_EQ(lane.exit_prev, c.from);
    EXPECT_EQ(lane.exit_new, c.to);
    EXPECT_EQ(lane.exit_changed.has_value(), !c.to.empty());
    auto taken = s.TakeExitChanges();
    if (c.count == 0) {
      EXPECT_TRUE(taken.empty());
    } else {
      ASSERT_EQ(taken.size(), 1u);
      EXPECT_EQ(taken[0].lane, 6);
      EXPECT_EQ(taken[0].count, c.count);
      EXPECT_TRUE(s.TakeExitChanges().empty()) << "counted once";
    }
    // The JSON the page reads carries nothing of it without a change.
    const std::string json = json::Encode(lane);
    EXPECT_EQ(json.find("exit_prev") != std::string::npos, !c.from.empty()) << json;
    EXPECT_TRUE(s.Stop().Ok());
  }
}

// A phone's side of the tunnel: one TCP segment to the engine, for a site the phone knows by its
// address (the proxy is dialled with it; nothing is sent there).
void SendSegment(int fd, const std::string& phone, std::uint16_t sport, std::uint8_t flags, std::uint32_t seq,
                 std::uint32_t ack, const std::string& data = "") {
  boost::system::error_code ec;
  auto src = netstack::Addr::V4(asio::ip::make_address_v4(phone, ec).to_uint());
  auto dst = netstack::Addr::V4(asio::ip::make_address_v4("203.0.113.10", ec).to_uint());
  std::vector<std::uint8_t> buf(100 + data.size());
  netstack::TcpOut t{sport, 443, seq, ack, flags, 65535,
                     static_cast<std::uint16_t>((flags & netstack::tcpflag::kSyn) ? 1400 : 0), -1};
  std::memcpy(buf.data() + 20 + netstack::TcpHeaderLen(t), data.data(), data.size());
  std::size_t n = netstack::FinishTcp(buf.data(), src, dst, t, data.size(), 1);
  ASSERT_EQ(::send(fd, buf.data(), n, 0), static_cast<ssize_t>(n));
}

// Opens a connection from `phone`:`sport` through the tunnel (the handshake only).
void ConnectThrough(int fd, const std::string& phone, std::uint16_t sport) {
  using namespace netstack::tcpflag;
  SendSegment(fd, phone, sport, kSyn, 1000, 0);
  std::vector<std::uint8_t> buf(70000);
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto ip = netstack::ParseIp({buf.data(), static_cast<std::size_t>(n)});
    if (!ip || ip->proto != netstack::kProtoTCP) continue;
    auto seg = netstack::ParseTcp(*ip);
    if (!seg || seg->dst_port != sport || seg->flags != (kSyn | kAck)) continue;
    SendSegment(fd, phone, sport, kAck, 1001, seg->seq + 1);
    return;
  }
  ADD_FAILURE() << "no SYN-ACK for port " << sport;
}

template <typename F>
bool WaitFor(F cond) {
  for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// PROXY DOWN ends with the lane's next good dial, not at the next periodic check: the failed
// check no longer shows, and a fresh one brings the exit address back.
TEST_F(Sup, AGoodDialAfterAFailedExitCheckClearsItAndChecksAgainSoon) {
  // An HTTP proxy that refuses its first tunnel and accepts the others.
  asio::io_context pio;
  tcp::acceptor acceptor(pio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::vector<std::shared_ptr<tcp::socket>> held;
  asio::co_spawn(
      pio,
      [&]() -> awaitable<void> {
        for (int n = 0;; ++n) {
          auto [ec, s] = co_await acceptor.async_accept(kUseTuple);
          if (ec) co_return;
          auto sp = std::make_shared<tcp::socket>(std::move(s));
          std::string buf;
          auto [rec, rn] = co_await asio::async_read_until(*sp, asio::dynamic_buffer(buf), "\r\n\r\n", kUseTuple);
          if (rec) continue;
          std::string answer = n == 0 ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
          (void)co_await asio::async_write(*sp, asio::buffer(answer), kUseTuple);
          held.push_back(sp);
        }
      },
      asio::detached);
  std::thread proxy_thread([&] { pio.run(); });

  // Every check fails until the third, which finds the exit address once the test lets it.
  std::mutex m;
  int calls = 0;
  Time last_failed;
  std::promise<void> gate;
  std::shared_future<void> third_may_answer = gate.get_future().share();
  auto checks = [&] {
    std::lock_guard lk(m);
    return calls;
  };
  Deps d = MakeDeps();
  d.first_check_poll = std::chrono::milliseconds(20);
  d.exit_recheck_gap = std::chrono::milliseconds(50);
  d.engine.local_subnets = [] { return std::vector<engine::Subnet>{{0, 0}}; };
  d.check_exits = [&](const std::vector<std::shared_ptr<const router::Upstream>>& ups, const exitcheck::Settings&,
                      const CancelSignal&) {
    if (checks() == 2) third_may_answer.wait_for(std::chrono::seconds(20));
    std::lock_guard lk(m);
    std::vector<std::pair<std::string, exitcheck::Result>> out;
    for (const auto& up : ups) {
      exitcheck::Result r;
      r.at = Time::Now();
      r.url = up->url;
      r.ok = ++calls >= 3;
      r.ip = r.ok ? "203.0.113.7" : "";
      r.err = r.ok ? "" : "502 Bad Gateway";
      if (!r.ok) last_failed = r.at;
      out.emplace_back(up->phone_ip, std::move(r));
    }
    return out;
  };
  Supervisor s(std::move(d));
  config::Config cfg = Cfg();
  cfg.routes = {{"192.168.1.60", url, "six", 6, false}};
  ASSERT_TRUE(s.Start(cfg).Ok());
  auto lane = [&] {
    auto st = s.CurrentStatus();
    EXPECT_EQ(st.lanes.size(), 1u);
    return st.lanes.empty() ? lanestate::Lane{} : st.lanes[0];
  };
  auto down = [](const lanestate::Lane& l) { return !l.exit_ok && !l.exit_err.empty(); };

  CancelSignal cancel;
  s.CheckExits(cancel);
  EXPECT_TRUE(down(lane()));

  // Traffic with a refused dial: the first check on traffic runs and fails too; still down.
  ConnectThrough(kernel_side, "192.168.1.60", 40001);
  ASSERT_TRUE(WaitFor([&] { return checks() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return s.TakeDialFailures().size() == 1; })) << "the first dial was refused";
  EXPECT_TRUE(down(lane()));
  EXPECT_EQ(checks(), 2) << "a refused dial is no reason to check again";
  // The next dial comes later than the failed check, also on a coarse clock.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(m);
    return Time::Now().UnixMillis() > last_failed.UnixMillis();
  }));

  // The proxy accepts the next dial: no longer down while the new check runs, and the new check
  // brings the exit address.
  ConnectThrough(kernel_side, "192.168.1.60", 40002);
  EXPECT_TRUE(WaitFor([&] { return !down(lane()); })) << "still shown down after a good dial";
  EXPECT_TRUE(lane().exit_ip.empty());
  gate.set_value();
  ASSERT_TRUE(WaitFor([&] {
    auto l = lane();
    return l.exit_ok && l.exit_ip == "203.0.113.7";
  })) << "calls: " << checks();
  EXPECT_EQ(checks(), 3);
  EXPECT_TRUE(s.Stop().Ok());

  asio::post(pio, [&] {
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& h : held) h->close(ec);
  });
  proxy_thread.join();
}

// What the page and the command line read of a lane's traffic: its bytes both ways, their rate
// and the engine that serves it, as JSON keys of the lane.
TEST_F(Sup, EachLaneSaysItsBytesTheirRateAndItsEngine) {
  // An HTTP proxy that opens the tunnel, sends a known answer and counts what it gets.
  asio::io_context pio;
  tcp::acceptor acceptor(pio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const std::string answer(5000, 'd');
  std::atomic<std::size_t> got_up{0};
  std::shared_ptr<tcp::socket> held;
  asio::co_spawn(
      pio,
      [&]() -> awaitable<void> {
        auto [ec, s] = co_await acceptor.async_accept(kUseTuple);
        if (ec) co_return;
        held = std::make_shared<tcp::socket>(std::move(s));
        std::string buf;
        auto [rec, rn] = co_await asio::async_read_until(*held, asio::dynamic_buffer(buf), "\r\n\r\n", kUseTuple);
        if (rec) co_return;
        got_up += buf.size() - rn;
        (void)co_await asio::async_write(*held, asio::buffer("HTTP/1.1 200 Connection established\r\n\r\n" + answer),
                                         kUseTuple);
        for (char b[4096];;) {
          auto [e, n] = co_await held->async_read_some(asio::buffer(b), kUseTuple);
          if (e) co_return;
          got_up += n;
        }
      },
      asio::detached);
  std::thread proxy_thread([&] { pio.run(); });

  Deps d = MakeDeps();
  d.engine.local_subnets = [] { return std::vector<engine::Subnet>{{0, 0}}; };
  Supervisor s(std::move(d));
  config::Config cfg = Cfg();
  cfg.routes = {{"192.168.1.60", url, "six", 6, false}, {"192.168.1.61", url, "seven", 7, false}};
  ASSERT_TRUE(s.Start(cfg).Ok());
  auto lanes = [&] {
    auto st = s.CurrentStatus();
    EXPECT_EQ(st.lanes.size(), 2u);
    return st.lanes.size() == 2 ? st.lanes : std::vector<lanestate::Lane>(2);
  };
  // Before any traffic: each on its engine (one here), nothing counted.
  for (const auto& l : lanes()) {
    EXPECT_EQ(l.engine, 0) << l.phone_ip;
    const std::string json = json::Encode(l);
    EXPECT_NE(json.find(R"("engine":0)"), std::string::npos) << json;
    EXPECT_EQ(json.find("bytes_"), std::string::npos) << json;
    EXPECT_EQ(json.find("rate_"), std::string::npos) << json;
  }

  ConnectThrough(kernel_side, "192.168.1.60", 40001);
  SendSegment(kernel_side, "192.168.1.60", 40001, netstack::tcpflag::kAck | netstack::tcpflag::kPsh, 1001, 0,
              std::string(1000, 'u'));
  ASSERT_TRUE(WaitFor([&] {
    auto l = lanes()[0];
    return got_up == 1000 && l.bytes_up == 1000 && l.bytes_down == 5000 && l.rate_down > 0;
  })) << json::Encode(lanes()[0]) << " proxy got " << got_up;
  auto l = lanes();
  EXPECT_EQ(l[0].conns, 1);
  EXPECT_EQ(l[0].engine, 0);
  const std::string json = json::Encode(l[0]);
  for (const char* part : {R"("bytes_up":1000)", R"("bytes_down":5000)", R"("rate_down":)", R"("engine":0)"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " not in " << json;
  }
  EXPECT_EQ(l[1].bytes_up + l[1].bytes_down, 0) << "another phone's bytes";
  EXPECT_TRUE(s.Stop().Ok());

  asio::post(pio, [&] {
    boost::system::error_code ec;
    acceptor.close(ec);
    if (held) held->close(ec);
  });
  proxy_thread.join();
}

TEST_F(Sup, WhetherALaneCarriesUdpComesFromItsProbesAtStartRouteChangesAndExitChecks) {
  auto answer = [&](const std::string& url, const std::string& a) {
    std::lock_guard lk(udp_mu);
    udp_answers[url] = a;
  };
  answer("socks5://127.0.0.1:1", "carries");
  Deps d = MakeDeps();
  d.check_exits = [](const std::vector<std::shared_ptr<const router::Upstream>>&, const exitcheck::Settings&,
                     const CancelSignal&) { return std::vector<std::pair<std::string, exitcheck::Result>>{}; };
  Supervisor s(std::move(d));
  config::Config cfg = Cfg();
  cfg.routes = {{"192.168.1.60", "socks5://127.0.0.1:1", "six", 6, false},
                {"192.168.1.61", "http://127.0.0.1:3128", "seven", 7, false}};
  ASSERT_TRUE(s.Start(cfg).Ok());
  auto udp_of = [&](const std::string& phone) {
    for (const auto& l : s.CurrentStatus().lanes) {
      if (l.phone_ip == phone) return l.udp;
    }
    return false;
  };
  // Found at start, in the background.
  ASSERT_TRUE(WaitFor([&] { return udp_of("192.168.1.60"); }));
  EXPECT_FALSE(udp_of("192.168.1.61"));
  auto lanes = s.CurrentStatus().lanes;
  EXPECT_NE(json::Encode(lanes[0]).find("\"udp\":true"), std::string::npos);
  EXPECT_EQ(json::Encode(lanes[1]).find("udp"), std::string::npos);  // left out when empty

  CancelSignal cancel;
  struct Step {
    std::string answer;
    bool udp;
  };
  // Each exit check asks again; a probe that cannot tell changes nothing.
  for (const Step& st : std::vector<Step>{{"refuses", false}, {"no answer", false}, {"carries", true}, {"no answer", true}}) {
    SCOPED_TRACE(st.answer);
    answer("socks5://127.0.0.1:1", st.answer);
    s.CheckExits(cancel);
    EXPECT_EQ(udp_of("192.168.1.60"), st.udp);
  }
  // A new proxy URL is asked about at once; until then the lane carries no UDP.
  answer("socks5://127.0.0.1:2", "carries");
  ASSERT_TRUE(s.Update({{"192.168.1.60", "socks5://127.0.0.1:2", "six", 6, false}}).Ok());
  ASSERT_TRUE(WaitFor([&] { return udp_of("192.168.1.60"); }));
  EXPECT_TRUE(s.Stop().Ok());
}

TEST_F(Sup, NoSessionNoChecks) {
  Supervisor s(MakeDeps());
  CancelSignal cancel;
  s.CheckExits(cancel);
  EXPECT_TRUE(s.TakeDialFailures().empty());
  EXPECT_TRUE(s.TakeExitChanges().empty());
}

}  // namespace
}  // namespace tw::supervisor

namespace tw::supervisor {
namespace {

TEST(Platform, RouteInterfaceAndForwardingCommands) {
  EXPECT_EQ(ParseRouteInterface(Platform::kLinux, "198.18.0.2 dev utun0 src 10.84.0.1 uid 0\n    cache\n"), "utun0");
  EXPECT_EQ(ParseRouteInterface(Platform::kLinux, "RTNETLINK answers: Network is unreachable\n"), std::nullopt);
  EXPECT_EQ(ParseRouteInterface(Platform::kDarwin, "   route to: 198.18.0.2\n  interface: en0 \n"), "en0");
  EXPECT_EQ(ParseRouteInterface(Platform::kDarwin, "route: writing to routing socket: not in table\n"), std::nullopt);
  EXPECT_EQ(ForwardingReadArgs(Platform::kDarwin),
            (std::vector<std::string>{"/usr/sbin/sysctl", "-n", "net.inet.ip.forwarding"}));
  EXPECT_EQ(ForwardingWriteArgs(Platform::kDarwin, "0"),
            (std::vector<std::string>{"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"}));
  EXPECT_EQ(RouteLookupArgs(Platform::kDarwin), (std::vector<std::string>{"/sbin/route", "-n", "get", "198.18.0.2"}));
  EXPECT_EQ(RedirectNames(Platform::kDarwin, "en0"), std::vector<std::string>{"net.inet.ip.redirect"});
  EXPECT_EQ(RedirectNames(Platform::kLinux, "br-lan.10"),
            (std::vector<std::string>{"net/ipv4/conf/all/send_redirects", "net/ipv4/conf/br-lan.10/send_redirects"}));
  for (const char* bad : {"../x", "..", "a b", ""}) {
    EXPECT_EQ(RedirectNames(Platform::kLinux, bad), std::vector<std::string>{"net/ipv4/conf/all/send_redirects"});
    EXPECT_FALSE(IsKeptSetting(Platform::kLinux, std::string("net/ipv4/conf/") + bad + "/send_redirects")) << bad;
  }
  EXPECT_EQ(SysctlWriteArgs(Platform::kDarwin, "net.inet.ip.redirect", "0"),
            (std::vector<std::string>{"/usr/sbin/sysctl", "-w", "net.inet.ip.redirect=0"}));
}

}  // namespace
}  // namespace tw::supervisor
