/*
 * Finds an embedded file by exact path after normalising the request.
 */
#include "app/shell/assets.h"

namespace tw::app {

const Asset* FindAsset(std::string_view path) {
  // Cut before the slashes, so "/?v=1" becomes "/", then empty, then index.html.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& a : EmbeddedAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace tw::app
