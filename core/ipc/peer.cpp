#include "core/ipc/peer.h"

#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "core/logx/logx.h"

namespace tw::ipc {

std::string BuildRequirement(std::string_view team, std::string_view bundle_id) {
  std::string r = "anchor apple generic and certificate leaf[subject.OU] = ";
  r += '"';
  r += team;
  r += '"';
  r += " and identifier ";
  r += '"';
  r += bundle_id;
  r += '"';
  return r;
}

const std::string& PeerVerifier::Requirement() {
  // Concurrent first callers wait here until the text is complete, so the reference returned below
  // can be read without a lock.
  std::call_once(once_, [this] {
    char buf[kTeamBufferSize] = {};
    if (!sys_.self_team || sys_.self_team(buf, sizeof buf) != 0) {
      logx::Warn("ipc: helper is not Developer ID signed; peer verification is OFF (dev build)");
      return;
    }
    requirement_ = BuildRequirement(std::string_view(buf, ::strnlen(buf, sizeof buf)));
  });
  return requirement_;
}

bool PeerVerifier::VerifyPeer(int fd) {
  const std::string& req = Requirement();
  if (req.empty()) return true;
  if (fd < 0 || !IsUnixSocket(fd)) return false;
  tw_audit_token token{};
  if (!sys_.peer_token || sys_.peer_token(fd, &token) != 0) return false;
  // A C copy of the text for the framework call.
  auto copy = std::make_unique<char[]>(req.size() + 1);
  std::memcpy(copy.get(), req.c_str(), req.size() + 1);
  // A missing hook counts as status -1, which refuses the peer like a failed check.
  int status = sys_.check ? sys_.check(&token, copy.get()) : -1;
  if (status != 0) {
    logx::Warn("ipc: peer failed code requirement (OSStatus {})", status);
    return false;
  }
  return true;
}

bool IsUnixSocket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_UNIX;
}

}  // namespace tw::ipc
