// The catalog writer: one media file into its rows (movie; episode under season
// under series; track under album), with the unchanged-file rule and the order of
// probe, artwork and lookup for new and changed files.
//
// Called by a library pass (pass_ set), a writer looks the file up in the rows
// the pass loaded first: an unchanged file costs one stat, no subtitle listing,
// no tag read and no row read, and its stamp is written later in a batch. A new or
// changed file is written at once and handed to afterWrite (scan.cpp), which
// probes it and keeps what follows the probe. Called on its own (tests, tools), a
// writer does everything in order before it returns.
#include "library/library.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "library/names.h"
#include "library/pass.h"
#include "library/tags.h"
#include "platform/regular.h"
#include "store/store.h"

namespace mirvado::library {
namespace fs = std::filesystem;

std::pair<int64_t, int64_t> fileInfo(const std::string& path) {
  auto f = platform::statFile(path);
  if (!f) return {0, 0};
  return {f->size, f->mtime};
}

namespace {

store::Arg parentArg(int64_t parent) {
  if (parent <= 0) return store::Arg(nullptr);
  return store::Arg(static_cast<long long>(parent));
}

store::Arg i64(int64_t v) { return store::Arg(static_cast<long long>(v)); }

// The fields every media file's row starts from: kind, key, path, size and mtime.
ItemRecord fileRecord(std::string kind, std::string key, const std::string& path) {
  ItemRecord r;
  r.kind = std::move(kind);
  r.key = std::move(key);
  r.path = path;
  std::tie(r.size, r.mtime) = fileInfo(path);
  return r;
}

}  // namespace

void Library::keepSeen(const LibRow& lib, const std::string& key, int64_t stamp) {
  auto r = db_.Exec2("UPDATE items SET seen=? WHERE library_id=? AND key=?",
                     {i64(stamp), i64(lib.ID), key});
  if (!r) sweepProblem(fmt::format("update {}: {}", key, r.error().message));
}

bool Library::unchangedFile(const std::string& key, int64_t size, int64_t mtime) {
  if (!pass_) return false;
  auto it = pass_->known.find(key);
  if (it == pass_->known.end()) return false;
  const auto& k = it->second;
  if (k.mtime != mtime || k.size != size || mtime == 0) return false;
  stampLater(k.id, key);
  return true;
}

std::string Library::fileKey(const std::string& kind, const std::string& path) {
  if (kind == "movies") return "m:" + lowerText(path);
  if (kind == "series") return "e:" + lowerText(path);
  if (kind == "music") return "t:" + lowerText(path);
  return "";
}

std::pair<int64_t, bool> Library::upsert(const LibRow& lib, const ItemRecord& r, int64_t stamp) {
  int64_t id = 0, mtime = 0, size = 0;
  auto found = db_.queryRow("SELECT id,mtime,size FROM items WHERE library_id=? AND key=?",
                            {i64(lib.ID), r.key}, [&](const store::Row& row) {
                              id = row.i64(0);
                              mtime = row.i64(1);
                              size = row.i64(2);
                            });
  if (!found) {
    // The lookup itself failed (not "no such row"): we cannot tell new from old, so
    // write nothing, but keep the row out of this pass's sweep.
    keepSeen(lib, r.key, stamp);
    return {0, false};
  }
  std::string sortTitle = lowerText(r.title);
  if (!*found) {
    auto ins = db_.Exec2(
        "INSERT INTO items(library_id,kind,parent_id,title,sort_title,year,overview,genres,rating,"
        "runtime,duration,season,episode,track,artist,album,path,size,mtime,video_codec,audio_codec,"
        "container,poster,backdrop,subtitles,key,seen)"
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {i64(lib.ID), r.kind, parentArg(r.parent), r.title, sortTitle, r.year, r.overview, r.genres,
         r.rating, r.runtime, r.duration, r.season, r.episode, r.track, r.artist, r.album, r.path,
         i64(r.size), i64(r.mtime), r.videoCodec, r.audioCodec, r.container, r.poster, r.backdrop,
         r.subtitles, r.key, i64(stamp)});
    if (!ins) {
      log::printf("insert {}: {}", text::escapeControl(r.key), text::escapeControl(ins.error().message));
      return {0, false};
    }
    return {ins->lastInsertId, true};
  }
  // A failed write below leaves the row without this pass's stamp although its
  // file is here: the pass must then not sweep (see scan.cpp).
  if (r.mtime == mtime && r.size == size && r.mtime != 0) {
    auto st = db_.Exec2("UPDATE items SET seen=? WHERE id=?", {i64(stamp), i64(id)});
    if (!st) sweepProblem(fmt::format("update {}: {}", r.key, st.error().message));
    return {id, false};
  }
  auto up = db_.Exec2(
      "UPDATE items SET parent_id=?,title=?,sort_title=?,year=?,season=?,episode=?,track=?,artist=?,"
      "album=?,path=?,size=?,mtime=?,duration=CASE WHEN ?>0 THEN ? ELSE duration END,"
      "video_codec=?,audio_codec=?,container=?,subtitles=?,seen=? WHERE id=?",
      {parentArg(r.parent), r.title, sortTitle, r.year, r.season, r.episode, r.track, r.artist,
       r.album, r.path, i64(r.size), i64(r.mtime), r.duration, r.duration, r.videoCodec,
       r.audioCodec, r.container, r.subtitles, i64(stamp), i64(id)});
  if (!up) sweepProblem(fmt::format("update {}: {}", r.key, up.error().message));
  return {id, true};
}

void Library::addMovie(const LibRow& lib, int64_t stamp, const std::string& path) {
  ItemRecord r = fileRecord("movie", "m:" + lowerText(path), path);
  if (unchangedFile(r.key, r.size, r.mtime)) return;
  TitleYear ty = movieTitle(lib.Path, path);
  r.title = ty.title;
  r.year = ty.year;
  r.subtitles = subtitlesOf(path);
  auto [id, changed] = upsert(lib, r, stamp);
  if (id == 0 || !changed) return;
  FollowUp f;
  f.kind = FollowUp::Kind::Movie;
  f.id = id;
  f.path = path;
  f.ownFolder = dirName(path) != lib.Path;
  f.title = ty.title;
  f.year = ty.year;
  if (pass_) return afterWrite(std::move(f));
  probe(id, path);
  runFollowUp(f);
}

void Library::addEpisode(const LibRow& lib, int64_t stamp, const std::string& path) {
  EpisodeName e = parseEpisode(lib.Path, path);
  std::string episodeKey = "e:" + lowerText(path);
  if (cacheStamp_ != stamp) {
    // A new library pass: the series and seasons are written afresh.
    cacheStamp_ = stamp;
    seriesIds_.clear();
    seasonIds_.clear();
  }

  // The series row, its folder art and its lookup: once per pass, for the first
  // episode file below it; later files reuse the id.
  std::string seriesKey = "s:" + lowerText(e.seriesFolder);
  int64_t seriesId = 0;
  if (auto it = seriesIds_.find(seriesKey); it != seriesIds_.end()) {
    seriesId = it->second;
  } else {
    ItemRecord s;
    s.kind = "series";
    s.key = seriesKey;
    s.title = e.seriesTitle;
    s.year = e.seriesYear;
    auto [id, changed] = upsert(lib, s, stamp);
    if (id == 0) {
      keepSeen(lib, episodeKey, stamp);
      return;
    }
    seriesId = id;
    seriesIds_[seriesKey] = id;
    if (changed) {
      artworkDir(id, e.seriesFolder);
      if (pass_ && background_) {
        FollowUp f;
        f.kind = FollowUp::Kind::Series;
        f.id = id;
        f.title = e.seriesTitle;
        f.year = e.seriesYear;
        pass_->follow.push_back(std::move(f));
      } else {
        tmdb(id, "tv", e.seriesTitle, e.seriesYear);
      }
    }
  }

  std::string seasonKey = fmt::format("se:{}:{}", lowerText(e.seriesFolder), e.season);
  int64_t seasonId = 0;
  if (auto it = seasonIds_.find(seasonKey); it != seasonIds_.end()) {
    seasonId = it->second;
  } else {
    ItemRecord se;
    se.kind = "season";
    se.key = seasonKey;
    se.title = fmt::format("Season {}", e.season);
    se.season = e.season;
    se.parent = seriesId;
    seasonId = upsert(lib, se, stamp).first;
    if (seasonId != 0) seasonIds_[seasonKey] = seasonId;
  }

  ItemRecord r = fileRecord("episode", episodeKey, path);
  if (unchangedFile(r.key, r.size, r.mtime)) return;
  r.title = e.title;
  r.season = e.season;
  r.episode = e.episode;
  r.parent = seasonId;
  r.subtitles = subtitlesOf(path);
  auto [id, changed] = upsert(lib, r, stamp);
  if (id == 0 || !changed) return;
  FollowUp f;
  f.kind = FollowUp::Kind::Episode;
  f.id = id;
  f.path = path;
  f.series = seriesId;
  f.season = seasonId;
  if (pass_) return afterWrite(std::move(f));
  probe(id, path);
  runFollowUp(f);
}

void Library::shareEpisodeArt(int64_t episode, int64_t series, int64_t season) {
  for (const char* c : {"poster", "backdrop"}) {
    (void)db_.Exec2(fmt::format("UPDATE items SET {0}=(SELECT {0} FROM items WHERE id=?) WHERE id IN "
                                "(?,?) AND {0}=''",
                                c),
                    {i64(episode), i64(series), i64(season)});
  }
}

void Library::addTrack(const LibRow& lib, int64_t stamp, const std::string& path) {
  auto [size, mtime] = fileInfo(path);
  if (unchangedFile("t:" + lowerText(path), size, mtime)) return;
  // Names as the file system has them: only "/" separates (a backslash is part of
  // a name, as in AC\DC).
  std::string_view folder(path);
  folder = folder.substr(0, std::min(folder.size(), folder.rfind('/')));
  std::string title(stripExt(text::baseName(path)));
  std::string album(text::baseName(folder));
  std::string artist = "Unknown Artist";
  std::string year, genre;
  int track = 0;
  std::optional<Picture> picture;
  if (auto t = readTags(path)) {
    if (!t->title.empty()) title = t->title;
    if (!t->albumArtist.empty())
      artist = t->albumArtist;
    else if (!t->artist.empty())
      artist = t->artist;
    if (!t->album.empty()) album = t->album;
    genre = t->genre;
    if (t->year > 0) year = std::to_string(t->year);
    track = static_cast<int>(t->track);
    picture = std::move(t->picture);
  }

  ItemRecord a;
  a.kind = "album";
  a.key = "a:" + lowerText(artist + "|" + album);
  a.title = album;
  a.artist = artist;
  a.album = album;
  a.year = year;
  a.genres = genre;
  auto [albumId, albumChanged] = upsert(lib, a, stamp);
  if (albumId == 0) {
    keepSeen(lib, "t:" + lowerText(path), stamp);
    return;
  }
  if (albumChanged) albumArt(albumId, path, picture);

  ItemRecord r;
  r.kind = "track";
  r.key = "t:" + lowerText(path);
  r.path = path;
  r.size = size;
  r.mtime = mtime;
  r.title = title;
  r.artist = artist;
  r.album = album;
  r.year = year;
  r.genres = genre;
  r.track = track;
  r.parent = albumId;
  auto [id, changed] = upsert(lib, r, stamp);
  if (id == 0 || !changed) return;
  FollowUp f;
  f.kind = FollowUp::Kind::Track;
  f.id = id;
  f.path = path;
  f.album = albumId;
  if (pass_) return afterWrite(std::move(f));
  probe(id, path);
  runFollowUp(f);
}

}  // namespace mirvado::library
