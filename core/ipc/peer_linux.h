// The peer check on Linux: the kernel's credentials of the peer (SO_PEERCRED) against the operator
// and the admitting group. The decision is a pure function so that it is tested without other users
// or groups.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/ipc.h"

namespace tw::ipc {

struct LinuxPeer {
  std::uint32_t uid = 0, gid = 0;  // of the connecting process
  struct User {
    std::string name;
    std::uint32_t primary_gid = 0;
  };
  std::optional<User> user;  // the uid's entry in the user database, when it has one
};

struct AdmitGroup {
  std::uint32_t gid = 0;
  std::vector<std::string> members;
};

// Root is admitted, and so is the operator (the user who installed the helper, by uid; nullopt:
// none); anyone else only through the group (nullopt: it does not exist): as the process's group,
// as the user's primary group or as a listed member.
bool AdmitLinuxPeer(const LinuxPeer& peer, const std::optional<AdmitGroup>& group,
                    std::optional<std::uint32_t> operator_uid = std::nullopt);

// How the check learns about the peer (nullopt: the kernel would not say) and the group. The
// system's by default; tests pass fakes.
struct LinuxPeerLookup {
  std::function<std::optional<LinuxPeer>(int fd)> peer;
  std::function<std::optional<AdmitGroup>(const std::string& name)> group;
};
LinuxPeerLookup SystemLinuxPeerLookup();

PeerCheck LinuxPeerCheck(std::string group, LinuxPeerLookup lookup = SystemLinuxPeerLookup(),
                         std::optional<std::uint32_t> operator_uid = std::nullopt);

}  // namespace tw::ipc
