/*
 * Builds the four paths under the given home's Library that hold the web view's data, without
 * checking that they exist.
 */
#include "app/shell/cli.h"

namespace tw::app {

std::vector<std::string> WebViewFolders(const std::string& home) {
  return {home + "/Library/WebKit/com.tarnwick.app", home + "/Library/Caches/com.tarnwick.app",
          home + "/Library/HTTPStorages/com.tarnwick.app",
          home + "/Library/Saved Application State/com.tarnwick.app.savedState"};
}

}  // namespace tw::app
