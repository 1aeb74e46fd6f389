// The windowed program: one native window around the embedded page, whose calls reach the App
// through the dispatch table.
#pragma once

#include <string>

#include "app/ops/app.h"

namespace tw::app {

struct WindowOptions {
  // When set, the window checks itself and ends: it renders the page, makes one call through the
  // page's message channel, writes a screenshot to this file after `snapshot_delay_ms` and quits.
  std::string snapshot_path;
  int snapshot_delay_ms = 4000;
};

// Runs until the user closes the window. An error means the window could not be shown.
Status RunWindow(App& app, const WindowOptions& opts);

}  // namespace tw::app
