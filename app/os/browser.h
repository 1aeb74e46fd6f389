// Opening a page in the user's browser, for the window's sign-in and web links.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/base/runner.h"

namespace tw::app {

// Only http and https URLs are handed on; anything else (file:, javascript:, a bare word that the
// opener would take for a path or an option) is refused.
Status OpenInBrowser(Runner& runner, const std::string& url);

// True for "http://..." and "https://..." with a host part and no control characters or blanks.
bool IsWebUrl(const std::string& url);

}  // namespace tw::app
