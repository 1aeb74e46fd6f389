// Soak benchmark: the real tarnwick-helper routing three phones for a long time while things go
// wrong around it, printing its memory, descriptors and connections over time and the share of
// requests served.
//
//   phone A  steady requests through a SOCKS5 proxy (dante) that is killed and restarted now and then
//   phone B  steady requests through an HTTP CONNECT proxy (tinyproxy) that always works
//   phone C  the hostile one: holds connections open without reading (a zero window), sends SYNs
//            from made-up addresses, asks for ever new names, and at a third of the run opens a
//            burst of slow-reading downloads that it drops a minute later
//   local    unprivileged processes connect to the control socket and hang up, over and over,
//            and one of them opens and holds a thousand connections to it
//   device D a LAN device without a lane that sends new names from many addresses of its own (the
//            many-address DNS filler) and, like phone C, tries to hold every place of the phone
//            portal; phone A meanwhile asks for a few new names a second and phone B opens the
//            portal once a second, which is how the bench sees whether the phones still get in
//
// Target: after warm-up, RSS and descriptors stay flat (the burst's memory comes back once it is
// closed), every request of a phone with a working proxy is served (phone B: 100%; phone A only
// fails while its proxy is down), the status stays small and the log is not flooded; phone A gets
// every new name and phone B every portal answer despite device D; the helper answers its control
// socket throughout. Needs root,
// iproute2, nftables, dante-server and tinyproxy; builds network namespaces of its own and removes
// them at the end, also on Ctrl-C.
//
//   soak_bench [--seconds S (600)] [--rate R (20 requests/s per phone)] [--every S (30)]
//              [--proxy-cycle S (120)] [--zero-window N (20)] [--syn-rate R (500/s)]
//              [--dns-rate R (200 names/s)] [--peer-loops N (16)] [--burst N (400)]
//              [--filler-addresses N (64)] [--filler-rate R (2000 names/s)] [--lane-dns-rate R (5/s)]
//              [--portal-hog N (24 connections per address)] [--ctl-hold N (1000)]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/process.h"
#include "core/config/config.h"
#include "core/base/json.h"
#include "core/ipc/ipc.h"
#include "testing/gateway_config.h"
#include "testing/netns.h"

namespace tw::bench {
namespace {

using namespace std::chrono_literals;
using testbed::Background;
using testbed::Topology;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted = true; }

// Sleeps in small steps so that Ctrl-C ends the run soon.
void Sleep(std::chrono::milliseconds d) {
  for (auto until = Clock::now() + d; Clock::now() < until && !g_interrupted;) std::this_thread::sleep_for(20ms);
}

std::map<std::string, std::string> ParseFlags(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) out[args[i]] = args[i + 1];
  return out;
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long OpenFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

struct Served {
  long ok = 0, fail = 0;
};

// The last cumulative line of a soak_load.py log: "<t> ok <n> fail <m>".
Served LastCounts(const std::string& log) {
  std::istringstream in(testbed::ReadFile(log));
  std::string line;
  Served s;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long t = 0;
    std::string ok, fail;
    Served got;
    if (f >> t >> ok >> got.ok >> fail >> got.fail && ok == "ok" && fail == "fail") s = got;
  }
  return s;
}

// The last line a tool printed, without its line feed; "-" when it printed nothing.
std::string LastLine(const std::string& path) {
  std::istringstream in(testbed::ReadFile(path));
  std::string last = "-";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

// The number after `word` in a tool's line ("asked 10 answered 9 ..."); -1 when absent.
long Count(const std::string& line, const std::string& word) {
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    long n = 0;
    if (w == word && in >> n) return n;
  }
  return -1;
}

std::string Percent(long part, long all) {
  return all <= 0 ? "-" : fmt::format("{:.2f}%", 100.0 * static_cast<double>(part) / static_cast<double>(all));
}

std::string Share(const Served& s) {
  long all = s.ok + s.fail;
  return all == 0 ? "-" : fmt::format("{:.2f}%", 100.0 * static_cast<double>(s.ok) / static_cast<double>(all));
}

class Soak {
 public:
  explicit Soak(std::map<std::string, std::string> flags) {
    auto num = [&](const char* k, double d) { return flags.count(k) ? std::stod(flags[k]) : d; };
    seconds_ = num("--seconds", 600);
    rate_ = num("--rate", 20);
    every_ = num("--every", 30);
    proxy_cycle_ = num("--proxy-cycle", 120);
    zero_window_ = static_cast<int>(num("--zero-window", 20));
    syn_rate_ = num("--syn-rate", 500);
    dns_rate_ = num("--dns-rate", 200);
    peer_loops_ = static_cast<int>(num("--peer-loops", 16));
    burst_ = static_cast<int>(num("--burst", 400));
    filler_addresses_ = std::clamp(static_cast<int>(num("--filler-addresses", 64)), 1, 150);
    filler_rate_ = num("--filler-rate", 2000);
    lane_dns_rate_ = num("--lane-dns-rate", 5);
    portal_hog_ = static_cast<int>(num("--portal-hog", 24));
    ctl_hold_ = static_cast<int>(num("--ctl-hold", 1000));
  }

  int Run() {
    topo_ = std::make_unique<Topology>(4);  // phone 3 is device D, not in the lane list
    for (int i = 0; i < filler_addresses_; ++i) {
      topo_->Exec(topo_->Phone(3), {"ip", "addr", "add", FillerIp(i) + "/24", "dev", "eth0"});
    }
    dir_ = topo_->Dir();
    if (auto why = inet_.Start(*topo_); !why.empty()) return Fail("internet host: " + why);
    // As on a real LAN, the gateway's default route leads out through the phones' network.
    topo_->Exec(topo_->Gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
    // The helper's open-file limit as a service manager leaves it before the helper raises it.
    sock_ = dir_ + "/helper.sock";
    helper_ = Background(topo_->Gw(),
                         {"prlimit", "--nofile=1024:", "env", "TARNWICK_CRASH_FILE=" + dir_ + "/crash.log",
                          TW_HELPER_BIN, "-socket", sock_, "-state", dir_ + "/session.json"},
                         dir_ + "/helper.log");
    for (int i = 0; i < 100 && !std::filesystem::exists(sock_); ++i) Sleep(50ms);
    config::Config c = testbed::GatewayConfig({{Topology::PhoneIp(0), "socks5://10.77.0.2:1080", "Phone A", 1, false},
                                               {Topology::PhoneIp(1), "http://user:s3cret@10.77.0.2:3128", "Phone B", 2, false},
                                               {Topology::PhoneIp(2), "socks5://10.77.0.2:1080", "Phone C", 3, false}});
    c.portal_listen = std::string(Topology::kGwLan) + ":" + kPortalPort;
    ipc::Request start{"start"};
    start.config = c;
    auto r = ipc::Call(sock_, start);
    if (!r) return Fail("start: " + r.error().message());
    if (!r->ok) return Fail("start: " + r->error);

    auto fake = topo_->Exec(topo_->Phone(2), {"python3", "-c", "import socket\nprint(socket.gethostbyname('web.test'))"});
    std::string fake_ip = fake.out.substr(0, fake.out.find('\n'));
    if (fake_ip.rfind("198.1", 0) != 0) return Fail("no fake address for web.test: " + fake.out + fake.err);

    std::string secs = fmt::format("{}", seconds_);
    const long rss_before = RssKb(helper_.Pid());
    std::vector<Background> load;
    for (int i : {0, 1}) {
      load.emplace_back(topo_->Phone(i),
                        std::vector<std::string>{"python3", testbed::Tool("soak_load.py"), "web.test", "8080",
                                                 fmt::format("{}", rate_), secs},
                        LoadLog(i));
    }
    // Phone C: connections that never read a long download, and SYNs from made-up hosts.
    Background stalled(topo_->Phone(2),
                       {"python3", "-c",
                        fmt::format("import socket,time\nss=[]\nfor _ in range({}):\n"
                                    " s=socket.socket()\n s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096)\n"
                                    " s.connect(('{}',8080))\n"
                                    " s.sendall(b'GET /bytes/1000000000 HTTP/1.1\\r\\nHost: web.test\\r\\n\\r\\n')\n"
                                    " ss.append(s)\ntime.sleep({})\n",
                                    zero_window_, fake_ip, secs)},
                       dir_ + "/stalled.log");
    Background flood(topo_->Phone(2),
                     {"python3", testbed::Tool("syn_flood.py"), fake_ip, "80", fmt::format("{}", syn_rate_), secs},
                     dir_ + "/flood.log");
    Background names(topo_->Phone(2), {"python3", testbed::Tool("dns_flood.py"), fmt::format("{}", dns_rate_), secs},
                     dir_ + "/names.log");
    // Local users without the right to drive the helper, as fast as they can.
    std::vector<Background> peers;
    for (int i = 0; i < peer_loops_; ++i) {
      peers.emplace_back(topo_->Gw(),
                         std::vector<std::string>{
                             "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                             "import socket,sys,time\nend=time.time()+float(sys.argv[2])\nwhile time.time()<end:\n"
                             " s=socket.socket(socket.AF_UNIX)\n try:\n  s.connect(sys.argv[1]); s.recv(100)\n"
                             " except OSError: time.sleep(0.01)\n s.close()\n",
                             sock_, secs});
    }
    // The attacks on what every phone shares: DNS names, portal places, the control socket.
    Background filler(topo_->Phone(3),
                      {"python3", testbed::Tool("dns_flood.py"), fmt::format("{}", filler_rate_), secs, "fill",
                       FillerIp(0), fmt::format("{}", filler_addresses_)},
                      dir_ + "/filler.log");
    Background lane_names(topo_->Phone(0),
                          {"python3", testbed::Tool("dns_flood.py"), fmt::format("{}", lane_dns_rate_), secs, "lane"},
                          dir_ + "/lane_names.log");
    Background hog_c(topo_->Phone(2),
                     {"python3", SoakTool("portal_hog.py"), "hog", Topology::kGwLan, kPortalPort, secs,
                      fmt::format("{}", portal_hog_), Topology::PhoneIp(2), "1"},
                     dir_ + "/hog_c.log");
    Background hog_d(topo_->Phone(3),
                     {"python3", SoakTool("portal_hog.py"), "hog", Topology::kGwLan, kPortalPort, secs,
                      fmt::format("{}", portal_hog_), FillerIp(0), fmt::format("{}", filler_addresses_)},
                     dir_ + "/hog_d.log");
    Background portal_probe(topo_->Phone(1),
                            {"python3", SoakTool("portal_hog.py"), "probe", Topology::kGwLan, kPortalPort, secs},
                            dir_ + "/portal_probe.log");
    Background ctl_hold(topo_->Gw(),
                        {"prlimit", fmt::format("--nofile={}", ctl_hold_ + 64), "setpriv", "--reuid=65534",
                         "--regid=65534", "--clear-groups", "/usr/bin/python3", SoakTool("ctl_hold.py"), sock_, secs,
                         fmt::format("{}", ctl_hold_)},
                        dir_ + "/ctl_hold.log");
    Background burst;
    const auto burst_at = std::chrono::duration<double>(seconds_ / 3);
    bool burst_started = false, burst_closed = false;

    std::printf("soak: %.0f s, %.0f requests/s from phones A and B; phone C holds %d stalled downloads, sends %.0f "
                "spoofed SYNs/s, asks %.0f new names/s and opens %d slow downloads at %.0f s for a minute; %d local "
                "processes knock on the control socket; phone A's proxy goes down for 10 s every %.0f s\n",
                seconds_, rate_, zero_window_, syn_rate_, dns_rate_, burst_, burst_at.count(), peer_loops_,
                proxy_cycle_);
    std::printf("attacks: device D asks %.0f new names/s from %d addresses; phones C and D try to hold %d portal "
                "connections per address; a local user holds %d control connections; phone A asks %.0f new "
                "names/s, phone B opens the portal once a second\n",
                filler_rate_, filler_addresses_, portal_hog_, ctl_hold_, lane_dns_rate_);
    std::printf("%6s %9s %6s %6s %14s %14s  %s\n", "time", "RSS MB", "fds", "conns", "A ok/fail", "B ok/fail", "events");
    auto t0 = Clock::now();
    auto next_sample = t0;
    auto next_cycle = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(proxy_cycle_));
    Clock::time_point proxy_back{};
    std::string events;
    int outages = 0;
    std::vector<long> rss, fds;
    Served prev_a, prev_b;
    while (!g_interrupted && Clock::now() - t0 < std::chrono::duration<double>(seconds_)) {
      auto now = Clock::now();
      if (proxy_back == Clock::time_point{} && now >= next_cycle) {
        inet_.socks.Stop();
        proxy_back = now + 10s;
        ++outages;
        events += " proxy A down";
      } else if (proxy_back != Clock::time_point{} && now >= proxy_back) {
        inet_.socks = Background(topo_->Inet(), {"danted", "-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid"},
                                 dir_ + "/danted.log");
        proxy_back = {};
        next_cycle = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(proxy_cycle_));
        events += " proxy A up";
      }
      if (!burst_started && burst_ > 0 && now - t0 >= burst_at) {
        burst_started = true;
        burst = Background(topo_->Phone(2),
                           {"python3", "-c",
                            fmt::format("import socket,time\nss=[]\nfor _ in range({}):\n"
                                        " s=socket.socket()\n s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096)\n"
                                        " s.connect(('{}',8080))\n"
                                        " s.sendall(b'GET /bytes/1000000000 HTTP/1.1\\r\\nHost: web.test\\r\\n\\r\\n')\n"
                                        " ss.append(s)\ntime.sleep(60)\n",
                                        burst_, fake_ip)},
                           dir_ + "/burst.log");
        events += fmt::format(" {} slow downloads open", burst_);
      } else if (burst_started && !burst_closed && !burst.Running()) {
        burst_closed = true;
        events += " slow downloads closed";
      }
      if (now >= next_sample) {
        pid_t pid = helper_.Pid();
        long kb = RssKb(pid), n = OpenFds(pid);
        rss.push_back(kb);
        fds.push_back(n);
        auto a = LastCounts(LoadLog(0)), b = LastCounts(LoadLog(1));
        std::printf("%5.0fs %9.1f %6ld %6lld %6ld/%-7ld %6ld/%-7ld %s\n",
                    std::chrono::duration<double>(now - t0).count(), static_cast<double>(kb) / 1024.0, n, Connections(),
                    a.ok - prev_a.ok, a.fail - prev_a.fail, b.ok - prev_b.ok, b.fail - prev_b.fail, events.c_str());
        std::fflush(stdout);
        prev_a = a;
        prev_b = b;
        events.clear();
        next_sample += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every_));
      }
      if (!helper_.Running()) {
        std::printf("soak: the helper exited\n");
        break;
      }
      Sleep(100ms);
    }
    if (proxy_back != Clock::time_point{}) {
      inet_.socks = Background(topo_->Inet(), {"danted", "-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid"},
                               dir_ + "/danted.log");
    }
    for (auto& l : load) l.Stop();
    for (auto& p : peers) p.Stop();
    names.Stop();
    const long rss_after = RssKb(helper_.Pid());
    const bool alive = helper_.Running();
    bool answering = false;
    if (alive) {
      auto pong = ipc::Call(sock_, ipc::Request{"ping"});
      answering = pong && pong->ok;
    }
    for (Background* b : {&filler, &lane_names, &hog_c, &hog_d, &portal_probe, &ctl_hold}) b->Stop();
    auto a = LastCounts(LoadLog(0)), b = LastCounts(LoadLog(1));
    std::printf("\nserved: phone A %s of %ld (its proxy was down %d times for 10 s), phone B %s of %ld\n",
                Share(a).c_str(), a.ok + a.fail, outages, Share(b).c_str(), b.ok + b.fail);
    // Warm-up: the first quarter of the samples; flat means the rest stays near its first value.
    if (rss.size() >= 4) {
      std::size_t w = rss.size() / 4;
      auto span = [&](const std::vector<long>& v) {
        auto [lo, hi] = std::minmax_element(v.begin() + static_cast<long>(w), v.end());
        return std::pair<long, long>{*lo, *hi};
      };
      auto [rlo, rhi] = span(rss);
      auto [flo, fhi] = span(fds);
      std::printf("after warm-up: RSS %.1f..%.1f MB, descriptors %ld..%ld\n", static_cast<double>(rlo) / 1024.0,
                  static_cast<double>(rhi) / 1024.0, flo, fhi);
    }
    if (auto st = ipc::Call(sock_, ipc::Request{"status"}); st && st->status) {
      std::printf("status: %zu bytes, %lld unknown sources (%zu named), %llu packets from outside the LAN dropped\n",
                  json::Encode(*st->status).size(), static_cast<long long>(st->status->unknown_count),
                  st->status->unknown.size(), static_cast<unsigned long long>(st->status->off_lan_packets));
    }
    std::printf("names of phone C: %s\n", LastLine(dir_ + "/names.log").c_str());
    Report(rss_before, rss_after, alive, answering);
    std::string log = testbed::ReadFile(dir_ + "/helper.log");
    long rejected = 0;
    for (std::size_t at = 0; (at = log.find("rejected unverified peer", at)) != std::string::npos; ++at) ++rejected;
    std::printf("helper log: %zu bytes, %ld lines about rejected peers; most frequent lines:\n", log.size(), rejected);
    // Lines by their first words after the time: what fills the log.
    std::map<std::string, long> kinds;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line.size() > 13 ? line.substr(13) : line);
      std::string kind, w;
      for (int i = 0; i < 4 && words >> w; ++i) kind += (i ? " " : "") + w;
      ++kinds[kind];
    }
    std::vector<std::pair<long, std::string>> top;
    for (auto& [k, n] : kinds) top.emplace_back(n, k);
    std::sort(top.rbegin(), top.rend());
    for (std::size_t i = 0; i < top.size() && i < 4; ++i) std::printf("  %6ld  %s ...\n", top[i].first, top[i].second.c_str());
    (void)ipc::Call(sock_, ipc::Request{"stop"});
    return g_interrupted ? 130 : 0;
  }

 private:
  std::string LoadLog(int phone) const { return fmt::format("{}/load{}.log", dir_, phone); }
  static std::string FillerIp(int i) { return "192.168.77." + std::to_string(100 + i); }
  static std::string SoakTool(const std::string& name) { return std::string(TW_SOAK_TOOLS) + "/" + name; }
  static constexpr const char* kPortalPort = "8088";

  // What the attacks on shared places came to.
  void Report(long rss_before, long rss_after, bool alive, bool answering) {
    const std::string filler = LastLine(dir_ + "/filler.log");
    const std::string lane = LastLine(dir_ + "/lane_names.log");
    std::printf("DNS filler (device D, %d addresses): %s\n", filler_addresses_, filler.c_str());
    std::printf("phone A's new names during the filler: %s answered of %ld (%s)\n",
                Percent(Count(lane, "answered"), Count(lane, "asked")).c_str(), Count(lane, "asked"), lane.c_str());
    const std::string probe = LastLine(dir_ + "/portal_probe.log");
    const long ok = Count(probe, "ok"), fail = Count(probe, "fail");
    std::printf("portal: phone B got in %s of %ld times; held by phone C: %s; by device D: %s\n",
                Percent(ok, ok + fail).c_str(), ok + fail, LastLine(dir_ + "/hog_c.log").c_str(),
                LastLine(dir_ + "/hog_d.log").c_str());
    std::printf("control socket: a local user's connections: %s; status calls answered %s of %ld; helper %s\n",
                LastLine(dir_ + "/ctl_hold.log").c_str(), Percent(status_ok_, status_ok_ + status_fail_).c_str(),
                status_ok_ + status_fail_, !alive ? "exited" : answering ? "alive and answering" : "alive, not answering");
    std::printf("helper RSS: %.1f MB before the attacks, %.1f MB after\n", static_cast<double>(rss_before) / 1024.0,
                static_cast<double>(rss_after) / 1024.0);
    std::string log = testbed::ReadFile(dir_ + "/helper.log");
    long refusals = 0;
    for (std::size_t at = 0; (at = log.find("new names refused since the last such line", at)) != std::string::npos; ++at) {
      ++refusals;
    }
    std::printf("helper log: %ld lines about refused new names\n", refusals);
  }

  long long Connections() {
    auto st = ipc::Call(sock_, ipc::Request{"status"});
    if (!st || !st->status) {
      ++status_fail_;
      return -1;
    }
    ++status_ok_;
    long long n = 0;
    for (const auto& l : st->status->lanes) n += l.conns;
    return n;
  }

  int Fail(const std::string& why) {
    std::fprintf(stderr, "soak_bench: %s\n", why.c_str());
    return 1;
  }

  double seconds_, rate_, every_, proxy_cycle_, syn_rate_, dns_rate_;
  double filler_rate_, lane_dns_rate_;
  int zero_window_, peer_loops_, burst_, filler_addresses_, portal_hog_, ctl_hold_;
  long status_ok_ = 0, status_fail_ = 0;
  std::unique_ptr<Topology> topo_;
  testbed::InternetServices inet_;
  Background helper_;
  std::string dir_, sock_;
};

}  // namespace
}  // namespace tw::bench

int main(int argc, char** argv) {
  if (auto why = tw::testbed::MissingPrivileges(); !why.empty()) {
    std::fprintf(stderr, "soak_bench: %s\n", why.c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = tw::bench::OnSignal;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  try {
    tw::bench::Soak soak(tw::bench::ParseFlags(std::vector<std::string>(argv + 1, argv + argc)));
    return soak.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak_bench: %s\n", e.what());
    return 1;
  }
}
