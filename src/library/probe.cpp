// The media probe: ffprobe's JSON report into duration, codecs and container.
// parseProbe is a pure function (the report is outside input and is fuzzed).
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "library/library.h"
#include "platform/process.h"
#include "store/store.h"

namespace mirvado::library {
namespace {

std::string textMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

double parseSeconds(const std::string& s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  // "inf" and "nan" parse too; a running time that is not a finite number is none.
  if (!std::isfinite(v)) return 0;
  return v;
}

}  // namespace

std::optional<ProbeInfo> parseProbe(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ProbeInfo info;
  auto format = j.find("format");
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& f = format != j.end() ? *format : empty;
  info.duration = parseSeconds(textMember(f, "duration"));
  bool haveVideo = false, haveAudio = false;
  if (auto it = j.find("streams"); it != j.end() && it->is_array()) {
    for (const auto& s : *it) {
      std::string type = textMember(s, "codec_type");
      std::string codec = textMember(s, "codec_name");
      if (!haveVideo && type == "video" && codec != "mjpeg" && codec != "png") {
        info.videoCodec = codec;
        haveVideo = true;
      } else if (!haveAudio && type == "audio") {
        info.audioCodec = codec;
        haveAudio = true;
      }
    }
  }
  info.container = textMember(f, "format_name");
  return info;
}

void Library::probe(int64_t id, const std::string& path) {
  if (ffprobe_.empty()) return;
  platform::RunOptions opts;
  opts.limit = probeLimit_;
  opts.maxOutput = 16u << 20;
  auto out = platform::runProgram(
      ffprobe_,
      {"-v", "error", "-show_entries", "format=duration,format_name:stream=codec_type,codec_name",
       "-of", "json", path},
      opts);
  if (!out) return;  // could not start, failed, killed after the limit
  auto info = parseProbe(*out);
  if (!info) return;
  (void)db_.Exec2("UPDATE items SET duration=?, video_codec=?, audio_codec=?, container=? WHERE id=?",
                  {info->duration, info->videoCodec, info->audioCodec, info->container,
                   store::Arg(static_cast<long long>(id))});
}

}  // namespace mirvado::library
