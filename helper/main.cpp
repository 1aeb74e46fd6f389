// tarnwick-helper: the root daemon that owns the routing session.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/base/format.h"
#include "core/base/signal_stack.h"
#include "core/base/version.h"
#include "core/cloud/client.h"
#include "core/config/config.h"
#include "core/telemetry/telemetry.h"
#include "core/logx/logx.h"
#include "core/ipc/ipc.h"
#include "core/supervisor/supervisor.h"
#include "helper/controller.h"
#include "helper/limits.h"
#include "helper/logfile.h"
#include "helper/options.h"
#include "helper/paths.h"
#include "helper/settings.h"

namespace asio = boost::asio;
using namespace tw;

int main(int argc, char** argv) {
  std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> args(all.begin() + (argc > 0 ? 1 : 0), all.end());
  std::string program = argc > 0 ? all[0] : "tarnwick-helper";

  auto parsed = helper::ParseOptions(args);
  if (!parsed.options) {
    if (!parsed.message.empty()) std::fprintf(stderr, "%s\n", parsed.message.c_str());
    std::fputs(helper::Usage(program).c_str(), stderr);
    return parsed.exit_code;
  }
  const helper::Options& opts = *parsed.options;

  // Closed peers are reported as errors on the write, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);

  // The operator may read the log; a bad setting is reported (and ends the helper) once logging is set up.
  auto operator_uid = helper::OperatorUid(opts, [](const char* n) { return std::getenv(n); });
  const auto log_access = helper::ServiceLogAccess(operator_uid ? *operator_uid : std::nullopt);
  auto log_warning =
      helper::RedirectLogs(std::getenv("XPC_SERVICE_NAME"), {helper::kLogDir, helper::kLogFile}, log_access);

  logx::Printf("helper: start v{} pid={} uid={} args={}", kVersion, ::getpid(), ::geteuid(), QuoteList(all));
  if (log_warning) logx::Warn("helper: {}", *log_warning);
  if (auto files = helper::RaiseOpenFileLimit()) {
    logx::Printf("helper: open-file limit {}", *files);
  } else {
    logx::Printf("helper: open-file limit: {}", files.error());
  }

  auto base = config::Load(opts.config);
  if (!base) {
    logx::Printf("helper: config: {}", base.error());
    return 1;
  }
  helper::Settings defaults;
  defaults.api_url = std::string(cloud::kDefaultAPIURL);
  defaults.crash_file = helper::kCrashFile;
  auto settings = helper::LoadSettings(defaults, [](const char* n) { return std::getenv(n); });
  if (!settings) {
    logx::Printf("helper: settings: {}", settings.error());
    return 1;
  }
  if (!operator_uid) {
    logx::Printf("helper: settings: {}", operator_uid.error());
    return 1;
  }

  supervisor::Deps deps;
  if (!settings->exit_echo_urls.empty()) deps.exits.echo_urls = settings->exit_echo_urls;
  // IP forwarding's value from before routing is kept beside the session file, root only.
  deps.forwarding_file =
      (std::filesystem::path(opts.state.empty() ? helper::kDefaultState : opts.state).parent_path() / "forwarding")
          .string();
  helper::ControllerDeps cd;
  cd.sup = std::make_unique<supervisor::Supervisor>(std::move(deps));
  cd.tel = telemetry::New(settings->api_url, "helper", kVersion);
  cd.base = std::move(*base);
  cd.state_path = opts.state;
  cd.settings = *settings;
  cd.crash_access = log_access;
  helper::Controller ctl(std::move(cd));
  ctl.LoadTelemetrySetting();
  ctl.CatchCrashes();

  // Signals are taken by the loop below; block them before any other thread starts.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);

  auto listener = ipc::Listen(opts.socket);
  if (!listener) {
    logx::Printf("helper: listen {}: {}", opts.socket, listener.error());
    return 1;
  }
  logx::Printf("helper: control channel on {}", opts.socket);

  ctl.StartResume();
  auto peer_check = ipc::DefaultPeerCheck("tarnwick", *operator_uid);
  std::thread serve([&] {
    ThreadSignalStack crash_stack;
    auto st = ipc::Serve(**listener, [&ctl](const ipc::Request& r) { return ctl.Handle(r); }, peer_check);
    if (!st) logx::Printf("helper: serve ended: {}", st.error());
  });

  bool stopping = false;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    stopping = true;
    logx::Printf("helper: shutting down");
    // A further signal has its default effect.
    signals.clear();
    io.stop();
  });
  io.run();
  // Nothing new comes in, every connection has ended (a request in progress is finished), and
  // only then does the routing stop: no command can start anything behind the shutdown. The kill
  // switch stays loaded for the next helper (only a "stop" removes it).
  (*listener)->Close();
  serve.join();
  ctl.Shutdown();
  return stopping ? 0 : 1;
}
