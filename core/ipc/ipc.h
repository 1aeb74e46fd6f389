// The control channel between the desktop app and the helper: a Unix-domain stream socket carrying
// one JSON request per line and one JSON response per line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/config/config.h"
#include "core/lanestate/lanestate.h"

namespace tw::ipc {

inline constexpr std::size_t kMaxLine = 1048575;  // bytes of one answer line, without its newline
// Requests are small; a connection's buffer stays under this however much a peer sends.
inline constexpr std::size_t kMaxRequestLine = 64 * 1024 - 1;

struct Cloud {
  std::string url;
  Secret token;
  bool no_telemetry = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("url", &Cloud::url), json::Field("token", &Cloud::token),
                      json::Field("no_telemetry", &Cloud::no_telemetry, json::Omit::kEmpty)};
  }
};

// A configuration as a request carries it: read over a zero record, so a key the request leaves out
// is zero or empty, never a default (a local start uses it as it arrived).
struct RequestConfig : config::Config {
  RequestConfig() : config::Config(Zero()) {}
  RequestConfig(const config::Config& c) : config::Config(c) {}  // NOLINT: converts like the record it is
  static constexpr auto JsonFields() { return config::Config::JsonFields(); }
  static config::Config Zero() {
    config::Config c;
    c.tun_name.clear();
    c.tun_mtu = 0;
    c.tun_addr.clear();
    c.tun_peer.clear();
    c.dns_listen.clear();
    c.portal_listen.clear();
    c.enforce_firewall = false;
    c.drop_udp = false;
    c.debug = false;
    c.ip_forward = false;
    c.routes.clear();
    return c;
  }
};

// The control commands. On the wire each is its name, matched exactly; a name not here is
// answered "unknown command: NAME".
enum class Command { kPing, kStart, kStop, kReload, kStatus, kRestart, kTelemetry };

std::string_view CommandName(Command c);
std::optional<Command> ParseCommand(std::string_view name);

struct Request {
  std::string cmd;  // a CommandName, or whatever a peer sent
  std::optional<Cloud> cloud;
  std::optional<RequestConfig> config;
  std::optional<bool> telemetry;
  static constexpr auto JsonFields() {
    using json::Omit;
    return std::tuple{json::Field("cmd", &Request::cmd), json::Field("cloud", &Request::cloud, Omit::kEmpty),
                      json::Field("config", &Request::config, Omit::kEmpty),
                      json::Field("telemetry", &Request::telemetry, Omit::kEmpty)};
  }
};

struct StatusReply {
  std::string version;
  bool running = false;
  std::string mode;
  std::string tun_name;
  std::vector<std::string> phones;
  std::vector<lanestate::Lane> lanes;
  std::string lan_ip;
  std::string dns;
  std::vector<std::string> unknown;  // the most recent few
  std::int64_t unknown_count = 0;    // all of them
  std::uint64_t off_lan_packets = 0;
  std::int64_t last_sync = 0;
  std::string problem;
  std::string problem_detail;
  // A problem of the LAN seen while routing, beside `problem`: "ipv6_bypass" with the address of
  // the router whose advertisements give phones IPv6 past this computer.
  std::string lan_problem;
  std::string lan_problem_detail;
  static constexpr auto JsonFields() {
    using json::Omit;
    return std::tuple{json::Field("version", &StatusReply::version),
                      json::Field("running", &StatusReply::running),
                      json::Field("mode", &StatusReply::mode, Omit::kEmpty),
                      json::Field("tun_name", &StatusReply::tun_name, Omit::kEmpty),
                      json::Field("phones", &StatusReply::phones, Omit::kEmpty),
                      json::Field("lanes", &StatusReply::lanes, Omit::kEmpty),
                      json::Field("lan_ip", &StatusReply::lan_ip, Omit::kEmpty),
                      json::Field("dns", &StatusReply::dns, Omit::kEmpty),
                      json::Field("unknown", &StatusReply::unknown, Omit::kEmpty),
                      json::Field("unknown_count", &StatusReply::unknown_count, Omit::kEmpty),
                      json::Field("off_lan_packets", &StatusReply::off_lan_packets, Omit::kEmpty),
                      json::Field("last_sync", &StatusReply::last_sync, Omit::kEmpty),
                      json::Field("problem", &StatusReply::problem, Omit::kEmpty),
                      json::Field("problem_detail", &StatusReply::problem_detail, Omit::kEmpty),
                      json::Field("lan_problem", &StatusReply::lan_problem, Omit::kEmpty),
                      json::Field("lan_problem_detail", &StatusReply::lan_problem_detail, Omit::kEmpty)};
  }
};

struct Response {
  bool ok = false;
  std::string error;
  std::optional<StatusReply> status;
  static constexpr auto JsonFields() {
    using json::Omit;
    return std::tuple{json::Field("ok", &Response::ok), json::Field("error", &Response::error, Omit::kEmpty),
                      json::Field("status", &Response::status, Omit::kEmpty)};
  }
};

using Handler = std::function<Response(const Request&)>;

// Decides per connection whether the peer may talk; the answer comes before any request is read.
using PeerCheck = std::function<bool(int fd)>;

// What one Serve lets local peers hold. Every socket is open to every local user, so each bound
// is met before a connection costs a thread.
struct ServeLimits {
  std::size_t max_connections = 64;  // at once, all peers
  std::size_t root_reserve = 16;     // of those, kept for root: others share the rest
  std::size_t max_per_uid = 8;       // at once, one user other than root
  std::size_t max_request = kMaxRequestLine;
  // Runs a connection on a thread of its own; it throws when no thread can be made (tests make
  // it fail). Empty: a std::thread.
  std::function<std::thread(std::function<void()>)> start_thread;
  // The peer's user (nullopt: the kernel would not say). Empty: PeerUid.
  std::function<std::optional<std::uint32_t>(int fd)> peer_uid;
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  const std::string& Path() const { return path_; }
  // Stops Serve: it stops accepting, closes the socket, ends every connection and returns. Safe
  // from any thread; the socket file stays until the next Listen replaces it.
  void Close();

 private:
  friend Result<std::unique_ptr<Listener>> Listen(const std::string& path);
  friend tw::Status Serve(Listener& l, Handler handler, PeerCheck check, ServeLimits limits);
  Listener(int fd, int wake_read, int wake_write, std::string path)
      : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)) {}
  void CloseSocketLocked();

  int fd_;
  // Readable once Close was called: wakes the accept loop and every connection's reads.
  int wake_read_;
  int wake_write_;
  std::string path_;
  std::mutex mu_;
  bool closed_ = false;
  bool serving_ = false;
};

// Replaces whatever is at the path, creates the parent directory and listens (mode 0666).
Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// Accepts until the listener is closed, then ends every connection (joined) and returns. A failed
// accept (out of descriptors or memory, an aborted connection) never ends it: it backs off
// briefly and goes on. The peer check and the limits are met on the accepting thread: a refused
// or surplus peer gets one answer line and is closed at once. Each admitted connection is served
// on a thread of its own; requests on one connection are answered in order; a longer request
// line than the limit is answered with an error and ends the connection.
tw::Status Serve(Listener& l, Handler handler, PeerCheck check, ServeLimits limits = {});

// The uid of the process at the other end of a Unix-domain socket (peer_linux.cpp: SO_PEERCRED,
// peer_darwin.cpp: getpeereid); nullopt when the system does not say.
std::optional<std::uint32_t> PeerUid(int fd);

// Whether a request carries something only the helper may see: a session token, or proxy
// credentials in a configuration.
bool CarriesSecret(const Request& req);

// One request on a fresh connection and its answer. A request that carries a secret is written
// only to a peer running as root: anyone can listen at a path in a temporary folder.
Result<Response> Call(const std::string& path, const Request& req);
// The same, given up when connecting, writing or any wait for the answer takes longer than
// `timeout` (0: no limit).
Result<Response> Call(const std::string& path, const Request& req, std::chrono::milliseconds timeout);

// The platform's check (peer_linux.cpp, peer_darwin.cpp). On Linux root, the operator (the user
// who installed the helper, by uid) and members of the group "tarnwick" are admitted, and when the
// helper itself is not root the check is off (a development run) and says so once. On macOS the
// peer's code signature decides (peer.h); the group and the operator play no part.
PeerCheck DefaultPeerCheck(const std::string& group = "tarnwick",
                           std::optional<std::uint32_t> operator_uid = std::nullopt);

}  // namespace tw::ipc
