/*
 * Gives tests a private D-Bus session bus and GNOME keyring in a temporary folder, apart from the
 * user's own. Start creates the object and runs Launch, which prepares the folders, starts the
 * bus, reads the address it prints, and then starts the keyring and waits until it can store an
 * item. The order is fixed: the keyring and its clients find the bus through that address. Launch
 * leaves the clients' variables in env_, and both Run and the runners handed out by Runner add
 * them to their commands. The destructor stops the daemons in reverse order and deletes the
 * folder.
 */
#include "testing/secret_service.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/base/fd.h"

namespace tw::testbed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty entries in PATH are skipped, though a shell would take them for the current directory.
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A missing file gives an empty text, which lets Launch poll for the address file before the
// daemon has written it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A bus of its own: listens only in the fixture's runtime directory, activates nothing (a
// Secret Service must be the one we start), and lets its one user talk to everything.
std::string BusConfig(const std::string& runtime_dir) {
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                     runtime_dir);
}

// Starts argv in a process group of its own with exactly `env`, standard output to `out_path`,
// standard error to `err_path` and `input` (then end of file) on standard input.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& out_path, const std::string& err_path, const std::string& input) {
  // Close-on-exec, so that no other child keeps the daemon's standard input open.
  int in[2];
  if (!CloexecPipe(in)) return Error::FromErrno(errno, "pipe");
  // The spawn call wants arrays of writable char pointers ending in null. They point into these
  // copies, which therefore must not change until the call returns.
  std::vector<std::string> args = argv, envs = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made by dup2 is not close-on-exec, so the child keeps its standard input while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  // Append mode matters because both daemons share one log, and the keyring has it as output and
  // error at once; writes at separate offsets would overwrite each other.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // Group 0 makes the child the leader of a new group numbered like its pid, which is what lets
  // StopGroup signal -pid.
  posix_spawnattr_setpgroup(&at, 0);
  // Blocked and ignored signals are inherited across a spawn. Starting from an empty mask and
  // default actions, the daemon reacts to SIGTERM whatever the test process has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Returns the error number instead of setting errno, hence `rc` in the error below.
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &at, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(in[0]);
  if (rc == 0 && !input.empty()) {
    // A few bytes: they fit in the pipe whether or not the child reads them yet.
    [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  if (rc != 0) return Error::FromErrno(rc, "start", argv[0]);
  return pid;
}

void StopGroup(pid_t& pid) {
  // Besides doing nothing for a daemon that never started, this keeps kill() from meaning
  // something else: -0 would signal the caller's own group, and -(-1) process 1.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // The leader has 3 s to end after SIGTERM before it is killed. Waiting for it also reaps it, so
  // no zombie stays behind.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);  // anything the daemon itself started
  pid = -1;
}

// A true result means the child has been reaped here, so the caller has to set its pid to -1, or
// the destructor would signal a number that is no longer its child's.
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Points commands at the fixture: the prefix switches to its user, and the variables name its bus
// and folders.
class EnvRunner final : public tw::Runner {
 public:
  EnvRunner(std::vector<std::string> prefix, std::vector<std::string> env)
      : prefix_(std::move(prefix)), env_(std::move(env)) {}
  ProcessOutput Run(const Command& cmd) override {
    Command c = cmd;
    c.argv.insert(c.argv.begin(), prefix_.begin(), prefix_.end());
    c.extra_env.insert(c.extra_env.begin(), env_.begin(), env_.end());
    // Qualified because a plain Run would name this member function and not the free one.
    return tw::Run(c);
  }

 private:
  std::vector<std::string> prefix_, env_;
};

}  // namespace

std::string SecretService::Missing() {
  std::vector<std::string> missing;
  // dbus-daemon comes with every desktop system (and with gnome-keyring's dependencies): without it
  // Start fails and says so rather than the test going quiet.
  for (const char* tool : {"gnome-keyring-daemon", "secret-tool"}) {
    if (!OnPath(tool)) missing.emplace_back(tool);
  }
  if (missing.empty()) return "";
  return fmt::format("needs {} (Debian packages gnome-keyring, libsecret-tools; scripts/setup.sh installs them)",
                     fmt::join(missing, ", "));
}

Result<std::unique_ptr<SecretService>> SecretService::Start(Options opts) {
  std::unique_ptr<SecretService> ss(new SecretService());
  ss->opts_ = opts;
  // Launch may return at any step without tidying up: on failure `ss` is destroyed here, and its
  // destructor stops what was started and removes the folder.
  if (auto st = ss->Launch(); !st) return Wrap(st.error(), "secret service");
  return ss;
}

// For uid 1000 and gid 1000 the prefix is "setpriv --reuid=1000 --regid=1000 --clear-groups --";
// the last word keeps setpriv from reading the command's options as its own. It reads the gid
// unchecked, so Launch must have filled it in first.
std::vector<std::string> SecretService::AsUser() const {
  if (!opts_.uid) return {};
  return {"setpriv", fmt::format("--reuid={}", *opts_.uid), fmt::format("--regid={}", *opts_.gid), "--clear-groups",
          "--"};
}

Status SecretService::Launch() {
  if (opts_.uid && ::geteuid() != 0) return Error("running the daemons as another user needs root");
  if (opts_.uid && !opts_.gid) {
    passwd pbuf{};
    passwd* pw = nullptr;
    std::vector<char> buf(16384);
    // An unknown uid is not an error for getpwuid_r: it returns 0 and leaves `pw` null, so both
    // are tested. Such a user gets the gid of the same number, 12345 for uid 12345.
    bool known = ::getpwuid_r(*opts_.uid, &pbuf, buf.data(), buf.size(), &pw) == 0 && pw != nullptr;
    opts_.gid = known ? pw->pw_gid : static_cast<gid_t>(*opts_.uid);
  }
  // A writable array, since mkdtemp puts the name it chose in place of the X's.
  char tmpl[] = "/tmp/tw-secrets-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::FromErrno(errno, "mkdtemp");
  root_ = tmpl;
  home_ = root_ + "/home";
  log_path_ = root_ + "/daemons.log";
  std::string runtime = root_ + "/run";
  std::string data = home_ + "/.local/share";
  std::error_code ec;
  for (const auto& d : {home_, data, home_ + "/.config", home_ + "/.cache", home_ + "/.local/state", runtime}) {
    fs::create_directories(d, ec);
    if (ec) return Error::FromCode(ec, "mkdir " + d);
  }
  {
    std::ofstream(root_ + "/bus.conf") << BusConfig(runtime);
  }
  ::chmod(runtime.c_str(), 0700);
  if (opts_.uid) {
    // Everything under the root belongs to the user the daemons run as.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (::lchown(e.path().c_str(), *opts_.uid, *opts_.gid) != 0) {
        return Error::FromErrno(errno, "chown", e.path().string());
      }
    }
    // The walk above does not visit the root folder itself. mkdtemp made it accessible to its
    // owner only, so without this the daemons' user could not enter it.
    if (::chown(root_.c_str(), *opts_.uid, *opts_.gid) != 0) return Error::FromErrno(errno, "chown", root_);
  }

  std::vector<std::string> base_env = {
      "HOME=" + home_,
      "XDG_DATA_HOME=" + data,
      "XDG_CONFIG_HOME=" + home_ + "/.config",
      "XDG_CACHE_HOME=" + home_ + "/.cache",
      "XDG_STATE_HOME=" + home_ + "/.local/state",
      "XDG_RUNTIME_DIR=" + runtime,
      "LC_ALL=C",
  };
  // The daemons get nothing else of ours but the search path.
  std::vector<std::string> daemon_env = base_env;
  // Spawn passes exactly this environment and adds nothing, so PATH has to be put in by hand for
  // the programs to be found after the switch of user.
  if (const char* path = std::getenv("PATH")) daemon_env.push_back(std::string("PATH=") + path);

  auto with_prefix = [this](std::vector<std::string> argv) {
    auto cmd = AsUser();
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
  };
  auto log_tail = [this] { return ReadText(log_path_); };

  std::string address_file = root_ + "/bus.address";
  // With --nofork the daemon keeps the pid that Spawn returned, so it can be watched and stopped.
  // It prints its address on descriptor 1, which Spawn has sent to the address file.
  auto bus = Spawn(with_prefix({"dbus-daemon", "--config-file=" + root_ + "/bus.conf", "--nofork", "--nopidfile",
                                "--print-address=1"}),
                   daemon_env, address_file, log_path_, "");
  if (!bus) return bus.error();
  bus_pid_ = *bus;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
    std::string text = ReadText(address_file);
    // Waits for the newline, because a text without one may be an address only partly written.
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      bus_address_ = text.substr(0, nl);
      break;
    }
    if (Exited(bus_pid_)) {
      bus_pid_ = -1;
      return Errorf("dbus-daemon exited: {}", log_tail());
    }
    if (std::chrono::steady_clock::now() > deadline) return Errorf("dbus-daemon printed no address: {}", log_tail());
    std::this_thread::sleep_for(20ms);
  }

  env_ = base_env;
  env_.insert(env_.begin(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  // Without the keyring, clients reach a working bus on which the fixture offers no Secret
  // Service.
  if (!opts_.keyring) return Ok();
  daemon_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  // --unlock reads the login keyring's password from standard input: an empty line creates the
  // keyring with an empty password, unlocked.
  auto keyring = Spawn(with_prefix({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}),
                       daemon_env, log_path_, log_path_, "\n");
  if (!keyring) return keyring.error();
  keyring_pid_ = *keyring;

  // Ready when an item can be stored (the service is on the bus and the collection unlocked).
  ProcessOutput probe;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;;) {
    // "ready" is the secret, passed on standard input and filed under the attribute
    // tarnwick-fixture=probe. Attempts fail until the keyring answers, so a failure just means
    // another try until the daemon exits or 20 s have passed.
    probe = Run({"secret-tool", "store", "--label=tarnwick fixture", "tarnwick-fixture", "probe"}, "ready");
    if (probe.Ok()) break;
    if (Exited(keyring_pid_)) {
      keyring_pid_ = -1;
      return Errorf("gnome-keyring-daemon exited: {}", log_tail());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Errorf("secret-tool cannot store: {}: {}; daemons: {}", probe.error->message(), probe.out + probe.err,
                    log_tail());
    }
    std::this_thread::sleep_for(50ms);
  }
  // Removes the probe item by the same attribute, so that tests do not find it among their own.
  Run({"secret-tool", "clear", "tarnwick-fixture", "probe"});
  return Ok();
}

SecretService::~SecretService() {
  // The keyring goes first, while the bus it is connected to still runs; the folder goes after
  // both, when they no longer write to it.
  StopGroup(keyring_pid_);
  StopGroup(bus_pid_);
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// The runner has its own copies of the prefix and variables, so it stays valid after this object
// is gone, but the bus they name does not.
std::shared_ptr<tw::Runner> SecretService::Runner() const { return std::make_shared<EnvRunner>(AsUser(), env_); }

ProcessOutput SecretService::Run(std::vector<std::string> argv, std::optional<std::string> input) const {
  Command c;
  c.argv = std::move(argv);
  c.input = std::move(input);
  c.timeout = 10s;
  return EnvRunner(AsUser(), env_).Run(c);
}

}  // namespace tw::testbed
