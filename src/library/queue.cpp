// The background queue: frame grabs, composed posters and TMDB lookups that a
// pass hands on once the catalog rows and their probe values are written.
//
// Design: the queue lives in the table scan_jobs, one row per catalog item
// (a newer job for the same item replaces the older one), so work left over when
// the process stops is found again by the next start's first pass. A job's row is
// removed only after its work is done; images are written under a temporary name
// and renamed into place before a row names them, so a row never points at a
// missing image, whenever the process stops. A job is a step:
//   "art"     artwork() of a movie or episode (a frame grab is due); an episode
//             then shares its art with its season and series; a movie then goes
//             on to "lookup" when a TMDB key is set;
//   "lookup"  tmdb() of a movie or series.
// Tool steps run on one thread per core, lookups on kLookupWorkers threads. Jobs
// are taken in the order they were queued (path order), and never two at once of
// one group (an episode's series, else the item), so that the first episode of a
// series still gives a season or series without art its picture, and a series
// lookup and its episodes' art do not race.
//
// Thread safety: the worker threads share only queueMu_'s state and the store.
// startWorkers/stopWorkers may be called from any thread but a worker.
#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "library/http_client.h"
#include "library/library.h"
#include "library/names.h"
#include "library/pass.h"
#include "store/store.h"

namespace mirvado::library {
namespace {

constexpr int kLookupWorkers = 2;
// Queue rows per INSERT statement (7 parameters each).
constexpr size_t kInsertBatch = 200;

store::Arg i64(int64_t v) { return store::Arg(static_cast<long long>(v)); }

}  // namespace

bool Library::localArt(int64_t id, const std::string& path, bool ownFolder) {
  auto [poster, backdrop] = localImages(path, ownFolder);
  setArt(id, poster, backdrop);
  return !backdrop.empty();
}

void Library::ensureQueueTable() {
  if (queueTable_) return;
  auto r = db_.Exec2(
      "CREATE TABLE IF NOT EXISTS scan_jobs ("
      "seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      "item_id INTEGER NOT NULL UNIQUE REFERENCES items(id) ON DELETE CASCADE,"
      "step TEXT NOT NULL,"
      "path TEXT NOT NULL DEFAULT '',"
      "own INTEGER NOT NULL DEFAULT 0,"
      "title TEXT NOT NULL DEFAULT '',"
      "year TEXT NOT NULL DEFAULT '')");
  if (!r) {
    log::printf("scan queue: {}", text::escapeControl(r.error().message));
    return;
  }
  queueTable_ = true;
}

void Library::enqueue(const std::vector<FollowUp>& work) {
  ensureQueueTable();
  if (!queueTable_) {
    // No table to keep the work in: it is done now, as without the queue.
    for (const auto& f : work) {
      if (stopFlag_) return;
      runFollowUp(f);
    }
    return;
  }
  bool lookups = !text::trimSpace(db_.Setting("tmdb_key", "")).empty();
  struct Job {
    int64_t id;
    const char* step;
    const FollowUp* f;
  };
  std::vector<Job> jobs;
  std::unordered_set<int64_t> waiting;  // series with an episode in the queue
  for (const auto& f : work) {
    switch (f.kind) {
      case FollowUp::Kind::Movie: {
        // The local art is part of the catalog; only the grab and the lookup wait.
        bool grab = !localArt(f.id, f.path, f.ownFolder) && !ffmpeg_.empty();
        if (grab)
          jobs.push_back({f.id, "art", &f});
        else if (lookups && !f.title.empty())
          jobs.push_back({f.id, "lookup", &f});
        break;
      }
      case FollowUp::Kind::Episode:
        // The first episode of a series (in path order) with art gives its season
        // and series theirs: once an episode of the series waits for a grab, the
        // later ones wait behind it, even those whose art is all local.
        if ((!localArt(f.id, f.path, false) && !ffmpeg_.empty()) || waiting.count(f.series)) {
          jobs.push_back({f.id, "art", &f});
          waiting.insert(f.series);
        } else {
          shareEpisodeArt(f.id, f.series, f.season);
        }
        break;
      case FollowUp::Kind::Series:
        if (lookups && !f.title.empty()) jobs.push_back({f.id, "lookup", &f});
        break;
      case FollowUp::Kind::Track:
        runFollowUp(f);
        break;
    }
  }
  for (size_t at = 0; at < jobs.size(); at += kInsertBatch) {
    size_t end = std::min(jobs.size(), at + kInsertBatch);
    std::string sql = "INSERT OR REPLACE INTO scan_jobs(item_id,step,path,own,title,year) VALUES";
    store::Args args;
    for (size_t i = at; i < end; ++i) {
      sql += i == at ? "(?,?,?,?,?,?)" : ",(?,?,?,?,?,?)";
      const auto& j = jobs[i];
      args.insert(args.end(), {i64(j.id), j.step, j.f->path, j.f->ownFolder, j.f->title, j.f->year});
    }
    if (auto r = db_.Exec2(sql, args); !r)
      log::printf("scan queue: {}", text::escapeControl(r.error().message));
  }
  if (!jobs.empty()) {
    countQueued(false);
    log::printf("scan queued {} picture and lookup jobs ({} waiting)", jobs.size(), queued_.load());
    {
      std::lock_guard l(queueMu_);
      ++queueGen_;
    }
    queueCv_.notify_all();
  }
}

void Library::countQueued(bool logEmpty) {
  auto n = db_.queryInt("SELECT COUNT(*) FROM scan_jobs");
  if (!n) return;
  int64_t now = n->value_or(0);
  int64_t before = queued_.exchange(now);
  if (logEmpty && now == 0 && before > 0) log::printf("scan queue empty");
}

void Library::startWorkers() {
  std::lock_guard l(queueMu_);
  if (!workers_.empty() || queueStop_) return;
  ensureQueueTable();
  if (!queueTable_) return;
  unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;
  for (unsigned i = 0; i < cores; ++i) workers_.emplace_back([this] { workerLoop(false); });
  for (int i = 0; i < kLookupWorkers; ++i) workers_.emplace_back([this] { workerLoop(true); });
  // Jobs left by an earlier run are counted (and so shown) from the start.
  countQueued(false);
}

void Library::stopWorkers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(queueMu_);
    queueStop_ = true;
    threads.swap(workers_);
  }
  queueCv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // stop() called from a job: the loop ends after it
    else
      t.join();
  }
}

void Library::workerLoop(bool lookups) {
  std::unique_ptr<HttpClient> client;
  try {
    if (lookups) client = std::make_unique<HttpClient>();
  } catch (...) {
    log::printf("scan error {}: {}", "queue", "no HTTP client");
    return;
  }
  useHttpClient(client.get());
  struct Unset {
    ~Unset() { useHttpClient(nullptr); }
  } unset;
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard l(queueMu_);
      if (queueStop_) return;
      gen = queueGen_;
    }
    bool did = false;
    // Nothing may end this loop but stop(): a failed job is logged and dropped.
    try {
      did = runJob(lookups);
    } catch (const std::exception& e) {
      log::printf("scan error {}: {}", "queue", text::escapeControl(e.what()));
    } catch (...) {
      log::printf("scan error {}: {}", "queue", "unknown failure");
    }
    if (did) continue;
    std::unique_lock l(queueMu_);
    // Woken by a pass that queued work or a job that ended (it may free a group
    // or hand a movie on to its lookup). The timeout only bounds a missed wake.
    queueCv_.wait_for(l, std::chrono::seconds(30), [&] { return queueStop_ || queueGen_ != gen; });
  }
}

bool Library::runJob(bool lookups) {
  struct Job {
    int64_t seq = 0, id = 0, parent = 0, group = 0;
    std::string step, path, title, year, kind;
    bool own = false;
  };
  std::optional<Job> job;
  {
    std::lock_guard l(queueMu_);
    if (queueStop_) return false;
    std::string busy;
    for (int64_t g : inFlight_) busy += (busy.empty() ? "" : ",") + std::to_string(g);
    // An episode's group is its series (the parent of its season), else itself.
    std::string sql =
        "SELECT j.seq,j.item_id,j.step,j.path,j.own,j.title,j.year,i.kind,COALESCE(i.parent_id,0),"
        "CASE WHEN i.kind='episode' THEN COALESCE((SELECT s.parent_id FROM items s WHERE s.id=i.parent_id),"
        "i.id) ELSE i.id END AS grp FROM scan_jobs j JOIN items i ON i.id=j.item_id WHERE j.step";
    sql += lookups ? "='lookup'" : "='art'";
    if (!busy.empty()) sql += " AND grp NOT IN (" + busy + ")";
    sql += " ORDER BY j.seq LIMIT 1";
    (void)db_.queryRow(sql, {}, [&](const store::Row& r) {
      Job j;
      j.seq = r.i64(0), j.id = r.i64(1), j.step = r.text(2), j.path = r.text(3), j.own = r.i64(4) != 0;
      j.title = r.text(5), j.year = r.text(6), j.kind = r.text(7), j.parent = r.i64(8), j.group = r.i64(9);
      job = std::move(j);
    });
    if (!job) return false;
    inFlight_.insert(job->group);
  }
  working_++;
  struct Release {
    Library& lib;
    int64_t group;
    ~Release() {
      {
        std::lock_guard l(lib.queueMu_);
        lib.inFlight_.erase(group);
        ++lib.queueGen_;
      }
      lib.working_--;
      lib.queueCv_.notify_all();
    }
  } release{*this, job->group};

  bool next = false;  // the job goes on to its lookup
  try {
    if (job->step == "art") {
      if (job->kind == "movie") {
        artwork(job->id, job->path, job->own);
        next = !job->title.empty() && !text::trimSpace(db_.Setting("tmdb_key", "")).empty();
      } else if (job->kind == "episode") {
        artwork(job->id, job->path, false);
        int64_t series = 0;
        (void)db_.queryRow("SELECT COALESCE(parent_id,0) FROM items WHERE id=?", {i64(job->parent)},
                           [&](const store::Row& r) { series = r.i64(0); });
        shareEpisodeArt(job->id, series, job->parent);
      }
    } else if (job->step == "lookup") {
      tmdb(job->id, job->kind == "series" ? "tv" : "movie", job->title, job->year);
    }
  } catch (const std::exception& e) {
    log::printf("scan error {}: {}", text::escapeControl(job->path), text::escapeControl(e.what()));
  } catch (...) {
    log::printf("scan error {}: {}", text::escapeControl(job->path), "unknown failure");
  }
  // Only this job's row: a newer job for the same item (its file changed again
  // meanwhile) has another seq and stays.
  if (next)
    (void)db_.Exec2("UPDATE scan_jobs SET step='lookup' WHERE seq=?", {i64(job->seq)});
  else
    (void)db_.Exec2("DELETE FROM scan_jobs WHERE seq=?", {i64(job->seq)});
  countQueued(true);
  return true;
}

}  // namespace mirvado::library
