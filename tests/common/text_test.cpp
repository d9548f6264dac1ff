// Shared text helpers: Unicode white space, code points, strict integers.
#include <gtest/gtest.h>

#include "common/text.h"

namespace mirvado::text {
namespace {

TEST(Text, TrimAndFold) {
  struct Case {
    const char* name;
    std::string in, trimmed, folded;
  } cases[] = {
      {"ascii and unicode blanks", " \t\u00a0name\u3000\n", "name", "name"},
      {"inner blank kept", "a b", "a b", "a b"},
      {"only blanks", "   ", "", ""},
      {"runs fold to one", "  Living \t\u2003 Room  ", "Living \t\u2003 Room", "Living Room"},
      {"line separators", "\u2028x\u2029y\u2029", "x\u2029y", "x y"},
      {"invalid bytes are not blanks", " \xff a \xff", "\xff a \xff", "\xff a \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.trimmed);
    EXPECT_EQ(foldSpace(c.in), c.folded);
  }
}

TEST(Text, CodePoints) {
  EXPECT_EQ(codePoints("h\u00e9llo\U0001F600"), 6u);
  EXPECT_EQ(firstCodePoints("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(firstCodePoints("abc", 10), "abc");
  std::string round;
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) utf8Append(round, cp);
  EXPECT_EQ(round, "a\u00e9\u20ac\U0001F600");
  EXPECT_FALSE(utf8Decode("\xc0\xaf", 0)) << "overlong form";
  EXPECT_FALSE(utf8Decode("\xed\xa0\x80", 0)) << "surrogate";
  EXPECT_FALSE(utf8Decode("\xe2\x82", 0)) << "cut short";
}

TEST(Text, ParseInt64) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {{"12", 12},          {"+7", 7},           {"-3", -3},           {"", std::nullopt},
               {"1.5", std::nullopt}, {" 1", std::nullopt}, {"+-1", std::nullopt}, {"+", std::nullopt},
               {"abc", std::nullopt}, {"99999999999999999999", std::nullopt},
               {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseInt64(c.in), c.want);
  }
}

}  // namespace
}  // namespace mirvado::text
