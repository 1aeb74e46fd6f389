// Linux: the log is root's, readable by the group tarnwick and, through a POSIX ACL entry, by the
// operator. The ACL is written as the kernel's extended attribute, so no libacl is needed.
#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "helper/logfile.h"

namespace tw::helper {

const mode_t kLogFileMode = 0640;

namespace {

constexpr const char* kAclAttr = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint32_t kUndefinedId = 0xffffffff;
// Entry tags, in the order the kernel wants them.
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutEntry(std::string& out, std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
  out.push_back(static_cast<char>(tag & 0xff));
  out.push_back(static_cast<char>(tag >> 8));
  out.push_back(static_cast<char>(perm & 0xff));
  out.push_back(static_cast<char>(perm >> 8));
  Put32(out, id);
}

// rw for the owner, r for the operator, the owning group and the mask, nothing for others: 0640.
std::string OperatorAcl(uid_t uid) {
  std::string acl;
  Put32(acl, kAclVersion);
  PutEntry(acl, kUserObj, 6, kUndefinedId);
  PutEntry(acl, kUser, 4, static_cast<std::uint32_t>(uid));
  PutEntry(acl, kGroupObj, 4, kUndefinedId);
  PutEntry(acl, kMask, 4, kUndefinedId);
  PutEntry(acl, kOther, 0, kUndefinedId);
  return acl;
}

}  // namespace

std::optional<std::string> ApplyLogAccess(int fd, const LogAccess& access) {
  // Only root may hand the file to a group; a development run keeps its own.
  if (access.group) (void)::fchown(fd, static_cast<uid_t>(-1), *access.group);
  (void)::fchmod(fd, 0640);
  if (!access.operator_uid || *access.operator_uid == 0) {
    // No operator (any more): no named entry either.
    if (::fremovexattr(fd, kAclAttr) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return std::string("remove the operator's read access: ") + std::strerror(errno);
    }
    return std::nullopt;
  }
  std::string acl = OperatorAcl(*access.operator_uid);
  if (::fsetxattr(fd, kAclAttr, acl.data(), acl.size(), 0) != 0) {
    int e = errno;
    if (e == ENOTSUP) {
      return "no ACLs on this filesystem: the operator (uid " + std::to_string(*access.operator_uid) +
             ") cannot read the log unless in the group tarnwick";
    }
    return "operator's read access: " + std::string(std::strerror(e));
  }
  return std::nullopt;
}

}  // namespace tw::helper
