// Health reports of the helper: the user's on/off choice and crash reports. What routing runs into
// is collected by the cloud session.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/atomic_file.h"
#include "core/base/lines.h"
#include "core/logx/logx.h"
#include "helper/controller.h"
#include "helper/logfile.h"

namespace tw::helper {

namespace {

constexpr int kCrashLines = 40;

}  // namespace

void Controller::SetTelemetry(bool on) {
  // Set before Save(), so that the record written below already holds the new choice.
  no_tel_ = !on;
  tel_->SetEnabled(on);
  Save();
  logx::Printf("helper: health reports {}", on ? "on" : "off");
}

void Controller::LoadTelemetrySetting() {
  auto saved = session_file_.Read();
  // Only a saved "off" changes anything; without a usable record the reporter stays as it was
  // built. Setting no_tel_ as well keeps the next save from losing the choice.
  if (saved && saved->no_telemetry) {
    no_tel_ = true;
    tel_->SetEnabled(false);
  }
}

void Controller::CatchCrashes() {
  if (!IsRoot() || settings_.crash_file.empty()) return;
  const std::string& path = settings_.crash_file;
  // A link planted at either name is neither read nor written through.
  constexpr int kNoFollow = O_NOFOLLOW | O_CLOEXEC;
  if (auto text = ReadFileNoFollow(path); text && !TrimSpace(*text).empty()) {
    std::string head;
    std::size_t start = 0;
    for (int i = 0; i < kCrashLines; ++i) {
      auto nl = text->find('\n', start);
      if (i > 0) head += '\n';
      head.append(*text, start, nl == std::string::npos ? std::string::npos : nl - start);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    tel_->Report("helper_crash", head);
    ::rename(path.c_str(), (path + ".prev").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kNoFollow, kLogFileMode);
  if (fd < 0 && errno == ELOOP) {
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoFollow, kLogFileMode);
  }
  if (fd < 0) return;
  // Here, at start, not in the crash writer: a signal handler may not change files. A file from an
  // older run keeps its old mode through O_TRUNC, so it is set every time.
  (void)ApplyLogAccess(fd, crash_access_);
  if (int prev = ::open((path + ".prev").c_str(), O_RDONLY | kNoFollow); prev >= 0) {
    (void)ApplyLogAccess(prev, crash_access_);
    ::close(prev);
  }
  crash_output_(fd);
  ::close(fd);
}

}  // namespace tw::helper
