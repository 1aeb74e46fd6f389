/*
 * Pins down the text forms that messages and logs rely on: quoting, both list styles, padding and
 * UTF-8 cutting, plus the rule that formatting a Secret hides its text.
 */
#include "core/base/format.h"

#include <gtest/gtest.h>

#include "core/base/secret.h"

namespace tw {
namespace {

TEST(Format, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // printable UTF-8 stays
      {"\xc2\xa0", R"("\u00a0")"},                        // no-break space is escaped
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xff", R"("\xff")"},                              // invalid UTF-8
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // emoji stays
  };
  // The input is streamed too, so a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, Lists) {
  EXPECT_EQ(QuoteList({"/usr/bin/tarnwick-helper", "-config", "a b"}),
            R"(["/usr/bin/tarnwick-helper" "-config" "a b"])");
  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(PlainList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(PlainList(std::vector<int>{}), "[]");
}

TEST(Format, PadAndCut) {
  EXPECT_EQ(PadRight("WARN", 5), "WARN ");
  EXPECT_EQ(PadRight("ERROR", 5), "ERROR");
  EXPECT_EQ(PadRight("LONGER", 5), "LONGER");
  // The two-byte é occupies bytes 1 and 2, so a limit of 2 falls inside it and only "h" fits.
  EXPECT_EQ(CutUtf8("h\xc3\xa9llo", 2), "h");  // never half a sequence
  EXPECT_EQ(CutUtf8("hello", 3), "hel");
  EXPECT_EQ(CutUtf8("hi", 3), "hi");
}

TEST(Secret, NeverFormatsItsValue) {
  Secret s("hunter2");
  // Searches for the secret instead of comparing with a fixed mask, so the mask may change freely.
  EXPECT_EQ(fmt::format("{}", s).find("hunter2"), std::string::npos);
  EXPECT_EQ(s.Reveal(), "hunter2");
  EXPECT_EQ(fmt::format("{}", Secret()), "");
}

}  // namespace
}  // namespace tw
