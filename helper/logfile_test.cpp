#include "helper/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace tw::helper {
namespace {

namespace fs = std::filesystem;

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LogDir, RotatesOnlyAboveTheLimit) {
  fs::create_directories(dir_);
  std::string file = (dir_ / "helper.log").string();
  for (auto [size, rotated] : {std::pair{kRotateAbove, false}, std::pair{kRotateAbove + 1, true}}) {
    fs::remove(file + ".1");
    { std::ofstream(file, std::ios::trunc) << std::string(static_cast<std::size_t>(size), 'x'); }
    { std::ofstream(file + ".1") << "older generation"; }
    RotateIfLarge(file);
    EXPECT_EQ(fs::exists(file), !rotated) << size;
    EXPECT_EQ(fs::file_size(file + ".1"), rotated ? static_cast<std::uintmax_t>(size) : 16u) << size;
  }
}

TEST_F(LogDir, OnlyTheServiceJobRedirects) {
  LogFiles files{(dir_ / "logs").string(), (dir_ / "logs" / "helper.log").string()};
  RedirectLogs(nullptr, files);
  RedirectLogs("com.tarnwick.helper.other", files);
  RedirectLogs("", files);
  EXPECT_FALSE(fs::exists(files.dir));
}

// The redirect itself replaces this process's descriptors, so it runs in a child.
TEST_F(LogDir, ServiceJobWritesBothStreamsToTheFile) {
  LogFiles files{(dir_ / "logs").string(), (dir_ / "logs" / "helper.log").string()};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RedirectLogs("com.tarnwick.helper", files);
    (void)!::write(1, "out\n", 4);
    (void)!::write(2, "err\n", 4);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(files.file);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "out\nerr\n");
  EXPECT_EQ(fs::status(files.dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

}  // namespace
}  // namespace tw::helper
