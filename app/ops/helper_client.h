// The app's side of the control socket: one request per call, its answer mapped to the record the
// page shows. It holds nothing but the socket's path, so no lock is taken around a request.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/ops/records.h"
#include "core/config/config.h"
#include "core/ipc/ipc.h"

namespace tw::app {

class HelperClient {
 public:
  // Every request is given up after `timeout`, so no caller (nor the window closing) waits on a
  // helper that does not answer; "start" and "reload" fetch from the service first and get `slow`.
  explicit HelperClient(std::string socket, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                        std::chrono::milliseconds slow = std::chrono::seconds(60))
      : socket_(std::move(socket)), timeout_(timeout), slow_(slow) {}
  const std::string& Socket() const { return socket_; }

  // One control request; a transport error and a refusal come back in the record's error.
  HelperState Send(ipc::Command cmd, std::optional<ipc::Cloud> cloud = std::nullopt,
                   std::optional<config::Config> cfg = std::nullopt,
                   std::optional<bool> telemetry = std::nullopt) const;

 private:
  std::string socket_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds slow_;
};

}  // namespace tw::app
