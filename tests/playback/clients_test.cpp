// Real clients against signed stream URLs: ffprobe (which seeks with ranges) and
// curl with ranges and conditional headers.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "http/date.h"
#include "platform/process.h"
#include "playback/media.h"
#include "support/media.h"

namespace mirvado::playback_test {
namespace {

class ClientsTest : public PlaybackFixture {
 protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    // ASSERT failures inside the base SetUp only return from that function, so this check keeps
    // the rest of the setup from running after one.
    if (HasFatalFailure()) return;
    clip_ = dir() + "/clip.webm";
    test::copyFile(webm(), clip_);
    // Pinning the modification time fixes the dates in the conditional cases: "at" equals it and
    // "before" is sixty seconds earlier.
    test::setMtime(clip_, kMtime);
    bytes_ = test::readFile(clip_);
    id_ = addItem({.path = clip_});
  }

  // Standard output of a run that must succeed.
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    auto r = platform::runProgram(program, args);
    // On failure run records a nonfatal failure and returns an empty string, so a failed ffprobe
    // makes json::parse throw instead of passing silently.
    EXPECT_TRUE(r) << program << ": " << (r ? "" : r.error().message);
    return r ? *r : "";
  }

  static constexpr int64_t kMtime = 1'700'000'000;
  std::string clip_;
  std::string bytes_;
  int64_t id_ = 0;
};

TEST_F(ClientsTest, FfprobeReadsTheSignedStream) {
  const std::string url = signedUrl("/stream/" + std::to_string(id_));
  auto local = json::parse(run("ffprobe", {"-v", "error", "-print_format", "json", "-show_format",
                                           "-show_streams", clip_}));
  auto remote = json::parse(run("ffprobe", {"-v", "error", "-print_format", "json", "-show_format",
                                            "-show_streams", url}));
  ASSERT_EQ(remote["streams"].size(), 2u);
  EXPECT_EQ(remote["streams"][0]["codec_name"], "vp8");
  EXPECT_EQ(remote["streams"][1]["codec_name"], "vorbis");
  // The local probe is the reference: both durations must match exactly as text.
  EXPECT_EQ(remote["format"]["duration"], local["format"]["duration"]);
  // ffprobe reports the duration as a string, hence stod; 4.0 is the clip's length from webm().
  EXPECT_NEAR(std::stod(remote["format"]["duration"].get<std::string>()), 4.0, 0.1);

  // Reading frames after a seek near the end needs ranged requests.
  std::string frames = run("ffprobe", {"-v", "error", "-read_intervals", "3.5%+0.2", "-select_streams",
                                       "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0", url});
  EXPECT_FALSE(frames.empty());
  // stod reads the first line only. The clip has a keyframe every 25 frames at 25 fps, one per
  // second, so a seek to 3.5 can start at the keyframe at 3.0, which is why the bound is 3.0.
  EXPECT_GE(std::stod(frames), 3.0) << frames;

  // An expired URL is refused, and ffprobe says so.
  auto bad = platform::runProgram("ffprobe", {"-v", "error", signedUrlAt("/stream/" + std::to_string(id_), 1)});
  // An expiry of 1 is long past, so the server refuses the URL and the ffprobe run is expected to
  // fail.
  EXPECT_FALSE(bad);
}

TEST_F(ClientsTest, CurlRangesAndConditions) {
  const std::string url = signedUrl("/stream/" + std::to_string(id_));
  const std::string out = dir() + "/out.bin";
  const std::string total = std::to_string(bytes_.size());
  auto curl = [&](std::vector<std::string> args) {
    // -D - sends the response headers to standard output, which run returns as head, while -o puts
    // the body in out.
    std::vector<std::string> all = {"-sS", "-o", out, "-D", "-", "--max-time", "30"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(url);
    std::filesystem::remove(out);  // curl writes no file for an answer without a body
    std::string head = run("curl", all);
    // No file means an empty body.
    return std::make_pair(head, std::filesystem::exists(out) ? test::readFile(out) : std::string());
  };
  const std::string at = http::formatHttpDate(kMtime);
  const std::string before = http::formatHttpDate(kMtime - 60);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string status;  // start of the status line
    std::string body;
  };
  const Case cases[] = {
      {"-r 0-99", {"-r", "0-99"}, "HTTP/1.1 206", bytes_.substr(0, 100)},
      {"-r 100-", {"-r", "100-"}, "HTTP/1.1 206", bytes_.substr(100)},
      {"-r beyond the end", {"-r", total + "-"}, "HTTP/1.1 416", ""},
      {"-z with the file's date", {"-z", at}, "HTTP/1.1 304", ""},
      {"-z with an earlier date", {"-z", before}, "HTTP/1.1 200", bytes_},
      {"If-Range with the date", {"-r", "0-9", "-H", "If-Range: " + at}, "HTTP/1.1 206", bytes_.substr(0, 10)},
      {"If-Range with another date", {"-r", "0-9", "-H", "If-Range: " + before}, "HTTP/1.1 200", bytes_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [head, body] = curl(c.args);
    // rfind at position 0 is a starts-with test on the first header line.
    EXPECT_EQ(head.rfind(c.status, 0), 0u) << head;
    // 416 answers are checked by status only.
    if (c.status != "HTTP/1.1 416") {
      EXPECT_EQ(body, c.body);
    }
  }
}

}  // namespace
}  // namespace mirvado::playback_test
