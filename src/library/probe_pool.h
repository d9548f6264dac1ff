// A pool of long-lived probe helpers (mirvado-probe): each reads media with the
// FFmpeg libraries in its own process, so a demuxer that crashes or hangs on a
// hostile file costs one helper, not the server.
//
// Helpers are started when a request finds no idle one (never more than the
// pool's size), stay up between requests, and are ended with the pool. A request
// has a time limit; a helper that crashes, outlives the limit, or answers
// something that is not an answer is killed, the request is a failed probe, and
// the next request starts a fresh helper. A helper found gone when a request is
// sent to it (it ended while idle) is replaced and the request sent again once. When helpers cannot be started (the
// binary is missing, or repeatedly dies before it greets), the pool turns itself
// off and every request answers Unavailable, so the caller can fall back to
// per-file ffprobe runs.
//
// The same helpers make the frame grabs and composed posters (grab(), poster()),
// under the same rules: a helper that crashes or hangs on a picture is killed and
// the picture is a failure; Unavailable tells the caller to run ffmpeg instead.
//
// Thread safety: probe(), grab() and poster() may be called from any number of threads at once; each
// call has a helper to itself for the whole request, and waits for one when all
// are busy. No exception leaves them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/library.h"
#include "platform/child.h"

namespace mirvado::library {

class ProbePool {
 public:
  // `helper` is the helper's path, `size` the most helpers at once (at least 1),
  // `limit` the time one request may take, `startLimit` the time a new helper
  // has to greet (loading the FFmpeg libraries on a busy machine takes a while).
  ProbePool(std::string helper, size_t size, std::chrono::milliseconds limit,
            std::chrono::milliseconds startLimit = std::chrono::seconds(10));
  ~ProbePool();
  ProbePool(const ProbePool&) = delete;
  ProbePool& operator=(const ProbePool&) = delete;

  enum class Status {
    Ok,          // `info` holds the values
    Failed,      // the file could not be probed (as a failed ffprobe run)
    Unavailable  // no helper can be run: probe some other way
  };
  struct Result {
    Status status = Status::Unavailable;
    ProbeInfo info;
  };
  Result probe(const std::string& path) noexcept;
  // The frame grab and the composed poster (see probe_protocol.h): Ok when the
  // helper wrote `output`. `limit` is the time the picture may take.
  Status grab(const std::string& video, const std::string& seek, const std::string& output,
              std::chrono::milliseconds limit) noexcept;
  Status poster(const std::string& image, const std::string& output, std::chrono::milliseconds limit) noexcept;

  bool available();
  // The most helpers at once.
  size_t size() const { return slots_.size(); }
  // Helpers started so far, successful greetings only (for tests and measurements).
  uint64_t started();
  // Process ids of the helpers that are up now.
  std::vector<int> pids();

 private:
  struct Slot {
    std::optional<platform::Child> child;
    bool busy = false;
  };
  // Starts a helper and waits for its greeting; the error says why not.
  std::optional<platform::Child> startHelper(std::string& error);
  // One request (its wire bytes) and the answer's fields. `isAnswer` tells an
  // answer to this request from garbage; `what` names the file for the log.
  struct Exchange {
    std::string request, what;
    std::chrono::milliseconds limit;
    bool (*isAnswer)(const std::vector<std::string>&);
  };
  // Ok with the answer in `answer`, Failed (the helper was killed) or Unavailable.
  Status call(const Exchange& x, std::vector<std::string>& answer) noexcept;
  // One request on a slot's helper. `stale` is set when the helper had already
  // ended before the request (the caller tries once more with a fresh one).
  Status callOnce(const Exchange& x, std::vector<std::string>& answer, bool& stale);
  Status ask(platform::Child& child, const Exchange& x, std::vector<std::string>& answer, bool& killIt,
             bool& stale);

  const std::string helper_;
  const std::chrono::milliseconds limit_, startLimit_;

  std::mutex mu_;  // guards everything below
  std::condition_variable idle_;
  std::vector<Slot> slots_;
  bool off_ = false;
  int startFailures_ = 0;  // in a row
  uint64_t started_ = 0;
};

}  // namespace mirvado::library
