/*
 * Drives UpdateDelegate through sequences of callbacks and checks InBundle on absolute and
 * relative paths. The transitions are a table: each scenario starts with a fresh delegate, applies
 * its steps in order and compares the whole state and the presence of the install block after
 * each. A step's expected values therefore include what earlier steps left behind, such as an old
 * error text.
 */
#include "app/os/updater.h"

#include <gtest/gtest.h>


namespace tw::app::testing {
namespace {

// The framework's callbacks in order, with the state after each.
TEST(UpdateDelegate, Transitions) {
  // One callback and what must hold after it. install_offered speaks of the stored block and not
  // of the state, because the block outlives "ready".
  struct Step {
    const char* what;
    std::function<void(UpdateDelegate&)> act;
    UpdaterState want;
    bool install_offered = false;
  };
  auto check = [](UpdateDelegate& d) { d.CheckStarted(); };
  // The version is captured by value, since the returned function runs after this one's argument
  // is gone.
  auto found = [](std::string v) { return [v](UpdateDelegate& d) { d.FoundValidUpdate(v); }; };
  auto none = [](UpdateDelegate& d) { d.FoundNoUpdate(); };
  auto ready = [](std::string v) {
    // Even a lambda that does nothing makes a non-empty std::function, which is what
    // install_offered is compared with.
    return [v](UpdateDelegate& d) { EXPECT_TRUE(d.WillInstallOnQuit(v, [] {})); };
  };
  auto abort = [](std::string domain, std::int64_t code, std::string text) {
    return [=](UpdateDelegate& d) { d.Aborted(domain, code, text); };
  };
  // Spelled out instead of using the header's constants, so a change to either constant fails
  // here.
  auto no_update = abort("SUSparkleErrorDomain", 1001, "You're up to date!");
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Scenario> scenarios = {
      {"a check finds an update and it waits for the quit",
       {{"check", check, {"checking", "", ""}},
        {"found", found("1.3"), {"downloading", "1.3", ""}},
        {"ready", ready("1.3"), {"ready", "1.3", ""}, true},
        {"check while ready", check, {"ready", "1.3", ""}, true},
        {"nothing new while ready", none, {"ready", "1.3", ""}, true},
        {"failure while ready", abort("NSURLErrorDomain", -1009, "offline"), {"ready", "1.3", "offline"}, true},
        // The no-update error ends the offer in the state, yet the block stays stored.
        {"no-update error while ready", no_update, {"current", "1.3", "offline"}, true}}},
      {"a failure, then nothing new keeps the old text",
       {{"check", check, {"checking", "", ""}},
        {"failure", abort("SUSparkleErrorDomain", 2001, "download failed"), {"error", "", "download failed"}},
        {"nothing new", none, {"current", "", "download failed"}},
        {"failure without a description", abort("SUSparkleErrorDomain", 4, ""), {"error", "", "update failed"}},
        {"another check", check, {"checking", "", "update failed"}}}},
      {"the no-update error is matched by domain and code together",
       {{"code 1001 of another domain", abort("NSCocoaErrorDomain", 1001, "x"), {"error", "", "x"}},
        {"another code of the framework", abort("SUSparkleErrorDomain", 1002, "y"), {"error", "", "y"}},
        {"the no-update error", no_update, {"current", "", "y"}}}},
      {"an update without a display version",
       {{"found", found("2.0"), {"downloading", "2.0", ""}},
        {"found, no version", found(""), {"downloading", "", ""}},
        {"ready, no version", ready(""), {"ready", "", ""}, true}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    UpdateDelegate d;
    EXPECT_EQ(d.State(), (UpdaterState{"idle", "", ""}));
    EXPECT_FALSE(d.InstallNow());
    for (const auto& step : sc.steps) {
      // The two traces nest, so a failure names both the scenario and the step.
      SCOPED_TRACE(step.what);
      step.act(d);
      EXPECT_EQ(d.State(), step.want);
      EXPECT_EQ(static_cast<bool>(d.InstallNow()), step.install_offered);
    }
  }
}

TEST(UpdateDelegate, InstallNowRunsTheFrameworksBlock) {
  UpdateDelegate d;
  int calls = 0;
  d.WillInstallOnQuit("1.3", [&] { ++calls; });
  // The first call returns a copy of the block, the second runs it; the counter is captured by
  // reference, so the copy still raises this one.
  d.InstallNow()();
  EXPECT_EQ(calls, 1);
}

TEST(InBundle, ExecutablePaths) {
  struct Case {
    const char* exe;
    std::optional<std::string> start;
    bool want;
  };
  // The row "./MacOS/Tarnwick" loses its "./" and is joined to
  // "/Applications/Tarnwick.app/Contents", which gives
  // "/Applications/Tarnwick.app/Contents/MacOS/Tarnwick" and a match. The last row ends in "MacOS"
  // with no slash after it, so the searched text is not there.
  for (const Case& c : {
           Case{"/Applications/Tarnwick.app/Contents/MacOS/Tarnwick", std::nullopt, true},
           Case{"/usr/local/bin/Tarnwick", "/Applications", false},
           Case{"Contents/MacOS/Tarnwick", "/Applications/Tarnwick.app", true},
           Case{"Contents/MacOS/Tarnwick", "/Applications/Tarnwick.app/", true},
           Case{"./MacOS/Tarnwick", "/Applications/Tarnwick.app/Contents", true},
           Case{"./Tarnwick", "/Applications/Tarnwick.app/Contents/MacOS", true},
           Case{"Tarnwick", "/home/ann/build", false},
           Case{"Tarnwick.app/Contents/MacOS/Tarnwick", std::nullopt, false},  // start unknown
           Case{"Tarnwick.app/Contents/MacOS/Tarnwick", "", false},
           Case{"", "/Applications/Tarnwick.app/Contents/MacOS", false},
           Case{"/Applications/Tarnwick.app/Contents/MacOS", std::nullopt, false},  // the folder, not inside it
       }) {
    EXPECT_EQ(InBundle(c.exe, c.start), c.want) << c.exe << " from " << c.start.value_or("(unknown)");
  }
}

}  // namespace
}  // namespace tw::app::testing
