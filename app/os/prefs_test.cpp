/*
 * Checks that the preferences file survives overlapping writers. One test changes the record
 * through UpdatePrefs from threads and forked processes and counts that every change arrived; the
 * other overwrites it through SavePrefs and checks that the last record comes whole from one
 * writer. The fixture only names a path in a cleared directory, so the code under test has to
 * create the folders.
 */
#include "app/os/prefs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tw::app {
namespace {

namespace fs = std::filesystem;

class PrefsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("tw-prefs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    path_ = (dir_ / "Tarnwick" / "prefs.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

// Writers in threads and in other processes at once: every change lands (each appends one letter
// to the record), the file is whole JSON after every save, and no temporary file stays behind.
TEST_F(PrefsFile, ConcurrentSavesFromThreadsAndProcessesLoseNothing) {
  constexpr int kWriters = 4, kEach = 40;
  SavePrefs(path_, Prefs{"team-1", "", true});
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // The children are forked before this test starts its threads: a child gets only the forking
    // thread and could inherit a lock that another one held.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, so it never reaches TearDown, which would delete the
      // directory the others still use.
      for (int i = 0; i < kEach; ++i) UpdatePrefs(path_, [](Prefs& p) { p.email += 'p'; });
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        UpdatePrefs(path_, [](Prefs& p) { p.email += 't'; });
        // This read takes no lock and falls among other writers' saves, so a file rewritten in
        // place could show up here cut off.
        std::ifstream in(path_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!json::Parse(text)) ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(torn.load(), 0);
  Prefs p = LoadPrefs(path_);
  EXPECT_EQ(p.team_id, "team-1");
  EXPECT_TRUE(p.telemetry_off);
  // 4 writers with 40 rounds make 160 of each letter; a lost change would leave fewer.
  EXPECT_EQ(std::count(p.email.begin(), p.email.end(), 't'), kWriters * kEach);
  EXPECT_EQ(std::count(p.email.begin(), p.email.end(), 'p'), kWriters * kEach);
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
    auto name = e.path().filename().string();
    EXPECT_TRUE(name == "prefs.json" || name == "prefs.json.lock") << name;
  }
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Whole-record saves at once: the file always holds one of them, never a mix.
TEST_F(PrefsFile, OverlappingSavesLeaveOneWholeRecord) {
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&, w] {
      // Both fields follow from w: writer 3 saves "team-3" with 300 letters, so a mixed record
      // shows.
      for (int i = 0; i < 50; ++i) SavePrefs(path_, Prefs{"team-" + std::to_string(w), std::string(100 * w, 'x'), false});
    });
  }
  for (auto& t : threads) t.join();
  Prefs p = LoadPrefs(path_);
  ASSERT_EQ(p.team_id.size(), 6u);
  int w = p.team_id.back() - '0';
  EXPECT_EQ(p.email, std::string(100 * w, 'x'));
}

}  // namespace
}  // namespace tw::app
