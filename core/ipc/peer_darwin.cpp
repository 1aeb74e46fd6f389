// Code-signing calls of the peer check (Security framework, CoreFoundation, LOCAL_PEERTOKEN).
#include "core/ipc/peer.h"
#include "core/ipc/ipc.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef SOL_LOCAL
#define SOL_LOCAL 0
#endif
#ifndef LOCAL_PEERTOKEN
#define LOCAL_PEERTOKEN 6
#endif

extern "C" int tw_peer_token(int fd, tw_audit_token* token) {
  socklen_t len = sizeof(tw_audit_token);
  return getsockopt(fd, SOL_LOCAL, LOCAL_PEERTOKEN, token, &len);
}

// Turns the token into a code object for the running process, compiles the requirement text and
// validates the one against the other; the first step that fails supplies the returned status.
// What the Create and Copy calls return is owned here and must be released on the way out.
extern "C" int tw_check(const tw_audit_token* token, const char* requirement) {
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(token), sizeof(tw_audit_token));
  if (data == nullptr) return errSecAllocate;
  const void* keys[] = {kSecGuestAttributeAudit};
  const void* values[] = {data};
  // The value callbacks make the dictionary retain data, so both references stay ours and are
  // released separately after the lookup.
  CFDictionaryRef attrs =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (attrs == nullptr) {
    CFRelease(data);
    return errSecAllocate;
  }
  SecCodeRef code = nullptr;
  OSStatus status = SecCodeCopyGuestWithAttributes(nullptr, attrs, kSecCSDefaultFlags, &code);
  CFRelease(attrs);
  CFRelease(data);
  if (status != errSecSuccess) return status;

  SecRequirementRef req = nullptr;
  CFStringRef text = CFStringCreateWithCString(nullptr, requirement, kCFStringEncodingUTF8);
  if (text == nullptr) {
    // status still holds errSecSuccess from the lookup, so it has to be overwritten: otherwise the
    // validity check would run with a null requirement, which asks for a valid signature and
    // nothing about who signed.
    status = errSecAllocate;
  } else {
    status = SecRequirementCreateWithString(text, kSecCSDefaultFlags, &req);
    CFRelease(text);
  }
  if (status == errSecSuccess) status = SecCodeCheckValidity(code, kSecCSDefaultFlags, req);
  if (req != nullptr) CFRelease(req);
  CFRelease(code);
  return status;
}

// Goes from the running code to its static code and from there to the signing information that
// holds the team. result stays -1 until the string has been copied whole, so a failure at any step
// reports no team while the nested blocks release what they obtained.
extern "C" int tw_self_team(char* buf, int size) {
  int result = -1;
  SecCodeRef self = nullptr;
  if (SecCodeCopySelf(kSecCSDefaultFlags, &self) != errSecSuccess) return -1;
  SecStaticCodeRef code = nullptr;
  if (SecCodeCopyStaticCode(self, kSecCSDefaultFlags, &code) == errSecSuccess) {
    CFDictionaryRef info = nullptr;
    if (SecCodeCopySigningInformation(code, kSecCSSigningInformation, &info) == errSecSuccess && info != nullptr) {
      // A Get call gives no ownership: the string belongs to info and must be used before info is
      // released.
      auto team = static_cast<CFStringRef>(CFDictionaryGetValue(info, kSecCodeInfoTeamIdentifier));
      // Unsigned and ad-hoc builds have no team; one that does not fit counts as none.
      if (team != nullptr && CFGetTypeID(team) == CFStringGetTypeID() &&
          CFStringGetCString(team, buf, size, kCFStringEncodingUTF8)) {
        result = 0;
      }
      CFRelease(info);
    }
    CFRelease(code);
  }
  CFRelease(self);
  return result;
}

namespace tw::ipc {

PeerVerifier& SystemPeerVerifier() {
  // Constructed at the first call, which the language makes thread-safe, and shared from then on,
  // so connections reuse one requirement text.
  static PeerVerifier verifier(PeerSystem{
      [](char* buf, std::size_t size) { return tw_self_team(buf, static_cast<int>(size)); },
      [](int fd, tw_audit_token* token) { return tw_peer_token(fd, token); },
      [](const tw_audit_token* token, const char* req) { return tw_check(token, req); },
  });
  return verifier;
}

}  // namespace tw::ipc

namespace tw::ipc {

// The peer's code signature decides here (peer.h); groups and the operator play no part.
PeerCheck DefaultPeerCheck(const std::string&, std::optional<std::uint32_t>) {
  // The verifier is fetched when a connection is checked, so creating the check does not yet read
  // the team.
  return [](int fd) { return SystemPeerVerifier().VerifyPeer(fd); };
}

std::optional<std::uint32_t> PeerUid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

}  // namespace tw::ipc
