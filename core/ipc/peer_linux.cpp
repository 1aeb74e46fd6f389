#include "core/ipc/peer_linux.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/logx/logx.h"

namespace tw::ipc {

bool AdmitLinuxPeer(const LinuxPeer& peer, const std::optional<AdmitGroup>& group,
                    std::optional<std::uint32_t> operator_uid) {
  if (peer.uid == 0) return true;
  if (operator_uid && peer.uid == *operator_uid) return true;
  if (!group) return false;
  if (peer.gid == group->gid) return true;
  // Without a user entry there is neither a primary group nor a name to compare, so the process's
  // own gid was the last way in.
  if (!peer.user) return false;
  if (peer.user->primary_gid == group->gid) return true;
  return std::find(group->members.begin(), group->members.end(), peer.user->name) != group->members.end();
}

LinuxPeerLookup SystemLinuxPeerLookup() {
  LinuxPeerLookup l;
  l.peer = [](int fd) -> std::optional<LinuxPeer> {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    LinuxPeer p{cred.uid, cred.gid, std::nullopt};
    passwd pbuf{};
    passwd* pw = nullptr;
    std::vector<char> buf(16384);
    // pw_name points into buf, hence the copy into a string. A failed or empty lookup leaves user
    // unset, and the peer is then judged by uid and gid.
    if (::getpwuid_r(cred.uid, &pbuf, buf.data(), buf.size(), &pw) == 0 && pw != nullptr) {
      p.user = LinuxPeer::User{pw->pw_name, pw->pw_gid};
    }
    return p;
  };
  l.group = [](const std::string& name) -> std::optional<AdmitGroup> {
    group gbuf{};
    group* g = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(name.c_str(), &gbuf, buf.data(), buf.size(), &g) != 0 || g == nullptr) return std::nullopt;
    AdmitGroup a{g->gr_gid, {}};
    // The member list ends with a null pointer; its names live in buf and are copied out before it
    // goes.
    for (char** m = g->gr_mem; m && *m; ++m) a.members.emplace_back(*m);
    return a;
  };
  return l;
}

std::optional<std::uint32_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

PeerCheck LinuxPeerCheck(std::string group, LinuxPeerLookup lookup, std::optional<std::uint32_t> operator_uid) {
  return [group = std::move(group), lookup = std::move(lookup), operator_uid](int fd) {
    auto peer = lookup.peer(fd);
    if (!peer) return false;
    // No group lookup for root or the operator.
    if (AdmitLinuxPeer(*peer, std::nullopt, operator_uid)) return true;
    // Asked anew for such a connection and not cached here. A group that does not exist comes back
    // as nullopt and refuses the peer.
    return AdmitLinuxPeer(*peer, lookup.group(group), operator_uid);
  };
}

PeerCheck DefaultPeerCheck(const std::string& group, std::optional<std::uint32_t> operator_uid) {
  if (::geteuid() != 0) {
    logx::Warn("ipc: helper is not running as root; peer verification is OFF (dev build)");
    return nullptr;
  }
  return LinuxPeerCheck(group, SystemLinuxPeerLookup(), operator_uid);
}

}  // namespace tw::ipc
