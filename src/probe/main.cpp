// mirvado-probe: the server's probe helper. Reads probe requests on its standard
// input and answers each with the running time, container and codecs of the
// file, read with libavformat the way ffprobe reads them (the same open options,
// the same stream information, the same number format), so the server stores the
// same values either way. The conversation is described in
// library/probe_protocol.h. The server runs one helper per core and kills a helper
// that crashes, hangs or answers nonsense; nothing here needs to survive a
// hostile file, only to never answer wrongly.
//
// Test seam: MIRVADO_PROBE_FAULT="crash:TEXT", "hang:TEXT", "garbage:TEXT" or
// "flood:TEXT" makes the helper abort, stop answering, answer bytes that are not a
// message, or answer a megabyte that never ends, for every request one of whose
// paths contains TEXT. The server never sets it.
//
// Single-threaded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
}

#include "library/probe_protocol.h"
#include "platform/child.h"
#include "pictures.h"

using namespace mirvado;

namespace {

struct Fault {
  std::string kind, marker;
};

Fault readFault() {
  const char* v = std::getenv("MIRVADO_PROBE_FAULT");
  if (!v) return {};
  std::string s(v);
  auto colon = s.find(':');
  if (colon == std::string::npos || colon + 1 == s.size()) return {};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

std::string errorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

std::string probeFile(const std::string& path) {
  AVFormatContext* fmt = nullptr;
  AVDictionary* opts = nullptr;
  // ffprobe asks the MPEG-TS demuxer to read every program table; without it some
  // transport streams list fewer streams.
  av_dict_set(&opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  // Local files only: a file in a library that is really a playlist must not
  // make the server fetch from the network.
  av_dict_set(&opts, "protocol_whitelist", "file,crypto,data", 0);
  int err = avformat_open_input(&fmt, path.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (err < 0) return library::encodeProbeFail(errorText(err));
  err = avformat_find_stream_info(fmt, nullptr);
  if (err < 0) {
    avformat_close_input(&fmt);
    return library::encodeProbeFail(errorText(err));
  }
  std::string duration;
  if (fmt->duration != AV_NOPTS_VALUE) {
    char buf[64];
    // The text ffprobe writes for a time in seconds.
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(fmt->duration) * av_q2d(AV_TIME_BASE_Q));
    duration = buf;
  }
  std::vector<library::ProbeStream> streams;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    library::ProbeStream s;
    if (const char* t = av_get_media_type_string(par->codec_type)) s.type = t;
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id)) s.codec = d->name;
    streams.push_back(std::move(s));
  }
  library::ProbeInfo info;
  library::pickStreams(info, streams);
  std::string container = fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "";
  avformat_close_input(&fmt);
  return library::encodeProbeOk(duration, info.videoCodec, info.audioCodec, container);
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_QUIET);
  auto ch = platform::childChannel();
  if (ch.out < 0) return 1;
  const Fault fault = readFault();
  if (!platform::writeAll(ch.out, library::encodeProbeReady())) return 1;
  std::string buf;
  char chunk[65536];
  for (;;) {
    auto m = library::parseProbeMessage(buf);
    if (m.status == library::ProbeMessage::Status::Bad) return 2;
    if (m.status == library::ProbeMessage::Status::Incomplete) {
      long n = platform::readSome(ch.in, chunk, sizeof chunk);
      if (n <= 0) return n == 0 ? 0 : 1;
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    buf.erase(0, m.used);
    auto req = library::helperRequest(m.fields);
    if (!req) return 2;
    auto has = [&](const std::string& p) { return p.find(fault.marker) != std::string::npos; };
    if (!fault.marker.empty() && (has(req->input) || (!req->output.empty() && has(req->output)))) {
      if (fault.kind == "crash") std::abort();
      if (fault.kind == "hang")
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      if (fault.kind == "garbage" && !platform::writeAll(ch.out, "not an answer\n")) return 1;
      if (fault.kind == "flood" && !platform::writeAll(ch.out, "2:ok1000000:" + std::string(1000000, 'x')))
        return 1;
      if (fault.kind == "garbage" || fault.kind == "flood") continue;
    }
    std::string answer;
    if (req->kind == library::HelperRequest::Kind::Probe) {
      answer = probeFile(req->input);
    } else {
      std::string error = req->kind == library::HelperRequest::Kind::Grab
                              ? probe::grabFrame(req->input, req->seek, req->output)
                              : probe::composePoster(req->input, req->output);
      answer = error.empty() ? library::encodePictureDone() : library::encodeProbeFail(error);
    }
    if (!platform::writeAll(ch.out, answer)) return 1;
  }
}
