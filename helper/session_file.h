// The saved cloud session: one root-only file that lets the helper resume routing after a restart.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/base/task_group.h"

namespace tw::helper {

// The record of the session file.
struct SavedSession {
  std::string url;
  Secret token;
  bool no_telemetry = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("url", &SavedSession::url), json::Field("token", &SavedSession::token),
                      json::Field("no_telemetry", &SavedSession::no_telemetry, json::Omit::kEmpty)};
  }
};

class SessionFile {
 public:
  // An empty path keeps nothing: reads find nothing, saves and forgets do nothing.
  SessionFile(std::string path, std::function<bool()> is_root);

  // The record, or nothing when the file cannot be read or is not such a record.
  std::optional<SavedSession> Read() const;
  // Writes the record `make` gives as mode 0600, making missing directories 0700; only as root.
  // `make` is asked when it is this call's turn, so of two saves the later one writes the newer
  // record. Skipped when `guard` is cancelled by then.
  void Save(const std::function<SavedSession()>& make, const StopToken* guard = nullptr);
  // Deletes the file.
  void Forget();

 private:
  std::string path_;
  std::function<bool()> is_root_;
  std::mutex mu_;  // one write or delete at a time
};

}  // namespace tw::helper
