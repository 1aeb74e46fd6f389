// A Secret Service of the test's own: a private D-Bus session bus (no service activation) with
// gnome-keyring's secrets component on it, its login keyring created and unlocked with an empty
// password, all in a temporary home. Programs given Env() store and look up items there and
// nowhere else; the user's own keyring and session bus are never touched.
//
//   if (auto why = SecretService::Missing(); !why.empty()) GTEST_SKIP() << why;
//   auto ss = SecretService::Start();
//   ASSERT_TRUE(ss) << ss.error().message();
//   Command c{.argv = {"secret-tool", "lookup", "k", "v"}, .extra_env = (*ss)->Env()};
//   // or: code that takes a Runner gets (*ss)->Runner()
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/process.h"
#include "core/base/runner.h"

namespace tw::testbed {

struct SecretServiceOptions {
  // Runs the daemons, the readiness check and everything started through Run/Runner as this
  // user (through setpriv, no supplementary groups); the temporary home is given to it. Needs
  // root. Unset: as the test itself.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;  // with uid; unset: the uid's primary group, else the uid's number
  // False: the bus alone, with no Secret Service on it (what a session without a keyring has).
  bool keyring = true;
};

class SecretService {
 public:
  using Options = SecretServiceOptions;

  // Empty when gnome-keyring-daemon and secret-tool are installed; else a sentence naming what is
  // missing, for GTEST_SKIP.
  static std::string Missing();

  // Starts the bus and the keyring and waits (up to 20 s) until secret-tool can store an item (without
  // the keyring: until the bus has printed its address). The error quotes the daemons' output.
  static Result<std::unique_ptr<SecretService>> Start(Options opts = {});

  // Stops both daemons (their whole process groups) and removes the home.
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // "NAME=value" entries for a child's environment (Command::extra_env): DBUS_SESSION_BUS_ADDRESS,
  // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and
  // LC_ALL=C.
  const std::vector<std::string>& Env() const { return env_; }
  const std::string& BusAddress() const { return bus_address_; }
  const std::string& Home() const { return home_; }  // the keyrings are under Home()/.local/share

  // The command prefix that runs a program as the fixture's user ("setpriv ... --"); empty when the
  // fixture runs as the test.
  std::vector<std::string> AsUser() const;

  // A runner that gives every command Env() and runs it as the fixture's user.
  std::shared_ptr<tw::Runner> Runner() const;

  // Runs argv as the fixture's user with Env() and waits for it (10 s at most).
  ProcessOutput Run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) const;

 private:
  SecretService() = default;
  Status Launch();

  Options opts_;
  std::string root_, home_, log_path_, bus_address_;
  std::vector<std::string> env_;
  pid_t bus_pid_ = -1, keyring_pid_ = -1;
};

}  // namespace tw::testbed
