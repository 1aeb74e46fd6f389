/*
 * Checks the terminal modes by exit status, standard output and standard error. The Cli tests run
 * RunCli against an app from the AppTest fixture, with a scripted helper and a test cloud service
 * where they need them. The reset and install tests hand in lambdas or a fake service instead, and
 * the last test starts the built program. Order matters: preferences, helper and keys are prepared
 * before MakeApp, and steps within a test build on what earlier ones changed.
 */
#include "app/shell/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "app/ops/testing/wired_app.h"
#include "core/base/version.h"

namespace tw::app::testing {
namespace {

class Cli : public AppTest {
 protected:
  struct Run {
    int code;
    std::string out, err;
  };
  // Runs one command with fresh streams, so no output carries over from the call before. The
  // interval of 50 ms replaces the default of one second and keeps polling commands quick.
  Run Do(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = RunCli(*app_, args, out, err, std::chrono::milliseconds(50));
    return {code, out.str(), err.str()};
  }
  // Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
  // value; text that does not parse is shown in the failure and gives a default value.
  static json::Value Json(const std::string& text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }
};

// One app serves the whole table, so the rows depend on their order: choosing team-2 moves the
// star in the next listing, team-1 is chosen again before phone 3 is removed, and the rows after
// signout fail with signed_out. A new row has to go where the state it needs holds.
TEST_F(Cli, ExitStatusesAndOutputs) {
  WritePrefs({"team-1", "ann@example.com", false});
  StartHelper([](const ipc::Request&) { return StatusOf(kVersion); });
  MakeApp();
  const std::string usage = std::string(kCliUsage) + "\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact, or a prefix when it ends in "*"
    std::string err;
  };
  // The row "stat" shows that a command must match in full, not as a prefix of "status", and
  // "extra" that add-phone drops what follows the label.
  for (const Case& c : std::vector<Case>{
           {{}, 2, usage, ""},
           {{"stat"}, 2, "", "unknown command: stat\n"},
           {{"bogus", "x"}, 2, "", "unknown command: bogus\n"},
           {{"add-phone"}, 2, "", ""},
           {{"remove-phone"}, 2, "", ""},
           {{"status"}, 0, "{\n  \"account\": {\n    \"loaded\": true,*", ""},
           {{"remove-phone", "abc"}, 1, "no_such_lane\n",
            "That phone isn't on this team. (code: no_such_lane)\n"},  // not a number: lane 0
           {{"reload"}, 0, "{\n  \"connected\": true,*", ""},
           {{"restart-helper"}, 0, "{\n  \"connected\": true,*", ""},
           {{"stop"}, 0, "{\n  \"connected\": true,*", ""},
           {{"start"}, 0, "{\n  \"connected\": true,*", ""},
           {{"add-phone", "192.168.77.60", "Desk phone", "extra"}, 0, "{\n  \"ok\": true,\n  \"lane\": {*", ""},
           {{"add-phone", "not-an-ip"}, 1, "{\n  \"ok\": false,*", "That address can't be used for a phone. (code: invalid)\n"},
           {{"team"}, 0, "* team-1  First Team  (owner)\n  team-2  Second Team  (operator)\n", ""},
           {{"team", "team-2"}, 0, "{\n  \"loaded\": true,*", ""},
           {{"team"}, 0, "  team-1  First Team  (owner)\n* team-2  Second Team  (operator)\n", ""},
           {{"team", "team-9"}, 1, "{\n  \"loaded\": true,*", "This account isn't on that team. (code: not_a_member)\n"},
           {{"team", "team-1"}, 0, "{\n  \"loaded\": true,*", ""},
           {{"remove-phone", "3"}, 0, "removed\n", ""},
           {{"signout"}, 0, "{\n  \"loaded\": true,\n  \"signedIn\": false,*", ""},
           {{"remove-phone", "1"}, 1, "signed_out\n", "This computer is signed out. Sign in again. (code: signed_out)\n"},
           {{"team"}, 1, "", "This computer is signed out. Sign in again. (code: signed_out)\n"},
       }) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = Do(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // The team listings also contain stars but end in a newline, so they are compared exactly;
    // only a star in last place asks for a prefix, and it is cut off before the comparison.
    if (c.out.ends_with("*")) {
      EXPECT_TRUE(r.out.starts_with(c.out.substr(0, c.out.size() - 1))) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Cli, StartWithAHelperThatRefusesExitsWithOne) {
  WritePrefs({"team-1", "ann@example.com", false});
  // Only "start" is refused. Other requests get a normal status, so the exit status of 1 comes
  // from the refusal and not from a helper that fails altogether.
  StartHelper([](const ipc::Request& r) {
    if (r.cmd == "start") return ipc::Response{false, "already running", std::nullopt};
    return StatusOf(kVersion);
  });
  MakeApp();
  auto r = Do({"start"});
  EXPECT_EQ(r.code, 1);
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["error"], "already running");
}

// The status lists each lane with its traffic as the helper reports it: bytes, rate and engine.
TEST_F(Cli, StatusShowsEachLanesTraffic) {
  WritePrefs({"team-1", "ann@example.com", false});
  StartHelper([](const ipc::Request&) {
    ipc::Response r = StatusOf(kVersion, true);
    lanestate::Lane l;
    l.phone_ip = "192.168.77.50";
    l.bytes_up = 40'000;
    // Larger than a signed 32-bit integer can hold (2,147,483,647), so a narrowing on the way to
    // the JSON would show. rate_up is deliberately not set, for the check that it is left out.
    l.bytes_down = 3'400'000'000;
    l.rate_down = 1'200'000;
    l.engine = 2;
    l.syn_dropped = 7;
    r.status->lanes = {l};
    return r;
  });
  MakeApp();
  auto r = Do({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto v = Json(r.out);
  // Reads the printed text and not the app's record, so the field names are checked along with the
  // values.
  const json::Value& lane = v["helper"]["lanes"][0];
  EXPECT_EQ(lane["bytes_up"], 40'000) << r.out;
  EXPECT_EQ(lane["bytes_down"], 3'400'000'000) << r.out;
  EXPECT_EQ(lane["rate_down"], 1'200'000) << r.out;
  EXPECT_FALSE(lane.contains("rate_up")) << "nothing up just now: left out as the helper leaves it out";
  EXPECT_EQ(lane["engine"], 2) << r.out;
  EXPECT_EQ(lane["syn_dropped"], 7) << r.out;
}

// Without a service manager nothing starts the helper again after "restart": the command says so
// and fails. A refusal is said in words, the raw text stays in the record.
TEST_F(Cli, RestartWithoutAServiceManagerAndRefusalsInWords) {
  // Accepts "restart" without an error, so the helper's answer alone would mean success; the
  // failure expected below can only come from the service status.
  StartHelper([](const ipc::Request& r) {
    if (r.cmd == "restart") return ipc::Response{true, "", std::nullopt};
    return StatusOf(kVersion);
  });
  daemon_status_ = "unsupported";
  MakeApp();
  auto r = Do({"restart-helper"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("nothing will start it again"), std::string::npos) << r.err;
  // Same app and same helper answer as before: only the service status differs, and the exit
  // status turns from 1 to 0.
  daemon_status_ = "enabled";
  EXPECT_EQ(Do({"restart-helper"}).code, 0);

  // Swaps the answer of the running helper, so that every request is refused from here on. The
  // status command still exits with 0, with the raw text in the record and the advice on standard
  // error.
  helper_->SetHandler([](const ipc::Request&) { return ipc::Response{false, "unauthorized", std::nullopt}; });
  r = Do({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Json(r.out)["helper"]["error"], "unauthorized");
  EXPECT_EQ(Json(r.out)["helper"]["code"], "unauthorized");
  EXPECT_EQ(r.err, std::string(NotAdmittedAdvice()) + " (code: unauthorized)\n");
  EXPECT_NE(r.err.find("group tarnwick"), std::string::npos) << r.err;
  // With the helper gone, the app has to tell "not reachable" from "not admitted": the advice and
  // the code both differ from the refusal above. "start" exits with 1 because the record carries
  // an error.
  helper_.reset();
  r = Do({"start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string(HelperMissingAdvice()) + " (code: helper_unreachable)\n");
}

TEST_F(Cli, SignInPrintsTheCodeAndTheAccount) {
  // Deleted before MakeApp, so the new app starts without the stored key.
  keys_->Delete();
  ASSERT_TRUE(cloud_->Control("settings", {{"device_interval", 2}, {"device_expires_in", 600}}));
  MakeApp();
  std::ostringstream out, err;
  int code = -1;
  // RunCli blocks until the sign-in ends, so it runs on a thread of its own while this one plays
  // the user who approves the code. The streams and the exit status are read only after the join.
  std::thread t([&] { code = RunCli(*app_, {"signin"}, out, err, std::chrono::milliseconds(50)); });
  std::string sign_code;
  // Waits for the code for up to 100 rounds of 50 ms, which is about 5 seconds.
  for (int i = 0; i < 100 && sign_code.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sign_code = app_->SignInProgress().code;
  }
  ASSERT_FALSE(sign_code.empty());
  ASSERT_TRUE(cloud_->Control("device/approve", {{"code", sign_code}, {"email", "ann@example.com"}}));
  t.join();
  EXPECT_EQ(code, 0);
  std::string text = out.str();
  // The code and the address have to come before any JSON, since the user needs them while the
  // command is still waiting.
  EXPECT_TRUE(text.starts_with("CODE " + sign_code + "\nOpen " + cloud_->BaseURL() + "/device?code=" + sign_code + "\n"))
      << text;
  EXPECT_NE(text.find("\"state\": \"done\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"signedIn\": true"), std::string::npos) << text;

  // A start that cannot reach the service prints the record and fails.
  MakeApp([](AppOptions& o) { o.api_base = "http://127.0.0.1:9/api"; });
  auto r = Do({"signin"});
  // The first state is already "error" and not "waiting", so RunCli returns before its polling
  // loop.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("{\n  \"state\": \"error\",")) << r.out;
}

// The cases run one after another in the same temporary home. Each must end with no web view
// folder left, so the next one starts from the same state.
TEST(Reset, RemovesTheWebViewFoldersAndReportsTheHelper) {
  auto home = std::filesystem::temp_directory_path() / ("tw-reset-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("XDG_STATE_HOME");
  // The XDG variables are cleared before the paths are asked for, so a value from the surrounding
  // environment cannot lead the removal out of the temporary home.
  auto folders = WebViewFolders(home.string());
  struct Case {
    const char* name;
    bool make_folders;
    bool unregister_fails;
    bool home_missing;
    int code;
  };
  // A helper that refuses still gives 0, because the reset carries on without it; a missing home
  // gives 1, because the folders cannot be located.
  for (const Case& c : {Case{"nothing stored", false, false, false, 0}, Case{"folders removed", true, false, false, 0},
                        Case{"helper refuses", false, true, false, 0}, Case{"no home", false, false, true, 1}}) {
    SCOPED_TRACE(c.name);
    if (c.make_folders) {
      for (const auto& f : folders) std::filesystem::create_directories(f + "/sub");
    }
    // The app's own files beside them stay.
    std::filesystem::create_directories(home / ".local/share/Tarnwick");
    std::ofstream(home / ".local/share/Tarnwick/device-key") << "k";
    std::vector<std::string> steps;
    // The stop and unregister callbacks note their names in steps, which is how the order of the
    // calls can be checked afterwards.
    ResetOptions o{[&]() -> tw::Status {
                     steps.push_back("unregister");
                     if (c.unregister_fails) return Error("Failed to disable unit");
                     return Ok();
                   },
                   [] { return std::string("notRegistered"); },
                   [&]() -> Result<std::string> {
                     if (c.home_missing) return Error("$HOME is not defined");
                     return home.string();
                   },
                   [&] { steps.push_back("stop"); }};
    std::ostringstream out, err;
    EXPECT_EQ(RunReset(o, out, err), c.code);
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "unregister"}));  // the kill switch goes first
    // The expected text grows in the order RunReset prints it: the helper line first, then one
    // line per folder in the order of WebViewFolders.
    std::string want_out = c.unregister_fails ? "" : "helper: unregistered\n";
    std::string want_err = c.unregister_fails ? "helper: Failed to disable unit (status now notRegistered)\n" : "";
    if (c.make_folders) {
      for (const auto& f : folders) want_out += "removed " + f + "\n";
    }
    if (c.home_missing) want_err += "home: $HOME is not defined\n";
    EXPECT_EQ(out.str(), want_out);
    EXPECT_EQ(err.str(), want_err);
    for (const auto& f : folders) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    EXPECT_TRUE(std::filesystem::exists(home / ".local/share/Tarnwick/device-key"));
  }
  std::filesystem::remove_all(home);
}

TEST(InstallHelperMode, PrintsTheFailureAndTheStatusAndAlwaysExitsZero) {
  struct Case {
    std::optional<std::string> error;
    int status_after;
    const char* want;
  };
  // In the second row registering reports an error while the service waits for approval, and no
  // "install helper" line is expected: InstallHelperWith must give an empty message there. The
  // third row keeps its error text and shows that kUnavailable is printed as "unsupported".
  for (const Case& c : {Case{std::nullopt, kEnabled, "helper: enabled\n"},
                        Case{"Operation not permitted", kRequiresApproval, "helper: requiresApproval\n"},
                        Case{"systemd is not running on this computer", kUnavailable,
                             "install helper: systemd is not running on this computer\nhelper: unsupported\n"}}) {
    FakeService svc;
    svc.register_error = c.error;
    svc.after_register = c.status_after;
    std::ostringstream err;
    EXPECT_EQ(RunInstallHelper(svc, err), 0);
    EXPECT_EQ(err.str(), c.want);
  }
}

// The real program on this machine, where no systemd runs: it must not change anything.
TEST(InstallHelperMode, TheProgramWithoutSystemd) {
  struct stat st {};
  // This directory exists where systemd is the running init system. There the program would make a
  // real change to the machine, so the test is skipped.
  if (::stat("/run/systemd/system", &st) == 0) GTEST_SKIP() << "systemd runs here: the program would really install";
  Command cmd;
  cmd.argv = {TW_APP_BIN, "--install-helper"};
  cmd.timeout = std::chrono::seconds(30);
  auto out = tw::Run(cmd);
  EXPECT_TRUE(out.Ok()) << (out.error ? out.error->message() : "");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "");
  // The same text as in the third row of the test above, this time through the program's own start
  // and argument handling.
  EXPECT_EQ(out.err, "install helper: systemd is not running on this computer\nhelper: unsupported\n");
}

}  // namespace
}  // namespace tw::app::testing
