/*
 * On macOS, runs /usr/bin/open on a checked web address and reports a failed run as an error.
 */
#include "app/os/browser.h"

namespace tw::app {

Status OpenInBrowser(Runner& runner, const std::string& url) {
  if (!IsWebUrl(url)) return Error("open: not a web address");
  Command cmd;
  cmd.argv = {"/usr/bin/open", url};
  cmd.combine_output = true;
  auto out = runner.Run(cmd);
  if (!out.Ok()) return Error("open: " + out.error->message());
  return Ok();
}

}  // namespace tw::app
