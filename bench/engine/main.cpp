// Engine benchmark: the packet engine's path against the kernel's, on the same hosts and the same
// proxy, and prints figures.
//
//   engine  phone -> gateway kernel -> TUN -> engine -> SOCKS5 proxy -> server
//   direct  phone -> gateway kernel (forwarding) ---> SOCKS5 proxy -> server
//
// It builds network namespaces of its own (one phone, the gateway, an "internet" host running
// Debian's dante and our sink/source server), runs the engine in a process of its own in the
// gateway namespace, and drives load from the phone. Needs root. Everything it starts or creates is
// removed at the end, also on Ctrl-C.
//
//   engine_bench [--seconds S] [--idle N,N...] [--no-proxy-idle] [--no-offload] [--queues N] [--gateway-cpus LIST]
//                [--cases down1,up1,down8,up8,loss,rate,newconn,share,latency,idle,burst,udp,fair]
//
// "loss" is a download with 0.1%, 1% and 3% of the phone's TCP packets dropped at random each way
// (an nftables rule in the phone's namespace: both paths lose the same). "newconn" times phone B's
// new connections with one small request and answer, one at a time, idle and while phone A runs 8
// bulk downloads. "burst" opens 1000 connections at once from one phone and times their connects,
// with the SYNs the phone had to send again. "share" runs 4 downloads on each of two phones at once and compares their rates.
// "udp" sends datagram echoes to a fake address (engine: the engine carries them through the
// proxy's UDP relay) or through the relay from the phone itself (direct), 1 and 64 in flight.
// "fair" puts both phones on one engine: each runs 100 kept-alive connections of back-to-back
// requests, phone A for answers of one size and phone B of another, and their shares are printed;
// then a download on phone A beside phone B's requests, against the same download alone.
//
// The same binary plays the other roles: "server", "gateway" and "load" (see roles.h).
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "bench/engine/roles.h"
#include "bench/proxy/udp_echo_load.h"
#include "core/base/cpus.h"
#include "core/base/process.h"
#include "testing/netns.h"

namespace tw::bench {

// A flag takes the next word as its value unless that word starts with "--"; otherwise it gets
// "1". So "--idle 500 --no-offload" gives --idle = 500 and --no-offload = 1. A repeated flag keeps
// its last value, which Bench::Load relies on to override its defaults.
std::map<std::string, std::string> ParseFlags(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
      out[args[i]] = args[i + 1];
      ++i;
    } else {
      out[args[i]] = "1";
    }
  }
  return out;
}

// Sets the soft and the hard limit to n together. If that is refused, the soft limit is raised to
// the present hard one, and the caller is not told how far it got.
void RaiseNofile(std::uint64_t n) {
  rlimit rl{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
  if (::setrlimit(RLIMIT_NOFILE, &rl) == 0) return;
  // Not allowed to raise the hard limit: go as far as it allows.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Returns the resident memory in KB, or -1 when the process is gone or its status has no such
// line. std::stol skips the blanks before the number and stops at the unit after it.
long RssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

namespace {

using namespace std::chrono_literals;
using testbed::Topology;

using Clock = std::chrono::steady_clock;

constexpr int kServerPort = 9000;
constexpr int kProxyPort = 1080;
constexpr const char* kAllCases = "down1,up1,down8,up8,loss,rate,newconn,share,latency,idle,burst,udp,fair";

// Ctrl-C: a thread of its own takes the signal, cancels the child that runs and flags the rest.
std::atomic<bool> g_interrupted{false};
// Guards g_running, which ExecIn sets and clears while the signal thread may be cancelling through
// it.
std::mutex g_mu;
std::shared_ptr<CancelSignal> g_running;

// Deliberately not a std::exception: handlers for ordinary errors don't catch it, and Orchestrate
// turns it into exit code 130.
struct Interrupted {};

void CheckInterrupt() {
  // Output piped into a reader that went away (`| head`): stop and clean up as on Ctrl-C.
  if (std::ferror(stdout)) g_interrupted = true;
  // Throwing unwinds the stack to Orchestrate, and on the way the Bench destructor stops the
  // processes.
  if (g_interrupted) throw Interrupted{};
}

// Sleeps in steps of at most 20 ms, so an interrupt is noticed within about one step even in a
// long wait. The total can run over d by up to a step.
void SleepChecked(std::chrono::milliseconds d) {
  for (auto until = Clock::now() + d; Clock::now() < until;) {
    CheckInterrupt();
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 20ms));
  }
}

// Has to run before other threads are created: they inherit the blocked mask, which leaves sigwait
// as the one place where these signals arrive. If a thread had them unblocked, the default action
// could end the process without cleanup.
void StartSignalThread() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a closed output shows as a write error instead
  std::thread([set] {
    int sig = 0;
    // Takes one signal, after which the thread ends. Further ones stay blocked and pending, so
    // pressing Ctrl-C again does not cut the cleanup short.
    sigwait(&set, &sig);
    std::fprintf(stderr, "\nengine_bench: interrupted, cleaning up\n");
    // The flag is set before g_running is looked at, while ExecIn publishes its handle before it
    // checks the flag. Whichever comes first, a command about to start is either cancelled or not
    // started.
    g_interrupted = true;
    std::lock_guard lk(g_mu);
    if (g_running) g_running->Cancel();
  }).detach();
}

// The resolved path works whatever the current directory is and however the program was called,
// which matters because the same binary is started again for the other roles.
std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs a command inside a namespace; Ctrl-C ends it.
ProcessOutput ExecIn(const std::string& ns, std::vector<std::string> argv, int timeout_s) {
  Command c;
  c.argv = {"ip", "netns", "exec", ns};
  c.argv.insert(c.argv.end(), argv.begin(), argv.end());
  c.timeout = std::chrono::seconds(timeout_s);
  // A fresh signal for each command, so a cancellation meant for an earlier one cannot end this
  // one.
  c.cancel = std::make_shared<CancelSignal>();
  {
    std::lock_guard lk(g_mu);
    g_running = c.cancel;
  }
  // Must come after the handle is published; checked earlier, an interrupt falling between the two
  // steps would find nothing to cancel and the command would run on.
  CheckInterrupt();
  auto r = Run(c);
  {
    std::lock_guard lk(g_mu);
    g_running.reset();
  }
  // A cancelled command ends as an interrupt here, before its caller can take the broken result
  // for an ordinary failure.
  CheckInterrupt();
  return r;
}

// "key value key value ..." as printed by the load role; a quoted value runs to its closing quote.
std::map<std::string, std::string> ParsePairs(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string key;
  while (in >> key) {
    std::string val;
    in >> std::ws;
    // For example, failed 1 error "Connection refused" gives failed = 1 and error = Connection
    // refused, without the quotes. A last key with no value gets an empty string.
    if (in.peek() == '"') {
      in.get();
      std::getline(in, val, '"');
    } else {
      in >> val;
    }
    out[key] = val;
  }
  return out;
}

// A missing key or a value that is no number counts as 0, so callers that divide by a result guard
// against zero first. Text after the number, such as a newline, is ignored.
double Num(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
}

// CPU time of one process (user, system), and of the whole machine, in seconds.
struct ProcCpu {
  double user = 0, sys = 0;
};
// Sums since the process started, so callers take the difference of two readings. A process that
// is gone gives zeros.
ProcCpu ProcCpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in brackets and may itself contain blanks or brackets, so
  // counting fields is reliable only after the last closing one.
  auto p = s.rfind(')');
  if (p == std::string::npos) return {};
  // Skips the bracket and the blank after it, which puts the reader at field 3.
  std::istringstream rest(s.substr(p + 2));
  std::string f;
  double ut = 0, st = 0;
  for (int i = 3; rest >> f; ++i) {  // field 3 is the state
    // Fields 14 and 15 are the user and system time in clock ticks; at 100 ticks a second, 250
    // ticks are 2.5 s.
    if (i == 14) ut = std::stod(f);
    if (i == 15) {
      st = std::stod(f);
      break;
    }
  }
  auto tck = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {ut / tck, st / tck};
}

struct MachineCpu {
  double busy = 0, total = 0;
};
// Over the CPUs the run may use (a taskset run: only those).
MachineCpu ReadMachineCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  bool pinned = ::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) < ::sysconf(_SC_NPROCESSORS_ONLN);
  std::ifstream in("/proc/stat");
  MachineCpu m;
  std::string line;
  while (std::getline(in, line) && line.rfind("cpu", 0) == 0) {
    std::istringstream fields(line);
    std::string cpu;
    fields >> cpu;
    if (pinned ? cpu == "cpu" || !CPU_ISSET(std::stoi(cpu.substr(3)), &set) : cpu != "cpu") continue;
    for (int i = 0; i < 8; ++i) {
      double v = 0;
      fields >> v;
      m.total += v;
      if (i != 3 && i != 4) m.busy += v;  // idle, iowait
    }
  }
  m.busy /= static_cast<double>(::sysconf(_SC_CLK_TCK));
  m.total /= static_cast<double>(::sysconf(_SC_CLK_TCK));
  return m;
}

// A file that does not exist reads as an empty string, which lets callers poll a log that may not
// have been created yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One snapshot of cumulative counters; cases read one before and one after a run and subtract. A
// counter that is not there reads as 0.
struct Counters {
  std::map<std::string, std::string> v;
  double operator[](const std::string& k) const { return Num(v, k); }
};

class Bench {
 public:
  Bench(double seconds, std::vector<int> idle, bool no_proxy_idle, bool no_offload, std::string queues, std::string gateway_cpus)
      : ms_(static_cast<int>(seconds * 1000)),
        idle_(std::move(idle)),
        no_proxy_idle_(no_proxy_idle),
        no_offload_(no_offload),
        queues_(std::move(queues)),
        gateway_cpus_(std::move(gateway_cpus)),
        topo_(2) {}

  void Setup() {
    const auto& dir = topo_.Dir();
    for (const auto& ns : {topo_.Gw(), topo_.Inet(), topo_.Phone(0), topo_.Phone(1)}) {
      // Wide port range and room in the accept queues: the connection-rate case opens many
      // connections in a few seconds, and each leaves a TIME-WAIT behind. Bounded TIME-WAITs: on
      // a fast machine the rate case's runs otherwise take every port from the proxy to the
      // server, so the run after it (and the cases after it) timed the kernel's port search.
      for (const char* kv : {"net.ipv4.ip_local_port_range=1024 65535", "net.core.somaxconn=8192",
                             "net.ipv4.tcp_max_syn_backlog=8192", "net.ipv4.tcp_tw_reuse=1",
                             "net.ipv4.tcp_max_tw_buckets=4096"}) {
        ExecIn(ns, {"sysctl", "-qw", kv}, 10);
      }
    }
    ExecIn(topo_.Gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"}, 10);

    server_ = testbed::Background(topo_.Inet(), {SelfExe(), "server", "--listen", Topology::kInet, "--port",
                                             std::to_string(kServerPort)},
                              dir + "/server.log");
    std::ofstream(dir + "/danted.conf") << "logoutput: stderr\ninternal: " << Topology::kInet << " port = "
                                        << kProxyPort << "\nexternal: " << Topology::kInet
                                        << "\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                                           "user.unprivileged: nobody\n"
                                           "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                           "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    proxy_ = testbed::Background(topo_.Inet(), {"danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid"},
                             dir + "/danted.log");
    for (int port : {kServerPort, kProxyPort}) {
      CheckInterrupt();
      if (!topo_.WaitListening(topo_.Gw(), Topology::kInet, port)) {
        throw std::runtime_error(fmt::format("nothing listens on {}:{} (see {})", Topology::kInet, port, dir));
      }
    }
    StartGateway(false);
  }

  // `queues`: the gateway's engines; empty: as the command line says.
  void StartGateway(bool no_proxy, const std::string& queues = {}) {
    gateway_.Stop();
    log_ = topo_.Dir() + "/gateway-" + std::to_string(++gateways_) + ".log";
    std::vector<std::string> argv = {SelfExe(),
                                     "gateway",
                                     "--phone",
                                     Topology::PhoneIp(0) + "," + Topology::PhoneIp(1),
                                     "--proxy",
                                     fmt::format("socks5://{}:{}", Topology::kInet, kProxyPort),
                                     "--target",
                                     Topology::kInet};
    if (no_proxy) argv.push_back("--no-proxy");
    if (no_offload_) argv.push_back("--no-offload");
    if (!queues.empty() || !queues_.empty()) argv.insert(argv.end(), {"--queues", queues.empty() ? queues_ : queues});
    if (!gateway_cpus_.empty()) argv.insert(argv.begin(), {"taskset", "-c", gateway_cpus_});
    gateway_ = testbed::Background(topo_.Gw(), argv, log_);
    for (int i = 0; i < 250; ++i) {
      if (ReadFile(log_).find("ready") != std::string::npos) return;
      if (!gateway_.Running()) break;
      SleepChecked(20ms);
    }
    throw std::runtime_error("gateway did not start: " + ReadFile(log_));
  }

  // The gateway's "ready NAME offloads on|off engines N" as pairs.
  std::map<std::string, std::string> ReadyLine() {
    std::string log = ReadFile(log_);
    // The word "ready" becomes a key as well, with the TUN's name as its value: "ready tun0
    // offloads on engines 4" gives ready = tun0, offloads = on and engines = 4.
    auto p = log.find("ready ");
    if (p == std::string::npos) return {};
    return ParsePairs(log.substr(p, log.find('\n', p) - p));
  }

  // One run of the load role; `engine` picks the path.
  std::map<std::string, std::string> Load(bool engine, std::vector<std::string> args, int phone = 0) {
    // The fake network number goes up with each run, starting at 198.18.1, so no run reuses the
    // fake addresses of an earlier one. The direct path gets the same flags but does not use that
    // one.
    std::vector<std::string> argv = {SelfExe(),
                                     "load",
                                     "--via",
                                     engine ? "engine" : "direct",
                                     "--fake-net",
                                     fmt::format("198.18.{}", ++fake_net_),
                                     "--server",
                                     Topology::kInet,
                                     "--port",
                                     std::to_string(kServerPort),
                                     "--proxy",
                                     fmt::format("socks5://{}:{}", Topology::kInet, kProxyPort),
                                     "--ms",
                                     std::to_string(ms_)};
    // Appended last so that a flag given by the caller wins over the default above; NewConn passes
    // its own --ms this way.
    argv.insert(argv.end(), args.begin(), args.end());
    // CPU readings are taken on both sides of the whole command. They include starting the load
    // process, and with two loads at once they include the work of both.
    auto gw0 = ProcCpu(gateway_.Pid());
    auto m0 = ReadMachineCpu();
    auto t0 = Clock::now();
    // The time limit grows with the length of a case: at 3000 ms it is 123 s.
    auto r = ExecIn(topo_.Phone(phone), argv, 120 + ms_ / 1000);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    auto m1 = ReadMachineCpu();
    // This is for a load process that failed as a whole. Single failed connections come back as a
    // count and are only reported further down.
    if (!r.Ok()) throw std::runtime_error(fmt::format("load {}: {} {}", fmt::join(args, " "), r.error->message(), r.err));
    auto out = ParsePairs(r.out);
    auto gw1 = ProcCpu(gateway_.Pid());
    // CPU seconds per second of wall time, that is, in cores: 1.5 means one and a half cores kept
    // busy. machine_busy is different, a share of all CPUs between 0 and 1.
    out["engine_user"] = fmt::format("{:.3f}", (gw1.user - gw0.user) / wall);
    out["engine_sys"] = fmt::format("{:.3f}", (gw1.sys - gw0.sys) / wall);
    out["engine_cpu"] = fmt::format("{:.3f}", (gw1.user + gw1.sys - gw0.user - gw0.sys) / wall);
    out["machine_busy"] = fmt::format("{:.3f}", (m1.busy - m0.busy) / std::max(1e-9, m1.total - m0.total));
    if (Num(out, "failed") > 0) {
      std::fprintf(stderr, "  (%s via %s: %s failures, first: %s)\n", fmt::format("{}", fmt::join(args, " ")).c_str(),
                   engine ? "engine" : "direct", out["failed"].c_str(), out["error"].c_str());
    }
    return out;
  }

  // The engine's counters, the packets the kernel dropped at the TUN because the engine was not
  // reading, and the phone's TCP retransmissions.
  Counters ReadCounters() {
    auto count_lines = [&] {
      std::size_t n = 0;
      // Each hit moves p one further, so the next search starts behind it and the loop ends when
      // nothing more is found.
      for (std::size_t p = 0; (p = ReadFile(log_).find("counters ", p)) != std::string::npos; ++p) ++n;
      return n;
    };
    // Counted before the signal is sent, because the new line is recognised by the count going up.
    std::size_t before = count_lines();
    ::kill(gateway_.Pid(), SIGUSR1);
    // Waits up to about 1 s for the gateway to write its counters.
    for (int i = 0; i < 100 && count_lines() == before; ++i) SleepChecked(10ms);
    std::string log = ReadFile(log_);
    Counters c;
    // The last such line is the newest; the 9 characters skipped below are the word "counters" and
    // its blank.
    auto p = log.rfind("counters ");
    if (p != std::string::npos) c.v = ParsePairs(log.substr(p + 9, log.find('\n', p) - p - 9));
    std::string tun = ReadyLine()["ready"];
    // Under "ip netns exec" /sys shows the devices of that namespace; read from this process, it
    // would not list the gateway's TUN.
    auto drops = ExecIn(topo_.Gw(), {"cat", "/sys/class/net/" + tun + "/statistics/tx_dropped"}, 10);
    c.v["tun_dropped"] = drops.out.empty() ? "0" : drops.out;
    c.v["phone_retrans"] = std::to_string(PhoneRetransmits());
    return c;
  }

  double PhoneRetransmits() { return PhoneCounter("/proc/net/snmp", "Tcp:", "RetransSegs"); }

  // A counter of the phone's kernel: in `file`, a line of names after `prefix`, then its values.
  double PhoneCounter(const std::string& file, const std::string& prefix, const std::string& want) {
    auto text = ExecIn(topo_.Phone(0), {"cat", file}, 10).out;
    std::istringstream in(text);
    std::string names, values, line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) != 0) continue;
      if (names.empty()) {
        names = line;
      } else {
        values = line;
        break;
      }
    }
    std::istringstream n(names), v(values);
    std::string name, val;
    while (n >> name && v >> val) {
      if (name == want) return std::stod(val);
    }
    return 0;
  }

  // 1000 connects at once from one phone: none may wait for a SYN sent again (a second each).
  void Burst() {
    constexpr int kCount = 1000;
    std::printf("\n%-22s %9s %9s %8s\n", "burst of 1000 (ms)", "engine", "direct", "target");
    std::map<std::string, std::string> r[2];
    double syn_again[2] = {0, 0};
    for (bool engine : {true, false}) {
      double s0 = PhoneCounter("/proc/net/netstat", "TcpExt:", "TCPSynRetrans");
      r[engine ? 0 : 1] = Load(engine, {"--mode", "burst", "--count", std::to_string(kCount)});
      syn_again[engine ? 0 : 1] = PhoneCounter("/proc/net/netstat", "TcpExt:", "TCPSynRetrans") - s0;
    }
    for (const char* q : {"connect_p50_us", "connect_p99_us", "connect_max_us", "answer_p99_us"}) {
      std::string name = std::string(q).substr(0, std::string(q).size() - 3);
      std::replace(name.begin(), name.end(), '_', ' ');
      std::printf("  %-20s %9.1f %9.1f %8s\n", name.c_str(), Num(r[0], q) / 1000, Num(r[1], q) / 1000,
                  std::string(q) == "connect_p99_us" ? "<= 100" : "");
    }
    std::printf("  %-20s %9.0f %9.0f %8s\n", "SYNs sent again", syn_again[0], syn_again[1], "0");
    std::printf("      %s / %s connections (failed %s / %s)\n", r[0]["done"].c_str(), r[1]["done"].c_str(),
                r[0]["failed"].c_str(), r[1]["failed"].c_str());
    std::fflush(stdout);
    bool met = Num(r[0], "connect_p99_us") <= 100000 && syn_again[0] == 0 && Num(r[0], "done") == kCount;
    summary_.push_back(fmt::format("{:<28} p99 {:.1f} ms, {:.0f} SYNs sent again (target <= 100 ms, none): {}",
                                   "burst of 1000 connects", Num(r[0], "connect_p99_us") / 1000, syn_again[0], Met(met)));
  }

  // Datagram echoes of 1200 bytes with 1 and with 64 in flight, engine against the phone using
  // the proxy's UDP relay itself.
  void Udp() {
    if (ReadyLine()["udp"] != "on") {
      std::printf("\nudp: the gateway's probe found no UDP through the proxy (see %s)\n", log_.c_str());
      return;
    }
    std::printf("\n%-22s %9s %9s %7s\n", "udp echo, 1200 B", "engine", "direct", "ratio");
    for (const char* window : {"1", "64"}) {
      auto e = Load(true, {"--mode", "udp", "--size", "1200", "--window", window});
      auto d = Load(false, {"--mode", "udp", "--size", "1200", "--window", window});
      auto rate = [](const std::map<std::string, std::string>& m) {
        double secs = Num(m, "secs");
        return secs > 0 ? Num(m, "echoed") / secs : 0.0;
      };
      auto loss = [](const std::map<std::string, std::string>& m) {
        double sent = Num(m, "sent");
        return sent > 0 ? 100 * (sent - Num(m, "echoed")) / sent : 0.0;
      };
      double re = rate(e), rd = rate(d);
      std::printf("  %-20s %9.0f %9.0f %6.0f%%\n", fmt::format("{} in flight, /s", window).c_str(), re, rd,
                  Ratio(re, rd) * 100);
      std::printf("      loss %.3f%% (direct %.3f%%), of it in the first %zu datagrams %.0f (direct %.0f); rtt p50 %.0f us, p99 %.0f us (direct %.0f, %.0f); engine process "
                  "%.0f%% of a core; machine busy %.0f%% (direct run %.0f%%)\n",
                  loss(e), loss(d), kStart, Num(e, "lost_at_start"), Num(d, "lost_at_start"), Num(e, "p50_us"), Num(e, "p99_us"), Num(d, "p50_us"), Num(d, "p99_us"),
                  Num(e, "engine_cpu") * 100, Num(e, "machine_busy") * 100, Num(d, "machine_busy") * 100);
    }
    std::fflush(stdout);
  }

  void Run(const std::set<std::string>& cases) {
    // Other work on the machine takes CPU from both paths alike, but lowers every figure.
    auto m0 = ReadMachineCpu();
    SleepChecked(1s);
    auto m1 = ReadMachineCpu();
    std::printf("Engine benchmark: one phone, SOCKS5 proxy (dante) and sink/source server in an \"internet\" namespace,\n"
                "%.1f s per case, %ld CPUs (of %ld online) shared by every process of the run; %.0f%% busy with other\n"
                "  work before it.\n"
                "  engine: phone -> TUN -> engine -> proxy -> server;  direct: phone -> kernel forwarding -> proxy -> server\n"
                "  TUN offloads (GSO/TSO, partial checksums): %s; engines: %s (one per TUN queue, a phone's packets\n"
                "  always on one)\n",
                ms_ / 1000.0, static_cast<long>(tw::UsableCpus()), ::sysconf(_SC_NPROCESSORS_ONLN), 100 * (m1.busy - m0.busy) / std::max(1e-9, m1.total - m0.total), ReadyLine()["offloads"].c_str(),
                ReadyLine()["engines"].c_str());
    bool header = false;
    for (int streams : {1, 8}) {
      for (const char* dir : {"down", "up"}) {
        if (!cases.count(dir + std::to_string(streams))) continue;
        if (!header) {
          std::printf("\n%-22s %9s %9s %7s %8s\n", "throughput (Gbit/s)", "engine", "direct", "ratio", "target");
          header = true;
        }
        Throughput(dir, streams);
      }
    }
    if (cases.count("loss")) {
      std::printf("\n%-22s %9s %9s %7s %8s\n", "lossy link (Gbit/s)", "engine", "direct", "ratio", "target");
      for (int per_mille : {1, 10, 30}) Lossy(per_mille);
    }
    if (cases.count("rate")) ConnRate();
    if (cases.count("newconn")) NewConn();
    if (cases.count("share")) Share();
    if (cases.count("latency")) Latency();
    if (cases.count("idle")) Idle();
    if (cases.count("burst")) Burst();
    if (cases.count("udp")) Udp();
    if (cases.count("fair")) Fair();
    std::printf("\nsummary\n");
    for (const auto& line : summary_) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
  }

  // The counter readings enclose the engine run alone. For the direct run just the phone's
  // retransmissions are compared, as its traffic does not pass through the engine.
  void Throughput(const std::string& dir, int streams) {
    auto c0 = ReadCounters();
    auto e = Load(true, {"--mode", dir, "--streams", std::to_string(streams)});
    auto c1 = ReadCounters();
    double r0 = PhoneRetransmits();
    auto d = Load(false, {"--mode", dir, "--streams", std::to_string(streams)});
    double r1 = PhoneRetransmits();
    auto gbps = [](const std::map<std::string, std::string>& m) {
      double s = Num(m, "secs");
      // Bytes to gigabits per second: 1.5e9 bytes in 3 s are 12e9 bits in 3 s, so 4 Gbit/s. A run
      // in which no stream finished has 0 seconds and counts as 0.
      return s > 0 ? Num(m, "bytes") * 8 / s / 1e9 : 0.0;
    };
    std::string name = fmt::format("{}, {} stream{}", dir == "down" ? "download" : "upload", streams, streams > 1 ? "s" : "");
    // A single stream has to reach 60% of the direct rate, eight together 80%.
    double target = streams == 1 ? 0.60 : 0.80;
    double ge = gbps(e), gd = gbps(d), secs = std::max(1e-9, Num(e, "secs"));
    std::printf("  %-20s %9.2f %9.2f %6.0f%% %5s%.0f%%\n", name.c_str(), ge, gd, Ratio(ge, gd) * 100, ">= ", target * 100);
    std::printf(
        "      engine process %.0f%% of a core (user %.0f%%, system %.0f%%); machine busy %.0f%% (direct run %.0f%%);\n"
        "      TUN %.0fk packets/s in, %.0fk out, %.0f dropped by the kernel for want of reading;\n"
        "      engine retransmits %.0f, out-queue drops %.0f; phone retransmits %.0f (direct run %.0f)\n",
        Num(e, "engine_cpu") * 100, Num(e, "engine_user") * 100, Num(e, "engine_sys") * 100, Num(e, "machine_busy") * 100,
        Num(d, "machine_busy") * 100, (c1["packets_in"] - c0["packets_in"]) / secs / 1e3,
        (c1["packets_out"] - c0["packets_out"]) / secs / 1e3, c1["tun_dropped"] - c0["tun_dropped"],
        c1["retransmits"] - c0["retransmits"], c1["dropped_out"] - c0["dropped_out"],
        c1["phone_retrans"] - c0["phone_retrans"], r1 - r0);
    std::fflush(stdout);
    summary_.push_back(fmt::format("{:<28} {:5.0f}% of direct (target {:.0f}%): {}", name, Ratio(ge, gd) * 100,
                                   target * 100, Met(Ratio(ge, gd) >= target)));
  }

  // A download while the phone's namespace drops `per_mille` of its TCP packets each way.
  void Lossy(int per_mille) {
    const std::string ns = topo_.Phone(0);
    // A table of its own holds both chains and their rules, so deleting it at the end removes the
    // loss in one step.
    ExecIn(ns, {"nft", "add", "table", "inet", "twloss"}, 10);
    // Input and output each get their own rule, so data and acknowledgements are dropped
    // independently of each other.
    for (const char* hook : {"input", "output"}) {
      ExecIn(ns,
             {"nft", "add", "chain", "inet", "twloss", hook,
              fmt::format("{{ type filter hook {} priority 0; policy accept; }}", hook)},
             10);
      // Draws a number from 0 to 999 for each TCP packet and drops it if the number is below
      // per_mille; with 10 that is 10 of 1000, or 1%.
      ExecIn(ns,
             {"nft", "add", "rule", "inet", "twloss", hook, "meta", "l4proto", "tcp", "numgen", "random", "mod", "1000",
              "<", std::to_string(per_mille), "drop"},
             10);
    }
    auto c0 = ReadCounters();
    auto e = Load(true, {"--mode", "down", "--streams", "1"});
    auto c1 = ReadCounters();
    auto d = Load(false, {"--mode", "down", "--streams", "1"});
    // Has to happen before the next case, which would otherwise run with the loss still on.
    ExecIn(ns, {"nft", "delete", "table", "inet", "twloss"}, 10);
    auto gbps = [](const std::map<std::string, std::string>& m) {
      double secs = Num(m, "secs");
      return secs > 0 ? Num(m, "bytes") * 8 / secs / 1e9 : 0.0;
    };
    double ge = gbps(e), gd = gbps(d);
    std::string name = fmt::format("{:g}% loss, download", per_mille / 10.0);
    std::printf("  %-20s %9.3f %9.3f %6.0f%% %5s%.0f%%\n", name.c_str(), ge, gd, Ratio(ge, gd) * 100, ">= ", 80.0);
    std::printf("      engine retransmits %.0f (fast %.0f, timeouts %.0f, probes %.0f)\n", c1["retransmits"] - c0["retransmits"],
                c1["fast_retransmits"] - c0["fast_retransmits"], c1["timeouts"] - c0["timeouts"],
                c1["probes"] - c0["probes"]);
    std::fflush(stdout);
    summary_.push_back(fmt::format("{:<28} {:5.0f}% of direct (target 80%): {}", name, Ratio(ge, gd) * 100,
                                   Met(Ratio(ge, gd) >= 0.8)));
  }

  void ConnRate() {
    std::printf("\n%-22s %9s %9s %7s %8s\n", "new connections/s", "engine", "direct", "ratio", "target");
    auto c0 = ReadCounters();
    auto er = Load(true, {"--mode", "rate", "--concurrency", "32"});
    auto c1 = ReadCounters();
    auto dr = Load(false, {"--mode", "rate", "--concurrency", "32"});
    double e_rate = Num(er, "done") / std::max(1e-9, Num(er, "secs"));
    double d_rate = Num(dr, "done") / std::max(1e-9, Num(dr, "secs"));
    std::printf("  %-20s %9.0f %9.0f %6.0f%% %8s\n", "32 at a time", e_rate, d_rate, Ratio(e_rate, d_rate) * 100,
                ">= 100%");
    std::printf("      one connection p50 %.0f us (direct %.0f us); engine process %.0f%% of a core; machine busy "
                "%.0f%% (direct run %.0f%%)\n",
                Num(er, "p50_us"), Num(dr, "p50_us"), Num(er, "engine_cpu") * 100, Num(er, "machine_busy") * 100,
                Num(dr, "machine_busy") * 100);
    // CPU per connection shows where the gap is: whatever the engine process costs beyond what the
    // kernel's forwarding and the phone's own SOCKS5 exchange cost on the direct path.
    const double cpus = static_cast<double>(tw::UsableCpus());
    auto per_conn = [](double cores, double rate) { return rate > 0 ? cores * 1e6 / rate : 0.0; };
    std::printf("      CPU per connection: whole machine %.0f us (direct %.0f us), of which the engine process %.0f us\n",
                per_conn(Num(er, "machine_busy") * cpus, e_rate), per_conn(Num(dr, "machine_busy") * cpus, d_rate),
                per_conn(Num(er, "engine_cpu"), e_rate));
    // Every packet through the TUN costs the engine a system call and the kernel's whole path to
    // the phone.
    double conns = std::max(1.0, Num(er, "done"));
    std::printf("      TUN packets per connection: %.2f in, %.2f out\n", (c1["packets_in"] - c0["packets_in"]) / conns,
                (c1["packets_out"] - c0["packets_out"]) / conns);
    std::fflush(stdout);
    summary_.push_back(fmt::format("{:<28} {:5.0f}% of direct (target 100%): {}", "new connections/s",
                                   Ratio(e_rate, d_rate) * 100, Met(Ratio(e_rate, d_rate) >= 1.0)));
  }

  void NewConn() {
    std::printf("\n%-22s %9s %9s %7s %8s\n", "new connection (us)", "engine", "direct", "ratio", "target");
    for (bool loaded : {false, true}) {
      // Index 0 holds the engine's results and index 1 the direct ones; r is phone B's
      // measurement, a phone A's bulk load.
      std::map<std::string, std::string> r[2], a[2];
      for (bool engine : {true, false}) {
        std::thread bulk;
        if (loaded) {
          bulk = std::thread([this, engine, &a] {
            // The bulk load starts 500 ms ahead and lasts 1500 ms longer than a normal case, so it
            // surrounds the measurement: at 3 s it ends after about 4.5 s, the measurement after
            // about 3.5 s.
            a[engine ? 0 : 1] =
                Load(engine, {"--mode", "down", "--streams", "8", "--ms", std::to_string(ms_ + 1500)}, 0);
          });
          SleepChecked(500ms);
        }
        // One connection at a time, so the samples show the time of a single connection and not
        // waiting among parallel ones.
        r[engine ? 0 : 1] = Load(engine, {"--mode", "rate", "--concurrency", "1"}, 1);
        // The join ends the bulk load before the other path is measured, and makes its results in
        // a ready to read.
        if (bulk.joinable()) bulk.join();
      }
      for (const char* q : {"p50_us", "p99_us"}) {
        double e = Num(r[0], q), d = Num(r[1], q);
        // Takes the first three characters of the key, "p50" or "p99".
        std::string name = fmt::format("{} {}", loaded ? "loaded" : "idle", std::string(q, 3));
        std::printf("  %-20s %9.0f %9.0f %6.0f%% %8s\n", name.c_str(), e, d, d > 0 ? 100 * e / d : 0.0, "<= 150%");
        // Lower is better here, so the target is an upper bound: 300 us against 200 us is 150% and
        // still meets it. Without a direct figure there is nothing to compare with, and the target
        // counts as missed.
        summary_.push_back(fmt::format("{:<28} {:5.0f}% of direct (target <= 150%): {}", "new connection " + name,
                                       d > 0 ? 100 * e / d : 0.0, Met(d > 0 && e <= 1.5 * d)));
      }
      std::printf("      %s / %s connections%s\n", r[0]["done"].c_str(), r[1]["done"].c_str(),
                  loaded ? " from phone B while phone A runs 8 bulk downloads" : " from phone B");
      if (loaded) {
        // What the bulk phone is left with while the other one browses.
        auto gbps = [](const std::map<std::string, std::string>& m) {
          double secs = Num(m, "secs");
          return secs > 0 ? Num(m, "bytes") * 8 / secs / 1e9 : 0.0;
        };
        std::printf("      phone A meanwhile %.2f Gbit/s (direct %.2f)\n", gbps(a[0]), gbps(a[1]));
      }
    }
    std::fflush(stdout);
  }

  // Two phones downloading at once: each one's rate, and the smaller over the larger.
  void Share() {
    std::printf("\n%-22s %9s %9s %9s %8s\n", "two bulk phones", "A Gbit/s", "B Gbit/s", "B/A", "target");
    for (bool engine : {true, false}) {
      std::map<std::string, std::string> a;
      // Phone A's load runs in a thread and phone B's in this one, so that both compete for the
      // same path at the same time.
      std::thread ta([&] { a = Load(engine, {"--mode", "down", "--streams", "4"}, 0); });
      auto b = Load(engine, {"--mode", "down", "--streams", "4"}, 1);
      ta.join();
      auto gbps = [](const std::map<std::string, std::string>& m) {
        double secs = Num(m, "secs");
        return secs > 0 ? Num(m, "bytes") * 8 / secs / 1e9 : 0.0;
      };
      double ga = gbps(a), gb = gbps(b);
      // Does not depend on which phone is ahead: 4 and 3 Gbit/s give 0.75 either way round,
      // whereas the B/A column can exceed 100%.
      double fair = std::min(ga, gb) / std::max(1e-9, std::max(ga, gb));
      std::printf("  %-20s %9.2f %9.2f %8.0f%% %8s\n", engine ? "engine" : "direct", ga, gb, 100 * gb / std::max(1e-9, ga),
                  engine ? ">= 80%" : "");
      // The direct row is there for comparison and has no target.
      if (engine) {
        summary_.push_back(fmt::format("{:<28} {:5.0f}% (smaller over larger, target >= 80%): {}", "two bulk phones' shares",
                                       fair * 100, Met(fair >= 0.8)));
      }
    }
    std::fflush(stdout);
  }

  // Two phones on one engine, each with many clients of small requests: what each gets.
  void Fair() {
    StartGateway(false, "1");
    constexpr int kClients = 100;
    auto requests = [&](std::size_t size, int phone, int ms) {
      return Load(true, {"--mode", "requests", "--concurrency", std::to_string(kClients), "--size", std::to_string(size),
                         "--ms", std::to_string(ms)},
                  phone);
    };
    auto rate = [](const std::map<std::string, std::string>& m, const char* what) {
      double secs = Num(m, "secs");
      return secs > 0 ? Num(m, what) / secs : 0.0;
    };
    std::printf("\ntwo phones on one engine, %d clients each, answers of A's and B's size (+%zu bytes of headers)\n",
                kClients, kAnswerOverhead);
    std::printf("  %-16s %9s %9s %8s %8s %9s %9s %8s\n", "A size / B size", "A req/s", "B req/s", "A share", "B share",
                "A MB/s", "B MB/s", "target");
    const std::pair<std::size_t, std::size_t> pairs[] = {
        {16100, 4096}, {16100, 16384}, {16100, 16100}, {65536, 4096}, {262144, 16100},
        {1048576, 4096}, {16384, 65536}, {262144, 1048576}};
    double worst = 1;
    for (auto [sa, sb] : pairs) {
      std::map<std::string, std::string> a;
      std::thread ta([&] { a = requests(sa, 0, ms_); });
      auto b = requests(sb, 1, ms_);
      ta.join();
      double ra = rate(a, "done"), rb = rate(b, "done");
      double share_a = ra / std::max(1e-9, ra + rb), share_b = rb / std::max(1e-9, ra + rb);
      worst = std::min({worst, share_a, share_b});
      std::printf("  %7zu / %-7zu %9.0f %9.0f %7.0f%% %7.0f%% %9.1f %9.1f %8s\n", sa, sb, ra, rb, share_a * 100,
                  share_b * 100, rate(a, "bytes") / 1e6, rate(b, "bytes") / 1e6, ">= 45%");
      std::fflush(stdout);
    }
    summary_.push_back(fmt::format("{:<28} {:5.0f}% (the smallest share of a pair, target >= 45%): {}",
                                   "requests of two phones", worst * 100, Met(worst >= 0.45)));
    // A download beside a phone that makes many small requests, against the same download alone.
    auto mbps = [](const std::map<std::string, std::string>& m) {
      double secs = Num(m, "secs");
      return secs > 0 ? Num(m, "bytes") / secs / 1e6 : 0.0;
    };
    // Paced as a download from far away is (the server sends at most this much): the engine has
    // room beside it, and an equal share of it must leave the download its speed.
    const std::string paced = "600";
    auto b_alone = requests(16100, 1, ms_);
    auto alone = Load(true, {"--mode", "down", "--streams", "1", "--mb-per-s", paced}, 0);
    std::map<std::string, std::string> b;
    std::thread tb([&] { b = requests(16100, 1, ms_ + 1500); });
    SleepChecked(500ms);
    auto beside = Load(true, {"--mode", "down", "--streams", "1", "--mb-per-s", paced}, 0);
    tb.join();
    double ratio = Ratio(mbps(beside), mbps(alone));
    std::printf("  %-32s %9.0f MB/s alone, %.0f MB/s beside phone B's %.0f req/s of 16100 bytes: %.0f%% (target >= 80%%)\n",
                ("download on phone A (server at " + paced + " MB/s)").c_str(), mbps(alone), mbps(beside), rate(b, "done"), ratio * 100);
    std::printf("      engine process %.0f%% of a core alone, %.0f%% beside; machine busy %.0f%% alone, %.0f%% beside;\n"
                "      phone B alone %.0f req/s with the engine process at %.0f%% of a core\n",
                Num(alone, "engine_cpu") * 100, Num(beside, "engine_cpu") * 100, Num(alone, "machine_busy") * 100,
                Num(beside, "machine_busy") * 100, rate(b_alone, "done"), Num(b_alone, "engine_cpu") * 100);
    std::fflush(stdout);
    summary_.push_back(fmt::format("{:<28} {:5.0f}% of alone (target >= 80%): {}", "download beside requests",
                                   ratio * 100, Met(ratio >= 0.8)));
    // What the gateway still holds once nothing has been sent for a while (an idle engine gives
    // back its rings' pages and free buffers within a second).
    SleepChecked(1500ms);
    std::printf("      gateway RSS with both phones idle: %ld KB\n", RssKb(gateway_.Pid()));
    std::fflush(stdout);
    StartGateway(false);
  }

  void Latency() {
    std::printf("\n%-22s %9s %9s %7s %8s\n", "request latency (us)", "engine", "direct", "added", "target");
    auto el = Load(true, {"--mode", "latency"});
    auto dl = Load(false, {"--mode", "latency"});
    double add50 = Num(el, "p50_us") - Num(dl, "p50_us");
    double add99 = Num(el, "p99_us") - Num(dl, "p99_us");
    std::printf("  %-20s %9.0f %9.0f %7.0f %8s\n", "p50", Num(el, "p50_us"), Num(dl, "p50_us"), add50, "<= 60");
    std::printf("  %-20s %9.0f %9.0f %7.0f\n", "p99", Num(el, "p99_us"), Num(dl, "p99_us"), add99);
    std::printf("      %s / %s round trips of %zu bytes on one open connection\n", el["samples"].c_str(),
                dl["samples"].c_str(), kMessage);
    std::fflush(stdout);
    summary_.push_back(fmt::format("{:<28} {:5.0f} us (target <= 60 us): {};  p99 {:+.0f} us", "added latency p50",
                                   add50, Met(add50 <= 60), add99));
  }

  void Idle() {
    std::printf("\nidle connections through the engine (gateway RSS)\n");
    for (int count : idle_) {
      auto r = IdleCase(no_proxy_idle_, count);
      bool via_proxy = !no_proxy_idle_;
      if (!no_proxy_idle_ && Num(r, "open") < count) {
        std::printf("  the proxy held only %.0f of %d connections; again with the engine dialling the server itself\n",
                    Num(r, "open"), count);
        r = IdleCase(true, count);
        via_proxy = false;
      }
      double open = Num(r, "open");
      double growth = Num(r, "rss_after_kb") - Num(r, "rss_before_kb");
      double per = open > 0 ? growth / open : 0;
      std::printf("  %.0f open (%s, opened in %.1f s): RSS %.0f KB -> %.0f KB, %.2f KB per connection\n", open,
                  via_proxy ? "through the proxy" : "engine dials the server directly", Num(r, "secs"),
                  Num(r, "rss_before_kb"), Num(r, "rss_after_kb"), per);
      std::printf("      the gateway while they idle: %.1f%% of a core\n", Num(r, "idle_cpu") * 100);
      std::fflush(stdout);
      summary_.push_back(fmt::format("{:<28} {:5.2f} KB (target <= 3 KB): {}",
                                     fmt::format("RSS per idle conn. ({})", count), per, Met(open >= count && per <= 3)));
    }
  }

  std::map<std::string, std::string> IdleCase(bool no_proxy, int count) {
    StartGateway(no_proxy);
    // One short exchange first, so that the baseline has the path set up once.
    Load(true, {"--mode", "latency", "--ms", "300"});
    return Load(true, {"--mode", "idle", "--count", std::to_string(count), "--rss-pid", std::to_string(gateway_.Pid())});
  }

  // Stops the gateway before the proxy and server it talks to. The members are destroyed after
  // this body, so the processes have been told to stop before topo_ goes.
  ~Bench() {
    gateway_.Stop();
    proxy_.Stop();
    server_.Stop();
  }

 private:
  // Gives 0 when there is no direct figure, which then shows as a missed target.
  static double Ratio(double a, double b) { return b > 0 ? a / b : 0; }
  static const char* Met(bool ok) { return ok ? "met" : "MISSED"; }

  int ms_;
  std::vector<int> idle_;  // idle connections to hold, one case each
  bool no_proxy_idle_, no_offload_;
  std::string queues_;  // engines in the gateway; empty: as many as the helper runs
  std::string gateway_cpus_;  // the CPUs the gateway runs on (taskset); empty: any
  Topology topo_;
  testbed::Background server_, proxy_, gateway_;
  std::string log_;
  int gateways_ = 0;
  std::atomic<int> fake_net_{0};
  std::vector<std::string> summary_;
};

int Orchestrate(const std::vector<std::string>& args) {
  auto flags = ParseFlags(args);
  double seconds = flags.count("--seconds") ? std::stod(flags["--seconds"]) : 3.0;
  // The helper's cap on all connections is 16,384.
  std::vector<int> idle;
  for (std::stringstream list(flags.count("--idle") ? flags["--idle"] : "10000,16384"); list.good();) {
    std::string n;
    std::getline(list, n, ',');
    if (!n.empty()) idle.push_back(std::stoi(n));
  }
  if (auto why = testbed::MissingPrivileges(); !why.empty()) {
    std::fprintf(stderr, "engine_bench: %s\n", why.c_str());
    return 2;
  }
  StartSignalThread();
  // Inherited by every process of the run: 10,000 connections need twice that many descriptors.
  RaiseNofile(200000);
  try {
    Bench b(seconds, std::move(idle), flags.count("--no-proxy-idle") > 0, flags.count("--no-offload") > 0,
            flags.count("--queues") ? flags["--queues"] : "", flags.count("--gateway-cpus") ? flags["--gateway-cpus"] : "");
    b.Setup();
    std::set<std::string> cases;
    std::string list = flags.count("--cases") ? flags["--cases"] : kAllCases;
    for (std::size_t p = 0; p <= list.size();) {
      auto q = std::min(list.find(',', p), list.size());
      cases.insert(list.substr(p, q - p));
      p = q + 1;
    }
    b.Run(cases);
  } catch (const Interrupted&) {
    return 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine_bench: %s\n", e.what());
    return 1;
  }
  return g_interrupted ? 130 : 0;
}

}  // namespace
}  // namespace tw::bench

// The first word selects a role, which gets the words after it. Anything else, including no
// arguments, starts the benchmark itself with the full list.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    std::string role = args.front();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (role == "server") return tw::bench::ServerMain(rest);
    if (role == "gateway") return tw::bench::GatewayMain(rest);
    if (role == "load") return tw::bench::LoadMain(rest);
  }
  return tw::bench::Orchestrate(args);
}
