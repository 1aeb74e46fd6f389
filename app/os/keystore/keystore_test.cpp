/*
 * Checks the key stores without a real keychain or Secret Service, and the choice of the Linux
 * data directory. Canned replies are queued on a RecordingRunner, a store is driven through the
 * KeyStore interface, and then the recorded commands, the standard input, the fallback file and
 * the log lines are compared. Replies must be queued before the call that runs the tool. The
 * fixture gives each test a new temporary root, its own warning flag and a sink that collects log
 * lines.
 */
#include "app/os/keystore/keystore.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/base/target_os.h"
#include "core/base/process.h"
#include "core/logx/logx.h"

namespace tw::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "K3y.abc-123_Z";
// Just the interactive flag: the add command itself, key included, goes to standard input.
const std::vector<std::string> kSecurityAdd = {"/usr/bin/security", "-i"};
// These lists are spelled out and not built from the store's constants, so a changed account or
// service name, which would lose sight of keys already stored, fails here.
const std::vector<std::string> kSecurityFind = {"/usr/bin/security", "find-generic-password", "-a", "device-key",
                                                "-s", "com.tarnwick.app", "-w"};
const std::vector<std::string> kSecurityDelete = {"/usr/bin/security", "delete-generic-password", "-a", "device-key",
                                                  "-s", "com.tarnwick.app"};
const std::vector<std::string> kToolStore = {"secret-tool", "store", "--label=Tarnwick", "service",
                                             "com.tarnwick.app", "account", "device-key"};
const std::vector<std::string> kToolLookup = {"secret-tool", "lookup", "service", "com.tarnwick.app",
                                              "account", "device-key"};
const std::vector<std::string> kToolClear = {"secret-tool", "clear", "service", "com.tarnwick.app",
                                             "account", "device-key"};

// Runs the real process, but the tool's name is one that is installed nowhere.
class MissingToolRunner final : public Runner {
 public:
  // Replacing argv[0] makes the start itself fail, so the store must fall back without any known
  // message to go by. The result does not depend on whether the machine has secret-tool.
  ProcessOutput Run(const Command& cmd) override {
    Command c = cmd;
    c.argv[0] = "tarnwick-no-such-secret-tool";
    return tw::Run(c);
  }
};

// Nothing is trimmed, so a line end added to the key would show; a file that cannot be opened
// reads as "".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns 0 for a path that cannot be examined, which no expected mode equals. The mask keeps the
// set-ID and sticky bits, so a stray one fails the comparison too.
unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  enum class Kind { kKeychain, kSecretService };

  void SetUp() override {
    char tmpl[] = "/tmp/tw-keystore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    logx::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    // The sink captures `this`; left in place, a later log line would write into a destroyed
    // fixture.
    logx::ResetSink();
    fs::remove_all(root_);
  }

  // Each store gets a data directory of its own that does not exist yet.
  std::unique_ptr<KeyStore> Make(Kind kind, std::shared_ptr<Runner> runner, const std::string& sub = "a") {
    if (kind == Kind::kKeychain) return MakeKeychainStore(std::move(runner));
    return MakeSecretServiceStore({std::move(runner), DataDir(sub)}, warned_);
  }
  // Several levels are missing below the root, so a fallback save has to create more than the last
  // directory.
  std::string DataDir(const std::string& sub = "a") const { return root_ + "/" + sub + "/share/Tarnwick"; }
  std::string File(const std::string& sub = "a") const { return DataDir(sub) + "/device-key"; }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  std::string root_;
  // With the process-wide flag instead, an earlier test could have used up the one warning that a
  // later test counts.
  std::shared_ptr<std::atomic<bool>> warned_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(KeyStoreTest, RefusesMalformedKeysAndRunsNothing) {
  // The last entry needs its explicit length: built from the literal alone it would end at the NUL
  // and become the valid key "abc".
  const std::string keys[] = {
      "abc def", "abc\"def", "abc\\def", "abc\ndef", "", " abc", "abc\n",
      // Beyond the four characters: what trimming would change on the way back, and a NUL that would
      // cut the tool's line short.
      "abc\tdef", "abc\r", std::string("abc\0def", 7),
  };
  for (Kind kind : {Kind::kKeychain, Kind::kSecretService}) {
    for (const auto& key : keys) {
      auto runner = std::make_shared<RecordingRunner>();
      auto st = Make(kind, runner)->Save(key);
      ASSERT_FALSE(st) << ::testing::PrintToString(key);
      EXPECT_EQ(st.error().message(), "keychain: unexpected key format");
      EXPECT_TRUE(runner->Commands().empty()) << ::testing::PrintToString(key);
      EXPECT_FALSE(fs::exists(DataDir()));
    }
  }
}

// The exact argument lists and standard input of each operation; the key only ever on standard input.
TEST_F(KeyStoreTest, RecordedCommands) {
  enum class Op { kSave, kLoad, kDelete };
  struct Case {
    const char* name;
    Kind kind;
    Op op;
    RecordingRunner::Reply reply;
    std::vector<std::string> argv;
    std::string input;
    std::string loaded;  // what Load returns
  };
  const std::string add_line =
      std::string("add-generic-password -U -a device-key -s com.tarnwick.app -l \"Tarnwick\" -w \"") + kKey + "\"\n";
  // The load that exits with 44 returns "" although the tool printed text, because output counts
  // only on success. Both deletes get a non-zero exit to show that Delete ignores it.
  const Case cases[] = {
      {"keychain save", Kind::kKeychain, Op::kSave, {}, kSecurityAdd, add_line, ""},
      {"keychain load trims", Kind::kKeychain, Op::kLoad, {std::string("  ") + kKey + "\n", 0}, kSecurityFind, "",
       kKey},
      {"keychain load without an item",
       Kind::kKeychain,
       Op::kLoad,
       {"security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n", 44},
       kSecurityFind,
       "",
       ""},
      {"keychain delete", Kind::kKeychain, Op::kDelete, {"", 44}, kSecurityDelete, "", ""},
      {"secret service save", Kind::kSecretService, Op::kSave, {}, kToolStore, kKey, ""},
      {"secret service load trims", Kind::kSecretService, Op::kLoad, {std::string("\t") + kKey + "\r\n", 0},
       kToolLookup, "", kKey},
      {"secret service delete", Kind::kSecretService, Op::kDelete, {"", 1}, kToolClear, "", ""},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    runner->Expect(c.argv, c.reply);
    auto store = Make(c.kind, runner);
    switch (c.op) {
      case Op::kSave: {
        auto st = store->Save(kKey);
        EXPECT_TRUE(st) << c.name << ": " << st.error().message();
        break;
      }
      case Op::kLoad:
        EXPECT_EQ(store->Load(), c.loaded) << c.name;
        break;
      case Op::kDelete:
        store->Delete();
        break;
    }
    auto cmds = runner->Commands();
    EXPECT_EQ(cmds, std::vector<std::vector<std::string>>{c.argv}) << c.name;
    EXPECT_EQ(runner->Inputs(), std::vector<std::string>{c.input}) << c.name;
    for (const auto& cmd : cmds) {
      for (const auto& arg : cmd) EXPECT_EQ(arg.find(kKey), std::string::npos) << c.name;
    }
    EXPECT_FALSE(fs::exists(File())) << c.name;
  }
}

// The platform's own store is the keychain on macOS and the Secret Service elsewhere.
TEST_F(KeyStoreTest, ThePlatformsStore) {
  // With no reply queued the runner reports success, so Save never reaches the fallback or its
  // process-wide flag.
  auto runner = std::make_shared<RecordingRunner>();
  ASSERT_TRUE(MakeKeyStore({runner, DataDir()})->Save(kKey));
  auto want = ThisPlatform() == Platform::kDarwin ? kSecurityAdd : kToolStore;
  EXPECT_EQ(runner->Commands(), std::vector<std::vector<std::string>>{want});
}

// A tool that fails is quoted, trimmed, with the key masked should the tool echo it; a Secret
// Service that answers and refuses never sends the key to the file.
TEST_F(KeyStoreTest, ToolFailures) {
  struct Case {
    Kind kind;
    RecordingRunner::Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {Kind::kKeychain,
       {"  security: SecKeychainItemCreateFromContent (<default>): User interaction is not allowed.\n", 51},
       "keychain: exit status 51: security: SecKeychainItemCreateFromContent (<default>): User interaction is not "
       "allowed."},
      {Kind::kKeychain, {std::string("parse error near \"") + kKey + "\"\n", 1},
       "keychain: exit status 1: parse error near \"xxxxx\""},
      {Kind::kKeychain, {"", 1}, "keychain: exit status 1: "},
      {Kind::kSecretService, {"secret-tool: Cannot create an item in a locked collection\n", 1},
       "keychain: exit status 1: secret-tool: Cannot create an item in a locked collection"},
      {Kind::kSecretService, {"secret-tool: Prompt dismissed by " + std::string(kKey) + "\n", 1},
       "keychain: exit status 1: secret-tool: Prompt dismissed by xxxxx"},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    runner->Expect({c.kind == Kind::kKeychain ? kSecurityAdd[0] : kToolStore[0]}, c.reply);
    auto st = Make(c.kind, runner)->Save(kKey);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    ASSERT_NE(st.error().Cause(), nullptr);
    EXPECT_EQ(st.error().Cause()->message(), "exit status " + std::to_string(c.reply.exit_code));
    EXPECT_FALSE(fs::exists(DataDir())) << c.want;
  }
  // No warning either: that line is for a save that went to the file.
  EXPECT_TRUE(Lines().empty());
}

// No session bus, no Secret Service on it, or no secret-tool at all: the key goes to a file only
// its owner can read, and comes back from there.
TEST_F(KeyStoreTest, FallsBackToAPrivateFileWithoutASecretService) {
  // Each text holds a sign from kSigns, such as "autolaunch" in the first. The dbus-launch literal
  // is split after \x9c because a hex escape swallows the hex digits that follow, and the d of
  // "dbus" is one.
  const char* answers[] = {
      "secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY\n",
      "secret-tool: The name org.freedesktop.secrets was not provided by any .service files\n",
      "secret-tool: Could not connect: No such file or directory\n",
      "secret-tool: The given address is empty\n",
      "secret-tool: Address element \xe2\x80\x9cgarbage\xe2\x80\x9d does not contain a colon (:)\n",
      "secret-tool: The name is not activatable\n",
      "secret-tool: Error spawning command line \xe2\x80\x9c" "dbus-launch --autolaunch=x --binary-syntax "
      "--close-stderr\xe2\x80\x9d: Child process exited with code 1\n",
      nullptr,  // secret-tool is not installed
  };
  int i = 0;
  for (const char* answer : answers) {
    std::string sub = "case" + std::to_string(i++);
    std::shared_ptr<Runner> runner = std::make_shared<MissingToolRunner>();
    if (answer != nullptr) {
      auto rec = std::make_shared<RecordingRunner>();
      rec->Expect(kToolStore, {answer, 1});
      // Load reads the file before it asks the tool, so this reply matters only if that order
      // changes; Load would then return "" and fail the check below.
      rec->Expect(kToolLookup, {answer, 1});
      runner = rec;
    }
    auto store = Make(Kind::kSecretService, runner, sub);
    auto st = store->Save(kKey);
    ASSERT_TRUE(st) << sub << ": " << st.error().message();
    EXPECT_EQ(ReadAll(File(sub)), kKey) << sub;
    EXPECT_EQ(Mode(File(sub)), 0600u) << sub;
    EXPECT_EQ(Mode(DataDir(sub)), 0700u) << sub;
    // MakePrivateDirs also creates this intermediate directory, so it must be as private as the
    // last one.
    EXPECT_EQ(Mode(root_ + "/" + sub + "/share"), 0700u) << sub;
    EXPECT_EQ(store->Load(), kKey) << sub;
  }
}

// One WARN line per process names the file and never the key; while the file is there it holds the
// newest key, and Delete and a later save that reaches the Secret Service remove it.
TEST_F(KeyStoreTest, FallbackFileLifecycle) {
  const std::string no_bus = "secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY\n";
  auto runner = std::make_shared<RecordingRunner>();
  auto store = Make(Kind::kSecretService, runner);
  // One refusal per save: a queued reply serves one matching call, which is why the save of
  // "again" further down queues its own.
  runner->Expect(kToolStore, {no_bus, 1});
  runner->Expect(kToolStore, {no_bus, 1});
  ASSERT_TRUE(store->Save("first"));
  ASSERT_TRUE(store->Save(kKey));
  auto lines = Lines();
  // The second save finds the flag already true and stays silent.
  ASSERT_EQ(lines.size(), 1u);
  // The first 13 characters are the logger's own prefix and are not compared.
  EXPECT_EQ(lines[0].substr(13),
            "WARN  keychain: Secret Service not available (exit status 1: secret-tool: Cannot autolaunch D-Bus "
            "without X11 $DISPLAY); the device key is kept in " + File() + "\n");

  // No lookup reply is queued: the key has to come from the file, where the second save replaced
  // "first".
  EXPECT_EQ(store->Load(), kKey);

  store->Delete();
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(runner->Commands().back(), kToolClear);
  runner->Expect(kToolLookup, {"", 1});
  EXPECT_EQ(store->Load(), "");

  runner->Expect(kToolStore, {no_bus, 1});
  ASSERT_TRUE(store->Save("again"));
  ASSERT_TRUE(fs::exists(File()));
  ASSERT_TRUE(store->Save(kKey));  // the Secret Service answers now
  EXPECT_FALSE(fs::exists(File()));
  // Still the line from the first save: neither Delete nor a save that reaches the service resets
  // the flag.
  EXPECT_EQ(Lines().size(), 1u);
  auto cmds = runner->Commands();
  for (const auto& cmd : cmds) {
    for (const auto& arg : cmd) EXPECT_EQ(arg.find(kKey), std::string::npos);
  }
}

TEST(DataDir, FromTheEnvironment) {
  struct Case {
    const char* xdg_data_home;
    const char* home;
    std::string want;
  };
  // Only an absolute XDG_DATA_HOME counts: unset, empty and "relative/data" all lead to the
  // default below HOME.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/Tarnwick"},
      {nullptr, "/home/u", "/home/u/.local/share/Tarnwick"},
      {"", "/home/u", "/home/u/.local/share/Tarnwick"},
      {"relative/data", "/home/u", "/home/u/.local/share/Tarnwick"},
  };
  for (const auto& c : cases) {
    std::map<std::string, const char*> env{{"XDG_DATA_HOME", c.xdg_data_home}, {"HOME", c.home}};
    // operator[] inserts a null pointer for a name not in the map, so other variables look unset.
    EXPECT_EQ(LinuxDataDir([&](const char* n) { return env[n]; }), c.want);
  }
  // Without HOME the user database has the home directory.
  auto dir = LinuxDataDir([](const char*) -> const char* { return nullptr; });
  // The home directory depends on who runs the test, so only the absolute start and the fixed
  // ending are checked.
  EXPECT_EQ(dir.front(), '/');
  EXPECT_TRUE(dir.ends_with("/.local/share/Tarnwick")) << dir;
}

}  // namespace
}  // namespace tw::app
