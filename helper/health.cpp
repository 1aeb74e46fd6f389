// Health reports of the helper: what routing runs into, the user's on/off choice, crash reports.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/base/lines.h"
#include "core/internal/logx/logx.h"
#include "helper/controller.h"

namespace tw::helper {

namespace {
constexpr auto kFlushTimeout = std::chrono::seconds(15);
constexpr int kCrashLines = 40;
}  // namespace

void Controller::CollectHealth() {
  for (const auto& f : sup_->TakeDialFailures()) {
    tel_->ReportN("proxy_dial_failed", fmt::format("lane {}: {}", f.lane, f.last), f.count);
  }
  auto st = sup_->CurrentStatus();
  if (!st.unknown.empty()) {
    tel_->Report("unknown_device",
                 fmt::format("{} device(s) pointed at this machine without a lane", st.unknown.size()));
  }
  for (const auto& l : st.lanes) {
    if (l.blocked) tel_->Report("lane_waiting_for_proxy", fmt::format("lane {}", l.lane));
    if (!l.exit_err.empty() && !l.checked.IsZero()) {
      Time& seen = reported_exit_[l.phone_ip];
      if (l.checked > seen) {
        seen = l.checked;
        tel_->Report("exit_check_failed", fmt::format("lane {}: {}", l.lane, l.exit_err));
      }
    }
  }
}

void Controller::FlushInBackground(Secret token) {
  if (token.empty()) return;
  tasks_.Spawn([this, token = std::move(token)] { Flush(token); });
}

void Controller::Flush(const Secret& token) {
  telemetry::Auth auth;
  auth.token = token;
  auto call = httpc::Context::WithTimeout(kFlushTimeout, &tasks_.GetStopper().Signal());
  if (auto st = tel_->Flush(auth, call); !st) logx::Printf("telemetry: {}", st.error());
}

void Controller::SetTelemetry(bool on) {
  no_tel_ = !on;
  tel_->SetEnabled(on);
  Save();
  logx::Printf("helper: health reports {}", on ? "on" : "off");
}

void Controller::LoadTelemetrySetting() {
  auto saved = session_file_.Read();
  if (saved && saved->no_telemetry) {
    no_tel_ = true;
    tel_->SetEnabled(false);
  }
}

void Controller::CatchCrashes() {
  if (!IsRoot() || settings_.crash_file.empty()) return;
  const std::string& path = settings_.crash_file;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      if (!TrimSpace(text).empty()) {
        std::string head;
        std::size_t start = 0;
        for (int i = 0; i < kCrashLines; ++i) {
          auto nl = text.find('\n', start);
          if (i > 0) head += '\n';
          head.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        tel_->Report("helper_crash", head);
        ::rename(path.c_str(), (path + ".prev").c_str());
      }
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  crash_output_(fd);
  ::close(fd);
}

}  // namespace tw::helper
