/*
 * Drives the App's update calls against an updater that counts them, once outside a bundle and
 * once inside. Starting and reading the state depend on the bundle, while checking and installing
 * are passed straight on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/ops/app.h"
#include "app/ops/testing/wired_app.h"

namespace tw::app::testing {
namespace {

class FakeUpdater : public Updater {
 public:
  bool in_bundle = false;
  int started = 0, checked = 0;
  bool install = false;
  UpdaterState current{"idle", "", ""};
  bool InBundle() override { return in_bundle; }
  void Start() override { ++started; }
  void Check() override { ++checked; }
  bool Install() override { return install; }
  UpdaterState Current() override { return current; }
};

TEST(UpdateOps, OutsideABundleThereAreNoUpdates) {
  for (bool in_bundle : {false, true}) {
    SCOPED_TRACE(in_bundle);
    auto dir = std::filesystem::temp_directory_path() / ("tw-update-" + std::to_string(::getpid()));
    auto up = std::make_shared<FakeUpdater>();
    up->in_bundle = in_bundle;
    // Ready on both passes, so "unsupported" outside a bundle can only come from the App's own
    // check.
    up->current = {"ready", "1.3", ""};
    // Differs between the passes to show that InstallUpdate returns the updater's answer.
    up->install = in_bundle;
    AppOptions o;
    o.socket = (dir / "none.sock").string();
    o.api_base = "http://127.0.0.1:9/api";
    o.prefs_path = (dir / "prefs.json").string();
    o.keys = std::make_shared<MemKeys>();
    o.reporter = telemetry::New("http://127.0.0.1:9", "app", "0.2.7", "TestOS 1");
    o.helper_service = std::make_shared<FakeService>();
    o.updater = up;
    App app(std::move(o));
    app.StartUpdater();
    EXPECT_EQ(up->started, in_bundle ? 1 : 0);
    EXPECT_EQ(app.UpdateState(), (in_bundle ? up->current : UpdaterState{"unsupported", "", ""}));
    app.CheckForUpdates();  // the platform ignores it without a started updater
    // One call on each pass, because the App forwards the check whether or not it started the
    // updater.
    EXPECT_EQ(up->checked, 1);
    EXPECT_EQ(app.InstallUpdate(), in_bundle);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace tw::app::testing
