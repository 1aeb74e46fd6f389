// The peer check on macOS: a connection is admitted only when the process at the other end is the
// desktop app signed by the helper's own developer team. The decision lives here, shared and tested
// everywhere; the code-signing calls are the tw_ C functions of peer_darwin.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// The peer's audit token as the kernel reports it for a local socket.
struct tw_audit_token {
  std::uint32_t val[8];
};
static_assert(sizeof(tw_audit_token) == 32);

#ifdef __APPLE__
extern "C" {
// 0 when the token was read, else what getsockopt(SOL_LOCAL, LOCAL_PEERTOKEN) returned.
int tw_peer_token(int fd, tw_audit_token* token);
// 0 when the peer satisfies the requirement, else the code-signing status (an OSStatus).
int tw_check(const tw_audit_token* token, const char* requirement);
// 0 when buf holds the helper's team identifier (NUL-terminated UTF-8), -1 otherwise.
int tw_self_team(char* buf, int size);
}
#endif

namespace tw::ipc {

inline constexpr std::string_view kAppBundleID = "com.tarnwick.app";
inline constexpr std::size_t kTeamBufferSize = 64;

// anchor apple generic and certificate leaf[subject.OU] = "TEAM" and identifier "BUNDLE"
std::string BuildRequirement(std::string_view team, std::string_view bundle_id = kAppBundleID);

// What the check asks of the system; on macOS the tw_ functions, in tests fakes.
struct PeerSystem {
  std::function<int(char* buf, std::size_t size)> self_team;
  std::function<int(int fd, tw_audit_token* token)> peer_token;
  std::function<int(const tw_audit_token* token, const char* requirement)> check;
};

class PeerVerifier {
 public:
  explicit PeerVerifier(PeerSystem sys) : sys_(std::move(sys)) {}

  // Built at the first call, the same text ever after. Empty: the helper has no team identifier
  // (an unsigned development build) and every peer is admitted; that is logged once.
  const std::string& Requirement();

  // True admits the connection on fd.
  bool VerifyPeer(int fd);

 private:
  PeerSystem sys_;
  std::once_flag once_;
  std::string requirement_;
};

// Whether fd is a Unix-domain socket.
bool IsUnixSocket(int fd);

#ifdef __APPLE__
// The process's verifier over the Security framework.
PeerVerifier& SystemPeerVerifier();
#endif

}  // namespace tw::ipc
