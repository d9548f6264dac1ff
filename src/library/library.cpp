// The scanner object: construction and tool lookup, the published state, the wake
// queue and the watch loop.
//
// Design: the wake queue is one boolean slot under wakeMu_; Scan() sets it and
// notifies, the watch loop clears it when it takes it. A wake offered while a pass
// runs stays pending and starts exactly one further pass when the pass ends.
#include "library/library.h"

#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "library/http_client.h"
#include "library/names.h"
#include "library/probe_pool.h"
#include "platform/paths.h"
#include "store/store.h"

namespace mirvado::library {
namespace fs = std::filesystem;

nlohmann::json ScanState::toJson() const {
  return nlohmann::json{{"running", running}, {"status", status},     {"progress", progress},
                        {"total", total},     {"last_run", lastRun}, {"ffmpeg", ffmpeg},
                        {"queued", queued}};
}

namespace {

bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto p = st.permissions();
  return (p & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
         fs::perms::none;
}

}  // namespace

std::string findToolIn(const std::string& name, const std::string& exeDir, const std::string& pathEnv) {
  if (!exeDir.empty()) {
    for (const auto& c : {joinPath(exeDir, name), joinPath(joinPath(exeDir, "ffmpeg"), name)})
      if (isExecutableFile(c)) return c;
  }
  size_t start = 0;
  while (start <= pathEnv.size()) {
    size_t end = pathEnv.find(':', start);
    if (end == std::string::npos) end = pathEnv.size();
    std::string dir = pathEnv.substr(start, end - start);
    start = end + 1;
    // Relative entries (including the empty one, meaning ".") would make the
    // result depend on the working folder: not taken.
    if (dir.empty() || dir.front() != '/') continue;
    std::string c = joinPath(dir, name);
    if (isExecutableFile(c)) return c;
  }
  return "";
}

std::string findTool(const std::string& name) {
  std::string exe = platform::executablePath();
  std::string exeDir;
  if (!exe.empty()) exeDir = fs::path(exe).parent_path().string();
  return findToolIn(name, exeDir, platform::getEnv("PATH").value_or(""));
}

int scanHours(const std::string& s) {
  // A decimal integer with an optional sign and nothing else.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 6;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 6;
    v = v * 10 + (s[i] - '0');
    if (v > 1000000) v = 1000000;  // longer than any wait we could keep anyway
  }
  if (neg || v <= 0) return 6;
  return static_cast<int>(v);
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  off /= 60;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

Library::Library(store::Store& db, std::string dataDir)
    : db_(db),
      dataDir_(std::move(dataDir)),
      imagesDir_(joinPath(dataDir_, "images")),
      ffprobe_(findTool("ffprobe")),
      ffmpeg_(findTool("ffmpeg")),
      tmdbApi_(platform::getEnv("MIRVADO_TMDB_API_URL").value_or("https://api.themoviedb.org")),
      tmdbImage_(platform::getEnv("MIRVADO_TMDB_IMAGE_URL").value_or("https://image.tmdb.org")),
      http_(std::make_unique<HttpClient>()) {
  // The probe helper is looked for beside the executable only: it is part of the
  // server, not a tool the owner installs.
  if (std::string exe = platform::executablePath(); !exe.empty()) {
    std::string helper = joinPath(fs::path(exe).parent_path().string(), "mirvado-probe");
    if (isExecutableFile(helper)) probeHelper_ = helper;
  }
  while (!tmdbApi_.empty() && tmdbApi_.back() == '/') tmdbApi_.pop_back();
  while (!tmdbImage_.empty() && tmdbImage_.back() == '/') tmdbImage_.pop_back();
}

Library::~Library() { stopWorkers(); }

void Library::setTools(std::string ffprobe, std::string ffmpeg) {
  ffprobe_ = std::move(ffprobe);
  ffmpeg_ = std::move(ffmpeg);
}
void Library::setProbeHelper(std::string path) {
  probeHelper_ = std::move(path);
  probePool_.reset();
}
void Library::setProbeHelpers(size_t n) {
  probeHelpers_ = n;
  probePool_.reset();
}
void Library::setImagesDir(std::string dir) { imagesDir_ = std::move(dir); }
void Library::setToolLimits(std::chrono::milliseconds probe, std::chrono::milliseconds ffmpeg) {
  probeLimit_ = probe;
  ffmpegLimit_ = ffmpeg;
}
void Library::setTmdbBases(std::string api, std::string image) {
  tmdbApi_ = std::move(api);
  tmdbImage_ = std::move(image);
}
void Library::setStartDelay(std::chrono::milliseconds d) { startDelay_ = d; }
void Library::setPassHook(std::function<void(const std::string&)> hook) { passHook_ = std::move(hook); }
void Library::setBackground(bool on) { background_ = on; }

ScanState Library::State() {
  std::lock_guard l(mu_);
  ScanState s;
  s.running = running_;
  s.status = Status;
  s.progress = Progress;
  s.total = Total;
  s.lastRun = LastRun ? rfc3339Local(*LastRun) : "";
  s.ffmpeg = !ffmpeg_.empty() && !ffprobe_.empty();
  s.queued = queued_.load();
  return s;
}

void Library::set(std::string status, int64_t progress, int64_t total) {
  std::lock_guard l(mu_);
  Status = std::move(status);
  Progress = progress;
  Total = total;
}

void Library::Scan() {
  {
    std::lock_guard l(wakeMu_);
    if (wake_) return;  // a signal is already pending: the offer is dropped
    wake_ = true;
  }
  wakeCv_.notify_one();
}

void Library::stop() {
  {
    std::lock_guard l(wakeMu_);
    stopping_ = true;
  }
  stopFlag_ = true;
  wakeCv_.notify_all();
  stopWorkers();
}

void Library::Watch() {
  {
    std::unique_lock l(wakeMu_);
    if (wakeCv_.wait_for(l, startDelay_, [&] { return stopping_; })) return;
  }
  for (;;) {
    // Nothing may end this loop but stop(): a pass that fails in any way is
    // logged, and the next wake or timer starts a fresh one.
    try {
      ScanAll();
    } catch (const std::exception& e) {
      log::printf("scan error {}: {}", "pass", text::escapeControl(e.what()));
    } catch (...) {
      log::printf("scan error {}: {}", "pass", "unknown failure");
    }
    int hours = 6;
    try {
      hours = scanHours(db_.Setting("scan_hours", "6"));
    } catch (...) {
      // Defensive: the setting read does not throw today; 6 hours is its default.
    }
    std::unique_lock l(wakeMu_);
    wakeCv_.wait_for(l, std::chrono::hours(hours), [&] { return stopping_ || wake_; });
    if (stopping_) return;
    wake_ = false;  // the pending signal, if any, is taken and ignored
  }
}

}  // namespace mirvado::library
