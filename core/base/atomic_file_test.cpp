/*
 * Runs both functions against real files, in folders under the temporary directory whose names
 * carry the process id so that parallel runs don't collide. The write test rebuilds its folder for
 * each case, lets the case plant obstacles, writes "new", then checks the status, the target and
 * what is left at the temporary name. The read test sets its files up once, since reading changes
 * none of them.
 */
#include "core/base/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace tw {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WriteFileAtomic, Table) {
  fs::path dir = fs::temp_directory_path() / ("tw-atomic-" + std::to_string(::getpid()));
  struct Case {
    std::string name;
    std::function<void(const fs::path& target)> before;
    mode_t mode;
    bool no_follow;
    std::string error;  // empty: success; else the start of the message
    std::string want;   // the target's contents afterwards
    bool link_stays = false;
  };
  // Lies beside "sub", not in it, so it survives the case that removes the target's folder and can
  // be checked after each case.
  const fs::path outside = dir / "outside";
  std::vector<Case> cases = {
      {"new file", nullptr, 0600, true, "", "new"},
      {"other mode", nullptr, 0644, false, "", "new"},
      {"replaces a longer file", [](const fs::path& t) { std::ofstream(t) << "old contents, longer"; }, 0600, true,
       "", "new"},
      {"leftover temporary file",
       [](const fs::path& t) {
         std::ofstream(t.string() + ".tmp") << "half a write from before";
         // The loose mode must not carry over: the mode check below expects 0600 on the target,
         // not the leftover's 0666.
         fs::permissions(t.string() + ".tmp", fs::perms(0666));
       },
       0600, true, "", "new"},
      {"link at the temporary name",
       [&](const fs::path& t) {
         std::ofstream(t) << "old";
         // The link leads to an existing file, so a write that followed it would succeed and show
         // up as changed contents in "outside".
         fs::create_symlink(outside, t.string() + ".tmp");
       },
       0600, true, "open ", "old", true},
      {"missing directory", [](const fs::path& t) { fs::remove(t.parent_path()); }, 0600, false, "open ", ""},
      {"target is a directory", [](const fs::path& t) { fs::create_directory(t); }, 0600, false, "rename ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(outside) << "untouched";
    fs::path target = dir / "sub" / "file";
    if (c.before) c.before(target);

    Status st = WriteFileAtomic(target.string(), "new", c.mode, c.no_follow);
    if (c.error.empty()) {
      ASSERT_TRUE(st.Ok()) << st.error().message();
      struct stat sb {};
      ASSERT_EQ(::stat(target.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, c.mode);
    } else {
      ASSERT_FALSE(st.Ok());
      // Searching backwards from position 0 makes this a prefix test. The rename failure is
      // expected to name the temporary path too, as in "rename <target>.tmp: ".
      EXPECT_EQ(st.error().message().rfind(c.error + target.string() + ".tmp: ", 0), 0u) << st.error().message();
      EXPECT_NE(st.error().code(), std::error_code());
    }
    // Skipped where the target is missing or a directory, which is why those two cases leave
    // `want` empty.
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(Contents(target), c.want);
    }
    EXPECT_EQ(Contents(outside), "untouched");
    // A refused link stays where it was; any temporary file of our own is gone.
    EXPECT_EQ(fs::is_symlink(target.string() + ".tmp"), c.link_stays);
    // exists() follows links, so with the refused link in place it would report the file behind
    // it.
    if (!c.link_stays) {
      EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    }
  }
  fs::remove_all(dir);
}

TEST(ReadFileNoFollow, Table) {
  fs::path dir = fs::temp_directory_path() / ("tw-readnf-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "four";
  std::ofstream(dir / "empty");
  fs::create_symlink(dir / "file", dir / "link");
  struct Case {
    const char* name;
    std::size_t limit;
    std::optional<std::string> want;
  };
  // The limit is inclusive: four bytes pass at 4 and fail at 3. An empty file at limit 0 gives an
  // empty string, which differs from nothing.
  for (const Case& c : {Case{"file", 4, "four"}, Case{"file", 3, std::nullopt}, Case{"empty", 0, ""},
                        Case{"link", 100, std::nullopt}, Case{"missing", 100, std::nullopt}}) {
    EXPECT_EQ(ReadFileNoFollow((dir / c.name).string(), c.limit), c.want) << c.name << " " << c.limit;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw
