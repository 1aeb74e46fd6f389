// The Debian package as a user gets it: built with cpack from this build, its files and modes, and
// its maintainer scripts run by dpkg on this machine (inside a network namespace of the test's own,
// so that the kill switch and forwarding they touch are the namespace's), removed again after.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/base/process.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Folds standard error into `out`, so one text holds everything a tool said, both for failure
// messages and for exact comparisons such as the install-helper refusal. The limit is 120 s unless
// the caller gives another: cpack gets 600, commands in the namespace 300.
ProcessOutput Tool(std::vector<std::string> argv, int timeout_s = 120) {
  Command c;
  c.argv = std::move(argv);
  c.combine_output = true;
  c.timeout = std::chrono::seconds(timeout_s);
  return Run(c);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compares whole lines, so "Exec=Tarnwick" is met neither by "TryExec=Tarnwick" nor by
// "Exec=Tarnwick --flag", as a substring search would be.
bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

// Builds the package once for the suite. SetUpTestSuite leaves its outcome in the static strings,
// and SetUp turns them into a skip (no dpkg-deb) or a failure (cpack broke) for each test, before
// a test body can use an empty deb_path.
class DebPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_dir = fs::temp_directory_path() / ("tw-deb-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would otherwise mix its files with this
    // run's.
    fs::remove_all(work_dir);
    fs::create_directories(work_dir);
    if (Tool({"dpkg-deb", "--version"}).exit_code != 0) {
      skip_reason = "dpkg-deb is missing (scripts/setup.sh installs dpkg-dev)";
      return;
    }
    auto out = Tool({"cpack", "-G", "DEB", "--config", std::string(TW_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                     (work_dir / "out").string()},
                    600);
    if (!out.Ok()) {
      build_error = "cpack: " + out.out;
      return;
    }
    // Picks the package by extension, as cpack may leave its staging folder beside it.
    for (const auto& e : fs::directory_iterator(work_dir / "out")) {
      if (e.path().extension() == ".deb") deb_path = e.path().string();
    }
    if (deb_path.empty()) build_error = "cpack made no .deb: " + out.out;
  }
  static void TearDownTestSuite() { fs::remove_all(work_dir); }
  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(build_error.empty()) << build_error;
  }

  static inline fs::path work_dir;
  static inline std::string deb_path, skip_reason, build_error;
};

TEST_F(DebPackage, CarriesTheProgramsTheUnitAndTheDesktopFiles) {
  // Listing: mode and owner of every entry.
  auto list = Tool({"dpkg-deb", "-c", deb_path});
  ASSERT_TRUE(list.Ok()) << list.out;
  std::map<std::string, std::pair<std::string, std::string>> entries;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    // Splits on blanks: "-rwxr-xr-x root/root 5120 DATE TIME ./usr/bin/Tarnwick" puts the sixth
    // word in `path`. The archive's paths start with "./", so the wanted ones below do too.
    std::istringstream f(line);
    std::string mode, owner, size, date, time, path;
    f >> mode >> owner >> size >> date >> time >> path;
    entries[path] = {mode, owner};
  }
  struct Want {
    const char* path;
    const char* mode;
  };
  for (const Want& w : {Want{"./usr/bin/Tarnwick", "-rwxr-xr-x"},
                        Want{"./usr/libexec/tarnwick/tarnwick-helper", "-rwxr-xr-x"},
                        Want{"./usr/libexec/tarnwick/install-helper", "-rwxr-xr-x"},
                        Want{"./lib/systemd/system/tarnwick-helper.service", "-rw-r--r--"},
                        Want{"./usr/share/applications/tarnwick.desktop", "-rw-r--r--"},
                        Want{"./usr/share/icons/hicolor/scalable/apps/tarnwick.svg", "-rw-r--r--"},
                        Want{"./usr/share/polkit-1/actions/com.tarnwick.install-helper.policy", "-rw-r--r--"}}) {
    // Must be fatal and come before the lookups: operator[] would insert an empty entry for a
    // missing path and report a wrong mode instead of a missing file.
    ASSERT_TRUE(entries.count(w.path)) << w.path << " missing in\n" << list.out;
    EXPECT_EQ(entries[w.path].first, w.mode) << w.path;
    EXPECT_EQ(entries[w.path].second, "root/root") << w.path;
  }

  fs::path root = work_dir / "root";
  // Only unpacks the files: no maintainer script runs and dpkg's database stays as it is, so this
  // test does not need root.
  ASSERT_TRUE(Tool({"dpkg-deb", "-x", deb_path, root.string()}).Ok());
  std::string unit = Slurp(root / "lib/systemd/system/tarnwick-helper.service");
  // The dash after "EnvironmentFile=" lets systemd start the unit when that file does not exist.
  for (const char* line : {"ExecStart=/usr/libexec/tarnwick/tarnwick-helper", "Restart=always", "LimitNOFILE=65536",
                           "Environment=XPC_SERVICE_NAME=com.tarnwick.helper",
                           "EnvironmentFile=-/etc/tarnwick/helper.env"}) {
    EXPECT_TRUE(HasLine(unit, line)) << line << " not in\n" << unit;
  }
  std::string desktop = Slurp(root / "usr/share/applications/tarnwick.desktop");
  for (const char* line : {"[Desktop Entry]", "Type=Application", "Name=Tarnwick", "Exec=Tarnwick", "Icon=tarnwick"}) {
    EXPECT_TRUE(HasLine(desktop, line)) << line;
  }
  EXPECT_NE(Slurp(root / "usr/share/icons/hicolor/scalable/apps/tarnwick.svg").find("<svg"), std::string::npos);
  // The programs run from the package (linked as shipped); the install helper takes nothing but a uid.
  auto ih = Tool({(root / "usr/libexec/tarnwick/install-helper").string(), "1000; reboot"});
  EXPECT_EQ(ih.exit_code, 2) << ih.out;
  EXPECT_EQ(ih.out, "install-helper: not a uid: 1000; reboot\n");
  auto helper = Tool({(root / "usr/libexec/tarnwick/tarnwick-helper").string(), "-h"});
  EXPECT_EQ(helper.exit_code, 0) << helper.out;

  // Asked for several fields, dpkg-deb prints each as "Name: value", which is why the names are
  // part of the lines looked for. The version is written out here, so a new package version needs
  // this test changed as well.
  auto fields = Tool({"dpkg-deb", "-f", deb_path, "Package", "Version", "Depends"});
  ASSERT_TRUE(fields.Ok()) << fields.out;
  EXPECT_TRUE(HasLine(fields.out, "Package: tarnwick")) << fields.out;
  EXPECT_TRUE(HasLine(fields.out, "Version: 0.2.7")) << fields.out;
  EXPECT_NE(fields.out.find("adduser"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("nftables"), std::string::npos) << fields.out;

  fs::path control = work_dir / "control";
  ASSERT_TRUE(Tool({"dpkg-deb", "-e", deb_path, control.string()}).Ok());
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((control / script).c_str(), &st), 0) << script;
    // The mask drops the file type but keeps setuid, setgid and sticky, so equality with 0755 also
    // rules those bits out.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
  }
}

// dpkg installs and purges the package for real; the kill switch and forwarding that the scripts
// handle are those of a namespace made here.
TEST_F(DebPackage, InstallCreatesTheGroupUpgradeKeepsAndPurgeUndoesALeftoverSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (dpkg, network namespaces)";
  if (::getgrnam("tarnwick") != nullptr) GTEST_SKIP() << "the group tarnwick exists here already";
  if (Tool({"dpkg-query", "-W", "tarnwick"}).exit_code == 0) GTEST_SKIP() << "a tarnwick package is installed here";
  for (const char* p : {"/etc/tarnwick", "/var/lib/tarnwick", "/var/log/tarnwick"}) {
    if (fs::exists(p)) GTEST_SKIP() << p << " exists here already";
  }
  std::string ns = "twdeb" + std::to_string(::getpid());
  ASSERT_TRUE(Tool({"ip", "netns", "add", ns}).Ok());
  auto in_ns = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return Tool(std::move(argv), 300);
  };
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    (void)in_ns({"dpkg", "--purge", "tarnwick"});
    if (::getgrnam("tarnwick") != nullptr) (void)Tool({"groupdel", "tarnwick"});
    (void)Tool({"ip", "netns", "del", ns});
  }};

  auto install = in_ns({"dpkg", "-i", deb_path});
  ASSERT_TRUE(install.Ok()) << install.out;
  const group* g = ::getgrnam("tarnwick");
  ASSERT_NE(g, nullptr) << "postinst made no group tarnwick";
  EXPECT_LT(g->gr_gid, 1000u) << "not a system group";
  EXPECT_TRUE(fs::exists("/usr/bin/Tarnwick"));
  // Not enabled by the package: that is the app's installation step.
  EXPECT_FALSE(fs::exists("/etc/systemd/system/multi-user.target.wants/tarnwick-helper.service"));

  // A helper that died or shut down while routing: forwarding on, redirects off, the values from
  // before kept (as earlier versions kept them, then as this one does), the kill switch loaded.
  auto session_left = [&](const std::string& kept) {
    ASSERT_TRUE(in_ns({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).Ok());
    ASSERT_TRUE(in_ns({"sysctl", "-q", "-w", "net.ipv4.conf.all.send_redirects=0"}).Ok());
    ASSERT_TRUE(in_ns({"sysctl", "-q", "-w", "net.ipv4.conf.lo.send_redirects=0"}).Ok());
    ASSERT_TRUE(in_ns({"nft", "add", "table", "inet", "tarnwick"}).Ok());
    fs::create_directories("/var/lib/tarnwick");
    std::ofstream("/var/lib/tarnwick/forwarding") << kept;
    std::ofstream("/var/lib/tarnwick/session.json") << R"({"url":"http://127.0.0.1:1","token":"t"})";
  };
  auto sysctl = [&](const std::string& name) {
    auto r = in_ns({"sysctl", "-n", name});
    return r.out.substr(0, r.out.find('\n'));
  };
  struct Round {
    std::string what, kept, redirects_after;  // "all,lo"
  } rounds[] = {
      {"earlier_file", "0\n", "0,0"},
      // Lines that are not the settings a session changes never reach sysctl.
      {"this_file",
       "net.ipv4.ip_forward=0\nnet/ipv4/conf/all/send_redirects=1\nnet/ipv4/conf/lo/send_redirects=1\n"
       "net/ipv4/conf/lo/accept_local=1\nnet/ipv4/conf/lo/send_redirects=2; reboot\n"
       "net/ipv4/conf/../../../net/ipv4/conf/lo/accept_local/send_redirects=1\nphone 192.168.1.50\n",
       "1,1"},
  };
  for (const auto& r : rounds) {
    if (r.what != rounds[0].what) {
      auto again = in_ns({"dpkg", "-i", deb_path});
      ASSERT_TRUE(again.Ok()) << again.out;
    }
    session_left(r.kept);
    const std::string accept_local = sysctl("net.ipv4.conf.lo.accept_local");
    // An upgrade (the same package again) leaves the kill switch, the settings and the session
    // to the next helper.
    auto upgrade = in_ns({"dpkg", "-i", deb_path});
    ASSERT_TRUE(upgrade.Ok()) << upgrade.out;
    EXPECT_TRUE(in_ns({"nft", "list", "table", "inet", "tarnwick"}).Ok()) << r.what << ": kill switch removed";
    EXPECT_EQ(sysctl("net.ipv4.ip_forward"), "1") << r.what;
    EXPECT_TRUE(fs::exists("/var/lib/tarnwick/forwarding")) << r.what;
    EXPECT_TRUE(fs::exists("/var/lib/tarnwick/session.json")) << r.what;

    // A guard an earlier stop left goes with the package too.
    ASSERT_TRUE(in_ns({"nft", "add", "table", "inet", "tarnwick_guard"}).Ok());
    auto purge = in_ns({"dpkg", "--purge", "tarnwick"});
    ASSERT_TRUE(purge.Ok()) << purge.out;
    EXPECT_FALSE(in_ns({"nft", "list", "table", "inet", "tarnwick"}).Ok()) << r.what << ": kill switch left";
    EXPECT_FALSE(in_ns({"nft", "list", "table", "inet", "tarnwick_guard"}).Ok()) << r.what << ": guard left";
    EXPECT_EQ(sysctl("net.ipv4.ip_forward"), "0") << r.what;
    EXPECT_EQ(sysctl("net.ipv4.conf.all.send_redirects") + "," + sysctl("net.ipv4.conf.lo.send_redirects"),
              r.redirects_after)
        << r.what;
    EXPECT_EQ(sysctl("net.ipv4.conf.lo.accept_local"), accept_local) << r.what;
    for (const char* p : {"/usr/bin/Tarnwick", "/usr/libexec/tarnwick", "/var/lib/tarnwick", "/etc/tarnwick"}) {
      EXPECT_FALSE(fs::exists(p)) << r.what << ": " << p;
    }
  }
  // The group stays with the system, as Debian's packages leave theirs; the test takes it away.
  EXPECT_NE(::getgrnam("tarnwick"), nullptr);
}

}  // namespace
}  // namespace tw
