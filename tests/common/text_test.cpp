// Shared text helpers: Unicode white space, code points, strict integers.
#include <gtest/gtest.h>

#include "common/text.h"

namespace mirvado::text {
namespace {

// `trimSpace` removes Unicode white space, including line and paragraph separators, from both ends
// only. `foldSpace` also turns each inner run into one plain space. Bytes that are not valid UTF-8
// are never treated as blanks.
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
  // Six code points: five letters and one emoji, whatever their byte lengths.
  EXPECT_EQ(codePoints("h\u00e9llo\U0001F600"), 6u);
  EXPECT_EQ(firstCodePoints("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(firstCodePoints("abc", 10), "abc");
  std::string round;
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) utf8Append(round, cp);
  EXPECT_EQ(round, "a\u00e9\u20ac\U0001F600");
  // `utf8Decode` rejects overlong forms, surrogates and sequences cut short.
  EXPECT_FALSE(utf8Decode("\xc0\xaf", 0)) << "overlong form";
  EXPECT_FALSE(utf8Decode("\xed\xa0\x80", 0)) << "surrogate";
  EXPECT_FALSE(utf8Decode("\xe2\x82", 0)) << "cut short";
}

// Each byte that does not start a valid sequence counts as one code point. A two-byte cut sequence
// followed by a letter counts 3, and `firstCodePoints` returns those two stray bytes.
TEST(Text, CodePointsCountStrayBytes) {
  struct Case {
    const char* name;
    std::string text;
    size_t length;
    std::string first2;
  } cases[] = {
      {"empty", "", 0, ""},
      {"ASCII", "abc", 3, "ab"},
      {"two-byte letters", "\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9"},
      {"four-byte sign", "\xf0\x9f\x8e\xac!", 2, "\xf0\x9f\x8e\xac!"},
      {"stray continuation bytes", std::string(10000, '\x80'), 10000, "\x80\x80"},
      {"cut sequence then a letter", "\xe2\x80" "a", 3, "\xe2\x80"},
      {"overlong form", "\xc0\xaf", 2, "\xc0\xaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codePoints(c.text), c.length);
    EXPECT_EQ(firstCodePoints(c.text, 2), c.first2);
  }
}

// Digits only: leading zeros are accepted, but a sign, a blank or a trailing character is not. One
// past UINT64_MAX gives nullopt.
TEST(Text, ParseUint64) {
  struct Case {
    const char* in;
    std::optional<uint64_t> want;
  } cases[] = {{"0", 0},
               {"007", 7},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt},
               {"", std::nullopt},
               {"+1", std::nullopt},
               {"-1", std::nullopt},
               {" 1", std::nullopt},
               {"1x", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseUint64(c.in), c.want);
  }
}

// One leading '+' or '-' is allowed, and a sign alone is not. INT64_MIN parses even though its
// magnitude is one more than INT64_MAX.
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

// Case folding and lowering touch ASCII only, and `trimBlanks` strips only spaces and tabs.
// `baseName` ignores trailing slashes, gives "/" for a path of slashes only, and gives "." for an
// empty string.
TEST(Text, AsciiHelpers) {
  EXPECT_TRUE(equalsFold("Content-LENGTH", "content-length"));
  EXPECT_FALSE(equalsFold("content-length", "content-lengt"));
  EXPECT_FALSE(equalsFold("\xc3\x89", "\xc3\xa9")) << "only ASCII folds";
  EXPECT_EQ(asciiLower("MiXeD.MKV \xc3\x89"), "mixed.mkv \xc3\x89");
  EXPECT_EQ(trimBlanks(" \t a b \t"), "a b");
  EXPECT_EQ(trimBlanks("\n a"), "\n a") << "only space and tab are blanks";
  struct Case {
    const char* in;
    const char* base;
  } cases[] = {{"/srv/media/Film.mkv", "Film.mkv"}, {"Film.mkv", "Film.mkv"}, {"/srv/media/", "media"},
               {"///", "/"},                         {"", "."},                 {"a//b", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(baseName(c.in), c.base);
  }
}

// Control characters, DEL and invalid UTF-8 bytes become printable escapes, while valid UTF-8 is
// kept. A backslash is doubled, so stored text "a\nb" cannot read as an escaped line break. The
// NUL case builds its string with an explicit length of 8 so the text after the NUL is kept.
TEST(Text, EscapeControlKeepsOneLine) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain text unchanged", "Movies/Film (2020).mkv", "Movies/Film (2020).mkv"},
      {"forged line break", "x\n2026/01/01 00:00:00 admin signed in", "x\\n2026/01/01 00:00:00 admin signed in"},
      {"carriage return, tab, NUL, DEL", std::string("a\rb\tc\0d\x7f", 8), "a\\rb\\tc\\x00d\\x7f"},
      {"escape character", "\x1b[31mred", "\\x1b[31mred"},
      {"backslash doubled so escapes cannot be forged", "a\\nb", "a\\\\nb"},
      {"valid UTF-8 kept", "Am\xc3\xa9lie \xe2\x82\xac", "Am\xc3\xa9lie \xe2\x82\xac"},
      {"invalid UTF-8 escaped", "a\xff\xc3", "a\\xff\\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = escapeControl(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever the input, the result holds no raw line break, so it stays on one line.
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace mirvado::text
