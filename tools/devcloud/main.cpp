// devcloud: an in-memory implementation of the cloud service's API for development and tests.
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logx/logx.h"
#include "core/internal/proxy/url.h"
#include "tools/devcloud/options.h"
#include "tools/devcloud/server.h"

namespace {

using namespace tw;

// Reads a seed or state file whole and hands it to ParseState, which also checks it and fills
// gaps, so both kinds of file must meet the same rules.
Result<devcloud::State> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, before another call can change it.
  if (!in) return Error::FromErrno(errno, "open", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto st = devcloud::ParseState(ss.str());
  // ParseState sees just the text, so the path is added to its error here.
  if (!st) return Wrapf(std::move(st).error(), "{}", path);
  return st;
}

std::string Text(const tcp::endpoint& ep) {
  return proxy::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Every client holds a descriptor; the soft limit of 1024 is soon reached under load.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  auto parsed = devcloud::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  // No options means the run ends here; with exit code 0 the message goes to standard output,
  // otherwise to standard error.
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), parsed.exit_code == 0 ? stdout : stderr);
    return parsed.exit_code;
  }
  const auto& o = *parsed.options;

  devcloud::State baseline = devcloud::DefaultState();
  if (!o.seed.empty()) {
    auto st = Load(o.seed);
    if (!st) {
      std::fprintf(stderr, "devcloud: seed: %s\n", st.error().message().c_str());
      return 1;
    }
    baseline = std::move(*st);
  }
  // The saved state is laid over the baseline afterwards. It does not replace it, so a later reset
  // without a seed returns to the baseline and drops what the state file brought.
  devcloud::Cloud cloud(baseline);
  std::error_code ec;
  if (!o.server.state_path.empty() && std::filesystem::exists(o.server.state_path, ec)) {
    // A state file that does not read is left alone rather than overwritten.
    auto st = Load(o.server.state_path);
    if (!st) {
      std::fprintf(stderr, "devcloud: state: %s\n", st.error().message().c_str());
      return 1;
    }
    cloud.Load(std::move(*st));
  }

  asio::io_context io;
  // cloud is moved into the server and must not be used below this line.
  devcloud::Server server(io, o.server, std::move(cloud));
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "devcloud: %s\n", st.error().message().c_str());
    return 1;
  }
  // The first line tells a launcher where we are; nothing else goes to standard output.
  std::printf("devcloud: listening on %s\n", Text(server.ApiEndpoint()).c_str());
  if (auto c = server.ControlEndpoint()) std::printf("devcloud: controls on %s\n", Text(*c).c_str());
  // Output to a pipe is buffered, so without the flush a waiting launcher would not see the
  // address.
  std::fflush(stdout);
  logx::Info("devcloud: API on http://{}{}", Text(server.ApiEndpoint()),
             server.ControlEndpoint() ? ", controls on http://" + Text(*server.ControlEndpoint()) + "/_dev/"
                                      : ", controls under /_dev/");

  // Without an endpoint of their own the controls share the API's address, so that is the one
  // tested for loopback.
  auto controls = server.ControlEndpoint().value_or(server.ApiEndpoint());
  if (!controls.address().is_loopback()) {
    logx::Warn("devcloud: the test controls answer anyone who reaches {}: they hand out tokens", Text(controls));
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    // A cancelled wait also ends up here, with an error set; that is no request to stop.
    if (e) return;
    logx::Info("devcloud: stopping");
    server.Stop();
  });
  io.run();
  return 0;
}
