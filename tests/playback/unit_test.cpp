// Pure pieces of playback: the signature check, the subtitle conversion, the media
// types and the readers of progress reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "api/media.h"
#include "api/progress.h"
#include "api/signing.h"

namespace mirvado::api {
namespace {

// Shared by every signing test; the "other key" case drops its first character to get a different
// key.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A fixed clock value, so expiry checks do not depend on when the tests run.
constexpr int64_t kNow = 1'800'000'000;

// Builds a request whose decoded and raw paths are equal and whose target is rawPath joined to the
// query by "?"; a test that needs the paths to differ edits rawPath afterwards.
http::Request requestFor(std::string path, std::string rawQuery) {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.rawPath = r.path;
  r.rawQuery = std::move(rawQuery);
  r.target = r.rawPath + "?" + r.rawQuery;
  return r;
}

std::string upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Signing, SignatureIsTheHmacPrefixInLowerHex) {
  // HMAC-SHA-256 of "/stream/1|1800000000" with the 64-character key as text,
  // computed independently: openssl dgst -sha256 -hmac KEY.
  EXPECT_EQ(sign(kKey, "/stream/1", kNow), "221cd0b2730bc7cd7e741f13c58cc237");
  // The signed URL appends e (the expiry) and then s to base plus path; s is the same 32
  // characters that sign returned.
  EXPECT_EQ(signedURLAt(kKey, "http://h:1", "/stream/1", kNow),
            "http://h:1/stream/1?e=1800000000&s=221cd0b2730bc7cd7e741f13c58cc237");
}

TEST(Signing, CheckAcceptsOnlyWhatSignProduced) {
  // Every case reuses this one signature for /stream/7 at kNow and varies only the path, query,
  // clock or key.
  const std::string good = sign(kKey, "/stream/7", kNow);
  const std::string e = "e=" + std::to_string(kNow);
  struct Case {
    const char* name;
    std::string path;
    std::string query;
    int64_t now;
    std::string_view key;
    bool valid;
  };
  // Expiry is inclusive: valid at kNow, refused at kNow + 1. s must be exactly the 32 lowercase
  // hex characters sign gives; shorter, longer, the full 64-character HMAC or upper case all fail.
  // e must be plain digits, only the first e in the query is read, other parameters are ignored,
  // and an empty key rejects even a signature made with that empty key.
  const Case cases[] = {
      {"at the expiry second", "/stream/7", e + "&s=" + good, kNow, kKey, true},
      {"one second after the expiry", "/stream/7", e + "&s=" + good, kNow + 1, kKey, false},
      {"long before the expiry", "/stream/7", e + "&s=" + good, kNow - 86400, kKey, true},
      {"other id", "/stream/8", e + "&s=" + good, kNow, kKey, false},
      {"sub path added", "/stream/7/sub/0", e + "&s=" + good, kNow, kKey, false},
      {"expiry changed", "/stream/7", "e=" + std::to_string(kNow + 1) + "&s=" + good, kNow, kKey,
       false},
      {"upper-case signature", "/stream/7", e + "&s=" + upper(good), kNow, kKey, false},
      {"31 characters", "/stream/7", e + "&s=" + good.substr(0, 31), kNow, kKey, false},
      {"33 characters", "/stream/7", e + "&s=" + good + "0", kNow, kKey, false},
      {"full 64-character HMAC", "/stream/7", e + "&s=" + good + good, kNow, kKey, false},
      {"last character altered", "/stream/7",
       e + "&s=" + good.substr(0, 31) + (good[31] == '0' ? "1" : "0"), kNow, kKey, false},
      {"no e", "/stream/7", "s=" + good, kNow, kKey, false},
      {"e not a number", "/stream/7", "e=soon&s=" + good, kNow, kKey, false},
      {"e with a fraction", "/stream/7", e + ".5&s=" + good, kNow, kKey, false},
      {"e empty", "/stream/7", "e=&s=" + good, kNow, kKey, false},
      {"no s", "/stream/7", e, kNow, kKey, false},
      {"s empty", "/stream/7", e + "&s=", kNow, kKey, false},
      {"extra parameters ignored", "/stream/7", "x=1&" + e + "&s=" + good + "&t=2", kNow, kKey, true},
      {"only the first e counts", "/stream/7", e + "&e=1&s=" + good, kNow, kKey, true},
      {"a later e does not help", "/stream/7", "e=1&" + e + "&s=" + good, kNow, kKey, false},
      {"other key", "/stream/7", e + "&s=" + good, kNow, kKey.substr(1), false},
      {"no key accepts nothing", "/stream/7", e + "&s=" + sign("", "/stream/7", kNow), kNow, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkSigned(c.key, requestFor(c.path, c.query), c.now), c.valid);
  }
}

TEST(Signing, PercentEncodedPathIsCheckedAsDecoded) {
  // The server decodes the path before the check; the signature covers that form.
  http::Request r = requestFor("/img/5/poster", "e=" + std::to_string(kNow) + "&s=" +
                                                    sign(kKey, "/img/5/poster", kNow));
  // Only rawPath now holds the escape; the check passes because it is made against r.path, which
  // keeps the decoded form that was signed.
  r.rawPath = "/img/5/%70oster";
  EXPECT_TRUE(checkSigned(kKey, r, kNow));
}

TEST(Subtitles, SubRipBecomesWebVTT) {
  struct Case {
    const char* name;
    std::string in;
    bool isVtt;
    std::string out;
  };
  // vttBody takes the file text and whether it is already WebVTT. Only a CR directly before LF is
  // dropped, in one pass, so "a\r\r\nb" keeps one CR before its LF. SubRip times get a dot for
  // their comma wherever they appear, even inside longer digit runs, while a one-digit hour is
  // left alone. If any byte is invalid UTF-8 the whole file is read as Latin-1, so its valid
  // two-byte sequence is re-encoded too. A VTT file keeps its line ends and commas but still loses
  // the mark and gets Latin-1 conversion.
  const Case cases[] = {
      {"CRLF SubRip", "1\r\n00:01:02,345 --> 00:01:04,000\r\nHello\r\n\r\n", false,
       "WEBVTT\n\n1\n00:01:02.345 --> 00:01:04.000\nHello\n\n"},
      {"lone CR kept", "a\rb", false, "WEBVTT\n\na\rb"},
      {"CR at the end kept", "a\r", false, "WEBVTT\n\na\r"},
      {"one pass over CRLF", "a\r\r\nb", false, "WEBVTT\n\na\r\nb"},
      {"times anywhere in the text", "at 12:34:56,789 and 1:02:03,456", false,
       "WEBVTT\n\nat 12:34:56.789 and 1:02:03,456"},
      {"longer digit runs keep their last match", "123:45:67,8901", false,
       "WEBVTT\n\n123:45:67.8901"},
      {"Latin-1 e acute", "caf\xE9\n", false, "WEBVTT\n\ncaf\xC3\xA9\n"},
      {"invalid UTF-8 converts the whole file", "\xC3\xA9 \xE9", false,
       "WEBVTT\n\n\xC3\x83\xC2\xA9 \xC3\xA9"},
      {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBFhi", false, "WEBVTT\n\nhi"},
      {"a bare byte-order mark is dropped", "\xEF\xBB\xBF", false, "WEBVTT\n\n"},
      {"two bytes of a mark are Latin-1", "\xEF\xBB", false, "WEBVTT\n\n\xC3\xAF\xC2\xBB"},
      {"empty file", "", false, "WEBVTT\n\n"},
      {"VTT unchanged", "WEBVTT\r\n\r\n00:00:01,000 --> 00:00:02,000\r\nx", true,
       "WEBVTT\r\n\r\n00:00:01,000 --> 00:00:02,000\r\nx"},
      {"VTT still loses its mark and becomes UTF-8", "\xEF\xBB\xBFWEBVTT\n\n\xE9", true,
       "WEBVTT\n\n\xC3\xA9"},
      {"NUL bytes are valid UTF-8", std::string("a\0b", 3), false,
       std::string("WEBVTT\n\na\0b", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vttBody(c.in, c.isVtt), c.out);
  }
}

TEST(Subtitles, Utf8Validity) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
  };
  // The cases follow the UTF-8 standard: overlong forms, surrogates, code points above U+10FFFF,
  // cut sequences and stray continuation bytes are all invalid.
  const Case cases[] = {
      {"ASCII", "abc", true},
      {"two-byte", "\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"cut sequence", "\xE2\x82", false},
      {"stray continuation", "\x80", false},
      {"Latin-1 byte", "\xE9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8Valid(c.in), c.valid);
  }
  std::string all;
  // Every byte value once: the 128 values below 0x80 stay one byte each and the 128 above become
  // two, so the output is 128 + 2 * 128 = 384 bytes and must be valid UTF-8.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string conv = latin1ToUTF8(all);
  EXPECT_TRUE(utf8Valid(conv));
  EXPECT_EQ(conv.size(), 128u + 2 * 128u);
}

// parseWatchProgress reads {id, position, duration}. id may be a number, numeric text or true and
// must be a positive whole value that fits in 64 bits, or there is no report. Text numbers are
// read strictly, so blanks, suffixes, hex and "+-" fail, though a leading plus and exponents work.
// A negative, NaN, infinite or unreadable position or duration is stored as 0 rather than
// rejecting the report, and a missing duration is 0.
TEST(Progress, WatchProgressBodies) {
  struct Case {
    const char* name;
    json body;
    std::optional<ProgressReport> want;
  };
  // 1e300 is a finite double sent as a number, yet the case that uses it expects it stored as 0
  // like the infinite ones.
  const double huge = 1e300;
  const Case cases[] = {
      {"id as text", {{"id", "42"}, {"position", 12.5}, {"duration", 100}}, ProgressReport{42, 12.5, 100}},
      {"id as number", {{"id", 42}, {"position", "12.5"}}, ProgressReport{42, 12.5, 0}},
      {"id 42.0 reads as 42", {{"id", 42.0}}, ProgressReport{42, 0, 0}},
      {"id 0", {{"id", 0}, {"position", 1}}, std::nullopt},
      {"negative id", {{"id", -4}, {"position", 1}}, std::nullopt},
      {"fractional id", {{"id", 4.5}, {"position", 1}}, std::nullopt},
      {"id with blanks", {{"id", " 42"}}, std::nullopt},
      {"no id", {{"position", 1}}, std::nullopt},
      {"id beyond 64 bits", {{"id", "99999999999999999999"}}, std::nullopt},
      {"negative position stored as 0", {{"id", 1}, {"position", -30}, {"duration", 60}},
       ProgressReport{1, 0, 60}},
      {"negative duration stored as 0", {{"id", 1}, {"position", 3}, {"duration", -1}},
       ProgressReport{1, 3, 0}},
      {"minus zero is zero", {{"id", 1}, {"position", "-0"}}, ProgressReport{1, 0, 0}},
      {"position text NaN", {{"id", 1}, {"position", "NaN"}}, ProgressReport{1, 0, 0}},
      {"position text inf", {{"id", 1}, {"position", "inf"}, {"duration", "-Infinity"}},
       ProgressReport{1, 0, 0}},
      {"position beyond double", {{"id", 1}, {"position", "1e999"}}, ProgressReport{1, 0, 0}},
      {"huge position", {{"id", 1}, {"position", huge}}, ProgressReport{1, 0, 0}},
      {"position with plus", {{"id", 1}, {"position", "+7"}}, ProgressReport{1, 7, 0}},
      {"position +-7", {{"id", 1}, {"position", "+-7"}}, ProgressReport{1, 0, 0}},
      {"position words", {{"id", 1}, {"position", "12s"}}, ProgressReport{1, 0, 0}},
      {"position hex", {{"id", 1}, {"position", "0x10"}}, ProgressReport{1, 0, 0}},
      {"position true", {{"id", 1}, {"position", true}}, ProgressReport{1, 1, 0}},
      {"position exponent text", {{"id", 1}, {"position", "1.5e2"}}, ProgressReport{1, 150, 0}},
      {"id true is 1", {{"id", true}}, ProgressReport{1, 0, 0}},
      {"body not an object", json::array({1, 2}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseWatchProgress(c.body), c.want);
  }
}

TEST(Progress, SyncBodies) {
  // Wraps a payload object in the progress envelope that most cases share.
  auto progress = [](json payload) { return json{{"operation", "progress"}, {"payload", payload}}; };
  struct Case {
    const char* name;
    json body;
    std::optional<ProgressReport> want;
  };
  // The id is the number after the last dash in media_key, so "movie--5" reads as 5, and
  // milliseconds become seconds: 500 gives 0.5. Unlike parseWatchProgress, a negative position
  // drops the whole report while a negative duration is stored as 0. The operation must be exactly
  // "progress" and the payload an object.
  const Case cases[] = {
      {"movie key", progress({{"media_key", "movie-42"}, {"position_ms", 500}, {"duration_ms", 900}}),
       ProgressReport{42, 0.5, 0.9}},
      {"episode key takes the last number",
       progress({{"media_key", "episode-7-13"}, {"position_ms", 1000}}), ProgressReport{13, 1, 0}},
      {"bare number key", progress({{"media_key", "42"}, {"position_ms", 0}}), ProgressReport{42, 0, 0}},
      {"number key", progress({{"media_key", 42}, {"position_ms", 2000}}), ProgressReport{42, 2, 0}},
      {"key ending in a dash", progress({{"media_key", "movie-"}, {"position_ms", 1}}), std::nullopt},
      {"key with a negative id", progress({{"media_key", "movie--5"}, {"position_ms", 1}}),
       ProgressReport{5, 0.001, 0}},
      {"key 0", progress({{"media_key", "movie-0"}, {"position_ms", 1}}), std::nullopt},
      {"key word only", progress({{"media_key", "movie"}, {"position_ms", 1}}), std::nullopt},
      {"negative position stores nothing",
       progress({{"media_key", "movie-42"}, {"position_ms", -1}}), std::nullopt},
      {"negative duration stored as 0",
       progress({{"media_key", "movie-42"}, {"position_ms", 1}, {"duration_ms", -5}}),
       ProgressReport{42, 0.001, 0}},
      {"NaN position reads as 0", progress({{"media_key", "movie-42"}, {"position_ms", "nan"}}),
       ProgressReport{42, 0, 0}},
      {"other operation",
       json{{"operation", "seen"}, {"payload", {{"media_key", "movie-42"}, {"position_ms", 1}}}},
       std::nullopt},
      {"operation in capitals",
       json{{"operation", "Progress"}, {"payload", {{"media_key", "movie-42"}, {"position_ms", 1}}}},
       std::nullopt},
      {"payload a string", json{{"operation", "progress"}, {"payload", "{\"media_key\":\"movie-42\"}"}},
       std::nullopt},
      {"payload an array", json{{"operation", "progress"}, {"payload", json::array()}}, std::nullopt},
      {"no payload", json{{"operation", "progress"}}, std::nullopt},
      {"body an array", json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSync(c.body), c.want);
  }
}

}  // namespace
}  // namespace mirvado::api
