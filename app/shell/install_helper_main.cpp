// install-helper UID: the root side of installing the helper from the app, run through pkexec.
// It takes nothing but the operator's uid, so an authorisation for it can do nothing else.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "app/os/helper_service.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: install-helper UID\n", stderr);
    return 2;
  }
  std::string_view text = argv[1];
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || uid == static_cast<std::uint32_t>(-1)) {
    std::fprintf(stderr, "install-helper: not a uid: %s\n", argv[1]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fputs("install-helper: must run as root\n", stderr);
    return 1;
  }
  auto st = tw::app::InstallAsRoot(*tw::DefaultRunner(), static_cast<uid_t>(uid), std::string(tw::app::kOperatorFile));
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
