// The play endpoint: see play.h.
#include "api/play.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/envelope.h"
#include "api/errors.h"
#include "api/profiles.h"
#include "api/signing.h"
#include "common/text.h"

namespace mirvado::api {

namespace {

// Reads an optional text member; false when it is there and not a text.
bool textMember(const json& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The item a play request plays: the item itself, or a series' first episode.
struct Played {
  std::optional<Item> it;
  bool noEpisode = false;
};

Played played(const Context& ctx, int64_t id) {
  Played p{item(ctx, id)};
  if (p.it && p.it->Kind == "series") {
    // "+kind" keeps the planner on the parent_id index instead of walking every
    // episode of the catalog through the kind index.
    auto eps = items(ctx,
                     "WHERE +kind='episode' AND parent_id IN (SELECT id FROM items WHERE "
                     "kind='season' AND parent_id=?) ORDER BY season, episode LIMIT 1",
                     {p.it->ID});
    if (eps.empty()) {
      p.noEpisode = true;
      p.it.reset();
    } else {
      p.it = std::move(eps.front());
    }
  }
  return p;
}

// Where to resume: the stored position, or 0 once the title is (nearly) finished.
double resumeAt(const Context& ctx, const http::Request& r, const User& u, const Item& it) {
  double pos = 0, dur = 0;
  // A missing or unreadable row resumes at 0.
  (void)ctx.DB.queryRow(
      "SELECT position, duration FROM progress WHERE user_id=? AND profile_id=? AND item_id=?",
      {u.ID, profileID(ctx, r, u), it.ID}, [&](const store::Row& row) {
        pos = row.f64(0);
        dur = row.f64(1);
      });
  if (dur <= 0) dur = it.Duration;
  if (dur > 0 && pos >= dur * kFinishedShare) return 0;
  return pos;
}

}  // namespace

std::vector<Subtitle> subtitleList(std::string_view stored) {
  std::vector<Subtitle> list;
  // The parser recurses per level, so depth is bounded before parsing.
  if (stored.empty() || !nestingWithin(stored, kMaxBodyDepth)) return list;
  json doc = json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return list;
  for (const json& entry : doc) {
    Subtitle s;
    if (!entry.is_object() || !textMember(entry, "path", s.Path) ||
        !textMember(entry, "lang", s.Lang)) {
      return {};
    }
    list.push_back(std::move(s));
  }
  return list;
}

std::string_view mimeFor(std::string_view path) {
  std::string_view ext;
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') break;
    if (path[i] == '.') {
      ext = path.substr(i);
      break;
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".ts", "video/mp2t"},       {".m2ts", "video/mp2t"}, {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"}, {".webm", "video/webm"}, {".mp3", "audio/mpeg"},
      {".aac", "audio/mp4"},       {".m4a", "audio/mp4"},   {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},       {".opus", "audio/ogg"},  {".wav", "audio/wav"},
  };
  for (const auto& [e, type] : kTypes) {
    if (text::equalsFold(ext, e)) return type;
  }
  return "video/mp4";
}

void hPlay(const Context& ctx, http::Response& w, const http::Request& r, const User& u) {
  Played p = played(ctx, qint(r, "id", 0));
  if (p.noEpisode) {
    fail(w, errs::kEpisodeNotFound);
    return;
  }
  if (!p.it || p.it->Path.empty()) {
    fail(w, errs::kVideoNotFound);
    return;
  }
  const Item& it = *p.it;
  const CardBase b = cardBase(ctx, r);

  // Slots in the order "sq", "en", "it"; the first subtitle of each language takes
  // its own slot, the first one without a place of its own an empty English slot.
  static constexpr std::array<std::string_view, 3> kLangs = {"sq", "en", "it"};
  std::array<std::string, 3> slot;
  const auto subs = subtitleList(it.Subtitles);
  for (size_t i = 0; i < subs.size(); ++i) {
    size_t k = 0;
    while (k < kLangs.size() && kLangs[k] != subs[i].Lang) ++k;
    std::string* target = nullptr;
    if (k < kLangs.size() && slot[k].empty()) {
      target = &slot[k];
    } else if (slot[1].empty()) {
      target = &slot[1];
    }
    if (target) {
      *target = signedURL(b.Key, b.Base, fmt::format("/stream/{}/sub/{}", it.ID, i), kStreamTTL);
    }
  }

  json c = card(ctx, b, it);
  c["video"] = signedURL(b.Key, b.Base, fmt::format("/stream/{}", it.ID), kStreamTTL);
  c["video_type"] = mimeFor(it.Path);
  c["subtitles"] = json{{"sq", slot[0]}, {"en", slot[1]}, {"it", slot[2]}};
  c["subtitle_sq"] = slot[0];
  c["subtitle_en"] = slot[1];
  c["subtitle_it"] = slot[2];
  c["resume_position"] = resumeAt(ctx, r, u, it);
  writeJSON(w, 200, json{{"ok", true}, {"type", it.Kind}, {"data", std::move(c)}});
}

}  // namespace mirvado::api
