// Playback test media and fixture: see media.h.
#include "playback/media.h"

#include <stdexcept>

#include "platform/process.h"
#include "support/media.h"

namespace mirvado::playback_test {

const std::string& webm() {
  // A function-local static: ffmpeg runs on the first call only, later calls return the same path,
  // and C++ makes that first initialization thread safe.
  static const std::string path = [] {
    std::string out = test::makeTempDir("mirvado-webm") + "/clip.webm";
    platform::RunOptions o;
    o.limit = std::chrono::seconds(120);
    auto r = platform::runProgram(
        "ffmpeg",
        {"-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
         "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=4", "-c:v", "libvpx", "-b:v", "300k", "-g", "25", "-c:a",
         "libvorbis", "-shortest", out},
        o);
    // Throwing leaves the static uninitialized, so the next call runs ffmpeg again.
    if (!r) throw std::runtime_error("ffmpeg failed: " + r.error().message);
    return out;
  }();
  return path;
}

void PlaybackFixture::SetUp() {
  ServerFixture::SetUp();
  if (HasFatalFailure()) return;
  files_ = ctx().DataDir + "/files";
  std::filesystem::create_directories(files_);
  exec("INSERT INTO libraries(name,kind,path) VALUES('Movies','movie',?)", {files_});
  // MAX(id) reads back the library just inserted; addItem attaches every item to it.
  library_ = count("SELECT MAX(id) FROM libraries");
}

int64_t PlaybackFixture::addItem(const Row& row) {
  // A process-wide counter gives every row a distinct key, key-0, key-1 and so on, across fixtures
  // and tests.
  static std::atomic<int> n{0};
  exec("INSERT INTO items(library_id,kind,title,path,poster,backdrop,subtitles,duration,key) "
       "VALUES(?,?,?,?,?,?,?,?,?)",
       {library_, row.kind, "Title", row.path, row.poster, row.backdrop, row.subtitles,
        row.duration, "key-" + std::to_string(n++)});
  return count("SELECT MAX(id) FROM items");
}

std::string PlaybackFixture::signedUrl(const std::string& path, int64_t ttl) {
  // The expiry is ttl seconds after the current Unix time.
  return signedUrlAt(path, api::unixNow() + ttl);
}

std::string PlaybackFixture::signedUrlAt(const std::string& path, int64_t expiry) {
  // url("") gives the server's base, so the signed URL is absolute.
  return api::signedURLAt(ctx().StreamKeys.get(), url(""), path, expiry);
}

}  // namespace mirvado::playback_test
