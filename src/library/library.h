// The library scanner: one object per process that keeps the catalog in step with
// the library folders. It walks each library, turns every media file into its
// catalog rows (with their series, season and album parents), probes new and
// changed files (in helper processes, or with ffprobe), finds or makes their artwork with ffmpeg, looks
// movies and series up on TMDB, and sweeps the rows of files that are gone.
//
// Design: one scanner thread runs Watch(), and with it every pass and every
// writer; passes never overlap. Within a pass, the probes of new and changed
// files run on up to one worker per probe helper (see scan.cpp), and the rest of
// a file's work (frame grab, composed poster, TMDB lookup) follows its probe:
// inline at the end of the library pass, or, with the background queue on (the
// default), in the scan_jobs table, worked off by the queue's own threads
// (queue.cpp) while the catalog is already browsable. Other threads talk to the
// scanner only through State() (reads the published state under mu_) and Scan()
// (offers a wake signal to a one-slot queue and never waits). The catalog is
// written through Store::Exec2, one statement at a time, which serializes the
// writes of the scanner, probe and queue threads; no lock of ours is held while a
// file is handled, a tool runs or a request is made.
//
// Thread safety: State(), Scan(), queued() and stop() may be called from any
// thread. Every other operation runs on the scanner thread (or, in tests, on one
// thread at a time); the setters must be called before Watch() starts. probe(),
// artwork(), tmdb() and the functions they call are also run by the probe
// workers and queue threads: they touch only the store, the images folder, the
// probe pool and the HTTP client, all safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirvado::store {
class Store;
}

namespace mirvado::library {

class HttpClient;
class ProbePool;

// One row of `libraries`.
struct LibRow {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;  // "movies", "series" or "music"
  std::string Path;
};

// The values a writer hands to upsert; see the column list of `items`.
struct ItemRecord {
  std::string kind, key, title, year, overview, genres, rating, path, artist, album, poster,
      backdrop, subtitles, videoCodec, audioCodec, container;
  int64_t parent = 0;
  int season = 0, episode = 0, track = 0, runtime = 0;
  double duration = 0;
  int64_t size = 0, mtime = 0;
};

// An embedded picture of a music file.
struct Picture {
  std::string mime;
  std::string data;
};

// The published scan state.
struct ScanState {
  bool running = false;
  std::string status = "idle";
  int64_t progress = 0;
  int64_t total = 0;
  std::string lastRun;  // RFC 3339 in local time, "" before the first finished pass
  bool ffmpeg = false;  // both tools were found
  int64_t queued = 0;   // picture and lookup jobs waiting in the background queue
  // {"running","status","progress","total","last_run","ffmpeg","queued"}
  nlohmann::json toJson() const;
};

class Library {
 public:
  // Locates ffprobe and ffmpeg with findTool. `dataDir` holds the "images" folder.
  Library(store::Store& db, std::string dataDir);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // --- Settings for tests and tools; call before Watch() starts. ---
  void setTools(std::string ffprobe, std::string ffmpeg);
  void setImagesDir(std::string dir);
  void setToolLimits(std::chrono::milliseconds probe, std::chrono::milliseconds ffmpeg);
  // The probe helper (mirvado-probe); "" probes with ffprobe only. Default: the
  // helper beside the running executable, when it is there.
  void setProbeHelper(std::string path);
  // The most helpers at once (0, the default: one per core). Tests of a helper's
  // failure set 1 so that which helper serves a file is known.
  void setProbeHelpers(size_t n);
  const std::string& probeHelperPath() const { return probeHelper_; }
  // The helper pool, once the first probe has made it (tests and measurements).
  ProbePool* probePool() { return probePool_.get(); }
  // TMDB bases (scheme and host, no trailing "/"). Defaults: MIRVADO_TMDB_API_URL and
  // MIRVADO_TMDB_IMAGE_URL, else https://api.themoviedb.org and https://image.tmdb.org.
  void setTmdbBases(std::string api, std::string image);
  void setStartDelay(std::chrono::milliseconds d);
  // Called at the start of every library pass with the library's name (tests use
  // it to make a pass fail; nothing in the server sets it).
  void setPassHook(std::function<void(const std::string&)> hook);
  // On (the default): frame grabs, composed posters and TMDB lookups go to the
  // background queue and a pass ends when every row and probe value is written.
  // Off: they run at the end of each library pass, before it returns.
  void setBackground(bool on);
  const std::string& ffprobePath() const { return ffprobe_; }
  const std::string& ffmpegPath() const { return ffmpeg_; }

  // --- Any thread. ---
  ScanState State();
  // Wakes the watch loop: offers one signal; dropped when one is already pending.
  void Scan();
  // Ends Watch() after the file being handled (tests; the server never stops it).
  void stop();
  // Number of passes that have ended since construction.
  uint64_t passesDone() const { return passes_.load(); }
  // Picture and lookup jobs waiting in the background queue (as last counted)
  // and jobs being worked on now.
  int64_t queued() const { return queued_.load(); }
  int64_t working() const { return working_.load(); }

  // --- Scanner thread. ---
  // Waits the start delay, then runs a pass, then waits "scan_hours" hours or a
  // wake signal, and again. Returns only after stop().
  void Watch();
  // One pass over all libraries in id order; returns at once when one is running.
  void ScanAll();
  void scanLibrary(int64_t id, const std::string& name, const std::string& kind,
                   const std::string& path);
  void set(std::string status, int64_t progress, int64_t total);

  // Catalog writer.
  std::pair<int64_t, bool> upsert(const LibRow& lib, const ItemRecord& rec, int64_t stamp);
  void addMovie(const LibRow& lib, int64_t stamp, const std::string& path);
  void addEpisode(const LibRow& lib, int64_t stamp, const std::string& path);
  void addTrack(const LibRow& lib, int64_t stamp, const std::string& path);

  // Media probe: with the probe helpers when they can run, else with ffprobe.
  void probe(int64_t id, const std::string& path);

  // The subtitles value of a media file, with one folder listing per pass.
  std::string subtitlesOf(const std::string& mediaPath);

  // Artwork.
  std::string imgDir();
  void setArt(int64_t id, const std::string& poster, const std::string& backdrop);
  void artworkDir(int64_t id, const std::string& folder);
  void artwork(int64_t id, const std::string& path, bool ownFolder);
  void albumArt(int64_t albumId, const std::string& trackPath, const std::optional<Picture>& pic);

  // Metadata lookup. `kind` is "movie" or "tv".
  void tmdb(int64_t id, const std::string& kind, const std::string& title, const std::string& year);
  std::string download(const std::string& url, const std::string& name);

 private:
  struct Pass;      // one library pass's working state (scan.cpp)
  struct FollowUp;  // the work after a new or changed file's probe (scan.cpp)
  // The local-art half of artwork(): images beside the media only. True when a
  // backdrop was found (no frame grab needed).
  bool localArt(int64_t id, const std::string& path, bool ownFolder);
  // Probe a new or changed file now or on a probe worker, and remember what
  // follows it.
  void afterWrite(FollowUp f);
  void runFollowUp(const FollowUp& f);
  void shareEpisodeArt(int64_t episode, int64_t series, int64_t season);
  // True (and the stamp noted) when the pass loaded a row for `key` with this
  // size and time: the file is unchanged.
  bool unchangedFile(const std::string& key, int64_t size, int64_t mtime);
  // Unchanged-file stamps of the pass, written in batches; a failed batch is
  // retried row by row so the row that fails is the one named.
  void stampLater(int64_t id, const std::string& key);
  void flushStamps();
  // The background queue (queue.cpp).
  void ensureQueueTable();
  void enqueue(const std::vector<FollowUp>& work);
  void startWorkers();
  void stopWorkers();
  void workerLoop(bool lookups);
  bool runJob(bool lookups);
  void countQueued(bool logEmpty);

  // The HTTP client of the calling thread: its own when useHttpClient gave it
  // one (set to nullptr before that client goes), else the scanner's.
  static void useHttpClient(HttpClient* client);
  HttpClient& httpClient();

  // Runs ffmpeg with `args` whose last element is the output image; the image is
  // written beside it under a temporary name and renamed into place on success.
  bool runFfmpeg(std::vector<std::string> args);
  // The probe helper pool, made on first use; null when no helper is set.
  ProbePool* helperPool();
  // Marks the row with `key` as met by this pass (the writer could not go on, but
  // the row must not be swept as if its file were gone). A failed write is noted
  // with sweepProblem().
  void keepSeen(const LibRow& lib, const std::string& key, int64_t stamp);
  // Notes why the current library pass must not sweep: the first reason is kept
  // for the log line, later ones are counted.
  void sweepProblem(std::string reason);
  // The key of the file row that `path` gets in a library of `kind` ("" for a kind
  // that writes no rows).
  static std::string fileKey(const std::string& kind, const std::string& path);

  store::Store& db_;
  std::string dataDir_;
  std::string imagesDir_;
  std::string ffprobe_, ffmpeg_;
  std::chrono::milliseconds probeLimit_{120000}, ffmpegLimit_{300000};
  std::string probeHelper_;
  size_t probeHelpers_ = 0;
  std::mutex poolMu_;  // guards the making of probePool_
  std::unique_ptr<ProbePool> probePool_;  // made by the first probe (scanner thread)
  std::chrono::milliseconds startDelay_{3000};
  std::string tmdbApi_, tmdbImage_;
  std::unique_ptr<HttpClient> http_;
  std::function<void(const std::string&)> passHook_;
  bool background_ = true;
  Pass* pass_ = nullptr;  // the library pass in progress (scanner thread)

  // The background queue's threads and the jobs they hold now, by group (an
  // episode's series, else the item itself), under queueMu_.
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::vector<std::thread> workers_;
  std::unordered_set<int64_t> inFlight_;
  bool queueTable_ = false;
  bool queueStop_ = false;
  uint64_t queueGen_ = 0;  // moves on whenever work is queued or a job ends
  std::atomic<int64_t> queued_{0}, working_{0};

  // Sweep safety of the library pass in progress (scanner thread only).
  std::string sweepBlock_;
  int64_t sweepProblems_ = 0;

  // Series and season rows already written in the current library pass, by key.
  int64_t cacheStamp_ = 0;
  std::unordered_map<std::string, int64_t> seriesIds_, seasonIds_;

  // State below is protected by mu_.
  std::mutex mu_;
  bool running_ = false;
  std::string Status = "idle";
  int64_t Progress = 0;
  int64_t Total = 0;
  std::optional<std::chrono::system_clock::time_point> LastRun;

  // The wake queue (one slot) and the stop flag, protected by wakeMu_.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;
  bool stopping_ = false;
  std::atomic<bool> stopFlag_{false};
  std::atomic<uint64_t> passes_{0};
};

// --- Pure helpers, exposed for tests. ---

// The full path of a tool: beside the executable, in its "ffmpeg" subfolder, then
// on PATH; only a regular, executable file counts. "" when not found.
std::string findTool(const std::string& name);
std::string findToolIn(const std::string& name, const std::string& exeDir, const std::string& pathEnv);

// Hours between automatic passes: "scan_hours" as a positive decimal integer, else 6.
int scanHours(const std::string& setting);

// RFC 3339 in the local zone, whole seconds, "Z" for a zero offset.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// (size in bytes, modification time in Unix seconds); (0, 0) when unreadable.
std::pair<int64_t, int64_t> fileInfo(const std::string& path);

// The first folder/name+ext that is a regular file (links followed), names in
// order, each with .jpg .jpeg .png .webp.
std::string findImage(const std::string& folder, const std::vector<std::string>& names);
extern const std::vector<std::string> posterNames;
extern const std::vector<std::string> backdropNames;

// "png" when the MIME type contains png (any case), else "jpg".
std::string picExt(const Picture& pic);

// The `subtitles` value for a media file: "" or a compact JSON array of
// {"lang","path"} for the .srt/.vtt regular files whose names begin with its stem.
// The second form takes the names in the file's folder, sorted in byte order
// (folderNames); the first lists the folder itself.
std::string sidecarSubs(const std::string& mediaPath);
std::string sidecarSubs(const std::string& mediaPath, const std::vector<std::string>& folderNames);
// The names in a folder, sorted in byte order; none when it cannot be read whole.
std::optional<std::vector<std::string>> folderNames(const std::string& folder);
// The poster and backdrop found beside a media file ("" for none); `ownFolder`:
// the file has its folder to itself, so the folder's own pictures count too.
std::pair<std::string, std::string> localImages(const std::string& path, bool ownFolder);

// The four values read from ffprobe's JSON report; none when the text is not a
// JSON object.
struct ProbeInfo {
  double duration = 0;
  std::string videoCodec, audioCodec, container;
  bool operator==(const ProbeInfo&) const = default;
};
std::optional<ProbeInfo> parseProbe(std::string_view json);

// The values a TMDB search answer gives a row looked up with the parsed `title`
// and `year`; none when the answer is not JSON or has no result.
struct TmdbMatch {
  std::string title, year, overview, genres, rating, posterPath, backdropPath;
  bool operator==(const TmdbMatch&) const = default;
};
std::optional<TmdbMatch> parseTmdbAnswer(std::string_view body, const std::string& title,
                                         const std::string& year);

// The stored genre names for TMDB genre ids ("" for unknown ids).
std::string genreNames(const std::vector<int64_t>& ids);
// A TMDB vote average as stored: one decimal, halves to even; "" when not above 0.
std::string ratingText(double vote);
// name=value pairs sorted by name, form-encoded, joined with "&".
std::string formEncode(std::vector<std::pair<std::string, std::string>> params);

}  // namespace mirvado::library
