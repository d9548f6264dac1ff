// The frame grab and the composed poster made by the probe helpers: the
// conversation's new requests (a pure parser), the helper's pictures against
// ffmpeg's on a corpus of generated videos (same size and format, near-identical
// pixels, failures alike), helpers that crash or hang on a picture, and the
// artwork of a scan with helpers, without them, and with files no one can read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "library/library.h"
#include "library/probe_pool.h"
#include "library/probe_protocol.h"
#include "platform/process.h"
#include "store/store.h"
#include "support/media.h"

namespace mirvado::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = HelperRequest::Kind;

// --- The conversation ---

TEST(PictureProtocol, Requests) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<HelperRequest> want;
  };
  const std::string nul("/a\0b", 4);
  const Case cases[] = {
      {{"probe", "/a"}, HelperRequest{Kind::Probe, "/a", "", ""}},
      {{"grab", "/v.mkv", "60", "/i/1.part.jpg"}, HelperRequest{Kind::Grab, "/v.mkv", "60", "/i/1.part.jpg"}},
      {{"grab", "/v", "0", "/o"}, HelperRequest{Kind::Grab, "/v", "0", "/o"}},
      {{"grab", "/v", "000000000123", "/o"}, HelperRequest{Kind::Grab, "/v", "000000000123", "/o"}},
      {{"grab", "/v", "999999999999", "/o"}, HelperRequest{Kind::Grab, "/v", "999999999999", "/o"}},
      {{"poster", "/i/1.jpg", "/i/2.jpg"}, HelperRequest{Kind::Poster, "/i/1.jpg", "", "/i/2.jpg"}},
      // Seeks that are not whole seconds as digits, or far too long.
      {{"grab", "/v", "", "/o"}, std::nullopt},
      {{"grab", "/v", "1.5", "/o"}, std::nullopt},
      {{"grab", "/v", "-1", "/o"}, std::nullopt},
      {{"grab", "/v", "+1", "/o"}, std::nullopt},
      {{"grab", "/v", " 1", "/o"}, std::nullopt},
      {{"grab", "/v", "1e3", "/o"}, std::nullopt},
      {{"grab", "/v", "00:01:00", "/o"}, std::nullopt},
      {{"grab", "/v", "1000000000000", "/o"}, std::nullopt},
      {{"grab", "/v", std::string(12000, '9'), "/o"}, std::nullopt},
      // Paths: empty or holding a NUL.
      {{"grab", "", "1", "/o"}, std::nullopt},
      {{"grab", "/v", "1", ""}, std::nullopt},
      {{"grab", nul, "1", "/o"}, std::nullopt},
      {{"grab", "/v", "1", nul}, std::nullopt},
      {{"poster", "", "/o"}, std::nullopt},
      {{"poster", "/i", ""}, std::nullopt},
      {{"poster", "/i", nul}, std::nullopt},
      // Wrong names and counts.
      {{"grab", "/v", "1"}, std::nullopt},
      {{"grab", "/v", "1", "/o", "/x"}, std::nullopt},
      {{"poster", "/i"}, std::nullopt},
      {{"poster", "/i", "/o", "/x"}, std::nullopt},
      {{"GRAB", "/v", "1", "/o"}, std::nullopt},
      {{"done"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fields).substr(0, 120));
    EXPECT_EQ(helperRequest(c.fields), c.want);
  }
  // A probe request reads the same both ways; picture requests are not probes.
  EXPECT_EQ(probeRequestPath({"probe", "/a"}), "/a");
  EXPECT_FALSE(probeRequestPath({"poster", "/a", "/b"}));
}

TEST(PictureProtocol, EncodedRequestsReadBack) {
  const std::string odd = "/media/Film (2001)/a b 'c\" $d\n\xff.mkv";
  auto grab = parseProbeMessage(encodeGrabRequest(odd, "1234", odd + ".jpg"));
  ASSERT_EQ(grab.status, ProbeMessage::Status::Complete);
  EXPECT_EQ(helperRequest(grab.fields), (HelperRequest{Kind::Grab, odd, "1234", odd + ".jpg"}));
  auto poster = parseProbeMessage(encodePosterRequest(odd, odd + "-p"));
  ASSERT_EQ(poster.status, ProbeMessage::Status::Complete);
  EXPECT_EQ(helperRequest(poster.fields), (HelperRequest{Kind::Poster, odd, "", odd + "-p"}));
}

TEST(PictureProtocol, Answers) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<bool> ok;
  };
  const Case cases[] = {
      {{"done"}, true},
      {{"fail", "no frame"}, false},
      {{"fail", ""}, false},
      {{"done", "x"}, std::nullopt},
      {{"fail"}, std::nullopt},
      {{"ok", "1", "", "", ""}, std::nullopt},  // a probe's answer is not a picture's
      {{"ready", "1"}, std::nullopt},
      {{"DONE"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fields));
    auto a = pictureAnswer(c.fields);
    ASSERT_EQ(a.has_value(), c.ok.has_value());
    if (a) {
      EXPECT_EQ(a->ok, *c.ok);
    }
  }
  auto m = parseProbeMessage(encodePictureDone());
  ASSERT_EQ(m.status, ProbeMessage::Status::Complete);
  EXPECT_EQ(m.fields, std::vector<std::string>{"done"});
  // A picture's answer is not a probe's.
  EXPECT_FALSE(probeAnswer({"done"}));
}

// --- Pictures both ways ---

void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> all = {"-nostdin", "-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  platform::RunOptions o;
  o.limit = 120s;
  auto r = platform::runProgram("ffmpeg", all, o);
  if (!r) throw std::runtime_error("ffmpeg failed: " + r.error().message + " for " + args.back());
}

// The picture runs exactly as the artwork code's ffmpeg fall-back makes them.
bool ffmpegGrab(const std::string& video, const std::string& seek, const std::string& out) {
  auto r = platform::runProgram("ffmpeg", {"-nostdin", "-y", "-v", "error", "-ss", seek, "-i", video, "-frames:v",
                                           "1", "-vf", kGrabFilter, "-q:v", "3", out});
  return r && fs::exists(out);  // with no frame at all ffmpeg ends well and writes nothing
}
bool ffmpegPoster(const std::string& image, const std::string& out) {
  auto r = platform::runProgram(
      "ffmpeg", {"-nostdin", "-y", "-v", "error", "-i", image, "-filter_complex", kPosterGraph, "-q:v", "3", out});
  return r && fs::exists(out);
}

// A JPEG decoded to its planes.
struct Decoded {
  int width = 0, height = 0;
  std::string pixFmt, raw;
};
Decoded decode(const std::string& path) {
  Decoded d;
  auto info = platform::runProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                               "stream=width,height,pix_fmt", "-of", "csv=p=0:s=x", path});
  if (!info) return d;
  char fmtName[64] = {0};
  if (std::sscanf(info->c_str(), "%dx%dx%63[a-z0-9]", &d.width, &d.height, fmtName) != 3) return d;
  d.pixFmt = fmtName;
  auto raw = platform::runProgram("ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                                             d.pixFmt, "pipe:1"});
  if (raw) d.raw = std::move(*raw);
  return d;
}

// Mean absolute difference of each plane (Y, Cb, Cr), in levels of 255.
std::vector<double> planeDifferences(const Decoded& a, const Decoded& b) {
  int cw = a.width, ch = a.height;  // chroma plane size
  if (a.pixFmt == "yuvj420p") cw = (a.width + 1) / 2, ch = (a.height + 1) / 2;
  if (a.pixFmt == "yuvj422p") cw = (a.width + 1) / 2;
  const size_t sizes[] = {size_t(a.width) * size_t(a.height), size_t(cw) * size_t(ch), size_t(cw) * size_t(ch)};
  std::vector<double> out;
  size_t at = 0;
  for (size_t n : sizes) {
    if (at + n > a.raw.size() || at + n > b.raw.size()) return {};
    double sum = 0;
    for (size_t i = at; i < at + n; ++i)
      sum += std::abs(int(static_cast<unsigned char>(a.raw[i])) - int(static_cast<unsigned char>(b.raw[i])));
    out.push_back(sum / double(n));
    at += n;
  }
  return out;
}

// The bound on the mean difference of any plane. The libraries are the same, so
// the pictures come out equal in practice; the bound leaves room for a decoder
// that threads differently, not for a different frame or scaling.
constexpr double kMeanDiffMax = 2.0;

struct Video {
  std::string name;
  std::vector<std::string> args;  // ffmpeg arguments that make it (output appended)
  std::string from;               // or: a copy of the first `keep` of this corpus file
  double keep = 1.0;
  std::string seek = "1";
  enum class Want { Picture, Nothing, Either } want = Want::Picture;
  int turn = 0;  // MP4 only: degrees the track header tells players to turn the picture
};

// Writes a turn into the first track header of an MP4 (the way a phone marks a
// film shot upright), as the 2x2 rotation part of its display matrix.
void turnMp4(const std::string& path, int degrees) {
  std::string b = test::readFile(path);
  size_t at = b.find("tkhd");
  if (at == std::string::npos || b[at + 4] != 0) throw std::runtime_error("no version 0 track header in " + path);
  // type, version and flags, five 32-bit fields, 8 reserved, layer, group, volume, 2 reserved
  size_t matrix = at + 4 + 4 + 20 + 8 + 8;
  const int32_t one = 0x10000;
  int32_t a = 0, bb = 0, c = 0, d = 0;
  if (degrees == 90) bb = one, c = -one;
  if (degrees == 180) a = -one, d = -one;
  if (degrees == 270) bb = -one, c = one;
  const int32_t m[9] = {a, bb, 0, c, d, 0, 0, 0, 0x40000000};
  for (int i = 0; i < 9; ++i)
    for (int k = 0; k < 4; ++k) b[matrix + size_t(i) * 4 + size_t(k)] = char((uint32_t(m[i]) >> (24 - 8 * k)) & 0xff);
  test::writeFile(path, b);
}

std::vector<std::string> lavfi(const std::string& src, std::vector<std::string> codec) {
  std::vector<std::string> a = {"-f", "lavfi", "-i", src};
  a.insert(a.end(), codec.begin(), codec.end());
  return a;
}

class PictureCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(test::makeTempDir("mirvado-pictures"));
    const std::string d = *dir + "/";
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast"};
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    using W = Video::Want;
    videos = new std::vector<Video>{
        {"h264-320x240.mkv",
         with(lavfi("testsrc2=size=320x240:rate=25:duration=4", {"-f", "lavfi", "-i", "sine=duration=4"}),
              with(x264, {"-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}))},
        {"mpeg4-1920x800.mp4", lavfi("testsrc2=size=1920x800:rate=10:duration=2", {"-c:v", "mpeg4", "-q:v", "5"})},
        {"vp8-720x1280-portrait.webm",
         lavfi("testsrc2=size=720x1280:rate=10:duration=2", {"-c:v", "libvpx", "-deadline", "realtime", "-b:v", "1M"})},
        // Anamorphic: 720x576 shown at 16:9 (the aspect is in the stream, not the size).
        {"mpeg2-anamorphic.ts",
         lavfi("testsrc2=size=720x576:rate=25:duration=2", {"-c:v", "mpeg2video", "-aspect", "16:9"})},
        {"h264-444.mkv", lavfi("testsrc2=size=320x240:rate=25:duration=2", with(x264, {"-pix_fmt", "yuv444p"})), "",
         1.0, "0"},
        {"h264-10bit.mkv", lavfi("testsrc2=size=320x240:rate=25:duration=2", with(x264, {"-pix_fmt", "yuv420p10le"}))},
        {"h264-odd-333x187.mp4",
         lavfi("testsrc2=size=333x187:rate=25:duration=2", with(x264, {"-pix_fmt", "yuv444p"}))},
        // B-frames: the seek starts a little earlier for codecs that reorder.
        {"h264-bframes.mp4",
         lavfi("testsrc2=size=320x240:rate=25:duration=4", {"-c:v", "libx264", "-preset", "medium", "-bf", "3",
                                                            "-g", "50", "-pix_fmt", "yuv420p"}),
         "", 1.0, "2"},
        // Shot on a phone held upright or upside down: the track says how to turn it.
        {"turned-90.mp4", lavfi("testsrc2=size=320x240:rate=25:duration=2", with(x264, {"-pix_fmt", "yuv420p"})), "",
         1.0, "1", W::Picture, 90},
        {"turned-180.mp4", lavfi("testsrc2=size=320x240:rate=25:duration=2", with(x264, {"-pix_fmt", "yuv420p"})), "",
         1.0, "1", W::Picture, 180},
        {"turned-270.mp4", lavfi("testsrc2=size=320x240:rate=25:duration=2", with(x264, {"-pix_fmt", "yuv420p"})), "",
         1.0, "1", W::Picture, 270},
        {"mpeg1.mpg", lavfi("testsrc2=size=352x288:rate=25:duration=2", {"-c:v", "mpeg1video", "-f", "mpeg"})},
        {"wmv2.wmv", lavfi("testsrc2=size=320x240:rate=25:duration=2", {"-c:v", "wmv2"})},
        {"mjpeg.avi", lavfi("testsrc2=size=320x240:rate=25:duration=2", {"-c:v", "mjpeg"})},
        {"vp9.webm", lavfi("testsrc2=size=320x240:rate=25:duration=2",
                           {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"})},
        // A still picture stream first, as large as the film: it is the stream
        // taken (the first of equals), and it has no frame at 1 s.
        {"picture-first.mkv", {}, test::media().coverVideo, 1.0, "1", W::Nothing},
        {"picture-first-at-0.mkv", {}, test::media().coverVideo, 1.0, "0"},
        {"one-frame.mkv", lavfi("testsrc2=size=320x240:rate=25", with(x264, {"-frames:v", "1"})), "", 1.0, "0"},
        {"one-frame-seek-1.mkv", {}, d + "one-frame.mkv", 1.0, "1", W::Nothing},
        {"past-the-end.mkv", {}, d + "h264-320x240.mkv", 1.0, "60", W::Nothing},
        {"past-the-end.mp4", {}, d + "mpeg4-1920x800.mp4", 1.0, "3", W::Nothing},
        {"audio-only.mka", lavfi("sine=duration=2", {"-c:a", "aac"}), "", 1.0, "0", W::Nothing},
        {"audio-with-cover.mp3", {"-i", test::media().mp3, "-i", test::media().jpg, "-map", "0", "-map", "1", "-c",
                                  "copy", "-disposition:v", "attached_pic"},
         "", 1.0, "0", W::Either},
        {"cut-half.mkv", {}, d + "h264-320x240.mkv", 0.5, "1", W::Either},
        {"cut-head.mkv", {}, d + "h264-320x240.mkv", 0.02, "1", W::Either},
        {"cut-half.mp4", {}, d + "mpeg4-1920x800.mp4", 0.5, "0", W::Either},
        {"empty.mkv", {}, "", 0.0, "1", W::Nothing},
        {"text.avi", {}, "", -1.0, "1", W::Nothing},
        {"odd \n name 'q\" $x \xff.mkv", {}, d + "h264-320x240.mkv"},
    };
    for (auto& v : *videos) {
      std::string path = d + v.name;
      if (!v.args.empty()) {
        auto args = v.args;
        args.push_back(path);
        ffmpeg(args);
      } else if (v.keep < 0) {
        test::writeFile(path, "this is a text file, not a film\n");
      } else if (v.from.empty()) {
        test::writeFile(path, "");
      } else {
        std::string bytes = test::readFile(v.from);
        test::writeFile(path, bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * v.keep)));
      }
      if (v.turn) {
        turnMp4(path, v.turn);
        // The turn is really there, or the case would test nothing.
        auto r = platform::runProgram("ffprobe", {"-v", "error", "-show_entries", "stream_side_data=rotation", "-of",
                                                  "csv=p=0", path});
        if (!r || r->find(v.turn == 180 ? "180" : "90") == std::string::npos)
          throw std::runtime_error("no turn in " + path);
      }
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
  static inline std::string* dir = nullptr;
  static inline std::vector<Video>* videos = nullptr;
};

// Both pictures exist or neither does; existing ones match in size, format and
// (nearly) every pixel. Returns the largest mean plane difference.
double expectSamePicture(const std::string& mine, bool mineOk, const std::string& theirs, bool theirsOk,
                         int width, int height) {
  EXPECT_EQ(mineOk, theirsOk);
  if (!mineOk || !theirsOk) return 0;
  Decoded a = decode(mine), b = decode(theirs);
  EXPECT_EQ(a.width, width);
  EXPECT_EQ(a.height, height);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.pixFmt, b.pixFmt);
  EXPECT_EQ(a.pixFmt.substr(0, 4), "yuvj");  // full range, as the encoder takes it
  if (a.width != b.width || a.height != b.height || a.pixFmt != b.pixFmt) return 255;
  auto diffs = planeDifferences(a, b);
  EXPECT_EQ(diffs.size(), 3u);
  double worst = 0;
  for (double d : diffs) {
    EXPECT_LT(d, kMeanDiffMax);
    worst = std::max(worst, d);
  }
  return worst;
}

TEST_F(PictureCorpus, HelperPicturesMatchFfmpegs) {
  ProbePool pool(MIRVADO_PROBE_BIN, 1, 60s);
  const std::string out = *dir + "/out/";
  fs::create_directories(out);
  size_t made = 0, refused = 0, identical = 0;
  double worst = 0;
  for (const auto& v : *videos) {
    SCOPED_TRACE(v.name + " at " + v.seek);
    const std::string video = *dir + "/" + v.name;
    const std::string theirs = out + "ffmpeg-grab.jpg", mine = out + "helper-grab.jpg";
    fs::remove(theirs);
    fs::remove(mine);
    bool theirsOk = ffmpegGrab(video, v.seek, theirs);
    auto st = pool.grab(video, v.seek, mine, 60s);
    ASSERT_NE(st, ProbePool::Status::Unavailable);
    bool mineOk = st == ProbePool::Status::Ok;
    if (v.want != Video::Want::Either) {
      EXPECT_EQ(theirsOk, v.want == Video::Want::Picture);
    }
    double d = expectSamePicture(mine, mineOk, theirs, theirsOk, 1280, 720);
    if (!theirsOk) {
      ++refused;
      continue;
    }
    ++made;
    identical += test::readFile(mine) == test::readFile(theirs);
    // The poster from the same grab, both ways.
    const std::string theirsP = out + "ffmpeg-poster.jpg", mineP = out + "helper-poster.jpg";
    fs::remove(theirsP);
    fs::remove(mineP);
    bool theirsPOk = ffmpegPoster(theirs, theirsP);
    bool minePOk = pool.poster(theirs, mineP, 60s) == ProbePool::Status::Ok;
    EXPECT_TRUE(theirsPOk);
    double dp = expectSamePicture(mineP, minePOk, theirsP, theirsPOk, 600, 900);
    identical += minePOk && test::readFile(mineP) == test::readFile(theirsP);
    std::printf("  %-32s grab diff %.4f  poster diff %.4f\n", v.name.substr(0, 32).c_str(), d, dp);
    worst = std::max({worst, d, dp});
  }
  std::printf("  pictures made %zu, refused both ways %zu, byte-identical %zu of %zu, worst mean diff %.4f\n", made,
              refused, identical, made * 2, worst);
  RecordProperty("worst_mean_plane_difference", std::to_string(worst));
  EXPECT_GT(made, 10u);
  EXPECT_GT(refused, 3u);
  EXPECT_EQ(pool.started(), 1u);  // no file cost a helper
}

TEST_F(PictureCorpus, PosterFromPicturesOfOtherSizes) {
  // The poster is made from whatever picture it is given: portrait, tiny, odd.
  ProbePool pool(MIRVADO_PROBE_BIN, 1, 60s);
  struct Case {
    std::string size, ext;
  };
  const Case cases[] = {{"64x64", "jpg"}, {"2x2", "png"}, {"720x1280", "jpg"}, {"333x187", "png"}, {"4000x100", "jpg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size + "." + c.ext);
    const std::string in = *dir + "/src-" + c.size + "." + c.ext;
    // The smallest picture the test sources make: a plain colour.
    ffmpeg({"-f", "lavfi", "-i", (c.size == "2x2" ? "color=c=red:size=" : "testsrc2=size=") + c.size, "-frames:v",
            "1", in});
    const std::string theirs = *dir + "/p-ffmpeg.jpg", mine = *dir + "/p-helper.jpg";
    fs::remove(theirs);
    fs::remove(mine);
    bool theirsOk = ffmpegPoster(in, theirs);
    bool mineOk = pool.poster(in, mine, 60s) == ProbePool::Status::Ok;
    auto [w, h] = test::imageSize(theirs);
    expectSamePicture(mine, mineOk, theirs, theirsOk, w, h);
  }
}

TEST_F(PictureCorpus, HugePicturesAreRefusedBeforeTheyAreDecoded) {
  // A stream that claims a side ten times the largest allowed (a y4m header with
  // one gray frame), and a JPEG four times wider than allowed (near its format's
  // largest): refused, and the helper that refused them goes on.
  const std::string y4m = *dir + "/wide.y4m";
  const int wide = 163840;
  std::string frame(size_t(wide) * 2 * 3 / 2, '\x80');
  test::writeFile(y4m, "YUV4MPEG2 W" + std::to_string(wide) + " H2 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + frame);
  const std::string jpg = *dir + "/wide.jpg";
  ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=65000x16", "-frames:v", "1", jpg});
  ProbePool pool(MIRVADO_PROBE_BIN, 1, 60s);
  EXPECT_EQ(pool.grab(y4m, "0", *dir + "/wide-grab.jpg", 60s), ProbePool::Status::Failed);
  EXPECT_EQ(pool.poster(jpg, *dir + "/wide-poster.jpg", 60s), ProbePool::Status::Failed);
  EXPECT_EQ(pool.grab(*dir + "/h264-320x240.mkv", "1", *dir + "/after.jpg", 60s), ProbePool::Status::Ok);
  EXPECT_EQ(test::imageSize(*dir + "/after.jpg"), std::make_pair(1280, 720));
  EXPECT_EQ(pool.started(), 1u);
}

TEST_F(PictureCorpus, HelperThatFailsOnAPictureCostsOnlyThatPicture) {
  const std::string good = *dir + "/h264-320x240.mkv";
  const std::string bad = *dir + "/fault-me.mkv";
  test::copyFile(good, bad);
  const std::string goodImage = *dir + "/good.jpg";
  ASSERT_TRUE(ffmpegGrab(good, "1", goodImage));
  const std::string badImage = *dir + "/fault-me.jpg";
  test::copyFile(goodImage, badImage);
  struct Case {
    const char* fault;
  };
  const Case cases[] = {{"crash:fault-me"}, {"hang:fault-me"}, {"garbage:fault-me"}, {"flood:fault-me"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ::setenv("MIRVADO_PROBE_FAULT", c.fault, 1);
    ProbePool pool(MIRVADO_PROBE_BIN, 1, 60s);
    const std::string o = *dir + "/o.jpg";
    EXPECT_EQ(pool.grab(good, "1", o, 60s), ProbePool::Status::Ok);
    EXPECT_EQ(pool.grab(bad, "1", o, 1500ms), ProbePool::Status::Failed);
    EXPECT_EQ(pool.grab(good, "1", o, 60s), ProbePool::Status::Ok);
    EXPECT_EQ(pool.poster(badImage, o, 1500ms), ProbePool::Status::Failed);
    EXPECT_EQ(pool.poster(goodImage, o, 60s), ProbePool::Status::Ok);
    // A fault in the output's name counts too (the server names it after the row).
    EXPECT_EQ(pool.poster(goodImage, *dir + "/fault-me-out.jpg", 1500ms), ProbePool::Status::Failed);
    EXPECT_EQ(pool.probe(good).status, ProbePool::Status::Ok);
    EXPECT_EQ(pool.started(), 4u);  // one helper lost for each failed request, none for the rest
    EXPECT_TRUE(pool.available());
    ::unsetenv("MIRVADO_PROBE_FAULT");
  }
}

TEST_F(PictureCorpus, RequestsTheHelperWouldRefuseAreNotSent) {
  // Seeks the artwork code could format for absurd running times, and paths no
  // file can have: failed pictures, and the helper is not lost over them.
  ProbePool pool(MIRVADO_PROBE_BIN, 1, 60s);
  const std::string good = *dir + "/h264-320x240.mkv", o = *dir + "/refused.jpg";
  ASSERT_EQ(pool.grab(good, "1", o, 60s), ProbePool::Status::Ok);
  const std::string nul("/a\0b", 4);
  for (const std::string& seek : {std::string("inf"), std::string("nan"), std::string("-0"),
                                  std::string(13, '9'), std::string(3000, '9'), std::string("")}) {
    SCOPED_TRACE(seek.substr(0, 20));
    EXPECT_EQ(pool.grab(good, seek, o, 60s), ProbePool::Status::Failed);
  }
  EXPECT_EQ(pool.grab(good, "1", nul, 60s), ProbePool::Status::Failed);
  EXPECT_EQ(pool.grab("", "1", o, 60s), ProbePool::Status::Failed);
  EXPECT_EQ(pool.poster(nul, o, 60s), ProbePool::Status::Failed);
  EXPECT_EQ(pool.poster(o, "", 60s), ProbePool::Status::Failed);
  EXPECT_EQ(pool.grab(good, "1", o, 60s), ProbePool::Status::Ok);
  EXPECT_EQ(pool.started(), 1u);
}

// --- Artwork of a scan ---

class PictureScan : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = test::makeTempDir("mirvado-pictures-scan");
    root = tmp + "/Movies";
    for (const char* n : {"A.mkv", "B.mkv", "C.mkv"}) test::copyFile(test::media().video, root + "/" + n);
    // Named like a film, read by no one: no duration, so the grab seeks to 60 s.
    test::writeFile(root + "/Broken.mkv", "not a film at all");
    ffmpegLog = tmp + "/ffmpeg.log";
    fs::create_directories(tmp + "/bin");
    ffmpegTool = test::recordingTool(tmp + "/bin", "ffmpeg", findTool("ffmpeg"), ffmpegLog);
  }
  void TearDown() override {
    ::unsetenv("MIRVADO_PROBE_FAULT");
    lib.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  // A first scan into a fresh catalog (ids from 1 again) and images folder.
  void scan(const std::string& helper) {
    lib.reset();
    db.reset();
    fs::remove_all(tmp + "/data");
    fs::create_directories(tmp + "/data");
    auto s = store::Store::Open(tmp + "/data/mirvado.db");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    db = std::move(*s);
    ASSERT_TRUE(db->Exec2("INSERT INTO libraries(name,kind,path) VALUES(?,?,?)", {"Movies", "movies", root}));
    test::writeFile(ffmpegLog, "");
    lib = std::make_unique<Library>(*db, tmp + "/data");
    lib->setTools(findTool("ffprobe"), ffmpegTool);
    lib->setTmdbBases("http://127.0.0.1:9", "http://127.0.0.1:9");
    lib->setProbeHelper(helper);
    lib->setProbeHelpers(1);  // the helper counts below say which helper made what
    lib->setBackground(false);  // the pictures are made before ScanAll returns
    lib->setToolLimits(60s, 3s);
    lib->ScanAll();
  }
  std::pair<std::string, std::string> art(const std::string& name) {
    std::pair<std::string, std::string> out;
    (void)db->queryRow("SELECT poster,backdrop FROM items WHERE path=?", {root + "/" + name},
                       [&](const store::Row& r) { out = {r.text(0), r.text(1)}; });
    return out;
  }
  // Every row points at pictures that exist, of the right sizes.
  void expectPictures(const std::string& name) {
    SCOPED_TRACE(name);
    auto [poster, backdrop] = art(name);
    ASSERT_FALSE(backdrop.empty());
    ASSERT_FALSE(poster.empty());
    EXPECT_EQ(test::imageSize(backdrop), std::make_pair(1280, 720));
    EXPECT_EQ(test::imageSize(poster), std::make_pair(600, 900));
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(tmp + "/data/images", ec))
      if (e.path().string().find(".part") != std::string::npos) out.push_back(e.path().string());
    return out;
  }
  size_t ffmpegRuns() { return test::recordedRuns(ffmpegLog).size(); }

  std::string tmp, root, ffmpegLog, ffmpegTool;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Library> lib;
};

TEST_F(PictureScan, HelpersMakeThePicturesWithoutFfmpeg) {
  ASSERT_NO_FATAL_FAILURE(scan(MIRVADO_PROBE_BIN));
  for (const char* n : {"A.mkv", "B.mkv", "C.mkv"}) expectPictures(n);
  // The unreadable file has no pictures, and ffmpeg was not asked to try again.
  EXPECT_EQ(art("Broken.mkv"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(ffmpegRuns(), 0u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(lib->probePool()->started(), 1u);
}

TEST_F(PictureScan, WithoutHelpersFfmpegMakesThem) {
  struct Case {
    std::string helper;
  };
  const Case cases[] = {{""}, {tmp + "/bin/no-such-helper"}, {"/bin/true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    ASSERT_NO_FATAL_FAILURE(scan(c.helper));
    for (const char* n : {"A.mkv", "B.mkv", "C.mkv"}) expectPictures(n);
    EXPECT_EQ(art("Broken.mkv"), std::make_pair(std::string(), std::string()));
    // A grab and a poster for each film, one grab for the broken file; the
    // same arguments as ever.
    auto runs = test::recordedRuns(ffmpegLog);
    EXPECT_EQ(runs.size(), 7u);
    for (const auto& r : runs) {
      bool grab = std::find(r.begin(), r.end(), kGrabFilter) != r.end();
      bool poster = std::find(r.begin(), r.end(), kPosterGraph) != r.end();
      EXPECT_TRUE(grab != poster) << testing::PrintToString(r);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(PictureScan, AHelperLostOnAPictureLosesNothingElse) {
  // The ids follow the walk: A=1, B=2, Broken=3, C=4. Each fault hits one
  // picture of B: its grab (the output name) or its poster (the input name).
  struct Case {
    std::string fault;
    bool backdrop;  // B keeps its backdrop (only the poster failed)
  };
  const Case cases[] = {{"crash:/2-backdrop.part", false},
                        {"hang:/2-backdrop.part", false},
                        {"crash:/2-backdrop.jpg", true},
                        {"hang:/2-backdrop.jpg", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ::setenv("MIRVADO_PROBE_FAULT", c.fault.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(scan(MIRVADO_PROBE_BIN));
    int64_t bId = 0;
    (void)db->queryRow("SELECT id FROM items WHERE path=?", {root + "/B.mkv"},
                       [&](const store::Row& r) { bId = r.i64(0); });
    ASSERT_EQ(bId, 2);
    for (const char* n : {"A.mkv", "C.mkv"}) expectPictures(n);
    auto [poster, backdrop] = art("B.mkv");
    EXPECT_EQ(poster, "");
    EXPECT_EQ(!backdrop.empty(), c.backdrop);
    if (!backdrop.empty()) {
      EXPECT_EQ(test::imageSize(backdrop), std::make_pair(1280, 720));
    }
    EXPECT_EQ(ffmpegRuns(), 0u);  // a lost helper is a failed picture, not a reason to run ffmpeg
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(lib->probePool()->started(), 2u);
    EXPECT_TRUE(lib->probePool()->available());
  }
}

}  // namespace
}  // namespace mirvado::library
