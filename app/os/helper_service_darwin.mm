// The helper as a launchd daemon registered through ServiceManagement's SMAppService (macOS 13+).
// The four qv_ functions are the whole native layer; the service below only calls them.
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include <string>
#include <vector>

#include "app/os/helper_service.h"

extern "C" {
int qv_daemon_status(const char* plist_name);
int qv_daemon_register(const char* plist_name, char* err, int err_len);
int qv_daemon_unregister(const char* plist_name, char* err, int err_len);
void qv_open_login_items(void);
}

namespace {

API_AVAILABLE(macos(13.0))
SMAppService* DaemonService(const char* plist_name) {
  NSString* name = [NSString stringWithUTF8String:plist_name != nullptr ? plist_name : ""];
  return [SMAppService daemonServiceWithPlistName:name];
}

void CopyError(NSError* error, char* err, int err_len) {
  if (error == nil || err == nullptr || err_len <= 0) return;
  const char* text = [[error localizedDescription] UTF8String];
  tw::app::CopyCut(text != nullptr ? text : "", err, err_len);
}

}  // namespace

int qv_daemon_status(const char* plist_name) {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      return static_cast<int>([DaemonService(plist_name) status]);
    }
  }
  return tw::app::kUnavailable;
}

int qv_daemon_register(const char* plist_name, char* err, int err_len) {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      NSError* error = nil;
      if ([DaemonService(plist_name) registerAndReturnError:&error]) return 0;
      CopyError(error, err, err_len);
      return 1;
    }
  }
  return tw::app::kUnavailable;
}

int qv_daemon_unregister(const char* plist_name, char* err, int err_len) {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      NSError* error = nil;
      if ([DaemonService(plist_name) unregisterAndReturnError:&error]) return 0;
      CopyError(error, err, err_len);
      return 1;
    }
  }
  return tw::app::kUnavailable;
}

void qv_open_login_items(void) {
  if (@available(macOS 13.0, *)) {
    [SMAppService openSystemSettingsLoginItems];
  }
}

namespace tw::app {

namespace {

class ServiceManagement final : public HelperService {
 public:
  int DaemonStatus() override { return qv_daemon_status(std::string(kHelperPlist).c_str()); }
  Status Register() override { return Call(qv_daemon_register); }
  Status Unregister() override { return Call(qv_daemon_unregister); }
  void OpenSettings() override { qv_open_login_items(); }

 private:
  static Status Call(int (*fn)(const char*, char*, int)) {
    std::string name(kHelperPlist);
    std::vector<char> buffer(kNativeBufferSize, '\0');
    int code = fn(name.c_str(), buffer.data(), static_cast<int>(buffer.size()));
    return ParseResult(code, buffer.data(), buffer.size());
  }
};

}  // namespace

std::shared_ptr<HelperService> PlatformHelperService(std::shared_ptr<Runner>) {
  return std::make_shared<ServiceManagement>();
}

}  // namespace tw::app
