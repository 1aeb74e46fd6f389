// The Linux key store against a real Secret Service (gnome-keyring on a private bus).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/os/keystore/keystore.h"
#include "core/base/process.h"
#include "testing/secret_service.h"

namespace tw::app {
namespace {

namespace fs = std::filesystem;
using testbed::SecretService;

const std::vector<std::string> kLookup = {"secret-tool", "lookup", "service", "com.tarnwick.app",
                                          "account", "device-key"};

// Runs the real tools behind a command prefix and with variables of the test's choosing.
class WrappingRunner final : public Runner {
 public:
  WrappingRunner(std::vector<std::string> prefix, std::vector<std::string> env)
      : prefix_(std::move(prefix)), env_(std::move(env)) {}
  ProcessOutput Run(const Command& cmd) override {
    Command c = cmd;
    c.argv.insert(c.argv.begin(), prefix_.begin(), prefix_.end());
    c.extra_env.insert(c.extra_env.end(), env_.begin(), env_.end());
    return tw::Run(c);
  }

 private:
  std::vector<std::string> prefix_, env_;
};

class RealSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SecretService::Missing(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/tw-keystore-real-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data_dir_ = tmpl;
  }
  void TearDown() override {
    if (!data_dir_.empty()) fs::remove_all(data_dir_);
  }

  // Saves, reads back, replaces and deletes through the real secret-tool; the file is never used.
  void RoundTrip(const SecretService& ss) {
    auto store = MakeSecretServiceStore({ss.Runner(), data_dir_}, std::make_shared<std::atomic<bool>>(false));
    const std::string file = data_dir_ + "/device-key";
    EXPECT_EQ(store->Load(), "");

    auto st = store->Save("dk_first.Key-1");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(store->Load(), "dk_first.Key-1");
    // The item is where the app's other tools look for it: exactly the key, no line end.
    auto looked_up = ss.Run(kLookup);
    ASSERT_TRUE(looked_up.Ok()) << looked_up.err;
    EXPECT_EQ(looked_up.out, "dk_first.Key-1");

    ASSERT_TRUE(store->Save("dk_second.Key-2"));
    EXPECT_EQ(store->Load(), "dk_second.Key-2");
    auto search = ss.Run({"secret-tool", "search", "--all", "service", "com.tarnwick.app", "account", "device-key"});
    ASSERT_TRUE(search.Ok()) << search.err;
    EXPECT_NE(search.out.find("label = Tarnwick"), std::string::npos) << search.out;
    // One item, replaced in place.
    EXPECT_EQ(search.out.find("label = Tarnwick"), search.out.rfind("label = Tarnwick")) << search.out;

    store->Delete();
    EXPECT_EQ(store->Load(), "");
    EXPECT_FALSE(ss.Run(kLookup).Ok());
    store->Delete();  // nothing there: still quiet

    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(data_dir_));
  }

  std::string data_dir_;
};

TEST_F(RealSecretService, SavesLoadsReplacesAndDeletes) {
  auto ss = SecretService::Start();
  ASSERT_TRUE(ss) << ss.error().message();
  RoundTrip(**ss);
}

// The real secret-tool where no Secret Service answers: the key goes to the private file, comes
// back from there and is deleted there.
TEST_F(RealSecretService, FallsBackWhereNoSecretServiceAnswers) {
  SecretService::Options bus_alone;
  bus_alone.keyring = false;
  auto bus = SecretService::Start(bus_alone);
  ASSERT_TRUE(bus) << bus.error().message();
  const std::string empty_dir = data_dir_ + "/empty";
  fs::create_directories(empty_dir);
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"no session bus and no display",
       {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"},
       {"XDG_RUNTIME_DIR=" + empty_dir}},
      {"a bus address nobody listens on", {}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + empty_dir + "/bus"}},
      {"a malformed bus address", {}, {"DBUS_SESSION_BUS_ADDRESS=garbage"}},
      {"a bus without a Secret Service", {}, (*bus)->Env()},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string dir = data_dir_ + "/case" + std::to_string(i++);
    auto store = MakeSecretServiceStore({std::make_shared<WrappingRunner>(c.prefix, c.env), dir},
                                        std::make_shared<std::atomic<bool>>(false));
    auto st = store->Save("dk_fallback.Key-3");
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    struct stat info{};
    ASSERT_EQ(::stat((dir + "/device-key").c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(store->Load(), "dk_fallback.Key-3") << c.name;
    store->Delete();
    EXPECT_FALSE(fs::exists(dir + "/device-key")) << c.name;
    EXPECT_EQ(store->Load(), "") << c.name;
  }
}

// A sign-in while the Secret Service was away kept its key in the file; with the service back, that
// key is read, not the older one still in the service, until a save reaches the service again.
TEST_F(RealSecretService, TheKeyKeptWhileTheServiceWasAwayWinsOverTheOlderOne) {
  auto ss = SecretService::Start();
  ASSERT_TRUE(ss) << ss.error().message();
  auto warned = std::make_shared<std::atomic<bool>>(false);
  auto with = MakeSecretServiceStore({(*ss)->Runner(), data_dir_}, warned);
  auto away = MakeSecretServiceStore(
      {std::make_shared<WrappingRunner>(std::vector<std::string>{}, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=garbage"}),
       data_dir_},
      warned);
  ASSERT_TRUE(with->Save("dk_old.Key-1"));
  ASSERT_TRUE(away->Save("dk_new.Key-2"));
  ASSERT_TRUE(fs::exists(data_dir_ + "/device-key"));
  EXPECT_EQ(with->Load(), "dk_new.Key-2");

  ASSERT_TRUE(with->Save("dk_third.Key-3"));
  EXPECT_FALSE(fs::exists(data_dir_ + "/device-key"));
  EXPECT_EQ(with->Load(), "dk_third.Key-3");
  with->Delete();
  EXPECT_EQ(with->Load(), "");
}

// The service as another user (the way the app runs as an ordinary user with a keyring of its own).
TEST_F(RealSecretService, AsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the daemons as another user needs root";
  SecretService::Options opts;
  opts.uid = 65534;
  opts.gid = 65534;
  auto ss = SecretService::Start(opts);
  ASSERT_TRUE(ss) << ss.error().message();
  auto id = (*ss)->Run({"id", "-u"});
  EXPECT_EQ(id.out, "65534\n");
  ASSERT_EQ(::chown(data_dir_.c_str(), 65534, 65534), 0);
  RoundTrip(**ss);
}

}  // namespace
}  // namespace tw::app
