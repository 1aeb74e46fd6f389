// Health reports of the helper: the user's on/off choice and crash reports. What routing runs into
// is collected by the cloud session.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/base/lines.h"
#include "core/internal/logx/logx.h"
#include "helper/controller.h"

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

// Has to run early at each start: it reports what the last run left, then empties the file for
// this one.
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
          // The last line may lack a newline; npos then takes the rest of the text and the loop
          // ends.
          head.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        tel_->Report("helper_crash", head);
        ::rename(path.c_str(), (path + ".prev").c_str());
      }
    }
  }
  // Reached for a blank file too, which O_TRUNC empties without a report.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  crash_output_(fd);
  ::close(fd);
}

}  // namespace tw::helper
