// Updates through the Sparkle framework in the application bundle. TWUpdaterDelegate forwards the
// framework's callbacks into the shared UpdateDelegate; the four tw_updater_ functions are the
// native layer the app calls.
#import <Foundation/Foundation.h>
#import <Sparkle/Sparkle.h>

#include <limits.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/os/helper_service.h"
#include "app/os/updater.h"

extern "C" {
void tw_updater_start(void);
void tw_updater_check(void);
int tw_updater_install(void);
void tw_updater_state(char* state, char* version, char* error, int len);
}

namespace {

// The delegate's state, read from any thread; replaced only on the main thread.
std::mutex g_mu;
std::shared_ptr<tw::app::UpdateDelegate> g_machine;

std::shared_ptr<tw::app::UpdateDelegate> Machine() {
  std::lock_guard lock(g_mu);
  return g_machine;
}

std::string Text(NSString* s) {
  const char* c = s != nil ? [s UTF8String] : nullptr;
  return c != nullptr ? std::string(c) : std::string();
}

}  // namespace

@interface TWUpdaterDelegate : NSObject <SPUUpdaterDelegate>
- (instancetype)initWithMachine:(std::shared_ptr<tw::app::UpdateDelegate>)machine;
@end

@implementation TWUpdaterDelegate {
  std::shared_ptr<tw::app::UpdateDelegate> _machine;
}

- (instancetype)initWithMachine:(std::shared_ptr<tw::app::UpdateDelegate>)machine {
  if ((self = [super init])) _machine = std::move(machine);
  return self;
}

- (void)updater:(SPUUpdater*)updater didFindValidUpdate:(SUAppcastItem*)item {
  _machine->FoundValidUpdate(Text(item.displayVersionString));
}

- (void)updaterDidNotFindUpdate:(SPUUpdater*)updater {
  _machine->FoundNoUpdate();
}

- (BOOL)updater:(SPUUpdater*)updater
    willInstallUpdateOnQuit:(SUAppcastItem*)item
    immediateInstallationBlock:(void (^)(void))immediateInstallHandler {
  void (^block)(void) = [immediateInstallHandler copy];
  return _machine->WillInstallOnQuit(Text(item.displayVersionString), [block] {
    if (block != nil) block();
  }) ? YES : NO;
}

- (void)updater:(SPUUpdater*)updater didAbortWithError:(NSError*)error {
  _machine->Aborted(Text(error.domain), static_cast<std::int64_t>(error.code), Text(error.localizedDescription));
}

@end

namespace {

// Touched only on the main queue; kept for the life of the process.
TWUpdaterDelegate* g_delegate = nil;
SPUStandardUpdaterController* g_controller = nil;

}  // namespace

void tw_updater_start(void) {
  dispatch_async(dispatch_get_main_queue(), ^{
    if (g_controller != nil) return;
    auto machine = std::make_shared<tw::app::UpdateDelegate>();
    g_delegate = [[TWUpdaterDelegate alloc] initWithMachine:machine];
    {
      std::lock_guard lock(g_mu);
      g_machine = machine;
    }
    g_controller = [[SPUStandardUpdaterController alloc] initWithStartingUpdater:YES
                                                                 updaterDelegate:g_delegate
                                                              userDriverDelegate:nil];
  });
}

void tw_updater_check(void) {
  dispatch_async(dispatch_get_main_queue(), ^{
    if (g_controller == nil) return;
    if (auto machine = Machine()) machine->CheckStarted();
    [g_controller.updater checkForUpdatesInBackground];
  });
}

int tw_updater_install(void) {
  auto machine = Machine();
  std::function<void()> install = machine ? machine->InstallNow() : nullptr;
  if (!install) return 0;
  dispatch_async(dispatch_get_main_queue(), ^{
    install();
  });
  return 1;
}

void tw_updater_state(char* state, char* version, char* error, int len) {
  tw::app::UpdaterState s{"idle", "", ""};
  if (auto machine = Machine()) s = machine->State();
  tw::app::CopyCut(s.state, state, len);
  tw::app::CopyCut(s.version, version, len);
  tw::app::CopyCut(s.error, error, len);
}

namespace tw::app {

namespace {

// The working directory when the process started, for a relative executable path.
std::optional<std::string> StartDir() {
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
  }();
  return dir;
}
// Read before main so that a later chdir cannot change it.
[[maybe_unused]] const bool kStartDirRead = (StartDir(), true);

std::string ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return std::string(buf.data());
}

class SparkleUpdater final : public Updater {
 public:
  bool InBundle() override { return app::InBundle(ExecutablePath(), StartDir()); }
  void Start() override { tw_updater_start(); }
  void Check() override { tw_updater_check(); }
  bool Install() override { return tw_updater_install() == 1; }
  UpdaterState Current() override {
    constexpr int kEach = 512;
    std::vector<char> block(3 * kEach, '\0');
    tw_updater_state(block.data(), block.data() + kEach, block.data() + 2 * kEach, kEach);
    auto read = [&](int i) { return std::string(block.data() + i * kEach, ::strnlen(block.data() + i * kEach, kEach)); };
    return UpdaterState{read(0), read(1), read(2)};
  }
};

}  // namespace

std::shared_ptr<Updater> PlatformUpdater() { return std::make_shared<SparkleUpdater>(); }

}  // namespace tw::app
