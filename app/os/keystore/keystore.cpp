#include "app/os/keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/atomic_file.h"
#include "core/base/lines.h"
#include "core/logx/logx.h"

namespace tw::app {
namespace {

constexpr const char* kAccount = "device-key";
constexpr const char* kService = "com.tarnwick.app";
constexpr const char* kLabel = "Tarnwick";
constexpr const char* kSecurity = "/usr/bin/security";
constexpr const char* kSecretTool = "secret-tool";

// A Secret Service may wait for the user to unlock the keyring; a bus that never answers must not
// hold a sign-in for ever.
constexpr std::chrono::seconds kSecretToolTimeout{60};

// A fallback file larger than this is not a key.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Tool output goes into error texts and the log; a tool that echoes its input must not carry the
// key along.
std::string Masked(std::string text, std::string_view key) {
  if (key.empty()) return text;
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 5)) {
    text.replace(pos, key.size(), "xxxxx");
  }
  return text;
}

// "keychain: %v: %s": the tool's error and its trimmed output; the error stays inspectable.
Error ToolFailure(const ProcessOutput& r, std::string_view output, std::string_view key) {
  Error cause = r.error.value_or(Error("exit status " + std::to_string(r.exit_code)));
  return Error::Wrapped(Masked(fmt::format("keychain: {}: {}", cause.message(), TrimSpace(output)), key), cause);
}

std::shared_ptr<Runner> OrDefault(std::shared_ptr<Runner> r) { return r ? std::move(r) : DefaultRunner(); }

class KeychainStore final : public KeyStore {
 public:
  explicit KeychainStore(std::shared_ptr<Runner> runner) : runner_(OrDefault(std::move(runner))) {}

  Status Save(const std::string& key) override {
    if (auto st = CheckKeyFormat(key); !st) return st;
    Command c;
    c.argv = {kSecurity, "-i"};
    // -U replaces an item that is already there.
    c.input = fmt::format("add-generic-password -U -a {} -s {} -l \"{}\" -w \"{}\"\n", kAccount, kService, kLabel, key);
    c.combine_output = true;
    auto r = runner_->Run(c);
    if (!r.Ok()) return ToolFailure(r, r.out, key);
    return Ok();
  }

  std::string Load() override {
    Command c;
    c.argv = {kSecurity, "find-generic-password", "-a", kAccount, "-s", kService, "-w"};
    auto r = runner_->Run(c);
    if (!r.Ok()) return "";
    return Trimmed(r.out);
  }

  void Delete() override {
    Command c;
    c.argv = {kSecurity, "delete-generic-password", "-a", kAccount, "-s", kService};
    runner_->Run(c);
  }

 private:
  std::shared_ptr<Runner> runner_;
};

// What secret-tool (through GLib, messages in the C locale) says when there is no session bus or no
// Secret Service on it. A service that answers and refuses (a locked collection, a dismissed
// prompt) is an error for the caller, never a reason to write the key to a file.
bool NoSecretService(const ProcessOutput& r) {
  if (r.Ok()) return false;
  if (r.error->Is(Errc::kDeadlineExceeded) || r.error->Is(Errc::kCanceled)) return false;
  // Not started at all: the tool is not installed (or not executable).
  if (r.exit_code < 0 && r.term_signal == 0) return true;
  static constexpr std::string_view kSigns[] = {
      "autolaunch",                                 // no bus address and no X11 display
      "Cannot spawn a message bus",                 // ... nor a machine ID
      "Error spawning command line",                // dbus-launch missing or failing
      "The given address is empty",                 // DBUS_SESSION_BUS_ADDRESS set to ""
      "Could not connect:",                         // a bus address nobody listens on
      "Address element",                            // a malformed bus address
      "Error in address",                           //
      "Unknown or unsupported transport",           //
      "was not provided by any .service files",     // a bus without a Secret Service (dbus-daemon)
      "The name is not activatable",                // the same on dbus-broker
      "org.freedesktop.DBus.Error.ServiceUnknown",  // either, when the error is not translated
      "org.freedesktop.DBus.Error.NoServer",        //
  };
  for (const std::string* text : {&r.out, &r.err}) {
    for (auto sign : kSigns) {
      if (text->find(sign) != std::string::npos) return true;
    }
  }
  return false;
}

// Creates the missing directories of `dir`, each 0700.
Status MakePrivateDirs(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    struct stat st{};
    if (::stat(part.c_str(), &st) == 0) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir", part);
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", dir);
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir", dir);
  return Ok();
}

// The file's contents, or "" when it cannot be read. A link planted at the name is not followed.
std::string ReadKeyFile(const std::string& path) { return ReadFileNoFollow(path, kMaxKeyFile).value_or(""); }

class SecretServiceStore final : public KeyStore {
 public:
  SecretServiceStore(KeyStoreOptions opts, std::shared_ptr<std::atomic<bool>> warned)
      : runner_(OrDefault(std::move(opts.runner))),
        dir_(opts.data_dir.empty() ? DefaultDataDir() : std::move(opts.data_dir)),
        file_(dir_ + "/" + std::string(kFallbackFileName)),
        warned_(std::move(warned)) {}

  Status Save(const std::string& key) override {
    if (auto st = CheckKeyFormat(key); !st) return st;
    auto c = Tool({"store", std::string("--label=") + kLabel});
    c.input = key;
    c.combine_output = true;
    auto r = runner_->Run(c);
    if (r.Ok()) {
      // A key left in the file by an earlier run without a Secret Service is stale now.
      ::unlink(file_.c_str());
      return Ok();
    }
    if (!NoSecretService(r)) return ToolFailure(r, r.out, key);
    {
      // Saves may run on several tasks at once; they would share the temporary file.
      static std::mutex file_mu;
      std::lock_guard lk(file_mu);
      if (auto st = MakePrivateDirs(dir_); !st) return Wrap(st.error(), "keychain");
      if (auto st = WriteFileAtomic(file_, key, 0600, true); !st) return Wrap(st.error(), "keychain");
    }
    if (!warned_->exchange(true)) {
      std::string why = r.error->message();
      if (auto out = Trimmed(r.out + r.err); !out.empty()) why += ": " + out;
      logx::Warn("keychain: Secret Service not available ({}); the device key is kept in {}", Masked(why, key), file_);
    }
    return Ok();
  }

  std::string Load() override {
    // The file is there only while the newest save went to it (a save that reaches the Secret
    // Service removes it): a key still in the Secret Service is then from before.
    if (auto key = Trimmed(ReadKeyFile(file_)); !key.empty()) return key;
    auto r = runner_->Run(Tool({"lookup"}));
    if (!r.Ok()) return "";
    return Trimmed(r.out);
  }

  void Delete() override {
    runner_->Run(Tool({"clear"}));
    ::unlink(file_.c_str());
  }

 private:
  // secret-tool VERB [OPTIONS] followed by the item's attributes.
  static Command Tool(std::vector<std::string> verb) {
    Command c;
    c.argv = {kSecretTool};
    c.argv.insert(c.argv.end(), verb.begin(), verb.end());
    c.argv.insert(c.argv.end(), {"service", kService, "account", kAccount});
    // Untranslated messages, so that a missing Secret Service is recognized in any locale.
    c.extra_env = {"LC_ALL=C"};
    c.timeout = kSecretToolTimeout;
    return c;
  }

  std::shared_ptr<Runner> runner_;
  std::string dir_, file_;
  std::shared_ptr<std::atomic<bool>> warned_;
};

}  // namespace

Status CheckKeyFormat(std::string_view key) {
  bool bad = key.empty() || std::any_of(key.begin(), key.end(), [](char ch) {
               auto u = static_cast<unsigned char>(ch);
               return ch == '"' || ch == '\\' || ch == ' ' || u < 0x20 || u == 0x7f;
             });
  if (bad) return Error(std::string(kKeyFormatError), make_error_code(Errc::kInvalidArgument));
  return Ok();
}

std::unique_ptr<KeyStore> MakeKeyStore(KeyStoreOptions opts) {
  if (PlatformKeyStore() == KeyStoreKind::kKeychain) return MakeKeychainStore(std::move(opts.runner));
  return MakeSecretServiceStore(std::move(opts));
}

std::unique_ptr<KeyStore> MakeKeychainStore(std::shared_ptr<Runner> runner) {
  return std::make_unique<KeychainStore>(std::move(runner));
}

std::unique_ptr<KeyStore> MakeSecretServiceStore(KeyStoreOptions opts, std::shared_ptr<std::atomic<bool>> warned) {
  static const auto kProcessWarned = std::make_shared<std::atomic<bool>>(false);
  return std::make_unique<SecretServiceStore>(std::move(opts), warned ? std::move(warned) : kProcessWarned);
}

}  // namespace tw::app
