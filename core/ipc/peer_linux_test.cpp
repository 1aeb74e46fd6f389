/*
 * Tests the Linux admission rule on three levels: the bare decision on hand-made peers and groups,
 * the check built around it with a fake lookup, and the system's lookup on a real socket pair. The
 * two tables turn each row into a peer and an optional group and compare the verdict with the
 * row's. The last test serves a real channel with a fake-backed check, which follows a refusal
 * from the lookup to the bytes the client reads.
 */
#include "core/ipc/peer_linux.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "core/ipc/testing/served_channel.h"

namespace tw::ipc {
namespace {

TEST(LinuxPeerRule, Table) {
  struct Case {
    const char* name;
    std::uint32_t uid, gid;
    const char* user;  // nullptr: the user database has no entry
    std::uint32_t primary_gid;
    bool group_exists;
    bool want;
  };
  // The loop's group has gid 1500 and the members alice and carol. Each admitted row other than
  // root's meets a single condition: bob is not listed and his process has gid 100, so only his
  // primary_gid of 1500 lets him in.
  const Case cases[] = {
      {"root", 0, 0, "root", 0, true, true},
      {"root without the group existing", 0, 0, nullptr, 0, false, true},
      {"process runs with the group", 1001, 1500, nullptr, 0, true, true},
      {"group is the user's primary group", 1001, 100, "bob", 1500, true, true},
      {"listed member", 1002, 100, "carol", 100, true, true},
      {"not a member", 1003, 100, "mallory", 100, true, false},
      {"member name, but no such group", 1002, 100, "carol", 100, false, false},
      {"unknown to the user database", 1004, 100, nullptr, 0, true, false},
      {"member list is matched exactly", 1005, 100, "carol2", 100, true, false},
  };
  for (const auto& c : cases) {
    LinuxPeer peer{c.uid, c.gid, std::nullopt};
    if (c.user) peer.user = LinuxPeer::User{c.user, c.primary_gid};
    std::optional<AdmitGroup> group;
    if (c.group_exists) group = AdmitGroup{1500, {"alice", "carol"}};
    EXPECT_EQ(AdmitLinuxPeer(peer, group), c.want) << c.name;
  }
}

// The operator is admitted by uid alone, with or without the group; nobody else gains from it.
TEST(LinuxPeerRule, Operator) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> operator_uid;
    std::uint32_t uid, gid;
    const char* user;
    bool group_exists;
    bool want;
  };
  // The row with uid 1002 and gid 1001 fails if the operator's number is ever compared with the
  // group id instead of the uid.
  const Case cases[] = {
      {"operator", 1001, 1001, 100, "dave", true, true},
      {"operator, no such group", 1001, 1001, 100, "dave", false, true},
      {"operator unknown to the user database", 1001, 1001, 100, nullptr, false, true},
      {"another uid", 1001, 1002, 100, "mallory", true, false},
      {"the operator's number as the process's group only", 1001, 1002, 1001, "mallory", true, false},
      {"a member while an operator is set", 1001, 1003, 100, "carol", true, true},
      {"root while an operator is set", 1001, 0, 0, "root", false, true},
      {"no operator: the uid alone admits nobody", std::nullopt, 1001, 100, "dave", true, false},
      {"no operator: members still admitted", std::nullopt, 1003, 100, "carol", true, true},
  };
  for (const auto& c : cases) {
    LinuxPeer peer{c.uid, c.gid, std::nullopt};
    // The primary group is 100 in each row, not 1500, so membership here can come only from the
    // name.
    if (c.user) peer.user = LinuxPeer::User{c.user, 100};
    std::optional<AdmitGroup> group;
    if (c.group_exists) group = AdmitGroup{1500, {"alice", "carol"}};
    EXPECT_EQ(AdmitLinuxPeer(peer, group, c.operator_uid), c.want) << c.name;

    // The check over a connection decides the same, and asks for no group to admit the operator.
    LinuxPeerLookup fake;
    // The fake ignores the descriptor, which is why the check below can be called with -1.
    fake.peer = [&](int) { return std::optional<LinuxPeer>(peer); };
    bool group_asked = false;
    // The check takes its lookup by value, but the copied lambda still refers to this row's
    // group_asked.
    fake.group = [&](const std::string&) {
      group_asked = true;
      return group;
    };
    EXPECT_EQ(LinuxPeerCheck("tarnwick", fake, c.operator_uid)(-1), c.want) << c.name;
    if (c.operator_uid && c.uid == *c.operator_uid) {
      EXPECT_FALSE(group_asked) << c.name;
    }
  }
}

TEST(LinuxPeerRule, SystemLookupReadsThePeersCredentials) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Both ends belong to this process, so the kernel reports the test's own effective ids. The
  // result holds plain values and outlives the sockets, which are closed before the first ASSERT
  // on it can return early.
  auto peer = SystemLinuxPeerLookup().peer(sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->gid, ::getegid());
  ASSERT_TRUE(peer->user);
  EXPECT_EQ(peer->user->name.empty(), false);
  EXPECT_FALSE(SystemLinuxPeerLookup().peer(-1));
  EXPECT_FALSE(SystemLinuxPeerLookup().group("tarnwick-test-no-such-group"));
}

using testing::Channel;

// The refused peer reads exactly one line, whoever runs the test: the lookup says who it is.
TEST_F(Channel, PeerOutsideTheGroupIsRefusedWithOneLine) {
  LinuxPeerLookup fake;
  fake.peer = [](int) { return LinuxPeer{65534, 65534, LinuxPeer::User{"nobody", 65534}}; };
  fake.group = [](const std::string&) { return AdmitGroup{1500, {"alice"}}; };
  Start([](const Request&) { return Response{true, "", std::nullopt}; }, LinuxPeerCheck("tarnwick", fake));
  // Two requests are sent and up to five lines awaited, so a second reply would show up in the
  // compared text.
  EXPECT_EQ(Raw("{\"cmd\":\"ping\"}\n{\"cmd\":\"ping\"}\n", 5), "{\"ok\":false,\"error\":\"unauthorized\"}\n");
}

}  // namespace
}  // namespace tw::ipc
