#include "app/os/helper_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>

#include "core/base/atomic_file.h"
#include "core/base/lines.h"

namespace tw::app {

std::string StatusName(int status) {
  switch (status) {
    case kNotRegistered:
      return "notRegistered";
    case kEnabled:
      return "enabled";
    case kRequiresApproval:
      return "requiresApproval";
    case kNotFound:
      return "notFound";
    default:
      return "unsupported";
  }
}

Status ParseResult(int code, const char* buffer, std::size_t size) {
  if (code == kUnavailable) return Error(std::string(kNeedsMacOS13));
  if (code == 0) return Ok();
  std::string text;
  if (buffer != nullptr) text.assign(buffer, ::strnlen(buffer, size));
  if (text.empty()) return Error(std::string(kRegistrationFailed));
  return Error(std::move(text));
}

void CopyCut(std::string_view text, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return;
  std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  buffer[size - 1] = '\0';
}

int StatusFromSystemctl(std::string_view output) {
  std::map<std::string, std::string, std::less<>> props;
  ForEachLine(output, [&](std::string_view line) {
    auto eq = line.find('=');
    if (eq != std::string_view::npos) props[std::string(line.substr(0, eq))] = std::string(TrimSpace(line.substr(eq + 1)));
    return true;
  });
  if (props["LoadState"] == "not-found") return kNotFound;
  // A unit that failed or is being restarted is still registered: the helper is unreachable, not
  // missing.
  const std::string& file = props["UnitFileState"];
  if (file == "enabled" || file == "enabled-runtime" || file == "linked" || file == "linked-runtime") return kEnabled;
  return kNotRegistered;
}

std::string InstallHelperWith(HelperService& service) {
  auto st = service.Register();
  if (st || service.DaemonStatus() == kRequiresApproval) return "";
  return st.error().message();
}

std::string OperatorFileText(uid_t uid) { return "TARNWICK_OPERATOR=" + std::to_string(uid) + "\n"; }

// ---- systemd

namespace {

Command Tool(std::vector<std::string> argv) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.combine_output = true;
  // pkexec waits for the user to authenticate.
  cmd.timeout = std::chrono::seconds(300);
  return cmd;
}

// The tool's own words on failure.
Status Check(const ProcessOutput& out) {
  if (out.Ok()) return Ok();
  std::string text(TrimSpace(out.out));
  return Error(text.empty() ? out.error->message() : out.error->message() + ": " + text);
}

constexpr std::string_view kNoSystemd = "systemd is not running on this computer";

}  // namespace

Status InstallAsRoot(Runner& runner, uid_t uid, const std::string& operator_file) {
  std::error_code ec;
  auto dir = std::filesystem::path(operator_file).parent_path();
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  if (ec) return Errorf("create {}: {}", dir.string(), ec.message());
  std::string text = OperatorFileText(uid);
  std::string before;
  bool had_other = false;
  if (std::ifstream in(operator_file); in) {
    before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    had_other = before != text;
  }
  if (auto st = WriteFileAtomic(operator_file, text, 0644, true); !st) return st;
  if (auto st = Check(runner.Run(Tool({"systemctl", "enable", "--now", std::string(kHelperUnit)}))); !st) return st;
  // A helper already running reads the operator only at start: another user's installation must
  // reach it, or that user would be refused on the control socket.
  if (had_other) return Check(runner.Run(Tool({"systemctl", "try-restart", std::string(kHelperUnit)})));
  return Ok();
}

int SystemdService::DaemonStatus() {
  if (!opts_.systemd_running) return kUnavailable;
  Command cmd;
  cmd.argv = {"systemctl", "show", "-p", "LoadState", "-p", "UnitFileState", "-p", "ActiveState",
              std::string(kHelperUnit)};
  cmd.timeout = std::chrono::seconds(10);
  auto out = opts_.runner->Run(cmd);
  if (!out.Ok()) return kUnavailable;
  return StatusFromSystemctl(out.out);
}

Status SystemdService::Register() {
  if (!opts_.systemd_running) return Error(std::string(kNoSystemd));
  if (opts_.root) return InstallAsRoot(*opts_.runner, opts_.uid, opts_.operator_file);
  // One authorisation for both steps: a fixed program that takes only the uid.
  return Check(opts_.runner->Run(
      Tool({"pkexec", std::string(kInstallHelperProgram), std::to_string(opts_.uid)})));
}

Status SystemdService::Unregister() {
  if (!opts_.systemd_running) return Error(std::string(kNoSystemd));
  std::vector<std::string> argv{"systemctl", "disable", "--now", std::string(kHelperUnit)};
  if (!opts_.root) argv.insert(argv.begin(), "pkexec");
  return Check(opts_.runner->Run(Tool(std::move(argv))));
}

}  // namespace tw::app
