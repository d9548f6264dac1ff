// Scan passes: ScanAll over every library, and one library's walk, per-file
// writing, sweep and last-scan stamp.
//
// Design: the walk collects every media path of the library first and sorts them
// in byte order; the files are then handled one at a time on this thread. The
// published state is updated under mu_ once per file and never held while a file
// is handled.
//
// Speed of a pass. The library's file rows are read into a map first, so an
// unchanged file costs one stat and a share of a batched stamp update (one
// statement per kStampBatch rows). New and changed files are written at once; their
// probes go to one worker thread per probe helper (the pool is safe for
// concurrent requests) and each worker writes its values through Exec2 as they
// arrive. Without helpers the probe runs here, one ffprobe at a time. What must
// follow a probe (the frame grab seeks by the probed duration; the lookup must
// not be overwritten by a later grab) waits until every probe of the library has
// ended: then it runs here in path order, or, with the background queue on, goes
// to the queue (queue.cpp). Either way the sweep comes after every probe.
//
// The sweep rule. A row that is swept and its file found again later comes back
// with a new id, which orphans watch progress and image names, so a pass sweeps
// only when it is sure what is gone. The sweep of a library (and its last_scan
// stamp) is skipped, its rows kept as they are, and one line "scan NAME not
// swept: REASON" logged, when
//   - its own folder cannot be opened (an unplugged drive, an offline share);
//   - the walk met any folder or entry it could not read, or stopped early;
//   - a row it met could not be given this pass's stamp (busy, disk full, I/O
//     error: the update, rewrite or keep-seen write failed);
//   - the walk found no media file at all while the library has file rows (the
//     empty mount point of a drive that is not plugged in).
// An owner who really emptied a library removes the library. last_scan is left
// at the last pass that swept, so it always says when the catalog was last known
// to match the folder. A link whose target cannot be reached keeps its row; a
// file whose handling failed keeps its row too. Failed inserts do not block the
// sweep: there was no old row to lose.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "library/gofmt.h"
#include "library/library.h"
#include "library/names.h"
#include "library/pass.h"
#include "library/probe_pool.h"
#include "platform/regular.h"
#include "store/store.h"

namespace mirvado::library {
namespace fs = std::filesystem;
namespace {

// Unchanged-file stamps per statement: few enough for SQLite's parameter limit
// and a short hold of the write lock, many enough that 10 000 files take a few
// dozen statements.
constexpr size_t kStampBatch = 500;

bool skippedFolder(std::string_view name) {
  std::string n = lowerText(name);
  return (!n.empty() && n.front() == '.') || n == "$recycle.bin" ||
         n == "system volume information" || n == "extras" || n == "featurettes" || n == "samples";
}

bool mediaExt(const std::string& kind, std::string_view lowerName) {
  std::string_view ext = extOf(lowerName);
  return kind == "music" ? isAudioExt(ext) : isVideoExt(ext);
}

bool takenFile(const std::string& kind, std::string_view name) {
  std::string lower = lowerText(name);
  if (!mediaExt(kind, lower)) return false;
  return kind == "music" || lower.find("sample") == std::string::npos;
}

// A system error text as the log shows it: "no such file or directory".
std::string reasonText(const std::error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = text::asciiLower(msg.substr(0, 1))[0];
  return msg;
}

// The error text of a failed folder open, in the form "open PATH: reason".
std::string openError(const std::string& path, const std::error_code& ec) {
  return fmt::format("open {}: {}", path, reasonText(ec));
}

// What one walk of a library found.
struct WalkResult {
  std::vector<std::string> paths;  // media files to hand to the writer
  // Links with a media name whose target cannot be reached now (a drive that is
  // not mounted): their rows are kept as they are, not rewritten and not swept.
  std::vector<std::string> unreachable;
  std::string firstError;  // the first folder or entry that could not be read
  int64_t errors = 0;
};

void walkError(WalkResult& r, std::string what) {
  if (r.errors++ == 0) r.firstError = std::move(what);
}

// Collects the media files below `dir`. Only regular files are taken: a named
// pipe, socket or device with a media name is passed over (opening one would
// block). A link is taken when its own name passes and it resolves to a regular
// file whose name has a media extension of the library's kind too, so that a
// link named x.mkv that points at some other file is not cataloged. Links to
// folders are not entered. Every folder or entry that cannot be read is noted.
void walk(const std::string& dir, const std::string& kind, WalkResult& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    walkError(out, openError(dir, ec));
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::string full = joinPath(dir, name);
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) {
      walkError(out, fmt::format("stat {}: {}", full, reasonText(sec)));
      continue;
    }
    if (fs::is_directory(st)) {
      if (!skippedFolder(name)) walk(full, kind, out);
    } else if (fs::is_regular_file(st)) {
      if (takenFile(kind, name)) out.paths.push_back(std::move(full));
    } else if (fs::is_symlink(st)) {
      if (!takenFile(kind, name)) continue;
      auto target = platform::resolveLink(full);
      if (target.kind == platform::LinkTarget::Kind::Unavailable)
        out.unreachable.push_back(std::move(full));
      else if (target.kind == platform::LinkTarget::Kind::Regular &&
               mediaExt(kind, lowerText(text::baseName(target.path))))
        out.paths.push_back(std::move(full));
    }
  }
  if (ec) walkError(out, fmt::format("read {}: {}", dir, reasonText(ec)));
}

}  // namespace

void Library::stampLater(int64_t id, const std::string& key) {
  pass_->stamps.emplace_back(id, key);
  if (pass_->stamps.size() >= kStampBatch) flushStamps();
}

void Library::flushStamps() {
  auto& batch = pass_->stamps;
  if (batch.empty()) return;
  std::string sql = "UPDATE items SET seen=? WHERE id IN (";
  store::Args args;
  args.reserve(batch.size() + 1);
  args.emplace_back(static_cast<long long>(pass_->stamp));
  for (size_t i = 0; i < batch.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(static_cast<long long>(batch[i].first));
  }
  sql += ")";
  if (!db_.Exec2(sql, args)) {
    // The statement is all or nothing: stamp the rows one by one, so that every
    // row that can be stamped is, and the one that cannot is named.
    for (const auto& [id, key] : batch) {
      auto r = db_.Exec2("UPDATE items SET seen=? WHERE id=?",
                         {store::Arg(static_cast<long long>(pass_->stamp)), store::Arg(static_cast<long long>(id))});
      if (!r) sweepProblem(fmt::format("update {}: {}", key, r.error().message));
    }
  }
  batch.clear();
}

void Library::afterWrite(FollowUp f) {
  if (f.kind != FollowUp::Kind::Series) {
    ProbePool* pool = helperPool();
    if (pool && pool->available()) {
      Pass& p = *pass_;
      {
        std::lock_guard l(p.mu);
        p.probes.emplace_back(f.id, f.path);
      }
      p.cv.notify_one();
      if (p.probers.size() < pool->size()) {
        p.probers.emplace_back([this, &p] {
          for (;;) {
            std::pair<int64_t, std::string> job;
            {
              std::unique_lock l(p.mu);
              p.cv.wait(l, [&] { return p.closed || !p.probes.empty(); });
              if (p.probes.empty()) return;
              job = std::move(p.probes.front());
              p.probes.pop_front();
            }
            // A probe that fails in any way costs that file its values, never the
            // worker (the pass waits for every worker to end).
            try {
              probe(job.first, job.second);
            } catch (const std::exception& e) {
              log::printf("scan error {}: {}", text::escapeControl(job.second), text::escapeControl(e.what()));
            } catch (...) {
              log::printf("scan error {}: {}", text::escapeControl(job.second), "unknown failure");
            }
          }
        });
      }
    } else {
      probe(f.id, f.path);
    }
  }
  pass_->follow.push_back(std::move(f));
}

void Library::runFollowUp(const FollowUp& f) {
  auto id = store::Arg(static_cast<long long>(f.id));
  switch (f.kind) {
    case FollowUp::Kind::Movie:
      artwork(f.id, f.path, f.ownFolder);
      tmdb(f.id, "movie", f.title, f.year);
      break;
    case FollowUp::Kind::Episode:
      artwork(f.id, f.path, false);
      shareEpisodeArt(f.id, f.series, f.season);
      break;
    case FollowUp::Kind::Track:
      (void)db_.Exec2("UPDATE items SET poster=(SELECT poster FROM items WHERE id=?) WHERE id=?",
                      {store::Arg(static_cast<long long>(f.album)), id});
      break;
    case FollowUp::Kind::Series:
      tmdb(f.id, "tv", f.title, f.year);
      break;
  }
}

void Library::sweepProblem(std::string reason) {
  if (sweepProblems_++ == 0) sweepBlock_ = std::move(reason);
}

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
    // One library's failure must not cost the others their pass.
    try {
      scanLibrary(l.ID, l.Name, l.Kind, l.Path);
    } catch (const std::exception& e) {
      log::printf("scan error {}: {}", text::escapeControl(l.Path), text::escapeControl(e.what()));
    } catch (...) {
      log::printf("scan error {}: {}", text::escapeControl(l.Path), "unknown failure");
    }
  }
}

void Library::scanLibrary(int64_t id, const std::string& name, const std::string& kind,
                          const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  sweepBlock_.clear();
  sweepProblems_ = 0;
  if (passHook_) passHook_(name);

  Pass pass;
  pass.stamp = stamp;
  pass_ = &pass;
  // On every way out: no probe worker outlives the pass (on stop the probes not
  // started are dropped), and the writers work on their own again.
  struct EndPass {
    Library& lib;
    Pass& p;
    ~EndPass() {
      {
        std::lock_guard l(p.mu);
        if (lib.stopFlag_) p.probes.clear();
        p.closed = true;
      }
      p.cv.notify_all();
      for (auto& t : p.probers) t.join();
      p.probers.clear();
      lib.pass_ = nullptr;
    }
  } endPass{*this, pass};
  if (background_) startWorkers();

  // Paths below the library are its stored path joined with the names below it.
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  LibRow lib{id, name, kind, root};

  WalkResult found;
  if (!skippedFolder(text::baseName(root))) {
    std::error_code ec;
    fs::directory_iterator probeIt(root, ec);
    if (ec) {
      log::printf("scan error {}: {}", text::escapeControl(root),
                  text::escapeControl(openError(root, ec)));
      return;  // rows, images and last_scan stay as they are
    }
    walk(root, kind, found);
  }
  std::vector<std::string>& paths = found.paths;
  std::sort(paths.begin(), paths.end());

  log::printf("scan {} ({}): {} files", quote(name), text::escapeControl(kind), paths.size());
  // The rows as they are now; a failed read only costs speed (every file then
  // takes the row read of upsert).
  (void)db_.query("SELECT key,id,size,mtime FROM items WHERE library_id=? AND kind IN ('movie','episode','track')",
                  {store::Arg(static_cast<long long>(id))}, [&](const store::Row& r) {
                    pass.known.emplace(r.text(0), Pass::Known{r.i64(1), r.i64(2), r.i64(3)});
                  });
  const int64_t total = static_cast<int64_t>(paths.size());
  for (int64_t i = 0; i < total; ++i) {
    if (stopFlag_) return;
    const std::string& p = paths[i];
    set(fmt::format("{}: {}", name, text::baseName(p)), i + 1, total);
    try {
      if (kind == "music")
        addTrack(lib, stamp, p);
      else if (kind == "movies")
        addMovie(lib, stamp, p);
      else if (kind == "series")
        addEpisode(lib, stamp, p);
    } catch (const std::exception& e) {
      log::printf("scan error {}: {}", text::escapeControl(p), text::escapeControl(e.what()));
      keepSeen(lib, fileKey(kind, p), stamp);
    } catch (...) {
      log::printf("scan error {}: {}", text::escapeControl(p), "unknown failure");
      keepSeen(lib, fileKey(kind, p), stamp);
    }
  }
  flushStamps();
  for (const auto& p : found.unreachable) keepSeen(lib, fileKey(kind, p), stamp);

  // Every probe ends before what follows it starts, and before the sweep.
  {
    std::lock_guard l(pass.mu);
    pass.closed = true;
  }
  pass.cv.notify_all();
  for (auto& t : pass.probers) t.join();
  pass.probers.clear();
  if (background_) {
    enqueue(pass.follow);
  } else {
    for (const auto& f : pass.follow) {
      if (stopFlag_) return;
      try {
        runFollowUp(f);
      } catch (const std::exception& e) {
        log::printf("scan error {}: {}", text::escapeControl(f.path), text::escapeControl(e.what()));
      } catch (...) {
        log::printf("scan error {}: {}", text::escapeControl(f.path), "unknown failure");
      }
    }
  }

  // Sweep safety: rows are removed only when this pass has seen the whole tree
  // and marked every row it met. See the Design comment at the top.
  auto lid = store::Arg(static_cast<long long>(id));
  std::string block;
  if (found.errors > 0) {
    block = found.firstError;
    if (found.errors + sweepProblems_ > 1)
      block += fmt::format(" (and {} more problems)", found.errors + sweepProblems_ - 1);
  } else if (sweepProblems_ > 0) {
    block = sweepBlock_;
    if (sweepProblems_ > 1) block += fmt::format(" (and {} more problems)", sweepProblems_ - 1);
  } else if (paths.empty() && found.unreachable.empty()) {
    auto rows = db_.queryInt(
        "SELECT COUNT(*) FROM items WHERE library_id=? AND kind IN ('movie','episode','track')", {lid});
    if (!rows)
      block = "cannot count its rows: " + rows.error().message;
    else if (rows->value_or(0) > 0)
      block = fmt::format("no media file found, but the catalog holds {} of its files", **rows);
  }

  if (!block.empty()) {
    log::printf("scan {} not swept: {}", quote(name), text::escapeControl(block));
  } else {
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
  }

  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  log::printf("scan {} done in {}", quote(name), durationText(roundToSecond(took.count())));
}

}  // namespace mirvado::library
