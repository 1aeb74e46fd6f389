// The app's preferences file: the chosen team, the last e-mail and the health-report switch.
#pragma once

#include <functional>
#include <string>
#include <tuple>

#include "core/base/json.h"

namespace tw::app {

struct Prefs {
  std::string team_id;
  std::string email;
  bool telemetry_off = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("team_id", &Prefs::team_id), json::Field("email", &Prefs::email),
                      json::Field("telemetry_off", &Prefs::telemetry_off, json::Omit::kEmpty)};
  }
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// Whatever cannot be read stays empty; nothing is reported.
Prefs LoadPrefs(const std::string& path);
// Writes the whole record (directory 0700, file 0600); failures are not reported. Saves of this
// and other processes take turns on a lock file beside it ("prefs.json.lock"), each through a
// temporary file of its own.
void SavePrefs(const std::string& path, const Prefs& p);
// Loads, changes and saves the record under that lock, so that two writers that overlap lose
// neither change. Returns the record as saved.
Prefs UpdatePrefs(const std::string& path, const std::function<void(Prefs&)>& change);

}  // namespace tw::app
