#include "testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace tw::testbed {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  // Reads until the end instead of asking for the size first, so it also works for /proc files,
  // which report size 0.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string MissingPrivileges() {
  if (::geteuid() != 0) return "needs root (network namespaces, TUN devices)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  auto r = Run(Command{{"ip", "netns", "list"}, std::nullopt, true});
  if (!r.Ok()) return "needs iproute2's ip netns: " + r.out;
  return "";
}

std::string ThreadNetns::Enter(const std::string& prefix) {
  static std::atomic<int> seq{0};
  // Process 4321 with prefix "tun" gets "tun-4321-0", then "tun-4321-1". The counter is atomic
  // because several threads may enter namespaces of their own.
  name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  auto made = RunOutput({"ip", "netns", "add", name_});
  if (!made) return made.error().message();
  created_ = true;
  // thread-self, not self: /proc/self shows the main thread's namespace, which need not be the one
  // this thread is in.
  home_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open /run/netns/" + name_ + ": " + std::strerror(errno);
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved at once, as close() may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return "setns " + name_ + ": " + std::strerror(err);
  // Set before the loopback step, so that Leave still brings the thread home if that step fails.
  // After an error the caller may therefore already be inside.
  inside_ = true;
  auto lo = RunOutput({"ip", "link", "set", "lo", "up"});
  return lo ? "" : lo.error().message();
}

// Undoes just what Enter got done, as recorded by the flags and the descriptor, and resets each,
// so the destructor may call it again after an explicit call. The thread goes home before the
// namespace is deleted.
void ThreadNetns::Leave() {
  if (inside_) ::setns(home_fd_, CLONE_NEWNET);
  inside_ = false;
  if (home_fd_ >= 0) ::close(home_fd_);
  home_fd_ = -1;
  if (created_) (void)RunOutput({"ip", "netns", "del", name_});
  created_ = false;
}

std::string Tool(const std::string& name) { return std::string(TW_SOURCE_DIR) + "/testing/tools/" + name; }

// `ip netns exec` replaces itself with the command, so the pid kept is the command's own. A failed
// start is not reported here: pid_ stays -1 and Running() is false.
Background::Background(const std::string& ns, std::vector<std::string> argv, const std::string& log_path) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  auto pid = SpawnGroup(full, {.out_path = log_path});
  pid_ = pid ? *pid : -1;
}

Background::~Background() { Stop(); }

// The source gives up its pid, or its destructor would stop the process just handed over, as with
// the temporaries assigned in InternetServices::Start.
Background::Background(Background&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
Background& Background::operator=(Background&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool Background::Running() const {
  if (pid_ <= 0) return false;
  int st;
  // Zero means still running. Once the process has ended this call reaps it, and later calls get
  // -1, which also reads as not running.
  return ::waitpid(pid_, &st, WNOHANG) == 0;
}

void Background::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // 100 polls of 20 ms give the process about 2 s to end after SIGTERM; then the whole group gets
  // SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

void Topology::Must(std::vector<std::string> argv) const {
  Command c;
  c.argv = std::move(argv);
  c.combine_output = true;
  c.timeout = std::chrono::seconds(30);
  auto r = Run(c);
  if (!r.Ok()) {
    std::string line;
    // Each word is followed by a blank, so the message reads "ip netns add twgw4321 failed: ...".
    for (auto& a : c.argv) line += a + " ";
    throw std::runtime_error(fmt::format("{}failed: {} {}", line, r.error->message(), r.out));
  }
}

// The tag is at most five digits: pid 4194303 gives 94303, and so the gateway "twgw94303".
Topology::Topology(int phones) : tag_(std::to_string(::getpid() % 100000)) {
  home_fd_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  gw_ = "twgw" + tag_;
  inet_ = "twin" + tag_;
  dir_ = fs::temp_directory_path() / ("tw-e2e-" + tag_);
  fs::create_directories(dir_);
  // A constructor that throws never gets its destructor run, so the namespaces made so far are
  // removed here.
  try {
    Must({"ip", "netns", "add", gw_});
    Must({"ip", "netns", "add", inet_});
    for (const auto& ns : {gw_, inet_}) Must({"ip", "-n", ns, "link", "set", "lo", "up"});
    Must({"ip", "-n", gw_, "link", "add", "br0", "type", "bridge"});
    Must({"ip", "-n", gw_, "addr", "add", std::string(kGwLan) + "/24", "dev", "br0"});
    Must({"ip", "-n", gw_, "link", "set", "br0", "up"});
    // Gateway <-> internet.
    Must({"ip", "-n", gw_, "link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns", inet_});
    Must({"ip", "-n", gw_, "addr", "add", std::string(kGwInet) + "/24", "dev", "wan0"});
    Must({"ip", "-n", gw_, "link", "set", "wan0", "up"});
    Must({"ip", "-n", inet_, "addr", "add", std::string(kInet) + "/24", "dev", "eth0"});
    Must({"ip", "-n", inet_, "link", "set", "eth0", "up"});
    // The internet host answers the gateway (and, if a packet leaks, the phones) through it.
    Must({"ip", "-n", inet_, "route", "add", "default", "via", kGwInet});
    Must({"ip", "-n", gw_, "route", "add", "default", "via", kInet});
    for (int i = 0; i < phones; ++i) {
      std::string ns = "twph" + std::to_string(i) + "-" + tag_;
      // Recorded before it is created, so that Cleanup also covers a phone whose setup fails
      // halfway.
      phones_.push_back(ns);
      Must({"ip", "netns", "add", ns});
      Must({"ip", "-n", ns, "link", "set", "lo", "up"});
      std::string port = "lan" + std::to_string(i);
      Must({"ip", "-n", gw_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns});
      Must({"ip", "-n", gw_, "link", "set", port, "master", "br0"});
      Must({"ip", "-n", gw_, "link", "set", port, "up"});
      Must({"ip", "-n", ns, "addr", "add", PhoneIp(i) + "/24", "dev", "eth0"});
      Must({"ip", "-n", ns, "link", "set", "eth0", "up"});
      Must({"ip", "-n", ns, "route", "add", "default", "via", kGwLan});
      // `ip netns exec` mounts the files found here over those in /etc, so programs it starts in
      // the phone resolve names through the gateway. A thread moved by Enter keeps the machine's
      // /etc.
      fs::create_directories("/etc/netns/" + ns);
      std::ofstream("/etc/netns/" + ns + "/resolv.conf") << "nameserver " << kGwLan << "\noptions timeout:2 attempts:2\n";
    }
    fs::create_directories("/etc/netns/" + inet_);
    std::ofstream("/etc/netns/" + inet_ + "/resolv.conf") << "# no resolver: names come from hosts\n";
    std::ofstream("/etc/netns/" + inet_ + "/hosts") << "127.0.0.1 localhost\n";
  } catch (...) {
    Cleanup();
    throw;
  }
}

void Topology::AddIpv6() {
  Must({"ip", "-n", gw_, "-6", "addr", "add", std::string(kGwLan6) + "/64", "dev", "br0", "nodad"});
  Must({"ip", "-n", gw_, "-6", "addr", "add", "fd78::1/64", "dev", "wan0", "nodad"});
  Must({"ip", "netns", "exec", gw_, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"});
  Must({"ip", "netns", "exec", gw_, "sysctl", "-qw", "net.ipv6.conf.br0.keep_addr_on_down=1"});
  Must({"ip", "-n", inet_, "-6", "addr", "add", std::string(kInet6) + "/64", "dev", "eth0", "nodad"});
  Must({"ip", "-n", inet_, "-6", "route", "add", "default", "via", "fd78::1"});
  for (std::size_t i = 0; i < phones_.size(); ++i) {
    Must({"ip", "-n", phones_[i], "-6", "addr", "add", PhoneIp6(static_cast<int>(i)) + "/64", "dev", "eth0", "nodad"});
    Must({"ip", "-n", phones_[i], "-6", "route", "add", "default", "via", kGwLan6});
  }
}

void Topology::AddLanRouter() {
  Must({"ip", "-n", gw_, "link", "add", "lanr", "type", "veth", "peer", "name", kRouterIf, "netns", inet_});
  Must({"ip", "-n", gw_, "link", "set", "lanr", "master", "br0"});
  Must({"ip", "-n", gw_, "link", "set", "lanr", "up"});
  Must({"ip", "-n", inet_, "addr", "add", std::string(kRouter) + "/24", "dev", kRouterIf});
  Must({"ip", "-n", inet_, "link", "set", kRouterIf, "up"});
  Must({"ip", "-n", gw_, "route", "replace", "default", "via", kRouter, "dev", "br0"});
  // The bridge stands for the LAN's switch, which is not the gateway's: with br_netfilter loaded
  // (as on Docker hosts) frames from a phone straight to the router would pass the gateway's own
  // forward rules and be dropped there, hiding a phone that a redirect sent round the gateway.
  for (const char* key : {"net.bridge.bridge-nf-call-iptables=0", "net.bridge.bridge-nf-call-ip6tables=0",
                          "net.bridge.bridge-nf-call-arptables=0"}) {
    Run(Command{{"ip", "netns", "exec", gw_, "sysctl", "-qw", key}, std::nullopt, true});
  }
}

void Topology::AddInetHost(const std::string& name, const std::string& ip) {
  std::ofstream("/etc/netns/" + inet_ + "/hosts", std::ios::app) << ip << " " << name << "\n";
}

Topology::~Topology() { Cleanup(); }

// Called by the destructor and by the constructor's catch, so it skips what was never made, and
// folders are removed through the non-throwing overloads.
void Topology::Cleanup() {
  Leave();
  for (const auto& ns : phones_) {
    Run(Command{{"ip", "netns", "del", ns}, std::nullopt, true});
    std::error_code ec;
    fs::remove_all("/etc/netns/" + ns, ec);
  }
  phones_.clear();
  for (const auto& ns : {gw_, inet_}) {
    if (ns.empty()) continue;
    // Whatever still runs inside goes with it.
    auto pids = Run(Command{{"ip", "netns", "pids", ns}, std::nullopt, true});
    // One pid per line: for "812\n813\n" pos goes 0, 4, 8. Without a final newline the loop must
    // break, as npos + 1 wraps to 0 and would start over. The test's own pid is passed over.
    for (std::size_t pos = 0; pos < pids.out.size();) {
      auto end = pids.out.find('\n', pos);
      std::string p = pids.out.substr(pos, end - pos);
      if (!p.empty() && std::stoi(p) != ::getpid()) ::kill(std::stoi(p), SIGKILL);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    Run(Command{{"ip", "netns", "del", ns}, std::nullopt, true});
    std::error_code ec;
    fs::remove_all("/etc/netns/" + ns, ec);
  }
  gw_.clear();
  inet_.clear();
  if (home_fd_ >= 0) {
    ::close(home_fd_);
    home_fd_ = -1;
  }
  std::error_code ec;
  // TW_KEEP_E2E, set to any value, keeps the configurations and logs for inspection.
  if (!dir_.empty() && !::getenv("TW_KEEP_E2E")) fs::remove_all(dir_, ec);
}

ProcessOutput Topology::Exec(const std::string& ns, std::vector<std::string> argv, int timeout_s) const {
  Command c;
  c.argv = {"ip", "netns", "exec", ns};
  c.argv.insert(c.argv.end(), argv.begin(), argv.end());
  c.timeout = std::chrono::seconds(timeout_s);
  return Run(c);
}

void Topology::Enter(const std::string& ns) const {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
  ::close(fd);
}

void Topology::Leave() const {
  if (home_fd_ >= 0) ::setns(home_fd_, CLONE_NEWNET);
}

std::string InternetServices::Start(Topology& topo) {
  const std::string dir = topo.Dir();
  topo.AddInetHost("web.test", Topology::kInet);
  topo.Exec(topo.Inet(), {"ip", "addr", "add", "10.77.0.3/24", "dev", "eth0"});
  web = Background(topo.Inet(), {"python3", Tool("web.py"), "0.0.0.0", "8080"}, dir + "/web.log");
  // Dante passes a client's half-close on to the target; tinyproxy ends the tunnel instead.
  std::ofstream(dir + "/danted.conf") << "logoutput: stderr\ninternal: 10.77.0.2 port = 1080\nexternal: 10.77.0.2\n"
                                         "socksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                                         "user.unprivileged: nobody\nclient pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                         "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  socks = Background(topo.Inet(), {"danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid"}, dir + "/danted.log");
  std::ofstream(dir + "/tinyproxy.conf") << "Port 3128\nListen 10.77.0.2\nBind 10.77.0.3\nTimeout 600\nMaxClients 4000\n"
                                            "BasicAuth user s3cret\nConnectPort 8080\nAllow 10.77.0.0/24\nLogLevel Error\n";
  http = Background(topo.Inet(), {"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.log");
  // Probed from the gateway, so the link between the two hosts is tested along with the servers.
  for (int port : {8080, 1080, 3128}) {
    if (!topo.WaitListening(topo.Gw(), Topology::kInet, port)) return fmt::format("nothing listens on port {}", port);
  }
  return "";
}

bool Topology::WaitListening(const std::string& ns, const std::string& ip, int port, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string probe = fmt::format(
      "import socket,sys\ntry:\n socket.create_connection(('{}',{}),timeout=0.5).close()\nexcept OSError:\n sys.exit(1)\n",
      ip, port);
  // The deadline is looked at between probes only, so the last one may run past it.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exec(ns, {"python3", "-c", probe}, 5).Ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace tw::testbed
