// The pieces every cloud-mode end-to-end test sets up on the namespace topology: the gateway made
// ready for a session, devcloud in the "internet" namespace from a seed, and the real helper in the
// gateway namespace. Header only: tests that use it link tw_devcloud_process and core.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/ipc/ipc.h"
#include "testing/netns.h"
#include "tools/devcloud/devcloud_process.h"

namespace tw::testbed {

// Forwarding off until a session turns it on, and a default route on the LAN bridge, by which the
// helper finds its LAN.
inline void PrepareGateway(const Topology& topo) {
  topo.Exec(topo.Gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=0"});
  topo.Exec(topo.Gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
}

// devcloud on the internet host (10.77.0.2, a free port), serving `seed`; its log beside the test's.
inline Result<std::unique_ptr<devcloud::DevcloudProcess>> StartInternetDevcloud(const Topology& topo,
                                                                               const json::Value& seed) {
  std::ofstream(topo.Dir() + "/seed.json") << json::Dump(seed);
  devcloud::LaunchOptions o;
  o.netns = topo.Inet();
  o.listen = std::string(Topology::kInet) + ":0";
  o.seed = topo.Dir() + "/seed.json";
  o.log_path = topo.Dir() + "/devcloud.log";
  return devcloud::DevcloudProcess::Start(o);
}

// True once something answers on the control socket (within 5 s).
inline bool WaitForHelper(const std::string& socket) {
  for (int i = 0; i < 100; ++i) {
    if (ipc::Call(socket, ipc::Request{"ping"})) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The real helper in the gateway namespace, with `env` ("NAME=value") and extra arguments, its
// output in `log`; the session file and crash file in the test's folder.
inline Background StartGatewayHelper(const Topology& topo, const std::string& helper_bin, const std::string& socket,
                                     const std::string& log, std::vector<std::string> env,
                                     std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"env", "TARNWICK_CRASH_FILE=" + topo.Dir() + "/crash.log"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {helper_bin, "-socket", socket, "-state", topo.Dir() + "/state/session.json"});
  argv.insert(argv.end(), args.begin(), args.end());
  Background b(topo.Gw(), std::move(argv), log);
  (void)WaitForHelper(socket);
  return b;
}

// What the test web server (web.test:8080/whoami) sees phone i come from, through the gateway; empty
// when the connection is refused or cut.
inline std::string WhoSeesPhone(const Topology& topo, int i) {
  auto out = topo.Exec(topo.Phone(i), {"python3", "-c",
                                       "import socket\ntry:\n s=socket.create_connection(('web.test',8080),timeout=10)\n"
                                       " s.sendall(b'GET /whoami HTTP/1.1\\r\\nHost: web.test\\r\\nConnection: close\\r\\n\\r\\n')\n"
                                       " d=b''\n while True:\n  c=s.recv(4096)\n  if not c: break\n  d+=c\n"
                                       " print(d.split(b'\\r\\n\\r\\n',1)[1].decode())\nexcept OSError:\n print('')\n"});
  return out.out.substr(0, out.out.find('\n'));
}

}  // namespace tw::testbed
