// Subtitles as WebVTT and posters and backdrops over real HTTP: conversion, the
// stored list and its index, the size cap, files that are gone or are not regular
// files, image kinds, types and caching headers.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "api/media.h"
#include "playback/media.h"
#include "support/media.h"

namespace mirvado::playback_test {
namespace {

using testing::HeaderList;

// Fixture helpers: each subtitle test builds an item whose subtitles field holds a JSON list of
// file paths, writes those files into the fixture folder, and fetches one entry by its position
// through a signed URL.
class SubtitleTest : public PlaybackFixture {
 protected:
  // An item whose stored list names `files` (lang "en") in order.
  int64_t itemWithSubs(const std::vector<std::string>& files) {
    // The list is serialized with dump(), so the item stores it as text; malformed text is tried
    // separately in TheStoredListAndItsIndex by passing .subtitles directly.
    json list = json::array();
    for (const auto& f : files) list.push_back({{"lang", "en"}, {"path", f}});
    // The media file itself is never written, and the four-piece request at the end of
    // TheStoredListAndItsIndex depends on that.
    return addItem({.path = dir() + "/film.mkv", .subtitles = list.dump()});
  }
  // Returns the full path so the result can go straight into an itemWithSubs list.
  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = dir() + "/" + name;
    test::writeFile(p, bytes);
    return p;
  }
  // The index stays a string so tests can send empty, non-numeric, negative or oversized text
  // unchanged.
  testing::HttpResult sub(int64_t id, const std::string& index, const HeaderList& h = {}) {
    return get(signedUrl("/stream/" + std::to_string(id) + "/sub/" + index), h);
  }
};

TEST_F(SubtitleTest, FilesBecomeWebVTT) {
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string want;
  };
  // The .VTT file keeps its CRLFs and its comma time, so the extension is matched without regard
  // to case and WebVTT text is not rewritten; the .vtt case still converts its Latin-1 byte.
  const Case cases[] = {
      {"CRLF SubRip", "crlf.srt", "1\r\n00:01:02,345 --> 00:01:03,000\r\nHi\r\n",
       "WEBVTT\n\n1\n00:01:02.345 --> 00:01:03.000\nHi\n"},
      {"Latin-1 SubRip", "latin.srt", "1\n00:00:01,000 --> 00:00:02,000\nCaf\xE9\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nCaf\xC3\xA9\n"},
      {"UTF-8 with a byte-order mark", "bom.srt", "\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,000\n\xC3\xA9\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\n\xC3\xA9\n"},
      {".VTT in capitals unchanged", "upper.VTT", "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\nx,y 00:00:01,500\r\n",
       "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\nx,y 00:00:01,500\r\n"},
      {".vtt loses only its mark", "bom.vtt", "\xEF\xBB\xBFWEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\xE9\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\xC3\xA9\n"},
      {"empty SubRip", "empty.srt", "", "WEBVTT\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes its own item with a one-entry list, so index 0 always names this case's file
    // even though earlier items remain.
    const int64_t id = itemWithSubs({file(c.file, c.bytes)});
    // Asking for bytes 0-3 proves the range is ignored: an honored range would answer 206 with
    // four bytes instead of the whole converted text.
    auto res = sub(id, "0", {{"Range", "bytes=0-3"}});
    EXPECT_EQ(res.status, 200) << "subtitles have no byte ranges";
    EXPECT_EQ(res.body, c.want);
    EXPECT_EQ(res.header("Content-Type"), "text/vtt; charset=utf-8");
    // Image answers must carry both of these headers (see ImageTest), so these checks keep the two
    // routes' headers apart.
    EXPECT_FALSE(res.has("Cache-Control"));
    EXPECT_FALSE(res.has("Accept-Ranges"));
  }
}

TEST_F(SubtitleTest, TheStoredListAndItsIndex) {
  const std::string a = file("a.srt", "A");
  const std::string b = file("b.srt", "B");
  const int64_t id = itemWithSubs({a, b});
  // These items reuse a.srt as their media path; only the subtitles text differs between them.
  const int64_t garbage = addItem({.path = a, .subtitles = "not json"});
  const int64_t notList = addItem({.path = a, .subtitles = R"({"path":"x"})"});
  // The first entry has no path and the second has a number for one, so index 0 and index 1 each
  // reach a different bad entry.
  const int64_t noPath = addItem({.path = a, .subtitles = R"([{"lang":"en"},{"path":7}])"});
  const int64_t none = addItem({.path = a});
  struct Case {
    const char* name;
    int64_t id;
    std::string index;
    int status;
    std::string body;
  };
  // Each good body is the eight-byte header "WEBVTT\n\n" followed by the one-byte file unchanged.
  // The largest index is the largest int64 value. Per the case names, text that does not read as a
  // number, including the empty string, selects entry 0, while a negative number is refused.
  const Case cases[] = {
      {"first", id, "0", 200, "WEBVTT\n\nA"},
      {"second", id, "1", 200, "WEBVTT\n\nB"},
      {"past the end", id, "2", 404, "404 page not found\n"},
      {"far past the end", id, "9223372036854775807", 404, "404 page not found\n"},
      {"negative", id, "-1", 404, "404 page not found\n"},
      {"unreadable index counts as 0", id, "first", 200, "WEBVTT\n\nA"},
      {"empty index counts as 0", id, "", 200, "WEBVTT\n\nA"},
      {"list that is not JSON", garbage, "0", 404, "404 page not found\n"},
      {"JSON that is no list", notList, "0", 404, "404 page not found\n"},
      {"entry without a path", noPath, "0", 404, "404 page not found\n"},
      {"entry whose path is no text", noPath, "1", 404, "404 page not found\n"},
      {"item without subtitles", none, "0", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = sub(c.id, c.index);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // Content-Length 9 is the eight header bytes plus the single byte of b.srt, so HEAD reports the
  // converted size while sending no body.
  auto head = testing::httpRequest("HEAD", signedUrl("/stream/" + std::to_string(id) + "/sub/1"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "9");
  // Four pieces are no subtitle request but the media file, which is missing here.
  EXPECT_EQ(get(signedUrl("/stream/" + std::to_string(id) + "/sub/0/x")).body, "file not available\n");
}

TEST_F(SubtitleTest, UnreadableAndOversizedFiles) {
  // A named pipe exists but is no regular file; reading one with no writer would block, and the
  // test expects a plain 404 instead.
  const std::string fifo = dir() + "/pipe.srt";
  // Asserted so the list below never names a path that failed to appear.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Sparse files: their size is what matters, and reading one whole would take
  // gigabytes of memory.
  auto sparse = [&](const std::string& name, uint64_t size) {
    std::string p = dir() + "/" + name;
    { std::ofstream(p).close(); }
    // The file was created empty; resize_file extends it without writing, giving the size with
    // hardly any disk use.
    std::filesystem::resize_file(p, size);
    return p;
  };
  const std::string atCap = sparse("cap.srt", api::kMaxSubtitleBytes);
  // List order fixes the indices: 0 missing, 1 pipe, 2 the fixture folder itself, 3 one byte over
  // the cap, 4 a thousand times the cap, 5 exactly the cap. The uint64_t cast keeps the
  // multiplication by 1000 in 64 bits.
  const int64_t id = itemWithSubs({dir() + "/missing.srt", fifo, dir(),
                                   sparse("over.srt", api::kMaxSubtitleBytes + 1),
                                   sparse("huge.srt", uint64_t{api::kMaxSubtitleBytes} * 1000), atCap});
  const char* names[] = {"missing file", "named pipe", "folder", "one byte over the cap",
                         "a thousand times the cap"};
  // Only the first five indices are expected to fail; the sixth is checked on its own below.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    auto res = sub(id, std::to_string(i));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  auto ok = sub(id, "5");
  EXPECT_EQ(ok.status, 200) << "a file of exactly the cap is served";
  // The file is all zero bytes, which count as valid UTF-8, so the body is the cap's bytes
  // unchanged after the eight-byte header; the cap therefore bounds the file, not the converted
  // output.
  EXPECT_EQ(ok.body.size(), 8 + api::kMaxSubtitleBytes);
}

class ImageTest : public PlaybackFixture {};

// One item per poster kind, plus items whose poster is gone, a pipe or a folder; each case fetches
// /img/<id>/<word> through a signed URL and checks status, type, body and caching headers.
TEST_F(ImageTest, PostersAndBackdrops) {
  const std::string jpg = dir() + "/poster.jpg";
  const std::string png = dir() + "/backdrop.png";
  const std::string webp = dir() + "/p.webp";
  const std::string odd = dir() + "/picture.bin";  // PNG bytes, unknown extension
  test::copyFile(test::media().jpg, jpg);
  test::copyFile(test::media().png, png);
  // The length 16 is given because the bytes contain NULs, which would end a C string early; only
  // the extension matters here, and this body is not compared.
  test::writeFile(webp, std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  test::copyFile(test::media().png, odd);
  // The file exists when its item is added and is deleted before any request, so the server meets
  // a stored path whose file has since vanished.
  const std::string removed = dir() + "/removed.jpg";
  test::copyFile(test::media().jpg, removed);
  const std::string fifo = dir() + "/pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  const int64_t both = addItem({.poster = jpg, .backdrop = png});
  const int64_t posterOnly = addItem({.poster = webp});
  const int64_t unknownExt = addItem({.poster = odd});
  const int64_t gone = addItem({.poster = removed});
  const int64_t pipe = addItem({.poster = fifo});
  const int64_t folder = addItem({.poster = dir()});
  std::filesystem::remove(removed);
  const std::string jpgBytes = test::readFile(jpg);
  const std::string pngBytes = test::readFile(png);
  // Builds the unsigned path; signing is applied per request, so the unsigned request near the end
  // reuses the same helper.
  auto path = [](int64_t id, const std::string& rest) { return "/img/" + std::to_string(id) + rest; };
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // Any word other than backdrop, empty included, serves the poster. A missing file answers 404
  // while a pipe or a folder answers 500, so the two kinds of failure stay distinct.
  const Case cases[] = {
      {"poster", path(both, "/poster"), 200, "image/jpeg", jpgBytes},
      {"backdrop", path(both, "/backdrop"), 200, "image/png", pngBytes},
      {"other word means the poster", path(both, "/cover"), 200, "image/jpeg", jpgBytes},
      {"empty word means the poster", path(both, "/"), 200, "image/jpeg", jpgBytes},
      {"webp by extension", path(posterOnly, "/poster"), 200, "image/webp", ""},
      {"unknown extension sniffed", path(unknownExt, "/poster"), 200, "image/png", pngBytes},
      {"no backdrop", path(posterOnly, "/backdrop"), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"one piece", path(both, ""), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"three pieces", path(both, "/poster/x"), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"no item", path(both + 1000, "/poster"), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"removed file", path(gone, "/poster"), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"named pipe", path(pipe, "/poster"), 500, "text/plain; charset=utf-8", "500 Internal Server Error\n"},
      {"folder", path(folder, "/poster"), 500, "text/plain; charset=utf-8", "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(signedUrl(c.path));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Type"), c.type);
    // An empty expected body skips the comparison; only the webp case uses it.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.status == 200) {
      // 604800 seconds is seven days.
      EXPECT_EQ(res.header("Cache-Control"), "public, max-age=604800");
      EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
      EXPECT_TRUE(res.has("Last-Modified"));
    } else {
      EXPECT_FALSE(res.has("Cache-Control"));
      EXPECT_FALSE(res.has("Last-Modified"));
    }
  }
  // The same poster without e and s parameters is refused with 403 and the text shown.
  auto unsigned_ = get(url(path(both, "/poster")));
  EXPECT_EQ(unsigned_.status, 403);
  EXPECT_EQ(unsigned_.body, "link expired\n");
  auto head = testing::httpRequest("HEAD", signedUrl(path(both, "/backdrop")));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(pngBytes.size()));
  EXPECT_EQ(head.header("Content-Type"), "image/png");
  // Unlike subtitles, images honor byte ranges: bytes 0-1 returns 206 with exactly the first two
  // bytes.
  auto ranged = get(signedUrl(path(both, "/poster")), {{"Range", "bytes=0-1"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, jpgBytes.substr(0, 2));
}

}  // namespace
}  // namespace mirvado::playback_test
