// Metadata lookup on TMDB: the search for a movie or series by its parsed title and
// year, the genre table, and the image downloads. parseTmdbAnswer is a pure
// function (the answer is outside input and is fuzzed).
//
// A client is not safe for concurrent use: the scanner thread uses the scanner's
// own, and each lookup thread of the background queue brings its own.
//
// The API key is a secret: it travels only in the search URL and is never logged
// (nothing in this file logs).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "library/http_client.h"
#include "library/library.h"
#include "library/names.h"
#include "store/store.h"

namespace mirvado::library {
namespace fs = std::filesystem;
namespace {

// Size caps on what TMDB sends: a search answer is a few kilobytes and a w1280
// backdrop well under a few megabytes; anything far larger is not an answer we
// want held in memory or written into the images folder.
constexpr size_t kMaxSearchAnswer = 4u << 20;
constexpr size_t kMaxImage = 32u << 20;

const std::map<int64_t, const char*>& tmdbGenres() {
  static const std::map<int64_t, const char*> g = {
      {28, "Action"},        {12, "Adventure"},          {16, "Animation"},
      {35, "Comedy"},        {80, "Crime"},              {99, "Documentary"},
      {18, "Drama"},         {10751, "Family"},          {14, "Fantasy"},
      {36, "History"},       {27, "Horror"},             {10402, "Music"},
      {9648, "Mystery"},     {10749, "Romance"},         {878, "Sci-Fi"},
      {53, "Thriller"},      {10752, "War"},             {37, "Western"},
      {10759, "Action & Adventure"}, {10762, "Kids"},    {10765, "Sci-Fi & Fantasy"},
      {10768, "War & Politics"}};
  return g;
}

std::string text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Form encoding of one name or value: curl's percent-encoding of everything but
// the unreserved characters, with the blank written as "+".
std::string formEscape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (!e) return "";
  std::string out;
  for (const char* p = e; *p; ++p) {
    if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
      out += '+';
      p += 2;
    } else {
      out += *p;
    }
  }
  curl_free(e);
  return out;
}

}  // namespace

std::string genreNames(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) {
    auto it = tmdbGenres().find(id);
    if (it == tmdbGenres().end()) continue;
    if (!out.empty()) out += ", ";
    out += it->second;
  }
  return out;
}

std::string ratingText(double vote) {
  if (!(vote > 0) || !std::isfinite(vote)) return "";
  // Exact decimal rounding, halves to even. Room for any finite value: an answer
  // may carry 1e308 where 0 to 10 is expected (309 digits, ".0" and the end).
  char buf[320];
  std::snprintf(buf, sizeof buf, "%.1f", vote);
  return buf;
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += formEscape(k) + "=" + formEscape(v);
  }
  return out;
}

std::optional<TmdbMatch> parseTmdbAnswer(std::string_view body, const std::string& title,
                                         const std::string& year) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto results = j.find("results");
  if (results == j.end() || !results->is_array() || results->empty()) return std::nullopt;
  const auto& r = results->front();
  if (!r.is_object()) return std::nullopt;

  TmdbMatch m;
  std::vector<int64_t> ids;
  if (auto g = r.find("genre_ids"); g != r.end() && g->is_array())
    for (const auto& v : *g)
      if (v.is_number_integer()) ids.push_back(v.get<int64_t>());
  m.genres = genreNames(ids);

  m.year = year;
  std::string dates = text(r, "release_date") + text(r, "first_air_date");
  if (m.year.empty() && dates.size() >= 4) m.year = dates.substr(0, 4);

  m.title = text(r, "title") + text(r, "name");
  if (m.title.empty()) m.title = title;

  double vote = 0;
  if (auto v = r.find("vote_average"); v != r.end() && v->is_number()) vote = v->get<double>();
  m.rating = ratingText(vote);
  m.overview = text(r, "overview");
  m.posterPath = text(r, "poster_path");
  m.backdropPath = text(r, "backdrop_path");
  return m;
}

namespace {
// The client of a thread that has one of its own (the queue's lookup threads).
thread_local HttpClient* threadClient = nullptr;
}  // namespace

void Library::useHttpClient(HttpClient* client) { threadClient = client; }

HttpClient& Library::httpClient() { return threadClient ? *threadClient : *http_; }

void Library::tmdb(int64_t id, const std::string& kind, const std::string& title, const std::string& year) {
  std::string key(text::trimSpace(db_.Setting("tmdb_key", "")));
  if (key.empty() || title.empty()) return;
  std::vector<std::pair<std::string, std::string>> params = {
      {"api_key", key}, {"query", title}, {"language", db_.Setting("metadata_language", "en-US")}};
  if (!year.empty()) params.emplace_back(kind == "movie" ? "year" : "first_air_date_year", year);

  auto answer = httpClient().get(tmdbApi_ + "/3/search/" + kind + "?" + formEncode(params), kMaxSearchAnswer);
  if (!answer) return;
  auto m = parseTmdbAnswer(answer->body, title, year);
  if (!m) return;

  auto lid = store::Arg(static_cast<long long>(id));
  (void)db_.Exec2("UPDATE items SET title=?, year=?, overview=?, genres=?, rating=? WHERE id=?",
                  {m->title, m->year, m->overview, m->genres, m->rating, lid});

  std::string poster, backdrop;
  (void)db_.queryRow("SELECT poster, backdrop FROM items WHERE id=?", {lid}, [&](const store::Row& row) {
    poster = row.text(0);
    backdrop = row.text(1);
  });
  std::string dir = imgDir();
  auto ours = [&](const std::string& current) {
    return current.empty() || current.compare(0, dir.size(), dir) == 0;
  };
  if (!m->posterPath.empty() && ours(poster)) {
    std::string file =
        download(tmdbImage_ + "/t/p/w500" + m->posterPath, fmt::format("{}-poster.jpg", id));
    if (!file.empty()) setArt(id, file, "");
  }
  if (!m->backdropPath.empty() && ours(backdrop)) {
    std::string file =
        download(tmdbImage_ + "/t/p/w1280" + m->backdropPath, fmt::format("{}-backdrop.jpg", id));
    if (!file.empty()) setArt(id, "", file);
  }
}

std::string Library::download(const std::string& url, const std::string& name) {
  std::string target = joinPath(imgDir(), name);
  std::string part = target + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return "";
  auto status = httpClient().getToFile(url, f, kMaxImage);
  bool written = std::fclose(f) == 0;
  std::error_code ec;
  if (!status || *status != 200 || !written) {
    fs::remove(part, ec);
    return "";
  }
  fs::rename(part, target, ec);
  if (ec) {
    fs::remove(part, ec);
    return "";
  }
  return target;
}

}  // namespace mirvado::library
