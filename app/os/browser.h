// Opening a page in the user's browser, for the window's sign-in and web links.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace tw::app {

// Starts argv in a session of its own and returns once it is exec'd: the child is never waited
// for nor killed, so a browser that stays in the foreground keeps running after we return.
Status SpawnDetached(const std::vector<std::string>& argv);

using Launcher = std::function<Status(const std::vector<std::string>& argv)>;

// Only http and https URLs are handed on; anything else (file:, javascript:, a bare word that the
// opener would take for a path or an option) is refused. Returns as soon as the opener started.
Status OpenInBrowser(const std::string& url, const Launcher& launch = SpawnDetached);

// True for "http://..." and "https://..." with a host part and no control characters or blanks.
bool IsWebUrl(const std::string& url);

}  // namespace tw::app
