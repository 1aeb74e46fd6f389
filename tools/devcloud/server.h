// devcloud's HTTP side: the service's API on one listener, the test controls under "/_dev/" on the
// same listener or on a listener of their own, and the faults the controls inject (500 answers,
// held requests, a listener that goes away and comes back).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/base/asio.h"
#include "core/base/error.h"
#include "tools/devcloud/model.h"

namespace tw::devcloud {

struct ServerOptions {
  std::string listen = "127.0.0.1:8787";
  std::string control;     // empty: the controls share the listener
  std::string state_path;  // empty: nothing is kept on disk
  bool verbose = false;    // one log line per request
};

class Server {
 public:
  // `io` must be run by one thread only.
  Server(asio::io_context& io, ServerOptions opts, Cloud cloud);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listeners and starts serving (once io runs).
  Status Start();
  // Closes every listener and connection; io.run returns once the last one is gone.
  void Stop();

  tcp::endpoint ApiEndpoint() const;
  std::optional<tcp::endpoint> ControlEndpoint() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::devcloud
