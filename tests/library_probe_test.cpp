// The probe helpers: their conversation (a pure parser), the same four values as
// ffprobe on a corpus of generated media, and scans that go on when a helper
// crashes, hangs or answers garbage, or cannot run at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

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
using Status = ProbeMessage::Status;

}  // namespace

void PrintTo(const ProbeInfo& i, std::ostream* os) {
  *os << "{" << i.duration << ", \"" << i.videoCodec << "\", \"" << i.audioCodec << "\", \"" << i.container << "\"}";
}

namespace {

// --- The conversation ---

TEST(ProbeProtocol, Messages) {
  struct Case {
    std::string in;
    Status status;
    std::vector<std::string> fields;
    size_t used = 0;
  };
  const std::string big(kProbeFieldMax, 'x');
  const Case cases[] = {
      {"5:probe4:/a/b\n", Status::Complete, {"probe", "/a/b"}, 14},
      {"5:probe4:/a/b\nrest", Status::Complete, {"probe", "/a/b"}, 14},
      {"0:\n", Status::Complete, {""}, 3},
      {"5:a\nb:c\n", Status::Complete, {"a\nb:c"}, 8},  // a field holds any byte
      {std::string("3:\0\n\xff\n", 6), Status::Complete, {std::string("\0\n\xff", 3)}, 6},
      {"0000002:ab\n", Status::Complete, {"ab"}, 11},
      {"7:" + big.substr(0, 7) + "\n", Status::Complete, {big.substr(0, 7)}, 10},
      {"", Status::Incomplete, {}},
      {"5", Status::Incomplete, {}},
      {"5:", Status::Incomplete, {}},
      {"5:prob", Status::Incomplete, {}},
      {"5:probe", Status::Incomplete, {}},
      {"5:probe4:/a/b", Status::Incomplete, {}},
      {"\n", Status::Bad, {}},
      {"x\n", Status::Bad, {}},
      {":abc\n", Status::Bad, {}},
      {"5;probe\n", Status::Bad, {}},
      {"-1:a\n", Status::Bad, {}},
      {"5:probe \n", Status::Bad, {}},  // a sixth byte where the next length belongs
      {"12345678:", Status::Bad, {}},    // more digits than any length
      {std::to_string(kProbeFieldMax + 1) + ":", Status::Bad, {}},
      {"9999999:", Status::Bad, {}},  // ten times the largest field
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in.substr(0, 40)));
    auto m = parseProbeMessage(c.in);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.fields, c.fields);
    if (c.status == Status::Complete) {
      EXPECT_EQ(m.used, c.used);
    }
  }
  // The largest field is a message; a message with far more fields than allowed is not.
  auto m = parseProbeMessage(encodeProbeMessage({big}));
  EXPECT_EQ(m.status, Status::Complete);
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "1:a";
  EXPECT_EQ(parseProbeMessage(many + "\n").status, Status::Bad);
  EXPECT_EQ(parseProbeMessage(many).status, Status::Bad);  // known bad before the end
}

TEST(ProbeProtocol, EncodedMessagesReadBackAtEveryCut) {
  const std::vector<std::vector<std::string>> messages = {
      {"probe", "/media/Film (2001)/a b 'c\" $d\n.mkv"},
      {"probe", std::string("/x/\xff\xfe\x01\r\n\t.mp3")},
      {"ok", "4.000000", "h264", "aac", "matroska,webm"},
      {"fail", ""},
  };
  for (const auto& fields : messages) {
    std::string wire = encodeProbeMessage(fields);
    SCOPED_TRACE(testing::PrintToString(wire));
    for (size_t cut = 0; cut < wire.size(); ++cut)
      ASSERT_EQ(parseProbeMessage(std::string_view(wire).substr(0, cut)).status, Status::Incomplete) << cut;
    auto m = parseProbeMessage(wire + wire);
    ASSERT_EQ(m.status, Status::Complete);
    EXPECT_EQ(m.fields, fields);
    EXPECT_EQ(m.used, wire.size());
  }
}

TEST(ProbeProtocol, RequestsAndAnswers) {
  EXPECT_EQ(probeRequestPath({"probe", "/a"}), "/a");
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"probe"}, {"probe", ""}, {"probe", "/a", "x"}, {"PROBE", "/a"}, {"probe", std::string("/a\0b", 4)}}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(probeRequestPath(bad));
  }
  struct Case {
    std::vector<std::string> fields;
    std::optional<ProbeAnswer> want;
  };
  const Case cases[] = {
      {{"ok", "4.000000", "h264", "aac", "matroska,webm"}, ProbeAnswer{true, {4, "h264", "aac", "matroska,webm"}, ""}},
      {{"ok", "", "", "mp3", "mp3"}, ProbeAnswer{true, {0, "", "mp3", "mp3"}, ""}},
      // The duration follows the report's rule: a number or nothing.
      {{"ok", "N/A", "", "", "x"}, ProbeAnswer{true, {0, "", "", "x"}, ""}},
      {{"ok", "inf", "", "", ""}, ProbeAnswer{true, {0, "", "", ""}, ""}},
      {{"ok", "1e999", "", "", ""}, ProbeAnswer{true, {0, "", "", ""}, ""}},
      {{"ok", "2.5 ", "", "", ""}, ProbeAnswer{true, {0, "", "", ""}, ""}},
      {{"ok", "-1.500000", "", "", ""}, ProbeAnswer{true, {-1.5, "", "", ""}, ""}},
      {{"fail", "Invalid data"}, ProbeAnswer{false, {}, "Invalid data"}},
      {{"ok", "1", "a", "b"}, std::nullopt},
      {{"ok", "1", "a", "b", "c", "d"}, std::nullopt},
      {{"fail"}, std::nullopt},
      {{"ready", "1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fields));
    auto a = probeAnswer(c.fields);
    ASSERT_EQ(a.has_value(), c.want.has_value());
    if (!a) continue;
    EXPECT_EQ(a->ok, c.want->ok);
    EXPECT_EQ(a->info, c.want->info);
    EXPECT_EQ(a->reason, c.want->reason);
  }
}

TEST(ProbeProtocol, StreamChoice) {
  struct Case {
    std::vector<ProbeStream> streams;
    std::string video, audio;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{"video", "h264"}, {"audio", "aac"}}, "h264", "aac"},
      {{{"audio", "mp3"}, {"video", "mjpeg"}}, "", "mp3"},                      // cover picture only
      {{{"video", "png"}, {"video", "mjpeg"}, {"audio", "flac"}}, "", "flac"},
      {{{"video", "mjpeg"}, {"video", "mpeg4"}, {"video", "h264"}}, "mpeg4", ""},
      {{{"audio", "opus"}, {"audio", "aac"}, {"video", "vp9"}}, "vp9", "opus"},  // first of each
      {{{"subtitle", "subrip"}, {"data", ""}, {"Video", "h264"}}, "", ""},       // exact type only
      {{{"video", ""}, {"video", "h264"}, {"audio", ""}}, "", ""},               // unknown codecs count
  };
  for (const auto& c : cases) {
    ProbeInfo info;
    pickStreams(info, c.streams);
    SCOPED_TRACE(c.video + "/" + c.audio);
    EXPECT_EQ(info.videoCodec, c.video);
    EXPECT_EQ(info.audioCodec, c.audio);
  }
}

// --- The helper against ffprobe ---

void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> all = {"-nostdin", "-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  platform::RunOptions o;
  o.limit = 120s;
  auto r = platform::runProgram("ffmpeg", all, o);
  if (!r) throw std::runtime_error("ffmpeg failed: " + r.error().message + " for " + args.back());
}

std::optional<ProbeInfo> ffprobeInfo(const std::string& path) {
  auto out = platform::runProgram(
      findTool("ffprobe"),
      {"-v", "error", "-show_entries", "format=duration,format_name:stream=codec_type,codec_name", "-of",
       "json", path});
  if (!out) return std::nullopt;
  return parseProbe(*out);
}

// One corpus file: its name and the ffmpeg arguments that make it (the output
// path is appended), or how it is made from an earlier one.
struct CorpusFile {
  std::string name;
  std::vector<std::string> args;
  std::string from;    // copy the first `keep` parts of this file instead
  double keep = 1.0;
};

const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2"};
const std::vector<std::string> kAudio = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};

std::vector<std::string> av(std::vector<std::string> codecs) {
  std::vector<std::string> a = kVideo;
  a.insert(a.end(), kAudio.begin(), kAudio.end());
  a.insert(a.end(), {"-shortest"});
  a.insert(a.end(), codecs.begin(), codecs.end());
  return a;
}
std::vector<std::string> audio(std::vector<std::string> codecs) {
  std::vector<std::string> a = kAudio;
  a.insert(a.end(), codecs.begin(), codecs.end());
  return a;
}

class ProbeCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(test::makeTempDir("mirvado-probe-corpus"));
    const std::string d = *dir + "/";
    const std::string x264 = "libx264";
    std::vector<CorpusFile> files = {
        {"h264-aac.mkv", av({"-c:v", x264, "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"})},
        {"h264-aac.mp4", av({"-c:v", x264, "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"})},
        {"h264-aac-faststart.mp4", av({"-c:v", x264, "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                       "-movflags", "+faststart"})},
        {"mpeg4-pcm.mov", av({"-c:v", "mpeg4", "-c:a", "pcm_s16le"})},
        {"h264-aac.m4v", av({"-c:v", x264, "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mp4"})},
        {"mpeg4-mp3.avi", av({"-c:v", "mpeg4", "-c:a", "libmp3lame"})},
        {"vp8-vorbis.webm", av({"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libvorbis"})},
        {"vp9-opus.webm", av({"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"})},
        {"mpeg2-mp2.ts", av({"-c:v", "mpeg2video", "-c:a", "mp2"})},
        {"h264-ac3.m2ts", av({"-c:v", x264, "-preset", "ultrafast", "-c:a", "ac3", "-f", "mpegts", "-mpegts_m2ts_mode", "1"})},
        {"mpeg1-mp2.mpg", av({"-c:v", "mpeg1video", "-c:a", "mp2", "-f", "mpeg"})},
        {"mpeg2-ac3.mpeg", av({"-c:v", "mpeg2video", "-c:a", "ac3", "-f", "vob"})},
        {"wmv2-wmav2.wmv", av({"-c:v", "wmv2", "-c:a", "wmav2"})},
        {"video-only.mkv", [] {
           auto a = kVideo;
           a.insert(a.end(), {"-c:v", "mpeg4"});
           return a;
         }()},
        {"audio-only.mkv", audio({"-c:a", "aac"})},
        {"tone.mp3", audio({"-c:a", "libmp3lame"})},
        {"tone.m4a", audio({"-c:a", "aac"})},
        {"tone.aac", audio({"-c:a", "aac"})},
        {"tone.flac", audio({"-c:a", "flac"})},
        {"tone.ogg", audio({"-c:a", "libvorbis"})},
        {"flac-in.ogg", audio({"-c:a", "flac"})},
        {"tone.opus", audio({"-c:a", "libopus"})},
        {"tone.wav", audio({})},
        {"tone.wma", audio({"-c:a", "wmav2"})},
        // Cover pictures: attached picture streams that must not count as video.
        {"cover.mp3", [&] {
           return std::vector<std::string>{"-i", d + "tone.mp3", "-i", test::media().jpg, "-map", "0", "-map", "1",
                                           "-c", "copy", "-id3v2_version", "3", "-disposition:v", "attached_pic"};
         }()},
        {"cover.m4a", [&] {
           return std::vector<std::string>{"-i", d + "tone.m4a", "-i", test::media().jpg, "-map", "0", "-map", "1",
                                           "-c", "copy", "-disposition:v", "attached_pic"};
         }()},
        {"cover.flac", [&] {
           return std::vector<std::string>{"-i", d + "tone.flac", "-i", test::media().png, "-map", "0", "-map", "1",
                                           "-c", "copy", "-disposition:v", "attached_pic"};
         }()},
        {"cover-first.mkv", {}, test::media().coverVideo},
        // Broken files: empty, cut short, not media at all.
        {"empty.mkv", {}, "", 0},
        {"empty.mp3", {}, "", 0},
        {"cut.mkv", {}, d + "h264-aac.mkv", 0.5},
        {"cut.mp4", {}, d + "h264-aac.mp4", 0.5},
        {"cut-faststart.mp4", {}, d + "h264-aac-faststart.mp4", 0.3},
        {"cut.ts", {}, d + "mpeg2-mp2.ts", 0.4},
        {"cut.mp3", {}, d + "tone.mp3", 0.5},
        {"cut.flac", {}, d + "tone.flac", 0.02},
        {"cut.avi", {}, d + "mpeg4-mp3.avi", 0.1},
        {"text.avi", {}, "", -1},
        // A name with every awkward byte a file name may hold.
        {"odd \n name 'q\" $x \xff.mkv", {}, d + "h264-aac.mkv"},
    };
    for (auto& f : files) {
      std::string path = d + f.name;
      if (!f.args.empty()) {
        f.args.push_back(path);
        ffmpeg(f.args);
      } else if (f.keep < 0) {
        test::writeFile(path, "this is a text file, not a film\n");
      } else if (f.from.empty()) {
        test::writeFile(path, "");
      } else {
        std::string bytes = test::readFile(f.from);
        test::writeFile(path, bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * f.keep)));
      }
      paths->push_back(path);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
  static inline std::string* dir = nullptr;
  static inline std::vector<std::string>* paths = new std::vector<std::string>;
};

TEST_F(ProbeCorpus, HelperAnswersAsFfprobe) {
  ProbePool pool(MIRVADO_PROBE_BIN, 2, 60s);
  size_t probed = 0, failed = 0;
  for (const auto& path : *paths) {
    SCOPED_TRACE(test::readFile(path).empty() ? path + " (empty)" : path);
    auto want = ffprobeInfo(path);
    auto got = pool.probe(path);
    ASSERT_NE(got.status, ProbePool::Status::Unavailable);
    ASSERT_EQ(got.status == ProbePool::Status::Ok, want.has_value());
    if (!want) {
      ++failed;
      continue;
    }
    ++probed;
    EXPECT_EQ(got.info.duration, want->duration);  // exactly: the same text is read the same way
    EXPECT_EQ(got.info.videoCodec, want->videoCodec);
    EXPECT_EQ(got.info.audioCodec, want->audioCodec);
    EXPECT_EQ(got.info.container, want->container);
  }
  // The corpus holds both kinds, and no failure cost a helper.
  EXPECT_GT(probed, 0u);
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(pool.started(), 1u);
}

TEST_F(ProbeCorpus, HelpersServeManyThreadsAtOnce) {
  ProbePool pool(MIRVADO_PROBE_BIN, 2, 60s);
  std::map<std::string, std::optional<ProbeInfo>> want;
  for (const auto& p : *paths) want[p] = ffprobeInfo(p);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < paths->size(); ++i) {
        const auto& p = (*paths)[(i + static_cast<size_t>(t) * 7) % paths->size()];
        auto r = pool.probe(p);
        const auto& w = want.at(p);
        if ((r.status == ProbePool::Status::Ok) != w.has_value() || (w && r.info != *w)) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(pool.started(), 2u);  // never more helpers than the pool's size
  EXPECT_LE(pool.pids().size(), 2u);
}

TEST_F(ProbeCorpus, HelperThatEndedWhileIdleIsReplacedWithoutLosingTheFile) {
  ProbePool pool(MIRVADO_PROBE_BIN, 1, 60s);
  const std::string& path = paths->front();
  auto want = ffprobeInfo(path);
  ASSERT_TRUE(want);
  ASSERT_EQ(pool.probe(path).status, ProbePool::Status::Ok);
  auto pids = pool.pids();
  ASSERT_EQ(pids.size(), 1u);
  // Killed between requests (as the kernel's out-of-memory killer would); it is
  // reaped by the pool, not here, so it stays a zombie until the next request.
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pids[0]), &info, WEXITED | WNOWAIT), 0);  // gone, not reaped
  auto r = pool.probe(path);
  EXPECT_EQ(r.status, ProbePool::Status::Ok);
  EXPECT_EQ(r.info, *want);
  EXPECT_EQ(pool.started(), 2u);
  EXPECT_NE(pool.pids(), pids);
}

// --- Scans with helpers that fail ---

class ProbeScan : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = test::makeTempDir("mirvado-probe-scan");
    auto s = store::Store::Open(tmp + "/mirvado.db");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    db = std::move(*s);
    root = tmp + "/Movies";
    for (const char* n : {"A.mkv", "B.mkv", "C.mkv", "D.mkv"}) test::copyFile(test::media().video, root + "/" + n);
    ASSERT_TRUE(db->Exec2("INSERT INTO libraries(name,kind,path) VALUES(?,?,?)", {"Movies", "movies", root}));
    probeLog = tmp + "/ffprobe.log";
    fs::create_directories(tmp + "/bin");
    ffprobe = test::recordingTool(tmp + "/bin", "ffprobe", findTool("ffprobe"), probeLog);
  }
  void TearDown() override {
    ::unsetenv("MIRVADO_PROBE_FAULT");
    lib.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  // A scanner with the given helper, the recording ffprobe and no ffmpeg. One
  // helper at a time, so that the helper counts below say which one served a file.
  void makeLibrary(const std::string& helper) {
    lib = std::make_unique<Library>(*db, tmp + "/data");
    lib->setTools(ffprobe, "");
    lib->setTmdbBases("http://127.0.0.1:9", "http://127.0.0.1:9");
    lib->setProbeHelper(helper);
    lib->setProbeHelpers(1);
  }
  std::optional<ProbeInfo> values(const std::string& name) {
    std::optional<ProbeInfo> out;
    (void)db->queryRow("SELECT duration,video_codec,audio_codec,container FROM items WHERE path=?",
                       {root + "/" + name}, [&](const store::Row& r) {
                         out = ProbeInfo{r.f64(0), r.text(1), r.text(2), r.text(3)};
                       });
    return out;
  }
  size_t ffprobeRuns() { return test::recordedRuns(probeLog).size(); }

  std::string tmp, root, probeLog, ffprobe;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Library> lib;
};

TEST_F(ProbeScan, AFailingHelperCostsOnlyItsFile) {
  const auto want = ffprobeInfo(test::media().video);
  ASSERT_TRUE(want);
  struct Case {
    const char* fault;
  };
  // Garbage: not a message; flood: a message that would be fifteen times
  // longer than any answer, never finished.
  const Case cases[] = {{"crash:/B.mkv"}, {"hang:/B.mkv"}, {"garbage:/B.mkv"}, {"flood:/B.mkv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    (void)db->Exec2("DELETE FROM items", {});
    ::setenv("MIRVADO_PROBE_FAULT", c.fault, 1);
    makeLibrary(MIRVADO_PROBE_BIN);
    lib->setToolLimits(1500ms, 1500ms);
    lib->ScanAll();
    for (const char* ok : {"A.mkv", "C.mkv", "D.mkv"}) {
      SCOPED_TRACE(ok);
      auto v = values(ok);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *want);
    }
    // B is a failed probe: its row is there with nothing probed, as when ffprobe fails.
    auto b = values("B.mkv");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, ProbeInfo{});
    // The files after B were probed by a second helper, and ffprobe never ran.
    ASSERT_NE(lib->probePool(), nullptr);
    EXPECT_EQ(lib->probePool()->started(), 2u);
    EXPECT_TRUE(lib->probePool()->available());
    EXPECT_EQ(ffprobeRuns(), 0u);
  }
}

TEST_F(ProbeScan, HelperThatCannotRunFallsBackToFfprobe) {
  const auto want = ffprobeInfo(test::media().video);
  ASSERT_TRUE(want);
  struct Case {
    std::string helper;
  };
  // Missing; starts but ends before it greets.
  const Case cases[] = {{tmp + "/bin/no-such-helper"}, {"/bin/true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    (void)db->Exec2("DELETE FROM items", {});
    test::writeFile(probeLog, "");
    makeLibrary(c.helper);
    lib->ScanAll();
    for (const char* name : {"A.mkv", "B.mkv", "C.mkv", "D.mkv"}) {
      SCOPED_TRACE(name);
      auto v = values(name);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *want);
    }
    EXPECT_EQ(ffprobeRuns(), 4u);  // every file, with the same arguments as ever
    ASSERT_NE(lib->probePool(), nullptr);
    EXPECT_FALSE(lib->probePool()->available());
    EXPECT_EQ(lib->probePool()->started(), 0u);
  }
}

TEST(ProbePool, HelperThatNeverGreetsTurnsThePoolOff) {
  std::string dir = test::makeTempDir("mirvado-probe-silent");
  std::string silent = dir + "/silent-helper";
  test::writeFile(silent, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(silent, fs::perms(0755));
  ProbePool pool(silent, 2, 60s, 300ms);
  // Each request that found no helper tells the caller to probe some other way;
  // after three starts in a row without a greeting the pool stops trying.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pool.probe(test::media().video).status, ProbePool::Status::Unavailable);
    EXPECT_EQ(pool.available(), i < 2);
  }
  EXPECT_EQ(pool.started(), 0u);
  EXPECT_TRUE(pool.pids().empty());  // every silent helper was killed
  fs::remove_all(dir);
}

TEST_F(ProbeScan, HelperProbesEvenWithoutFfprobe) {
  makeLibrary(MIRVADO_PROBE_BIN);
  lib->setTools("", "");
  lib->ScanAll();
  auto v = values("C.mkv");
  ASSERT_TRUE(v);
  EXPECT_EQ(v, ffprobeInfo(test::media().video));
  EXPECT_EQ(lib->probePool()->started(), 1u);  // one helper served the whole serial scan
}

}  // namespace
}  // namespace mirvado::library
