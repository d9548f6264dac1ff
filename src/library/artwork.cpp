// Artwork and sidecar subtitles: images found beside the media, the frame grab and
// the composed poster (made by the probe helpers, or with ffmpeg when no helper
// can run), album pictures, and the subtitle list.
//
// Every image we produce is written under a temporary name in the images folder
// and renamed into place only when complete, so that a failed or cut run never
// leaves a broken picture behind a row that already points at the file.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "library/library.h"
#include "library/names.h"
#include "library/pass.h"
#include "library/probe_pool.h"
#include "library/probe_protocol.h"
#include "platform/process.h"
#include "platform/regular.h"
#include "store/store.h"

namespace mirvado::library {
namespace fs = std::filesystem;

const std::vector<std::string> posterNames = {"poster", "folder", "cover", "front", "movie"};
const std::vector<std::string> backdropNames = {"fanart", "backdrop", "background", "landscape"};

namespace {

const char* const kImageExts[] = {".jpg", ".jpeg", ".png", ".webp"};

// An image or subtitle beside the media counts only when it is a regular file (a
// link to one included): its path is stored and later read whole or served, and a
// named pipe or device under an image name would hold that reader forever.
bool usable(const std::string& p) { return platform::isRegularFile(p); }

// A temporary name beside `target` that keeps its extension (ffmpeg picks the
// output format by it).
std::string partName(const std::string& target) {
  std::string_view ext = extOf(target);
  return std::string(stripExt(target)) + ".part" + std::string(ext);
}

bool commit(const std::string& part, const std::string& target) {
  std::error_code ec;
  fs::rename(part, target, ec);  // fails when the tool wrote nothing
  if (!ec) return true;
  fs::remove(part, ec);
  return false;
}

enum class Made { Yes, No, Unavailable };

// A picture made by a probe helper: `make` is given the temporary name to write,
// and the picture is renamed into place when the helper says it is done.
// Unavailable when no helper can run (the caller runs ffmpeg instead). A picture
// a helper failed to make is not tried again with ffmpeg: both read the media
// with the same libraries and would fail alike, at the cost of a process.
template <class Make>
Made byHelper(ProbePool* pool, const std::string& target, Make make) {
  if (!pool) return Made::Unavailable;
  std::string part = partName(target);
  ProbePool::Status s = make(*pool, part);
  if (s == ProbePool::Status::Ok) return commit(part, target) ? Made::Yes : Made::No;
  std::error_code ec;
  fs::remove(part, ec);
  return s == ProbePool::Status::Unavailable ? Made::Unavailable : Made::No;
}

}  // namespace

std::string findImage(const std::string& folder, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    for (const char* ext : kImageExts) {
      std::string c = joinPath(folder, n + ext);
      if (usable(c)) return c;
    }
  }
  return "";
}

std::string picExt(const Picture& pic) {
  return lowerText(pic.mime).find("png") != std::string::npos ? "png" : "jpg";
}

std::optional<std::vector<std::string>> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? "." : folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

std::string sidecarSubs(const std::string& mediaPath) {
  auto names = folderNames(std::string(dirName(mediaPath)));
  return names ? sidecarSubs(mediaPath, *names) : "";
}

std::string sidecarSubs(const std::string& mediaPath, const std::vector<std::string>& names) {
  std::string folder(dirName(mediaPath));
  std::string stem(stripExt(baseName(mediaPath)));
  nlohmann::json list = nlohmann::json::array();
  // The names are sorted, so those that begin with the stem are one run.
  for (auto n = std::lower_bound(names.begin(), names.end(), stem);
       n != names.end() && n->compare(0, stem.size(), stem) == 0; ++n) {
    std::string ext = lowerText(extOf(*n));
    if (ext != ".srt" && ext != ".vtt") continue;
    std::string full = joinPath(folder, *n);
    if (!usable(full)) continue;
    std::string lang = "en";
    std::string code;
    std::string withoutExt(stripExt(full));
    if (re2::RE2::PartialMatch(withoutExt, subtitleLangPattern(), &code)) {
      code = lowerText(code);
      if (code == "al" || code == "alb" || code == "sq")
        lang = "sq";
      else if (code == "en" || code == "eng")
        lang = "en";
      else if (code == "it" || code == "ita")
        lang = "it";
      else
        lang = code;
    }
    list.push_back(nlohmann::json{{"lang", lang}, {"path", full}});
  }
  if (list.empty()) return "";
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Library::subtitlesOf(const std::string& mediaPath) {
  if (!pass_) return sidecarSubs(mediaPath);
  // One listing per folder and pass: a folder of thousands of films is read once,
  // not once per film.
  std::string folder(dirName(mediaPath));
  auto it = pass_->folders.find(folder);
  if (it == pass_->folders.end()) it = pass_->folders.emplace(folder, folderNames(folder)).first;
  return it->second ? sidecarSubs(mediaPath, *it->second) : "";
}

std::string Library::imgDir() {
  std::error_code ec;
  if (fs::create_directories(imagesDir_, ec))
    fs::permissions(imagesDir_, fs::perms(0755), fs::perm_options::replace, ec);
  return imagesDir_;
}

void Library::setArt(int64_t id, const std::string& poster, const std::string& backdrop) {
  auto lid = store::Arg(static_cast<long long>(id));
  if (!poster.empty()) (void)db_.Exec2("UPDATE items SET poster=? WHERE id=?", {poster, lid});
  if (!backdrop.empty()) (void)db_.Exec2("UPDATE items SET backdrop=? WHERE id=?", {backdrop, lid});
}

void Library::artworkDir(int64_t id, const std::string& folder) {
  setArt(id, findImage(folder, posterNames), findImage(folder, backdropNames));
}

bool Library::runFfmpeg(std::vector<std::string> args) {
  std::string target = args.back();
  std::string part = partName(target);
  args.back() = part;
  platform::RunOptions opts;
  opts.limit = ffmpegLimit_;
  opts.maxOutput = 1u << 20;
  if (!platform::runProgram(ffmpeg_, args, opts)) {
    std::error_code ec;
    fs::remove(part, ec);
    return false;
  }
  return commit(part, target);
}

std::pair<std::string, std::string> localImages(const std::string& path, bool ownFolder) {
  std::string stem(stripExt(baseName(path)));
  std::string folder(dirName(path));
  std::string poster = findImage(folder, {stem + "-poster", stem});
  std::string backdrop = findImage(folder, {stem + "-fanart", stem + "-backdrop"});
  if (ownFolder) {
    if (poster.empty()) poster = findImage(folder, posterNames);
    if (backdrop.empty()) backdrop = findImage(folder, backdropNames);
  }
  return {poster, backdrop};
}

void Library::artwork(int64_t id, const std::string& path, bool ownFolder) {
  auto [poster, backdrop] = localImages(path, ownFolder);
  if (backdrop.empty() && !ffmpeg_.empty()) {
    double duration = 0;
    (void)db_.queryRow("SELECT duration FROM items WHERE id=?", {store::Arg(static_cast<long long>(id))},
                       [&](const store::Row& r) { duration = r.f64(0); });
    double seek = duration > 0 ? duration * 0.25 : 60;
    char seekText[64];
    std::snprintf(seekText, sizeof seekText, "%.0f", seek);  // whole seconds, halves to even
    std::string dir = imgDir();
    std::string out = joinPath(dir, fmt::format("{}-backdrop.jpg", id));
    ProbePool* pool = helperPool();
    Made grabbed = byHelper(pool, out, [&](ProbePool& p, const std::string& part) {
      return p.grab(path, seekText, part, ffmpegLimit_);
    });
    if (grabbed == Made::Unavailable)
      grabbed = runFfmpeg({"-nostdin", "-y", "-v", "error", "-ss", seekText, "-i", path, "-frames:v", "1", "-vf",
                           kGrabFilter, "-q:v", "3", out})
                    ? Made::Yes
                    : Made::No;
    if (grabbed == Made::Yes) {
      backdrop = out;
      if (poster.empty()) {
        std::string pout = joinPath(dir, fmt::format("{}-poster.jpg", id));
        Made composed = byHelper(pool, pout, [&](ProbePool& p, const std::string& part) {
          return p.poster(out, part, ffmpegLimit_);
        });
        if (composed == Made::Unavailable)
          composed = runFfmpeg({"-nostdin", "-y", "-v", "error", "-i", out, "-filter_complex", kPosterGraph, "-q:v",
                                "3", pout})
                         ? Made::Yes
                         : Made::No;
        if (composed == Made::Yes) poster = pout;
      }
    }
  }
  setArt(id, poster, backdrop);
}

void Library::albumArt(int64_t albumId, const std::string& trackPath, const std::optional<Picture>& pic) {
  std::string image = findImage(std::string(dirName(trackPath)), posterNames);
  if (!image.empty()) {
    setArt(albumId, image, "");
    return;
  }
  if (!pic || pic->data.empty()) return;
  std::string file = joinPath(imgDir(), fmt::format("{}-poster.{}", albumId, picExt(*pic)));
  std::string part = partName(file);
  {
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    if (!f) return;
    f.write(pic->data.data(), static_cast<std::streamsize>(pic->data.size()));
    f.close();
    if (!f) {
      std::error_code ec;
      fs::remove(part, ec);
      return;
    }
  }
  std::error_code ec;
  fs::permissions(part, fs::perms(0644), fs::perm_options::replace, ec);
  if (commit(part, file)) setArt(albumId, file, "");
}

}  // namespace mirvado::library
