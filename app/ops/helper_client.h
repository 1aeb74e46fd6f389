// The app's side of the control socket: one request per call, its answer mapped to the record the
// page shows. It holds nothing but the socket's path, so no lock is taken around a request.
#pragma once

#include <optional>
#include <string>

#include "app/ops/records.h"
#include "core/config/config.h"
#include "core/ipc/ipc.h"

namespace tw::app {

class HelperClient {
 public:
  explicit HelperClient(std::string socket) : socket_(std::move(socket)) {}
  const std::string& Socket() const { return socket_; }

  // One control request; a transport error and a refusal come back in the record's error.
  HelperState Send(ipc::Command cmd, std::optional<ipc::Cloud> cloud = std::nullopt,
                   std::optional<config::Config> cfg = std::nullopt,
                   std::optional<bool> telemetry = std::nullopt) const;

 private:
  std::string socket_;
};

}  // namespace tw::app
