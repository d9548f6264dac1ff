// Media delivery: see media.h.
#include "api/media.h"

#include <re2/re2.h>

#include <optional>
#include <utility>
#include <vector>

#include "api/envelope.h"
#include "api/items.h"
#include "api/play.h"
#include "api/signing.h"
#include "common/text.h"
#include "http/fileserve.h"
#include "platform/file.h"

namespace mirvado::api {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

// The pieces of `s` between the slashes ("a//b/" gives "a", "", "b", "").
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

// A decimal integer piece of a path; 0 when it is none.
int64_t pieceInt(std::string_view s) { return text::parseInt64(s).value_or(0); }

// The whole file at `path` when it is a regular file of at most `limit` bytes;
// none otherwise. The size is checked before anything is read, and the read stops
// one byte past the limit in case the file grew since.
std::optional<std::string> readCapped(const std::string& path, size_t limit) {
  auto f = platform::File::open(path);
  if (!f || (*f)->size() > limit) return std::nullopt;
  std::string out(static_cast<size_t>((*f)->size()) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    int64_t n = (*f)->readAt(got, out.data() + got, out.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == out.size() && out.size() <= limit) out.resize(std::min(limit + 1, out.size() * 2));
  }
  if (got > limit) return std::nullopt;
  out.resize(got);
  return out;
}

bool extensionIs(std::string_view path, std::string_view ext) {
  size_t cut = path.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  size_t dot = base.find_last_of('.');
  return dot != std::string_view::npos && text::equalsFold(base.substr(dot), ext);
}

}  // namespace

bool utf8Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto cp = text::utf8Decode(s, i);
    if (!cp) return false;
    i += cp->second;
  }
  return true;
}

std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) text::utf8Append(out, static_cast<unsigned char>(c));
  return out;
}

std::string vttBody(std::string data, bool isVtt) {
  if (data.size() > 2 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.erase(0, 3);
  if (!utf8Valid(data)) data = latin1ToUTF8(data);
  if (isVtt) return data;
  std::string out = "WEBVTT\n\n";
  out.reserve(out.size() + data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    out += data[i];
  }
  // RE2 runs in linear time, so no subtitle text can make this slow.
  static const RE2 kTime(R"((\d{2}:\d{2}:\d{2}),(\d{3}))");
  RE2::GlobalReplace(&out, kTime, R"(\1.\2)");
  return out;
}

void serveSubtitle(http::Response& w, const http::Request& /*r*/, const std::string& path) {
  auto data = readCapped(path, kMaxSubtitleBytes);
  if (!data) {
    w.plainText(404, kNotFound);
    return;
  }
  w.status = 200;
  w.headers.set("Content-Type", "text/vtt; charset=utf-8");
  w.body = vttBody(std::move(*data), extensionIs(path, ".vtt"));
}

void hStream(const Context& ctx, http::Response& w, const http::Request& r) {
  if (!checkSigned(ctx.StreamKeys.get(), r)) {
    w.plainText(403, "link expired");
    return;
  }
  std::string_view rest = r.path;
  constexpr std::string_view kPrefix = "/stream/";
  rest.remove_prefix(rest.substr(0, kPrefix.size()) == kPrefix ? kPrefix.size() : rest.size());
  const auto pieces = splitSlash(rest);
  auto it = item(ctx, pieceInt(pieces[0]));
  if (!it) {
    w.plainText(404, kNotFound);
    return;
  }
  if (pieces.size() == 3 && pieces[1] == "sub") {
    const auto subs = subtitleList(it->Subtitles);
    const int64_t index = pieceInt(pieces[2]);
    if (index < 0 || static_cast<uint64_t>(index) >= subs.size()) {
      w.plainText(404, kNotFound);
      return;
    }
    serveSubtitle(w, r, subs[static_cast<size_t>(index)].Path);
    return;
  }
  // File::open fails for a missing or unreadable file, for anything but a regular
  // file, and when the file's size and times cannot be read (fstat), which the file
  // server needs: all of these are "file not available".
  auto f = platform::File::open(it->Path);
  if (!f) {
    w.plainText(404, "file not available");
    return;
  }
  w.headers.set("Content-Type", std::string(mimeFor(it->Path)));
  const std::time_t modtime = (*f)->mtime();
  http::serveContent(w, r, text::baseName(it->Path), modtime, std::move(*f));
}

void hImage(const Context& ctx, http::Response& w, const http::Request& r) {
  if (!checkSigned(ctx.StreamKeys.get(), r)) {
    w.plainText(403, "link expired");
    return;
  }
  std::string_view rest = r.path;
  constexpr std::string_view kPrefix = "/img/";
  rest.remove_prefix(rest.substr(0, kPrefix.size()) == kPrefix ? kPrefix.size() : rest.size());
  const auto pieces = splitSlash(rest);
  if (pieces.size() != 2) {
    w.plainText(404, kNotFound);
    return;
  }
  auto it = item(ctx, pieceInt(pieces[0]));
  if (!it) {
    w.plainText(404, kNotFound);
    return;
  }
  const std::string& path = pieces[1] == "backdrop" ? it->Backdrop : it->Poster;
  if (path.empty()) {
    w.plainText(404, kNotFound);
    return;
  }
  if (auto type = http::mimeByExtension(path); !type.empty())
    w.headers.set("Content-Type", std::string(type));
  w.headers.set("Cache-Control", "public, max-age=604800");
  http::serveFile(w, r, path);
}

}  // namespace mirvado::api
