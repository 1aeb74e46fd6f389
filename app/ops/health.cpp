// The app's own health reports (crashes, account problems, an unreachable helper, page errors) and
// the diagnostics bundle the user sends on request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/ops/app.h"
#include "core/base/crash.h"
#include "core/base/format.h"
#include "core/base/lines.h"
#include "core/base/version.h"

namespace tw::app {

namespace {

constexpr const char* kDiagNoKey = "Sign in first.";
constexpr const char* kDiagFailed = "Couldn't send. Check the internet connection and try again.";

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> ReadAll(const std::string& path, std::string* why = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why) *why = fmt::format("open {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string Tail(const std::string& path, std::size_t n) {
  std::string why;
  auto text = ReadAll(path, &why);
  if (!text) return "(no helper log: " + why + ")\n";
  auto lines = Split(*text);
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  return Join(lines, from, lines.size());
}

void App::StartHealth() {
  std::string dir = opts_.log_dir.empty() ? DefaultLogDir() : opts_.log_dir;
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string crash = dir + "/app-crash.log";

  if (auto text = ReadAll(crash); text && !std::string(TrimSpace(*text)).empty()) {
    auto lines = Split(*text);
    tel_->Report("app_crash", Join(lines, 0, std::min<std::size_t>(lines.size(), 40)));
    std::filesystem::rename(crash, crash + ".prev", ec);
  }
  int fd = ::open(crash.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    if (opts_.crash_output) {
      opts_.crash_output(fd);
    } else {
      crash::SetProgram("Tarnwick");
      crash::SetOutput(fd);
    }
    ::close(fd);
  }

  // A first flush soon after start, then on the ticks of a timer started with it.
  Spawn([this] {
    const auto start = std::chrono::steady_clock::now();
    auto next = start + opts_.health_first;
    for (std::int64_t tick = 1;; ++tick) {
      if (!tasks_.Token().SleepUntil(next)) return;
      FlushHealth();
      next = start + tick * opts_.health_every;
      while (next <= std::chrono::steady_clock::now()) next = start + ++tick * opts_.health_every;
    }
  });
}

void App::FlushHealth() {
  telemetry::Auth auth{Secret(keys_->Load()), Secret(), DeviceId()};
  (void)tel_->Flush(auth, httpc::Context::WithTimeout(std::chrono::seconds(15)));
}

DiagResult App::SendDiagnostics(const std::string& note) {
  Secret key(keys_->Load());
  if (key.empty()) return DiagResult{"", kDiagNoKey};
  HelperState h = Status();
  Account a = GetAccount();
  std::string os = tel_->OS();

  std::string text = fmt::format("app {} · {} · helper {} connected={} running={} mode={} problem={}\n", kVersion, os,
                                 h.status.version, h.connected, h.status.running, h.status.mode, h.status.problem);
  text += fmt::format("account problem={} lanes={}\n", Quote(a.problem), a.lanes ? a.lanes->size() : 0);
  for (const auto& l : h.status.lanes) {
    text += fmt::format("lane {} blocked={} exit_ok={} err={} conns={}\n", l.lane, l.blocked, l.exit_ok,
                        Quote(l.exit_err), l.conns);
  }
  text += "\n--- helper.log (tail) ---\n";
  text += Tail(opts_.helper_log.empty() ? DefaultHelperLog() : opts_.helper_log, 400);

  // The service's own host is no secret; every other name (a phone's lookups, its proxy) goes.
  const std::vector<std::string> keep = {telemetry::HostOfURL(api_.Base())};
  auto lines = Split(text);
  for (auto& line : lines) line = telemetry::Scrub(line, 600, keep);
  json::Value body{{"version", kVersion},
                   {"logs", Join(lines, 0, lines.size())},
                   {"note", telemetry::Scrub(note, 1000, keep)},
                   {"os_version", os}};
  auto res = api_.Call("POST", "/v1/diagnostics", key, body, true);
  if (!res.Ok()) return DiagResult{"", kDiagFailed};
  std::string id;
  if (res.answer->is_object()) {
    if (auto it = res.answer->find("id"); it != res.answer->end() && it->is_string()) id = it->get<std::string>();
  }
  return DiagResult{id, ""};
}

}  // namespace tw::app
