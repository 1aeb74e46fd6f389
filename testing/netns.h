// Test hosts in network namespaces: phones on a LAN bridge behind a gateway, and an "internet"
// host behind the gateway's second interface. Everything is created here and removed again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/process.h"
#include "testing/spawn.h"

namespace tw::testbed {

// Why end-to-end tests cannot run here, or empty when they can.
std::string MissingPrivileges();

// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);

// A process started inside a namespace; stopped (its whole process group) when destroyed.
class Background {
 public:
  Background() = default;
  Background(const std::string& ns, std::vector<std::string> argv, const std::string& log_path = "");
  ~Background();
  Background(Background&& o) noexcept;
  Background& operator=(Background&& o) noexcept;
  pid_t Pid() const { return pid_; }
  bool Running() const;
  void Stop();

 private:
  pid_t pid_ = -1;
};

// A network namespace of the test's own that the calling thread lives in, with the devices,
// sockets and tools it opens or starts, until Leave (or destruction) takes it home and deletes the
// namespace. The loopback interface is up.
class ThreadNetns {
 public:
  ThreadNetns() = default;
  ~ThreadNetns() { Leave(); }
  ThreadNetns(const ThreadNetns&) = delete;
  ThreadNetns& operator=(const ThreadNetns&) = delete;

  // A fresh namespace named PREFIX-PID-N; empty when the thread is in it, else what failed.
  std::string Enter(const std::string& prefix);
  void Leave();
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  int home_fd_ = -1;
  bool created_ = false, inside_ = false;
};

class Topology {
 public:
  // `phones` phone namespaces on 192.168.77.0/24 (phone i at .50+i), the gateway at .1, the
  // internet host at 10.77.0.2 behind the gateway's 10.77.0.1.
  explicit Topology(int phones);
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  const std::string& Gw() const { return gw_; }
  const std::string& Inet() const { return inet_; }
  const std::string& Phone(int i) const { return phones_.at(static_cast<std::size_t>(i)); }
  static std::string PhoneIp(int i) { return "192.168.77." + std::to_string(50 + i); }
  static constexpr const char* kGwLan = "192.168.77.1";
  static constexpr const char* kGwInet = "10.77.0.1";
  static constexpr const char* kInet = "10.77.0.2";

  // IPv6 on both sides of the gateway, which forwards it: phone i at fd77::50+i (hex), the gateway at
  // fd77::1 and fd78::1, the internet host at fd78::2. Addresses stay when the LAN link goes down.
  void AddIpv6();
  static std::string PhoneIp6(int i) { return fmt::format("fd77::{:x}", 0x50 + i); }
  static constexpr const char* kGwLan6 = "fd77::1";
  static constexpr const char* kInet6 = "fd78::2";

  // The LAN's router at 192.168.77.254: an interface of the internet host on the LAN bridge, and
  // the gateway's default route through it, as on a real LAN. What the gateway sends out of the
  // LAN to its router arrives at the internet host on kRouterIf.
  void AddLanRouter();
  static constexpr const char* kRouter = "192.168.77.254";
  static constexpr const char* kRouterIf = "rtr0";

  // Names the internet host knows (its /etc/hosts inside the namespace).
  void AddInetHost(const std::string& name, const std::string& ip);

  // Runs a command inside a namespace and waits for it.
  ProcessOutput Exec(const std::string& ns, std::vector<std::string> argv, int timeout_s = 120) const;
  // Moves the calling thread (and threads it starts later) into the namespace.
  void Enter(const std::string& ns) const;
  // Back to the namespace the process started in.
  void Leave() const;

  // Waits until something accepts TCP connections at ip:port seen from `ns`.
  bool WaitListening(const std::string& ns, const std::string& ip, int port, int timeout_ms = 10000) const;

  // Directory of this test run's files (configs, logs).
  const std::string& Dir() const { return dir_; }

 private:
  void Must(std::vector<std::string> argv) const;
  void Cleanup();
  std::string tag_, gw_, inet_, dir_;
  std::vector<std::string> phones_;
  int home_fd_ = -1;
};

// The internet host's services: the test web server on port 8080 (named "web.test"), a SOCKS5
// proxy (dante) on 10.77.0.2:1080 that leaves as 10.77.0.2, and an HTTP CONNECT proxy (tinyproxy)
// on 10.77.0.2:3128 with user "user", password "s3cret", that leaves as 10.77.0.3.
struct InternetServices {
  Background web, socks, http;
  // Empty when all three listen; otherwise what did not come up.
  std::string Start(Topology& topo);
};

// Path of a test tool script (testing/tools/NAME).
std::string Tool(const std::string& name);

}  // namespace tw::testbed
