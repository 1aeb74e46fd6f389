// Starts devcloud as a child process for tests and talks to it over HTTP.
//
//   auto dc = devcloud::DevcloudProcess::Start({.netns = topo.inet(), .listen = "10.77.0.2:0"});
//   ASSERT_TRUE(dc) << dc.error().message();
//   auto tok = (*dc)->Control("session", {{"team", "team-1"}});   // POST /_dev/session
//   helper start with (*dc)->BaseURL() and (*tok)["token"] ...
//
// The child runs in its own process group (inside `ip netns exec NAME` when a namespace is given)
// and is stopped with SIGTERM, then SIGKILL, when the object goes away. Requests made through this
// object reach a devcloud inside a namespace too: they are sent from a thread that joins it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace tw::devcloud {

struct LaunchOptions {
  std::string binary;             // empty: the devcloud built beside this program (TW_DEVCLOUD_BIN)
  std::string netns;              // run inside this network namespace
  std::string listen = "127.0.0.1:0";
  std::string control;            // a separate control listener ("127.0.0.1:0"); empty: "/_dev/" on listen
  std::string seed;               // --seed FILE
  std::string state;              // --state FILE
  bool verbose = false;
  std::vector<std::string> extra_args;
  std::string log_path;           // standard error goes here (appended); empty: inherited
  std::chrono::milliseconds start_timeout{10000};
};

struct HttpReply {
  int status = 0;
  std::string body;
  // The body as JSON; a null value when it is not JSON.
  json::Value Json() const;
};

class DevcloudProcess {
 public:
  static Result<std::unique_ptr<DevcloudProcess>> Start(LaunchOptions opts);
  ~DevcloudProcess();
  DevcloudProcess(const DevcloudProcess&) = delete;
  DevcloudProcess& operator=(const DevcloudProcess&) = delete;

  // "127.0.0.1:40123", as devcloud printed it.
  const std::string& Address() const { return address_; }
  // "http://127.0.0.1:40123": the base URL for the helper and the app.
  std::string BaseURL() const { return "http://" + address_; }
  // Where the controls are: the API address, or the control listener's.
  const std::string& ControlAddress() const { return control_address_; }
  pid_t Pid() const { return pid_; }

  // POST /_dev/<name> with the JSON body; the answer's JSON on 2xx, otherwise an error that
  // quotes the status and the body.
  Result<json::Value> Control(std::string_view name, const json::Value& body = json::Value::object());
  // The total count of a telemetry code over every batch received so far; -1 when the controls
  // do not answer.
  std::int64_t EventCount(std::string_view code);

  // One request to the API listener. `headers` are "Name: value" lines. A reply with any status
  // is a value; an error means no reply came (refused, reset, time limit).
  Result<HttpReply> Request(std::string_view method, std::string_view path, std::string_view body = {},
                            const std::vector<std::string>& headers = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Stops the child and waits for it; true when it exited on its own after SIGTERM.
  bool Stop();
  bool Running() const;

 private:
  DevcloudProcess() = default;
  Result<HttpReply> Call(const std::string& address, std::string_view method, std::string_view path,
                         std::string_view body, const std::vector<std::string>& headers,
                         std::chrono::milliseconds timeout);

  LaunchOptions opts_;
  pid_t pid_ = -1;
  std::string address_;
  std::string control_address_;
};

// One HTTP request to "host:port" from the calling thread's network namespace (or from `netns`'s,
// on a thread of its own). Shared by the launcher and tests that talk to devcloud directly.
Result<HttpReply> HttpCall(const std::string& netns, const std::string& address, std::string_view method,
                           std::string_view path, std::string_view body, const std::vector<std::string>& headers,
                           std::chrono::milliseconds timeout);

}  // namespace tw::devcloud
