// The page's files, built by Vite and compiled into the program: the window and the page host serve
// them from memory, never from disk.
#pragma once

#include <span>
#include <string_view>

namespace tw::app {

struct Asset {
  std::string_view path;  // "index.html", "assets/index-3f2a.js", ...
  std::string_view mime;
  std::string_view data;
};

std::span<const Asset> EmbeddedAssets();

// The asset at a request path ("/" and "" mean index.html; a leading "/" and a query are ignored).
const Asset* FindAsset(std::string_view path);

}  // namespace tw::app
