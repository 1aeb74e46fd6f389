// The cloud side of a routing session: the service client, the token, the proxy map's version, the
// last sync, and the heartbeat loop that keeps them fresh (exit checks, reloads on a new map,
// offline counting, stopping when the service refuses this machine).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"
#include "core/base/time.h"
#include "core/cloud/client.h"
#include "core/config/config.h"
#include "core/lan/lan.h"
#include "core/supervisor/supervisor.h"
#include "core/telemetry/telemetry.h"
#include "helper/settings.h"
#include "core/base/task_group.h"

namespace tw::helper {

// One route per lane of a proxy map, in the map's order; a lane without a proxy is blocked.
std::vector<config::Route> ToRoutes(const std::vector<cloud::Lane>& lanes);
// The base configuration with the values a cloud session always uses, routed as the map says.
config::Config CloudConfig(const config::Config& base, const std::vector<cloud::Lane>& lanes);

class CloudSession {
 public:
  // What the session asks of the controller that runs it.
  struct Hooks {
    std::function<void(std::string code, std::string detail)> set_problem;
    // Stops routing, deleting the saved session with `forget`; takes the controller's mode lock.
    std::function<void(bool forget)> stop_routing;
    // Fetches the map again and replaces the routes; takes the controller's mode lock.
    std::function<tw::Status()> reload;
    // Writes the session file, unless `guard` is cancelled by then.
    std::function<void(const StopToken* guard)> save;
  };

  // Everything referenced must outlive the session; background work runs on `tasks`.
  CloudSession(supervisor::Supervisor& sup, telemetry::Reporter& tel, const Settings& settings,
               const std::function<lan::Conflict()>& conflict, TaskGroup& tasks, Hooks hooks);

  struct Fetched {
    std::shared_ptr<const cloud::Client> client;
    cloud::ProxyMapAnswer map;
  };
  // Fetches the proxy map with a new client for the service at `url`.
  Result<Fetched> Fetch(const std::string& url, const Secret& token);
  // Makes the fetched client, `url` and `token` the session's, synced now.
  void Adopt(const Fetched& fetched, const std::string& url, const Secret& token);
  // Fetches the map again with the session's client and token and replaces the routes; the
  // caller holds the controller's mode lock.
  tw::Status Refresh();

  struct Credentials {
    std::string url;
    Secret token;
  };
  Credentials GetCredentials() const;  // read together: a heartbeat may renew the token meanwhile
  Time LastSync() const;
  // Drops the token (a stop that forgets the session); the loop must be stopped first.
  void ForgetToken();

  // The heartbeat loop; the caller holds the controller's mode lock.
  void StartLoop();
  void StopLoop();

  void CheckExitsInBackground();
  // Sends the pending health reports with `token`; nothing without one.
  void FlushInBackground(Secret token);

 private:
  void Loop(const std::shared_ptr<StopToken>& stop);
  void Heartbeat(const StopToken& stop);
  std::vector<cloud::LaneReport> Reports();
  void CollectHealth();
  void Flush(const Secret& token);
  // Runs fn as a task of the session; one that cannot start is logged (a closing session's
  // refusal excepted), never dropped in silence.
  void Background(std::string_view what, std::function<void()> fn);

  supervisor::Supervisor& sup_;
  telemetry::Reporter& tel_;
  const Settings& settings_;
  const std::function<lan::Conflict()>& conflict_;
  TaskGroup& tasks_;
  Hooks hooks_;

  std::shared_ptr<StopToken> loop_;  // the running heartbeat loop's own stop token
  std::atomic<int> offline_count_{0};
  std::map<std::string, Time> reported_exit_;  // only the heartbeat loop uses it

  mutable std::mutex mu_;  // the fields below
  std::shared_ptr<const cloud::Client> client_;
  std::string url_;
  Secret token_;
  std::int64_t map_version_ = 0;
  Time last_sync_;
};

}  // namespace tw::helper
