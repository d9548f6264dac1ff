// Scan passes: ScanAll over every library, and one library's walk, per-file
// writing, sweep and last-scan stamp.
//
// Design: the walk collects every media path of the library first and sorts them
// in byte order; the files are then handled one at a time on this thread. The
// published state is updated under mu_ once per file and never held while a file
// is handled. A library whose own folder cannot be opened is not swept: a drive
// that is unplugged or a share that is offline must never empty the catalog.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "library/gofmt.h"
#include "library/library.h"
#include "library/names.h"
#include "store/store.h"

namespace mirvado::library {
namespace fs = std::filesystem;
namespace {

bool skippedFolder(std::string_view name) {
  std::string n = lowerText(name);
  return (!n.empty() && n.front() == '.') || n == "$recycle.bin" ||
         n == "system volume information" || n == "extras" || n == "featurettes" || n == "samples";
}

bool takenFile(const std::string& kind, std::string_view name) {
  std::string lower = lowerText(name);
  std::string_view ext = extOf(lower);
  if (kind == "music") return isAudioExt(ext);
  return isVideoExt(ext) && lower.find("sample") == std::string::npos;
}

// The error text of a failed folder open, in the form "open PATH: reason".
std::string openError(const std::string& path, const std::error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return fmt::format("open {}: {}", path, msg);
}

// Collects the media files below `dir`; folders that cannot be read are skipped.
void walk(const std::string& dir, const std::string& kind, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    std::string full = joinPath(dir, name);
    if (fs::is_directory(st)) {
      if (!skippedFolder(name)) walk(full, kind, out);
    } else if (takenFile(kind, name)) {
      out.push_back(std::move(full));
    }
  }
}

}  // namespace

void Library::ScanAll() {
  {
    std::lock_guard l(mu_);
    if (running_) return;
    running_ = true;
  }
  struct Done {
    Library& lib;
    ~Done() {
      {
        std::lock_guard l(lib.mu_);
        lib.running_ = false;
        lib.LastRun = std::chrono::system_clock::now();
        lib.Status = "idle";
      }
      lib.passes_++;
    }
  } done{*this};

  std::vector<LibRow> libs;
  auto q = db_.query("SELECT id,name,kind,path FROM libraries ORDER BY id", {},
                     [&](const store::Row& r) {
                       libs.push_back(LibRow{r.i64(0), r.text(1), r.text(2), r.text(3)});
                     });
  if (!q) return;
  for (const auto& l : libs) {
    if (stopFlag_) return;
    scanLibrary(l.ID, l.Name, l.Kind, l.Path);
  }
}

void Library::scanLibrary(int64_t id, const std::string& name, const std::string& kind,
                          const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();

  // Paths below the library are its stored path joined with the names below it.
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  LibRow lib{id, name, kind, root};

  std::vector<std::string> paths;
  if (!skippedFolder(baseName(root))) {
    std::error_code ec;
    fs::directory_iterator probeIt(root, ec);
    if (ec) {
      log::printf("scan error {}: {}", root, openError(root, ec));
      return;  // rows, images and last_scan stay as they are
    }
    walk(root, kind, paths);
  }
  std::sort(paths.begin(), paths.end());

  log::printf("scan {} ({}): {} files", quote(name), kind, paths.size());
  const int64_t total = static_cast<int64_t>(paths.size());
  for (int64_t i = 0; i < total; ++i) {
    if (stopFlag_) return;
    const std::string& p = paths[i];
    set(fmt::format("{}: {}", name, baseName(p)), i + 1, total);
    try {
      if (kind == "music")
        addTrack(lib, stamp, p);
      else if (kind == "movies")
        addMovie(lib, stamp, p);
      else if (kind == "series")
        addEpisode(lib, stamp, p);
    } catch (const std::exception& e) {
      log::printf("scan error {}: {}", p, e.what());
    } catch (...) {
      log::printf("scan error {}: {}", p, "unknown failure");
    }
  }

  auto lid = store::Arg(static_cast<long long>(id));
  (void)db_.Exec2(
      "DELETE FROM items WHERE library_id=? AND kind IN ('movie','episode','track') AND seen<>?",
      {lid, store::Arg(static_cast<long long>(stamp))});
  (void)db_.Exec2(
      "DELETE FROM items WHERE library_id=? AND kind IN ('season','album') AND id NOT IN (SELECT "
      "parent_id FROM items WHERE parent_id IS NOT NULL)",
      {lid});
  (void)db_.Exec2(
      "DELETE FROM items WHERE library_id=? AND kind='series' AND id NOT IN (SELECT parent_id FROM "
      "items WHERE parent_id IS NOT NULL)",
      {lid});
  (void)db_.Exec2("UPDATE libraries SET last_scan=datetime('now') WHERE id=?", {lid});

  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  log::printf("scan {} done in {}", quote(name), durationText(roundToSecond(took.count())));
}

}  // namespace mirvado::library
