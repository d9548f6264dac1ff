// The working state of one library pass, shared by the walk (scan.cpp), the
// writers (writer.cpp) and the background queue (queue.cpp). Internal to the
// library module.
//
// Thread safety: a Pass belongs to the scanner thread, except its probe queue,
// which the probe workers take from under `mu`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "library/library.h"

namespace mirvado::library {

// What follows the probe of a new or changed file (or, for a series, its row).
struct Library::FollowUp {
  enum class Kind { Movie, Episode, Track, Series };
  Kind kind = Kind::Movie;
  int64_t id = 0;
  std::string path;      // the media file (movie, episode, track)
  bool ownFolder = false;  // movie: lies in a folder of its own
  std::string title, year;  // movie, series: the parsed names the lookup searches for
  int64_t series = 0, season = 0;  // episode: its parents
  int64_t album = 0;               // track: its album
};

struct Library::Pass {
  int64_t stamp = 0;

  // The library's file rows as they were when the pass began, by key: a file
  // whose size and time match is unchanged and costs no row read.
  struct Known {
    int64_t id = 0, size = 0, mtime = 0;
  };
  std::unordered_map<std::string, Known> known;

  // Unchanged rows waiting for their stamp: (id, key).
  std::vector<std::pair<int64_t, std::string>> stamps;

  // Folder listings for the subtitle search, by folder (none: unreadable).
  std::unordered_map<std::string, std::optional<std::vector<std::string>>> folders;

  // New and changed files in path order, with what follows their probe.
  std::vector<FollowUp> follow;

  // Probes handed to the probe workers.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int64_t, std::string>> probes;
  bool closed = false;
  std::vector<std::thread> probers;
};

}  // namespace mirvado::library
