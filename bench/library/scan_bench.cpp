// Benchmark driver for the library scanner: opens (or creates) the database in a
// data folder, registers the three libraries of a generated tree on first use,
// runs one pass and prints its wall time. Run it twice on the same data folder for
// a first and an unchanged pass; wrap it in /usr/bin/time -v for peak memory.
//
//   scan_bench DATA_DIR LIBRARY_ROOT [--no-tools] [--probe-only] [--helper PATH] [--queue]
//
// LIBRARY_ROOT holds movies/, series/ and music/. --no-tools runs the pass without
// ffprobe and ffmpeg (to fill a catalog quickly before timing an unchanged pass,
// which runs no tool anyway). --probe-only runs no ffmpeg (no frame grabs or
// composed posters), so the pass is the catalog with its probe values. --helper
// probes with the probe helper at PATH (default: per-file ffprobe runs) and prints
// the peak resident memory of each helper (helper_peak_rss_kib=...). --queue
// leaves frame grabs, composed posters and lookups to the background queue and,
// after the pass, waits until it is empty (queue_seconds=..., counted from the
// end of the pass); without it they are done inside the pass.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "library/library.h"
#include "library/probe_pool.h"
#include "store/store.h"

using namespace mirvado;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR LIBRARY_ROOT [--no-tools] [--probe-only] [--helper PATH]\n",
                 argv[0]);
    return 2;
  }
  std::string data = argv[1], root = argv[2], helper;
  bool noTools = false, probeOnly = false, queue = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-tools") == 0) noTools = true;
    else if (std::strcmp(argv[i], "--probe-only") == 0) probeOnly = true;
    else if (std::strcmp(argv[i], "--helper") == 0 && i + 1 < argc) helper = argv[++i];
    else if (std::strcmp(argv[i], "--queue") == 0) queue = true;
  }
  std::filesystem::create_directories(data);
  auto db = store::Store::Open(data + "/mirvado.db");
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
    return 1;
  }
  auto& s = **db;
  if (s.queryInt("SELECT COUNT(*) FROM libraries").value().value_or(0) == 0) {
    for (const char* kind : {"movies", "series", "music"})
      (void)s.Exec2("INSERT INTO libraries(name,kind,path) VALUES(?,?,?)",
                    {kind, kind, root + "/" + kind});
  }
  library::Library lib(s, data);
  lib.setBackground(queue);
  lib.setProbeHelper(noTools ? "" : helper);
  if (noTools) lib.setTools("", "");
  if (probeOnly) lib.setTools(lib.ffprobePath(), "");
  if (!noTools && (lib.ffprobePath().empty() || (!probeOnly && lib.ffmpegPath().empty()))) {
    std::fprintf(stderr, "ffprobe/ffmpeg not found\n");
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  lib.ScanAll();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto items = s.queryInt("SELECT COUNT(*) FROM items WHERE kind IN ('movie','episode','track')");
  std::printf("pass_seconds=%.3f file_rows=%lld\n", secs,
              static_cast<long long>(items ? items->value_or(0) : -1));
  if (queue) {
    auto q0 = std::chrono::steady_clock::now();
    while (lib.queued() > 0 || lib.working() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("queue_seconds=%.3f\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - q0).count());
  }
  // The helpers' peak memory, read while they are still up.
  if (auto* pool = lib.probePool()) {
    for (int pid : pool->pids()) {
      std::ifstream st("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(st, line))
        if (line.rfind("VmHWM:", 0) == 0)
          std::printf("helper_peak_rss_kib=%lld\n", std::atoll(line.c_str() + 6));
    }
    std::printf("helpers_started=%llu\n", static_cast<unsigned long long>(pool->started()));
  }
  return 0;
}
