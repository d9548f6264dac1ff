// Benchmark of the frame grab and composed poster: per video, the two pictures
// made by one long-lived probe helper against the same two pictures made by two
// ffmpeg runs (the fall-back), side by side on the same generated videos, and the
// helper's peak resident memory afterwards.
//
//   pictures_bench WORK_DIR HELPER [ROUNDS]
//
// WORK_DIR gets a few generated videos (h264 at 320x240 and 1280x720, mpeg4 at
// 1920x800); each round makes the pictures of every video both ways. Prints the
// mean time per video each way, their ratio, and helper_peak_rss_kib.
// Built with:  cmake -DMIRVADO_BENCH=ON ... && cmake --build BUILD --target pictures_bench
// and run as:  BUILD/bench/pictures_bench /tmp/pictures-bench BUILD/mirvado-probe 5
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/probe_pool.h"
#include "library/probe_protocol.h"
#include "platform/process.h"

using namespace mirvado;
using Clock = std::chrono::steady_clock;

namespace {

bool run(const std::vector<std::string>& args) {
  platform::RunOptions o;
  o.limit = std::chrono::minutes(5);
  return platform::runProgram("ffmpeg", args, o).has_value();
}

long peakRssKib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WORK_DIR HELPER [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], helper = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::filesystem::create_directories(dir);
  struct Source {
    std::string name, lavfi;
    std::vector<std::string> codec;
  };
  const Source sources[] = {
      {"small.mkv", "testsrc2=size=320x240:rate=25:duration=20", {"-c:v", "libx264", "-preset", "veryfast"}},
      {"hd.mp4", "testsrc2=size=1280x720:rate=25:duration=20", {"-c:v", "libx264", "-preset", "veryfast"}},
      {"wide.avi", "testsrc2=size=1920x800:rate=25:duration=20", {"-c:v", "mpeg4", "-q:v", "4"}},
  };
  std::vector<std::string> videos;
  for (const auto& s : sources) {
    std::string path = dir + "/" + s.name;
    if (!std::filesystem::exists(path)) {
      std::vector<std::string> a = {"-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i", s.lavfi};
      a.insert(a.end(), s.codec.begin(), s.codec.end());
      a.push_back(path);
      if (!run(a)) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        return 1;
      }
    }
    videos.push_back(path);
  }
  const std::string seek = "5";  // a quarter of the 20 s, as the scanner picks it
  const std::string grab = dir + "/grab.jpg", poster = dir + "/poster.jpg";

  library::ProbePool pool(helper, 1, std::chrono::minutes(5));
  // The helper's start is paid once per helper, not per picture: start it first.
  if (pool.grab(videos[0], seek, grab, std::chrono::minutes(5)) != library::ProbePool::Status::Ok) {
    std::fprintf(stderr, "helper cannot make pictures\n");
    return 1;
  }
  double helperTime = 0, ffmpegTime = 0;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& v : videos) {
      auto t0 = Clock::now();
      failures += pool.grab(v, seek, grab, std::chrono::minutes(5)) != library::ProbePool::Status::Ok;
      failures += pool.poster(grab, poster, std::chrono::minutes(5)) != library::ProbePool::Status::Ok;
      auto t1 = Clock::now();
      failures += !run({"-nostdin", "-y", "-v", "error", "-ss", seek, "-i", v, "-frames:v", "1", "-vf",
                        library::kGrabFilter, "-q:v", "3", grab});
      failures += !run({"-nostdin", "-y", "-v", "error", "-i", grab, "-filter_complex", library::kPosterGraph,
                        "-q:v", "3", poster});
      auto t2 = Clock::now();
      helperTime += seconds(t1 - t0);
      ffmpegTime += seconds(t2 - t1);
    }
  }
  const double n = static_cast<double>(rounds) * static_cast<double>(videos.size());
  std::printf("videos=%zu rounds=%d failures=%d\n", videos.size(), rounds, failures);
  std::printf("helper_s_per_video=%.4f ffmpeg_s_per_video=%.4f ffmpeg_over_helper=%.2f\n", helperTime / n,
              ffmpegTime / n, ffmpegTime / helperTime);
  for (int pid : pool.pids()) std::printf("helper_peak_rss_kib=%ld\n", peakRssKib(pid));
  return failures == 0 ? 0 : 1;
}
