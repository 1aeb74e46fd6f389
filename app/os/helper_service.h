// The helper as a service of the system's service manager: its status, installing it and taking it
// out again. The status values are those of macOS's service management; Linux maps systemd's view
// onto them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/runner.h"

namespace tw::app {

inline constexpr std::string_view kHelperUnit = "tarnwick-helper.service";
inline constexpr std::string_view kHelperPlist = "com.tarnwick.helper.plist";

// Status values.
inline constexpr int kNotRegistered = 0;
inline constexpr int kEnabled = 1;
inline constexpr int kRequiresApproval = 2;
inline constexpr int kNotFound = 3;
inline constexpr int kUnavailable = -2;  // no service manager we can use

inline constexpr std::size_t kNativeBufferSize = 512;
inline constexpr std::string_view kNeedsMacOS13 = "requires macOS 13 or later";
inline constexpr std::string_view kRegistrationFailed = "registration failed (is the app signed + notarized?)";

// "notRegistered", "enabled", "requiresApproval", "notFound"; anything else "unsupported".
std::string StatusName(int status);

// The outcome of a native register or unregister call: its result code and the error buffer it
// filled (read up to its first NUL, never past `size`).
Status ParseResult(int code, const char* buffer, std::size_t size);

// Copies `text` into a C buffer of `size` bytes as the native layer does: at most size - 1 bytes,
// the last byte always NUL. Nothing happens for a null buffer or a size below 1.
void CopyCut(std::string_view text, char* buffer, int size);

// The status of the helper's unit from `systemctl show -p LoadState -p UnitFileState -p ActiveState`.
int StatusFromSystemctl(std::string_view output);

class HelperService {
 public:
  virtual ~HelperService() = default;
  virtual int DaemonStatus() = 0;
  virtual Status Register() = 0;
  virtual Status Unregister() = 0;
  // Where the user approves the helper; nothing where there is no such place.
  virtual void OpenSettings() = 0;
};

// macOS: service management; Linux: systemd (helper_service_darwin.mm, helper_service_linux.cpp).
std::shared_ptr<HelperService> PlatformHelperService(std::shared_ptr<Runner> runner);

// Registers the helper; a registration left waiting for the user's approval counts as success.
// Returns the error text, or an empty string.
std::string InstallHelperWith(HelperService& service);

// ---- systemd (Linux; shared so that its commands are tested anywhere)

// The root side of the installation: records the operator's uid for the helper's unit and enables
// and starts the unit. Run by the app itself when it is root, else through pkexec as the program
// below.
inline constexpr std::string_view kOperatorFile = "/etc/tarnwick/helper.env";
inline constexpr std::string_view kInstallHelperProgram = "/usr/libexec/tarnwick/install-helper";

struct SystemdOptions {
  std::shared_ptr<Runner> runner;
  bool systemd_running = false;      // /run/systemd/system exists
  bool root = false;                 // the process may change system services itself
  uid_t uid = 0;                     // the installing user
  std::string operator_file{kOperatorFile};
};

// "TARNWICK_OPERATOR=<uid>\n"
std::string OperatorFileText(uid_t uid);
Status InstallAsRoot(Runner& runner, uid_t uid, const std::string& operator_file);

class SystemdService final : public HelperService {
 public:
  explicit SystemdService(SystemdOptions opts) : opts_(std::move(opts)) {}
  int DaemonStatus() override;
  Status Register() override;
  Status Unregister() override;
  void OpenSettings() override {}

 private:
  SystemdOptions opts_;
};

}  // namespace tw::app
