// File serving: conditional requests, byte ranges and content types over a body
// source (an open disk file or a static blob). The answer is built as
// Response::segments, so the server streams file ranges without reading them here.
#include "http/fileserve.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <system_error>

#include "common/text.h"
#include "http/date.h"
#include "http/embedded.h"

namespace mirvado::http {
namespace {

// This is the outcome of one precondition header: None when it is absent or does not apply,
// otherwise whether it holds.
enum class Cond { None, True, False };

// Where the body comes from: a disk file or a blob.
struct Source {
  // Every offset and length handed out is bounded by this size, which is fixed when the Source is
  // built.
  uint64_t size = 0;
  std::shared_ptr<platform::File> file;  // set for disk files
  std::string_view blob;                 // used when file is null

  // Up to `n` bytes from the start; nullopt when the file cannot be read.
  std::optional<std::string> head(size_t n) const {
    // Clamping to size keeps the blob substr and the file reads within the body.
    n = static_cast<size_t>(std::min<uint64_t>(n, size));
    if (!file) return std::string(blob.substr(0, n));
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      // Each read starts at offset got from the start of the file. A negative result is an error,
      // and zero means the file ended early, so out shrinks to the bytes actually read.
      int64_t r = file->readAt(got, out.data() + got, n - got);
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // A Segment records only where and how much. The bytes come from the Response's file or blob,
  // which serveSource sets to match.
  Segment segment(uint64_t start, uint64_t length) const {
    Segment s;
    s.kind = file ? Segment::Kind::File : Segment::Kind::Blob;
    s.offset = start;
    s.length = length;
    return s;
  }
};

// substr clamps its length, so a shorter s simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }


// The ranges of a Range header against a body of `size` bytes, cut at the end, with
// the unsatisfiable ones left out. Kind::Whole stands for "valid, nothing left out
// and nothing listed"; Unsatisfiable for "ranges were listed, none overlaps".
RangePlan parseRange(std::string_view header, uint64_t size) {
  using Kind = RangePlan::Kind;
  RangePlan out;
  constexpr std::string_view kPrefix = "bytes=";
  // Any unit other than bytes makes the whole header invalid, and serveSource then answers 416.
  if (!startsWith(header, kPrefix)) return {Kind::Invalid, {}};
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = text::trimBlanks(rest.substr(0, comma));
    // Empty elements between commas, as in "bytes=0-1,,5-", are skipped.
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {Kind::Invalid, {}};
      std::string_view first = text::trimBlanks(spec.substr(0, dash));
      std::string_view last = text::trimBlanks(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // Suffix range: the last N bytes.
        auto n = text::parseUint64(last);
        if (!n) return {Kind::Invalid, {}};
        // A suffix larger than the body is clamped. For example, "-500" on a 100-byte body gives
        // start 0 and length 100. "-0", or any suffix on an empty body, is only marked as no
        // overlap.
        uint64_t want = std::min(*n, size);
        if (want == 0) {
          noOverlap = true;
        } else {
          r.start = size - want;
          r.length = want;
          out.parts.push_back(r);
        }
      } else {
        auto a = text::parseUint64(first);
        if (!a) return {Kind::Invalid, {}};
        std::optional<uint64_t> b;
        if (!last.empty()) {
          b = text::parseUint64(last);
          // An end before its start, as in "5-3", invalidates the whole header.
          if (!b || *b < *a) return {Kind::Invalid, {}};
        }
        // A start at or past the end is only marked as no overlap. Otherwise the end is clamped:
        // "90-200" on 100 bytes gives start 90 and length 10.
        if (*a >= size) {
          noOverlap = true;
        } else {
          uint64_t end = b ? std::min(*b, size - 1) : size - 1;
          r.start = *a;
          r.length = end - *a + 1;
          out.parts.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // For example, "bytes=200-" on a 100-byte body gives Unsatisfiable, while "bytes= ," lists
  // nothing and gives Whole.
  if (out.parts.empty()) out.kind = noOverlap ? Kind::Unsatisfiable : Kind::Whole;
  else out.kind = Kind::Parts;
  return out;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Splits a list header into its trimmed, non-empty elements.
std::vector<std::string_view> listElements(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = v.find(',');
    auto e = text::trimBlanks(v.substr(0, comma));
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) break;
    v = v.substr(comma + 1);
  }
  return out;
}

// This server sends no entity tags, so only "*" can match one.
Cond checkIfMatch(const Request& r) {
  auto v = text::trimBlanks(r.headers.get("If-Match"));
  // Any element other than "*" makes If-Match fail.
  if (v.empty()) return Cond::None;
  for (auto e : listElements(v))
    if (e == "*") return Cond::True;
  return Cond::False;
}

Cond checkIfNoneMatch(const Request& r) {
  auto v = text::trimBlanks(r.headers.get("If-None-Match"));
  if (v.empty()) return Cond::None;
  // "*" matches any existing resource, so the condition is False. Other tags never match here, so
  // it is True.
  for (auto e : listElements(v))
    if (e == "*") return Cond::False;
  return Cond::True;
}

Cond checkIfUnmodifiedSince(const Request& r, std::time_t modtime) {
  auto v = r.headers.get("If-Unmodified-Since");
  // A modtime of 0 means unknown, and blobs always pass 0. In that case the date condition, like
  // an unparsable date, is ignored.
  if (v.empty() || modtime == 0) return Cond::None;
  auto t = parseHttpDate(v);
  if (!t) return Cond::None;
  // Equal times count as not modified since, so the condition holds.
  return modtime <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request& r, std::time_t modtime) {
  if (!isGetOrHead(r)) return Cond::None;
  auto v = r.headers.get("If-Modified-Since");
  if (v.empty() || modtime == 0) return Cond::None;
  auto t = parseHttpDate(v);
  if (!t) return Cond::None;
  // False here makes serveSource answer 304.
  return modtime <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& r, std::time_t modtime) {
  if (!isGetOrHead(r)) return Cond::None;
  auto v = text::trimBlanks(r.headers.get("If-Range"));
  if (v.empty()) return Cond::None;
  // An entity tag makes If-Range fail, so the Range is dropped and the full body is sent with 200.
  if (startsWith(v, "\"") || startsWith(v, "W/\"")) return Cond::False;  // an entity tag: never ours
  if (modtime == 0) return Cond::False;
  auto t = parseHttpDate(v);
  // The date must equal modtime exactly. One second off means the whole body is sent.
  return t && *t == modtime ? Cond::True : Cond::False;
}

void clearBody(Response& w) {
  // All four body carriers are reset so that nothing the caller set can reach the client next to
  // the new body.
  w.body.clear();
  w.segments.clear();
  w.file.reset();
  w.blob = {};
}

void notModified(Response& w) {
  // A 304 carries no body, so the headers that describe a body are removed.
  w.headers.erase("Content-Type");
  w.headers.erase("Content-Length");
  w.headers.erase("Content-Encoding");
  clearBody(w);
  w.status = 304;
}

// The file server's own error answers: plain text, without the caching and encoding
// headers a caller may have set for the content it expected to send.
void serveError(Response& w, int code, std::string_view text) {
  for (auto h : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified", "Accept-Ranges", "Content-Range"})
    w.headers.erase(h);
  w.plainText(code, text);
}

std::string randomBoundary() {
  // The generator is thread_local, so each thread has its own without locking. Four 16-digit hex
  // numbers give 64 characters, cut to 60.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:016x}", rng());
  return out.substr(0, 60);
}

void serveSource(Response& w, const Request& r, std::string_view name, std::time_t modtime, const Source& src) {
  // The checks run in order: If-Match or If-Unmodified-Since can give 412, then If-None-Match or
  // If-Modified-Since can give 304, and last If-Range decides whether Range counts.
  if (modtime != 0) w.headers.set("Last-Modified", formatHttpDate(modtime));

  // Preconditions, in the order HTTP evaluates them.
  Cond c = checkIfMatch(r);
  // If-Unmodified-Since is consulted only when If-Match is absent.
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, modtime);
  if (c == Cond::False) {
    clearBody(w);
    w.status = 412;
    return;
  }
  switch (checkIfNoneMatch(r)) {
    case Cond::False:
      // A matching If-None-Match gives 304 for GET and HEAD, and 412 for other methods.
      if (isGetOrHead(r)) {
        notModified(w);
      } else {
        clearBody(w);
        w.status = 412;
      }
      return;
    case Cond::None:
      // If-Modified-Since is consulted only when If-None-Match is absent.
      if (checkIfModifiedSince(r, modtime) == Cond::False) {
        notModified(w);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string_view rangeHeader = r.headers.get("Range");
  // A failed If-Range means the Range is ignored and the whole body is sent with 200.
  if (!rangeHeader.empty() && checkIfRange(r, modtime) == Cond::False) rangeHeader = {};

  // Content type: the caller's, else by extension, else from the first bytes.
  std::string ctype(w.headers.get("Content-Type"));
  // The caller's Content-Type is kept and is also named in the multipart part headers. Sniffing
  // reads at most 512 bytes, and a failed read answers 500.
  if (!w.headers.has("Content-Type")) {
    ctype = std::string(mimeByExtension(name));
    if (ctype.empty()) {
      auto head = src.head(512);
      if (!head) {
        serveError(w, 500, "500 Internal Server Error");
        return;
      }
      ctype = detectContentType(*head);
    }
    w.headers.set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    // Ranges are planned after the content type is settled, because the multipart parts repeat it.
    auto plan = planRanges(rangeHeader, src.size);
    if (plan.kind == RangePlan::Kind::Invalid) {
      serveError(w, 416, "invalid range");
      return;
    }
    if (plan.kind == RangePlan::Kind::Unsatisfiable) {
      serveError(w, 416, "invalid range: failed to overlap");
      w.headers.set("Content-Range", fmt::format("bytes */{}", src.size));
      return;
    }
    ranges = std::move(plan.parts);
  }

  clearBody(w);
  // file and blob are set after clearBody, and the segments below refer to whichever of them is
  // set.
  w.file = src.file;
  w.blob = src.file ? std::string_view{} : src.blob;
  auto contentRange = [&](const ByteRange& br) {
    // The last byte is inclusive. For example, start 90 with length 10 of 100 gives "bytes
    // 90-99/100".
    return fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, src.size);
  };
  if (ranges.size() == 1) {
    w.status = 206;
    w.headers.set("Content-Range", contentRange(ranges[0]));
    // A single range keeps the file's own Content-Type.
    w.segments.push_back(src.segment(ranges[0].start, ranges[0].length));
  } else if (ranges.size() > 1) {
    w.status = 206;
    const std::string boundary = randomBoundary();
    // With several ranges, the body's Content-Type is replaced. Each part is a header segment
    // followed by a data segment, the first delimiter has no leading CRLF, and a closing delimiter
    // ends the body.
    w.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      Segment part;
      part.bytes = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                               boundary, contentRange(ranges[i]), ctype);
      w.segments.push_back(std::move(part));
      w.segments.push_back(src.segment(ranges[i].start, ranges[i].length));
    }
    Segment close;
    close.bytes = fmt::format("\r\n--{}--\r\n", boundary);
    w.segments.push_back(std::move(close));
  } else {
    w.status = 200;
    // An empty body gets no segment at all, only status 200.
    if (src.size > 0) w.segments.push_back(src.segment(0, src.size));
  }
  // Only the paths that reach a 200 or 206 set this header.
  w.headers.set("Accept-Ranges", "bytes");
}

const EmbeddedFile* findEmbedded(std::string_view name) {
  const auto& files = embeddedFiles();
  // The binary search depends on embeddedFiles() being sorted by name.
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == name ? &*it : nullptr;
}

bool isEmbeddedFolder(std::string_view name) {
  std::string prefix = std::string(name) + "/";
  const auto& files = embeddedFiles();
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  // lower_bound finds the first entry not less than "name/". If that entry starts with the prefix,
  // the name is a folder. For example, "docs" finds "docs/a.html".
  return it != files.end() && startsWith(it->name, prefix);
}

}  // namespace

RangePlan planRanges(std::string_view header, uint64_t size) {
  RangePlan plan = parseRange(header, size);
  if (plan.kind != RangePlan::Kind::Parts) return plan;
  auto& parts = plan.parts;
  // Asking for more than the whole (overlapping ranges): send the whole instead.
  uint64_t sum = 0;
  for (const auto& br : parts) {
    // The check compares against size - sum so the addition cannot overflow. Example on 100 bytes:
    // "0-59,50-99" gives 60, then 50 > 40, so the whole body is sent.
    if (br.length > size - sum) return {RangePlan::Kind::Whole, {}};
    sum += br.length;
  }
  if (parts.size() > 1) {
    std::vector<ByteRange> merged = parts;
    // Sorted by start, overlapping or adjacent parts are folded together. For example, "0-9,10-19"
    // becomes one part, 0 to 19, with length 20.
    std::sort(merged.begin(), merged.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    size_t n = 0;
    for (size_t i = 1; i < merged.size(); ++i) {
      ByteRange& last = merged[n];
      const ByteRange& next = merged[i];
      if (next.start <= last.start + last.length) {  // overlapping or adjacent
        last.length = std::max(last.start + last.length, next.start + next.length) - last.start;
      } else {
        merged[++n] = next;
      }
    }
    merged.resize(n + 1);
    // The merged list replaces the parts only when it is shorter. Otherwise the parts stay in the
    // order they were requested.
    if (merged.size() < parts.size()) parts = std::move(merged);
  }
  // Thousands of tiny parts would cost far more than the file: send it whole.
  if (parts.size() > kMaxRanges) return {RangePlan::Kind::Whole, {}};
  // When parsing gave anything but Parts, the plan has already been returned unchanged above.
  return plan;
}

void serveContent(Response& w, const Request& r, std::string_view name, std::time_t modtime,
                  std::shared_ptr<platform::File> f) {
  // A null file or a directory answers 500.
  if (!f || f->isDir()) {
    serveError(w, 500, "500 Internal Server Error");
    return;
  }
  Source src;
  src.size = f->size();
  src.file = std::move(f);
  serveSource(w, r, name, modtime, src);
}

void serveBlob(Response& w, const Request& r, std::string_view name, std::string_view data) {
  Source src;
  src.size = data.size();
  src.blob = data;
  serveSource(w, r, name, 0, src);
}

void serveFile(Response& w, const Request& r, const std::string& path) {
  auto f = platform::File::open(path);
  if (!f) {
    // The error code is read as an errno value. ENOENT and ENOTDIR give 404, EACCES and EPERM give
    // 403, and anything else gives 500.
    const std::error_code ec(f.error().code, std::generic_category());
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      serveError(w, 404, "404 page not found");
    else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
      serveError(w, 403, "403 Forbidden");
    else
      serveError(w, 500, "500 Internal Server Error");
    return;
  }
  // Only the base name is passed, and mimeByExtension uses it to pick the content type.
  std::time_t modtime = (*f)->mtime();
  serveContent(w, r, text::baseName(path), modtime, std::move(*f));
}

void serveEmbedded(Response& w, const Request& r, std::string_view relPath) {
  // The admin app changes with the executable and carries no dates: browsers must
  // always revalidate.
  w.headers.set("Cache-Control", "no-cache");
  if (relPath == "index.html" || endsWith(relPath, "/index.html")) {
    // The request is redirected to its own directory, keeping the query. For example,
    // "/web/index.html" goes to "/web/".
    std::string_view dir = std::string_view(r.path).substr(0, r.path.find_last_of('/') + 1);
    w.redirect(301, locationFor(dir.empty() ? "/" : dir, r.rawQuery));
    return;
  }
  std::string name(relPath);
  // An empty path, or one ending in a slash, serves that folder's index.html.
  if (name.empty() || name.back() == '/') name += "index.html";
  const EmbeddedFile* file = findEmbedded(name);
  if (!file) {
    // A folder named without a trailing slash is redirected to the same path with the slash, so
    // relative links inside it resolve.
    if (!relPath.empty() && relPath.back() != '/' && isEmbeddedFolder(relPath)) {
      w.redirect(301, locationFor(r.path + "/", r.rawQuery));
    } else {
      w.plainText(404, "404 page not found");
    }
    return;
  }
  serveBlob(w, r, name, file->data);
  // It is set again because serveSource's error answers (416, 500) remove Cache-Control.
  w.headers.set("Cache-Control", "no-cache");
}

std::string_view mimeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"aac", "audio/aac"},
      {"avi", "video/x-msvideo"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"css", "text/css; charset=utf-8"},
      {"flac", "audio/flac"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"m4a", "audio/mp4"},
      {"m4v", "video/x-m4v"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"mpeg", "video/mpeg"},
      {"mpg", "video/mpeg"},
      {"oga", "audio/ogg"},
      {"ogg", "audio/ogg"},
      {"ogv", "video/ogg"},
      {"opus", "audio/ogg"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"srt", "application/x-subrip"},
      {"svg", "image/svg+xml"},
      {"ts", "video/mp2t"},
      {"txt", "text/plain; charset=utf-8"},
      {"vtt", "text/vtt; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml; charset=utf-8"},
  };
  // Pairs compare by extension first, which is the order the lower_bound below needs.
  static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes)), "kept sorted for the binary search");
  std::string_view base = text::baseName(name);
  size_t dot = base.find_last_of('.');
  // An empty result comes back when there is no dot, the dot is the last character, or the
  // extension is longer than seven characters. For example, "a.woff2" has a five-character
  // extension and passes.
  if (dot == std::string_view::npos || dot + 1 == base.size() || base.size() - dot > 8) return {};
  // The extension is lowercased so that "MOVIE.MKV" matches "mkv".
  const std::string ext = text::asciiLower(base.substr(dot + 1));
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), std::string_view(ext),
                             [](const auto& e, std::string_view x) { return e.first < x; });
  return it != std::end(kTypes) && it->first == ext ? it->second : std::string_view{};
}

std::string detectContentType(std::string_view head) {
  head = head.substr(0, 512);
  auto has = [&](std::string_view sig, size_t at = 0) { return head.size() >= at + sig.size() && head.substr(at, sig.size()) == sig; };

  // Markup, after leading white space, names compared without regard to case.
  size_t ws = 0;
  // Leading white space is skipped only for the markup checks. The binary signatures below are
  // tested at offset 0.
  while (ws < head.size() && (head[ws] == ' ' || head[ws] == '\t' || head[ws] == '\n' || head[ws] == '\r' ||
                              head[ws] == '\f'))
    ++ws;
  auto markup = [&](std::string_view tag) {
    // `tag` followed by a blank or ">" ends the name.
    if (head.size() < ws + tag.size() + 1) return false;
    for (size_t i = 0; i < tag.size(); ++i)
      if (lower(head[ws + i]) != lower(tag[i])) return false;
    char next = head[ws + tag.size()];
    return next == ' ' || next == '>';
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"})
    if (markup(tag)) return "text/html; charset=utf-8";
  // The "<?xml" check is case-sensitive and needs no byte after it.
  if (head.substr(ws, 5) == "<?xml") return "text/xml; charset=utf-8";

  if (has("%PDF-")) return "application/pdf";
  if (has("\x89PNG\r\n\x1a\n")) return "image/png";
  if (has("\xFF\xD8\xFF")) return "image/jpeg";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  // In a RIFF file, the form type sits at offset 8.
  if (has("RIFF") && has("WEBPVP", 8)) return "image/webp";
  if (has("RIFF") && has("WAVE", 8)) return "audio/wav";
  if (has("RIFF") && has("AVI ", 8)) return "video/avi";
  // The explicit length makes the NUL byte part of the signature. A bare literal would end at the
  // NUL.
  if (has(std::string_view("OggS\x00", 5))) return "application/ogg";
  if (has("ID3")) return "audio/mpeg";
  if (has("fLaC")) return "audio/flac";
  if (has("\x1A\x45\xDF\xA3")) return "video/webm";
  // "ftyp" sits at offset 4, after the first box's 4-byte size.
  if (has("ftyp", 4)) return "video/mp4";
  if (has("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (has("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (has("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Text: valid UTF-8 (a sequence cut by the 512-byte window counts as valid) without
  // the control bytes that only binary data has.
  size_t i = 0;
  while (i < head.size()) {
    auto c = static_cast<unsigned char>(head[i]);
    if (c < 0x80) {
      // The control bytes allowed in text are tab, LF, FF, CR and ESC. Any other C0 byte marks the
      // data as binary.
      if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
        return "application/octet-stream";
      ++i;
      continue;
    }
    // F5 to FF fall to the ">= 0xE0" test and get 3, so the next line rejects them by value. 80 to
    // C1 get 0.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (n == 0 || c > 0xF4) return "application/octet-stream";
    for (size_t k = 1; k < n; ++k) {
      // A sequence cut by the end of the window counts as text, because the rest of it lies past
      // the 512 bytes.
      if (i + k >= head.size()) return "text/plain; charset=utf-8";  // cut at the window's end
      auto cc = static_cast<unsigned char>(head[i + k]);
      if ((cc & 0xC0) != 0x80) return "application/octet-stream";
    }
    i += n;
  }
  return "text/plain; charset=utf-8";
}

}  // namespace mirvado::http
