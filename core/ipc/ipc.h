// The control channel between the desktop app and the helper: a Unix-domain stream socket carrying
// one JSON request per line and one JSON response per line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/config/config.h"
#include "core/lanestate/lanestate.h"

namespace tw::ipc {

inline constexpr std::size_t kMaxLine = 1048575;  // bytes of one line, without its newline

struct Cloud {
  std::string url;
  Secret token;
  bool no_telemetry = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("url", &Cloud::url), json::field("token", &Cloud::token),
                      json::field("no_telemetry", &Cloud::no_telemetry, json::Omit::empty)};
  }
};

struct Request {
  std::string cmd;
  std::optional<Cloud> cloud;
  std::optional<config::Config> config;
  std::optional<bool> telemetry;
  static constexpr auto json_fields() {
    using json::Omit;
    return std::tuple{json::field("cmd", &Request::cmd), json::field("cloud", &Request::cloud, Omit::empty),
                      json::field("config", &Request::config, Omit::empty),
                      json::field("telemetry", &Request::telemetry, Omit::empty)};
  }
};

struct Status {
  std::string version;
  bool running = false;
  std::string mode;
  std::string tun_name;
  std::vector<std::string> phones;
  std::vector<lanestate::Lane> lanes;
  std::string lan_ip;
  std::string dns;
  std::vector<std::string> unknown;
  std::int64_t last_sync = 0;
  std::string problem;
  std::string problem_detail;
  static constexpr auto json_fields() {
    using json::Omit;
    return std::tuple{json::field("version", &Status::version),
                      json::field("running", &Status::running),
                      json::field("mode", &Status::mode, Omit::empty),
                      json::field("tun_name", &Status::tun_name, Omit::empty),
                      json::field("phones", &Status::phones, Omit::empty),
                      json::field("lanes", &Status::lanes, Omit::empty),
                      json::field("lan_ip", &Status::lan_ip, Omit::empty),
                      json::field("dns", &Status::dns, Omit::empty),
                      json::field("unknown", &Status::unknown, Omit::empty),
                      json::field("last_sync", &Status::last_sync, Omit::empty),
                      json::field("problem", &Status::problem, Omit::empty),
                      json::field("problem_detail", &Status::problem_detail, Omit::empty)};
  }
};

struct Response {
  bool ok = false;
  std::string error;
  std::optional<Status> status;
  static constexpr auto json_fields() {
    using json::Omit;
    return std::tuple{json::field("ok", &Response::ok), json::field("error", &Response::error, Omit::empty),
                      json::field("status", &Response::status, Omit::empty)};
  }
};

using Handler = std::function<Response(const Request&)>;

// Decides per connection whether the peer may talk; the answer comes before any request is read.
using PeerCheck = std::function<bool(int fd)>;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Stops Serve: accepting fails from then on.
  void Close();

 private:
  friend Result<std::unique_ptr<Listener>> Listen(const std::string& path);
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Replaces whatever is at the path, creates the parent directory and listens (mode 0666).
Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// Accepts until accepting fails and returns that error. Each connection is served on a thread of
// its own; requests on one connection are answered in order.
tw::Status Serve(Listener& l, Handler handler, PeerCheck check);

// One request on a fresh connection and its answer.
Result<Response> Call(const std::string& path, const Request& req);

// The Linux rule: root and members of the group "tarnwick" are admitted. When the helper itself is
// not root the check is off (a development run) and says so once. On macOS the peer's code
// signature is checked instead (peer.h).
PeerCheck DefaultPeerCheck(const std::string& group = "tarnwick");

}  // namespace tw::ipc
