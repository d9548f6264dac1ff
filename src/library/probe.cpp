// The media probe: duration, codecs and container of a file, from the probe
// helpers (probe_pool.h) or, when they cannot run, from ffprobe's JSON report.
// parseProbe is a pure function (the report is outside input and is fuzzed).
#include <mutex>
#include <algorithm>
#include <optional>
#include <thread>
#include <string_view>

#include <nlohmann/json.hpp>

#include "library/library.h"
#include "library/probe_protocol.h"
#include "library/probe_pool.h"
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

}  // namespace

std::optional<ProbeInfo> parseProbe(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ProbeInfo info;
  auto format = j.find("format");
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& f = format != j.end() ? *format : empty;
  info.duration = probeSeconds(textMember(f, "duration"));
  std::vector<ProbeStream> streams;
  if (auto it = j.find("streams"); it != j.end() && it->is_array()) {
    for (const auto& s : *it) streams.push_back({textMember(s, "codec_type"), textMember(s, "codec_name")});
  }
  pickStreams(info, streams);
  info.container = textMember(f, "format_name");
  return info;
}

ProbePool* Library::helperPool() {
  if (probeHelper_.empty()) return nullptr;
  // Probes and pictures may come from different threads.
  std::lock_guard l(poolMu_);
  if (!probePool_) {
    size_t n = probeHelpers_;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    probePool_ = std::make_unique<ProbePool>(probeHelper_, n, probeLimit_);
  }
  return probePool_.get();
}

void Library::probe(int64_t id, const std::string& path) {
  auto store = [&](const ProbeInfo& info) {
    (void)db_.Exec2("UPDATE items SET duration=?, video_codec=?, audio_codec=?, container=? WHERE id=?",
                    {info.duration, info.videoCodec, info.audioCodec, info.container,
                     store::Arg(static_cast<long long>(id))});
  };
  if (ProbePool* pool = helperPool()) {
    auto r = pool->probe(path);
    if (r.status == ProbePool::Status::Ok) store(r.info);
    // A file the helper could not read (or that killed it) is a failed probe,
    // as a failed ffprobe run is: the row keeps what the writer stored.
    if (r.status != ProbePool::Status::Unavailable) return;
  }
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
  store(*info);
}

}  // namespace mirvado::library
