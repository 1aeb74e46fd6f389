/*
 * Checks the JSON layer through two small records that between them use string, bool, integer,
 * list, optional, time and secret members. Most tests go through the public Encode, Decode and
 * DecodeInto calls, so text handling and codecs are exercised together. They fix the exact wire
 * text, the merge rules and the wording of errors.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Serves both as a list element and as an optional member, so nested decoding and nested paths are
// covered.
struct Inner {
  std::string name;
  std::int64_t n = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Inner::name), json::Field("n", &Inner::n, json::Omit::kEmpty)};
  }
};

// Mixes omittable fields with ones that are always written; the declaration order below is the
// order expected in the output.
struct Rec {
  std::string text;
  std::string opt_text;
  bool flag = false;
  std::int64_t count = 0;
  std::vector<Inner> items;
  std::optional<Inner> maybe;
  std::optional<bool> tri;
  Time when;
  Secret token;
  static constexpr auto JsonFields() {
    using json::Omit;
    return std::tuple{json::Field("text", &Rec::text),
                      json::Field("opt_text", &Rec::opt_text, Omit::kEmpty),
                      json::Field("flag", &Rec::flag, Omit::kEmpty),
                      json::Field("count", &Rec::count),
                      json::Field("items", &Rec::items, Omit::kEmpty),
                      json::Field("maybe", &Rec::maybe, Omit::kEmpty),
                      json::Field("tri", &Rec::tri, Omit::kEmpty),
                      json::Field("when", &Rec::when),
                      json::Field("token", &Rec::token, Omit::kEmpty)};
  }
};

TEST(Json, WritesFieldsInOrderAndLeavesOutEmptyOmittables) {
  Rec r;
  r.text = "a";
  // count is written although it is 0, because it is not omittable; flag, items and the optionals
  // are, and vanish.
  EXPECT_EQ(json::Encode(r), R"({"text":"a","count":0,"when":"0001-01-01T00:00:00Z"})");
  r.tri = false;  // present-but-false is written
  // The first element's n is 0 and is left out inside the list, while the second one's 2 is
  // written.
  r.items = {{"x", 0}, {"y", 2}};
  r.token = Secret("t0k");
  EXPECT_EQ(json::Encode(r),
            R"({"text":"a","count":0,"items":[{"name":"x"},{"name":"y","n":2}],"tri":false,)"
            R"("when":"0001-01-01T00:00:00Z","token":"t0k"})");
}

TEST(Json, EscapesHtmlAndLineSeparators) {
  Rec r;
  r.text = "<a href=\"x\">&</a>\xe2\x80\xa8\xe2\x80\xa9";
  std::string out = json::Encode(r);
  EXPECT_NE(out.find(R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029")"), std::string::npos) << out;
  // Reading the text back shows that the escapes change only the spelling, not the value.
  auto back = json::Decode<Rec>(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, r.text);
}

TEST(Json, ReadsKeysWithoutRegardToCaseAndIgnoresUnknown) {
  auto r = json::Decode<Rec>(R"({"TEXT":"hi","Count":3,"unknown":{"deep":[1,2]},"FLAG":true})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "hi");
  EXPECT_EQ(r->count, 3);
  EXPECT_TRUE(r->flag);
}

// "key" matches the second field exactly. "KEY" matches neither exactly, so folding picks the
// first declared field, "Key".
TEST(Json, ExactKeyWinsOverFoldedOne) {
  struct Two {
    std::string a, b;
    static constexpr auto JsonFields() {
      return std::tuple{json::Field("Key", &Two::a), json::Field("key", &Two::b)};
    }
  };
  auto r = json::Decode<Two>(R"({"key":"lower","KEY":"upper"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->b, "lower");
  EXPECT_EQ(r->a, "upper");
}

TEST(Json, DecodesOverAnExistingRecord) {
  Rec r;
  r.text = "keep";
  r.count = 9;
  r.items = {{"first", 1}, {"second", 2}, {"third", 3}};
  // The list shrinks from three entries to two: "third" is dropped, and the two that stay take
  // only the keys given.
  ASSERT_TRUE(json::DecodeInto(R"({"count":4,"items":[{"n":7},{"name":"new"}]})", r));
  EXPECT_EQ(r.text, "keep");
  EXPECT_EQ(r.count, 4);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "first");  // merged over the existing element
  EXPECT_EQ(r.items[0].n, 7);
  EXPECT_EQ(r.items[1].name, "new");  // also merged over the existing element
  EXPECT_EQ(r.items[1].n, 2);

  // Grows the list from two entries to four, so indexes 2 and 3 begin as fresh elements.
  ASSERT_TRUE(json::DecodeInto(R"({"items":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}]})", r));
  ASSERT_EQ(r.items.size(), 4u);
  EXPECT_EQ(r.items[3].n, 0);  // beyond the old length: a fresh element

  ASSERT_TRUE(json::DecodeInto(R"({"items":null,"text":null})", r));
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.text, "keep");  // null leaves a scalar as it was
}

// Missing keys leave optionals absent, while a present false has to be told apart from absence.
TEST(Json, AbsentOptionalsStayAbsent) {
  auto r = json::Decode<Rec>(R"({"text":"x"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->maybe.has_value());
  EXPECT_FALSE(r->tri.has_value());
  r = json::Decode<Rec>(R"({"maybe":{"name":"m"},"tri":false})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->maybe.has_value());
  EXPECT_EQ(r->maybe->name, "m");
  ASSERT_TRUE(r->tri.has_value());
  EXPECT_FALSE(*r->tri);
}

TEST(Json, TimesRoundTrip) {
  auto r = json::Decode<Rec>(R"({"when":"2026-12-16T11:06:05.25+01:00"})");
  ASSERT_TRUE(r);
  // 11:06:05 at +01:00 is 10:06:05 UTC; the seconds count in UTC, yet the offset is kept for
  // writing.
  EXPECT_EQ(r->when.UnixSeconds(), 1797415565);
  EXPECT_EQ(r->when.Nanoseconds(), 250000000);
  EXPECT_NE(json::Encode(*r).find(R"("when":"2026-12-16T11:06:05.25+01:00")"), std::string::npos);
}

// Expected texts are substrings, so the library's position details may vary. The rows cover broken
// syntax, wrong kinds, a fraction and an out-of-range number for an integer, and a nested path.
TEST(Json, Errors) {
  struct Case {
    const char* in;
    const char* want;  // substring of the message
  } cases[] = {
      {"", "parse error"},
      {"{", "parse error"},
      {"not json", "parse error"},
      {R"({"a":1} x)", "parse error"},
      {"[]", "cannot unmarshal array into value of type object"},
      {R"({"count":"3"})", "cannot unmarshal string into field count of type int64"},
      {R"({"count":1.5})", "cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":18446744073709551615})", "into field count of type int64"},
      {R"({"flag":1})", "cannot unmarshal number 1 into field flag of type bool"},
      {R"({"items":[{"name":5}]})", "field items[0].name of type string"},
      {R"({"when":"yesterday"})", "parsing time"},
  };
  for (const auto& c : cases) {
    auto r = json::Decode<Rec>(c.in);
    // Has to stop the test on success, since the lines below read the error.
    ASSERT_FALSE(r) << c.in;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.in << " -> " << r.error().message();
    // The library's bracketed tag must not reach the user.
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
  }
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Rec r;
  r.text = "bad\xff";
  std::string out = json::Encode(r);
  // The three bytes are U+FFFD in UTF-8, put in place of the lone \xff.
  EXPECT_NE(out.find("bad\xef\xbf\xbd"), std::string::npos);
}

}  // namespace
}  // namespace tw
