#include "app/os/browser.h"

#include <cctype>

#include "app/os/platform.h"

namespace tw::app {

bool IsWebUrl(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t rest = 0;
  if (lower.starts_with("https://")) {
    rest = 8;
  } else if (lower.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (rest >= url.size() || url[rest] == '/') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status OpenInBrowser(Runner& runner, const std::string& url) {
  if (!IsWebUrl(url)) return Error("open: not a web address");
  auto out = runner.Run(BrowserCommand(url));
  if (!out.Ok()) return Error("open: " + out.error->message());
  return Ok();
}

}  // namespace tw::app
