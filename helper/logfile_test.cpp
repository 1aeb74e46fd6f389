/*
 * Checks log rotation, the redirect of both output streams, who may open the log afterwards and
 * how the access setting is derived. The LogDir fixture gives each test a path of its own under
 * the temporary directory. Redirects that should take effect run in forked children, which hand
 * results back through the exit status, the log file or a pipe, while the parent waits and
 * asserts. Tests that switch users or mount filesystems skip without root.
 */
#include "helper/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::helper {
namespace {

namespace fs = std::filesystem;

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps parallel runs apart, the test name the tests of one run. Leftovers under the
    // same name are cleared, but nothing is created: OnlyTheServiceJobRedirects relies on the
    // directory being absent.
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
  // A file of exactly the limit must stay, one byte more must rotate. In the first round the .1
  // file keeps its 16 bytes, the length of "older generation"; in the second it is replaced by the
  // kRotateAbove + 1 bytes of the log.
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
  // These calls run in the test process itself, so a redirect here would take over the test's own
  // output. The log directory staying absent shows that none happened.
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


// Whether a process of this uid and gid (and no other groups) may open the file.
bool CanOpen(const std::string& path, uid_t uid, gid_t gid, int flags) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid are changed first, because after setuid to an ordinary user the process may
    // no longer change them. Status 2 keeps a failed switch apart from status 1, a refused open.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int fd = ::open(path.c_str(), flags);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become " << uid;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr gid_t kGroup = 54321;   // stands for the group tarnwick
constexpr uid_t kOperator = 54322;
constexpr uid_t kStranger = 54323;
constexpr gid_t kStrangerGroup = 54324;

// Who can read the service's log, for the file and its rotated generation (which predates the rule
// and was readable by all).
TEST_F(LogDir, OnlyRootTheGroupAndTheOperatorReadTheServiceLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (file ownership, other users)";
  fs::create_directories(dir_ / "logs");
  LogFiles files{(dir_ / "logs").string(), (dir_ / "logs" / "helper.log").string()};
  {
    // One byte over the limit, so the first redirect rotates this file and the .1 generation
    // exists for the checks below.
    std::ofstream(files.file) << std::string(static_cast<std::size_t>(kRotateAbove) + 1, 'x');
  }
  fs::permissions(files.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  struct Case {
    const char* name;
    LogAccess access;
    bool operator_reads;
  };
  // The order matters: the second case runs on the files the first left behind, so it shows that
  // the operator's read right is taken away again.
  for (const Case& c : {Case{"with an operator", {kGroup, kOperator}, true},
                        Case{"operator gone at the next start", {kGroup, std::nullopt}, false}}) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto warning = RedirectLogs("com.tarnwick.helper", files, c.access);
      (void)!::write(1, "line\n", 5);
      ::_exit(warning ? 3 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a warning on a filesystem with ACLs";
    for (const std::string& f : {files.file, files.file + ".1"}) {
      SCOPED_TRACE(f);
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      // With an ACL in place the group bits that stat shows are the ACL's mask, so 0640 also means
      // that no named entry can grant more than reading.
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, kGroup);
      // The operator opens with a group that has no rights here, so a successful read can come
      // only from a grant to its uid.
      EXPECT_EQ(CanOpen(f, kOperator, kStrangerGroup, O_RDONLY), c.operator_reads);
      EXPECT_FALSE(CanOpen(f, kOperator, kStrangerGroup, O_WRONLY));
      EXPECT_TRUE(CanOpen(f, kStranger, kGroup, O_RDONLY));
      EXPECT_FALSE(CanOpen(f, kStranger, kGroup, O_WRONLY));
      EXPECT_FALSE(CanOpen(f, kStranger, kStrangerGroup, O_RDONLY));
    }
  }
  std::ifstream in(files.file);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "line\nline\n");
}

// ramfs keeps no extended attributes: the log still gets its mode and group, and the operator is
// named in the one warning. The mount lives in a mount namespace of the child's own.
TEST_F(LogDir, WithoutACLsOneWarningNamesTheOperator) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts)";
  fs::create_directories(dir_ / "ramfs");
  LogFiles files{(dir_ / "ramfs" / "logs").string(), (dir_ / "ramfs" / "logs" / "helper.log").string()};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Making the whole mount tree private first keeps the ramfs from spreading to the parent's
    // namespace. The parent therefore cannot see the log, and the child checks mode and group
    // itself: 11 reports a mismatch, 10 that the mount could not be set up.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", (dir_ / "ramfs").c_str(), "ramfs", 0, nullptr) != 0) {
      ::_exit(10);
    }
    auto warning = RedirectLogs("com.tarnwick.helper", files, {kGroup, kOperator});
    struct stat st {};
    if (::stat(files.file.c_str(), &st) != 0 || (st.st_mode & 07777) != 0640 || st.st_gid != kGroup) ::_exit(11);
    std::string text = warning.value_or("(none)");
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // The loop stops at end of file, which can come only because the parent closed its own copy of
  // the write end above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no mount namespace or ramfs here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "mode or group not set";
  EXPECT_EQ(got, "log file " + files.file +
                     ": no ACLs on this filesystem: the operator (uid 54322) cannot read the log unless in the group "
                     "tarnwick");
}

TEST(LogAccessSetting, NamesTheGroupOnlyWhenItExists) {
  auto a = ServiceLogAccess(1000);
  EXPECT_EQ(a.operator_uid, std::optional<uid_t>(1000));
  // getgrnam may reuse its storage on a later call, so the entry is read before ServiceLogAccess
  // runs again.
  const group* g = ::getgrnam("tarnwick");
  EXPECT_EQ(a.group.has_value(), g != nullptr);
  if (g != nullptr) {
    EXPECT_EQ(*a.group, g->gr_gid);
  }
  EXPECT_FALSE(ServiceLogAccess(std::nullopt).operator_uid);
}

}  // namespace
}  // namespace tw::helper
