/*
 * Checks the parts of the device identifier on fixed input, and then the whole on the computer
 * that runs the tests. Hash and ParseIoreg get literal strings and ReadMachineID gets small files
 * in a temporary directory. DeviceID reads the real machine ID, so its test can check only the
 * form of the result and that it repeats.
 */
#include "core/fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tw::fingerprint {
namespace {

TEST(Fingerprint, HashIsTheFirstHalfOfSha256UnderThePrefix) {
  struct Case {
    const char* raw;
    const char* id;
  };
  // Computed independently: sha256("umbra-kestrel-seed:" + raw), first 32 hex digits.
  const Case cases[] = {
      {"E3B0C442-98FC-1C14-9AFB-F4C8996FB924", "c91db34c8c8865b2fe1145e4ca93c022"},
      {"0123456789abcdef0123456789abcdef", "529919a5c1266fa3fadcc1a40e1c3ed7"},
      {"", "effd16b2c302d119c14c52d254239986"},
  };
  // An empty raw ID is hashed like any other, which leaves the digest of the prefix alone.
  for (const auto& c : cases) EXPECT_EQ(Hash(c.raw), c.id) << c.raw;
}

TEST(Fingerprint, PlatformUuidFromIoreg) {
  struct Case {
    const char* output;
    const char* want;  // nullptr: not found
  };
  // The blanks around the equals sign may be missing or include a tab, but the quotes around the
  // key are required.
  const Case cases[] = {
      {"+-o J314sAP  <class IOPlatformExpertDevice>\n    {\n      \"IOPlatformSerialNumber\" = \"C02XX\"\n"
       "      \"IOPlatformUUID\" = \"E3B0C442-98FC-1C14-9AFB-F4C8996FB924\"\n    }\n",
       "E3B0C442-98FC-1C14-9AFB-F4C8996FB924"},
      {"\"IOPlatformUUID\"=\"abc\"", "abc"},
      {"\"IOPlatformUUID\"  =\t \"spaced\"", "spaced"},
      {"\"IOPlatformUUID\" = \"\"", nullptr},  // an empty value is no UUID
      {"IOPlatformUUID = \"unquoted-key\"", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseIoreg(c.output);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error().message(), "IOPlatformUUID not found");
    } else {
      ASSERT_TRUE(r) << c.output;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Fingerprint, MachineIdFromTheFirstFileThatHasOne) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-fp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string empty = write("empty", "\n");
  const std::string good = write("good", "0123456789abcdef0123456789abcdef\n");
  const std::string other = write("other", "ffff\n");
  const std::string missing = (dir / "missing").string();

  // The missing file and the one with a blank first line are skipped. The search stops at good, so
  // the ID in other is not used.
  auto found = ReadMachineID({missing, empty, good, other});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, "0123456789abcdef0123456789abcdef");
  auto none = ReadMachineID({missing, empty});
  ASSERT_FALSE(none);
  // The message names the paths in the order they were tried.
  EXPECT_EQ(none.error().message(), "machine-id not found in " + missing + " or " + empty);
  std::filesystem::remove_all(dir);
}

TEST(Fingerprint, DeviceIdOfThisComputerIsStable) {
  // A computer without a machine ID is no failure: the error must carry its prefix, and the rest
  // of the test is skipped.
  auto a = DeviceID();
  if (!a) {
    EXPECT_EQ(a.error().message().rfind("fingerprint: ", 0), 0u) << a.error().message();
    GTEST_SKIP() << "no machine ID here: " << a.error().message();
  }
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  // The second call reads and hashes the ID anew, so equal results show that the source is stable
  // and not that a value was kept.
  auto b = DeviceID();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *a);
}

}  // namespace
}  // namespace tw::fingerprint
