// Request/Response helpers, HTTP dates and content types: pure functions, tested as
// tables.
#include <gtest/gtest.h>

#include "http/date.h"
#include "http/fileserve.h"
#include "http/message.h"

namespace mirvado::http {
namespace {

// Each case sets only rawQuery and checks hasQuery, query and queryAll for one key, so the three
// must agree: query gives the first value in order, queryAll gives every value, and a key with no
// "=" counts as present with an empty value. A broken escape such as "%zz" makes the key absent
// rather than kept raw. In the "encoded key" case, "%20" and "+" both decode to a blank, so the
// two keys are the same and both values come back in order.
TEST(RequestQuery, DecodesParameters) {
  struct Case {
    const char* name;
    const char* rawQuery;
    const char* key;
    bool has;
    const char* first;
    std::vector<std::string> all;
  };
  const Case cases[] = {
      {"plus is a blank", "q=star+wars", "q", true, "star wars", {"star wars"}},
      {"percent escapes", "q=%41%2B%26", "q", true, "A+&", {"A+&"}},
      {"repeated keeps order", "a=1&b=x&a=2", "a", true, "1", {"1", "2"}},
      {"missing", "x=1", "q", false, "", {}},
      {"empty value", "q=&x=1", "q", true, "", {""}},
      {"key without value", "q&x=1", "q", true, "", {""}},
      {"encoded key", "my%20key=v&my+key=w", "my key", true, "v", {"v", "w"}},
      {"utf-8", "t=%C3%A9t%C3%A9", "t", true, "\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
      {"empty query", "", "q", false, "", {}},
      {"broken escape yields nothing", "q=%zz", "q", false, "", {}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported in this iteration, so one failing
    // row is named among the others.
    SCOPED_TRACE(c.name);
    Request r;
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(r.hasQuery(c.key), c.has);
    EXPECT_EQ(r.query(c.key), c.first);
    EXPECT_EQ(r.queryAll(c.key), c.all);
  }
}

TEST(RequestCookie, FindsNamedCookie) {
  struct Case {
    const char* name;
    std::vector<std::string> cookieHeaders;
    // nullopt means no cookie of that name exists, which differs from a present but empty value,
    // as the "mvs=" case expects "".
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"among others", {"a=1; mvs=tok123; b=2"}, "tok123"},
      {"first of several fields", {"a=1", "mvs=second"}, "second"},
      {"quoted value", {"mvs=\"quoted\""}, "quoted"},
      {"no blank after semicolon", {"a=1;mvs=x"}, "x"},
      {"name is matched whole", {"xmvs=1; mvsx=2"}, std::nullopt},
      {"absent", {"a=1"}, std::nullopt},
      {"no header", {}, std::nullopt},
      {"empty value", {"mvs="}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // Each string becomes its own Cookie field, so "first of several fields" checks that the
    // lookup searches past the first field.
    for (const auto& h : c.cookieHeaders) r.headers.add("Cookie", h);
    // Names match whole: "xmvs" and "mvsx" must not match "mvs". A quoted value comes back without
    // its quotes.
    EXPECT_EQ(r.cookie("mvs"), c.want);
  }
}

// add appends a second field even when the names differ only in case, and get returns the first of
// them. set then leaves exactly one field, as the size check of 1 shows.
TEST(Headers, NamesIgnoreCase) {
  Headers h;
  h.add("X-One", "1");
  h.add("x-one", "2");
  EXPECT_EQ(h.get("X-ONE"), "1");
  h.set("X-ONE", "3");
  ASSERT_EQ(h.all().size(), 1u);
  EXPECT_EQ(h.get("x-one"), "3");
  h.erase("X-one");
  EXPECT_FALSE(h.has("X-One"));
  // After erase, get yields an empty string rather than failing.
  EXPECT_EQ(h.get("X-One"), "");
}

// With segments present, bodyLength sums them and ignores body: 3 bytes from the bytes segment
// plus the blob's length of 1000 gives 1003. The blob's offset of 10 adds nothing. With no
// segments it falls back to body.size().
TEST(Response, BodyLengthCountsSegments) {
  Response w;
  w.body = "ignored once there are segments";
  Segment bytes;
  bytes.bytes = "abc";
  Segment blob;
  blob.kind = Segment::Kind::Blob;
  blob.offset = 10;
  blob.length = 1000;
  w.segments = {bytes, blob};
  EXPECT_EQ(w.bodyLength(), 1003u);
  w.segments.clear();
  EXPECT_EQ(w.bodyLength(), w.body.size());
}

TEST(Response, PlainTextAndRedirect) {
  Response w;
  w.headers.set("Server", "kept");
  // plainText sets the status, adds a trailing newline, and sets Content-Type and nosniff, while
  // headers set before it, such as Server, stay in place.
  w.plainText(404, "404 page not found");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.get("Server"), "kept");

  // The target holds quotes and angle brackets. Location must carry it verbatim, but the body's
  // link text must not contain a raw "<x>".
  w.redirect(302, "/web/?a=\"<x>\"");
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.get("Location"), "/web/?a=\"<x>\"");
  EXPECT_EQ(w.body.find("<x>"), std::string::npos) << "the link text is escaped: " << w.body;
}

// Bytes a URL would misread are percent-encoded: the blank, "?", "#", "%" and non-ASCII bytes.
// rawQuery is appended after "?" exactly as sent, and an empty rawQuery adds no "?".
TEST(LocationFor, EncodesWhatWouldNotRoundTrip) {
  struct Case {
    const char* name;
    const char* path;
    const char* rawQuery;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "/web/", "", "/web/"},
      {"query kept as sent", "/web/", "a=1&b=%20", "/web/?a=1&b=%20"},
      {"blank", "/a b/", "", "/a%20b/"},
      {"question mark and hash", "/a?b#c", "", "/a%3Fb%23c"},
      {"percent sign", "/100%", "", "/100%25"},
      {"utf-8", "/\xC3\xA9", "", "/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locationFor(c.path, c.rawQuery), c.want);
  }
}

// Arguments are Unix seconds shown in GMT. 951782400 checks the 2000 leap day, and 4102444799 lies
// past the 32-bit signed range.
TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

// Each of the three forms for the same instant must give 784111777. The RFC 850 two-digit year
// "00" is read as 2000, as the after-2000 case shows. A zone other than GMT, an impossible
// calendar date, hour 24, trailing text or a bare number gives nullopt.
TEST(HttpDate, ParsesTheThreeForms) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::time_t> want;
  };
  const Case cases[] = {
      {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"asctime", "Sun Nov  6 08:49:37 1994", 784111777},
      {"asctime two-digit day", "Tue Feb 29 00:00:00 2000", 951782400},
      {"RFC 850 after 2000", "Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},
      {"not GMT", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"impossible day", "Mon, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"hour out of range", "Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"empty", "", std::nullopt},
      {"a number", "784111777", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseHttpDate(c.text), c.want);
  }
  // Formatting then parsing must return the same time, including 2147483648, one past the 32-bit
  // signed maximum.
  for (std::time_t t : {std::time_t{0}, std::time_t{1700000000}, std::time_t{2147483648}, std::time_t{4102444799}})
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t) << t;
}

// Matching ignores case ("SHOW.MKV", "poster.JPG") and looks only after the last slash, so
// "dir.mp4/file" has no extension. An unknown, empty or missing extension gives an empty string,
// and text types carry charset=utf-8.
TEST(ContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"movie.mp4", "video/mp4"},      {"/a/b/SHOW.MKV", "video/x-matroska"},
      {"x.webm", "video/webm"},        {"song.flac", "audio/flac"},
      {"song.mp3", "audio/mpeg"},      {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"}, {"index.html", "text/html; charset=utf-8"},
      {"poster.JPG", "image/jpeg"},    {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},          {"a.webp", "image/webp"},
      {"sub.vtt", "text/vtt; charset=utf-8"}, {"notes.txt", "text/plain; charset=utf-8"},
      {"noext", ""},                   {"trailing.", ""},
      {"archive.xyz", ""},             {"dir.mp4/file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mimeByExtension(c.name), c.want);
  }
}

// Leading blanks before an HTML doctype are skipped, and known image signatures are matched. Other
// input counts as text only if it is valid UTF-8 with no NUL byte, and empty input counts as text.
// The cut case is 511 'a' plus a lone lead byte, 512 bytes in all, and still counts as text, so a
// sequence broken off at the very end is tolerated.
TEST(ContentType, SniffsFirstBytes) {
  struct Case {
    const char* name;
    std::string head;
    const char* want;
  };
  const Case cases[] = {
      {"html", "  <!doctype html><html>", "text/html; charset=utf-8"},
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "caf\xC3\xA9\n", "text/plain; charset=utf-8"},
      {"utf-8 cut at the window", std::string(511, 'a') + "\xC3", "text/plain; charset=utf-8"},
      {"NUL byte", std::string("ab\0cd", 5), "application/octet-stream"},
      {"invalid utf-8", "\xC3\x28", "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectContentType(c.head), c.want);
  }
}

}  // namespace
}  // namespace mirvado::http
