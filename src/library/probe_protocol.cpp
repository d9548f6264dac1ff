// The probe helper's wire format and the stream-choice rule; see probe_protocol.h.
#include "library/probe_protocol.h"

#include <charconv>
#include <cmath>

namespace mirvado::library {

// Reads one field per round until a newline at a field boundary. Running out of input anywhere
// before that gives Incomplete; a bad length, a missing colon or a ninth field gives Bad. Example:
// "5:probe" gives Incomplete, while "5:probe\n" gives Complete with used 8.
ProbeMessage parseProbeMessage(std::string_view in) {
  ProbeMessage m;
  size_t pos = 0;
  for (;;) {
    if (pos == in.size()) {
      m.fields.clear();
      return m;  // Incomplete
    }
    if (in[pos] == '\n') {
      if (m.fields.empty()) {
        m.status = ProbeMessage::Status::Bad;  // a message has at least one field
        m.fields.clear();
        return m;
      }
      m.status = ProbeMessage::Status::Complete;
      m.used = pos + 1;
      return m;
    }
    // The check comes before the next field is read, so a message may hold kProbeFieldsMax fields,
    // and only a further field makes it Bad.
    if (m.fields.size() == kProbeFieldsMax) break;
    // The length: 1 to 7 digits, then ':'.
    size_t len = 0, digits = 0;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') {
      // An eighth digit leaves the loop without being added, so len stays below 10 000 000 and the
      // check below rejects the text.
      if (++digits > 7) break;
      len = len * 10 + static_cast<size_t>(in[pos] - '0');
      ++pos;
    }
    if (digits == 0 || digits > 7 || len > kProbeFieldMax) break;
    if (pos == in.size()) {
      m.fields.clear();
      return m;  // Incomplete
    }
    if (in[pos] != ':') break;
    ++pos;
    // Here pos is at most in.size(), so the subtraction cannot wrap, unlike pos + len.
    if (in.size() - pos < len) {
      m.fields.clear();
      return m;  // Incomplete
    }
    // The field's bytes are taken as they are; a newline inside a field is never read as the
    // message end.
    m.fields.emplace_back(in.substr(pos, len));
    pos += len;
  }
  m.status = ProbeMessage::Status::Bad;
  m.fields.clear();
  return m;
}

// Lengths and field count are not checked here. An empty list gives "\n" alone, which the parser
// rejects as Bad. Example: {"done"} gives "4:done\n".
std::string encodeProbeMessage(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += std::to_string(f.size());
    out += ':';
    out += f;
  }
  out += '\n';
  return out;
}

namespace {

// A NUL cannot be part of a file name, and an open would cut the path there.
bool usablePath(const std::string& p) { return !p.empty() && p.find('\0') == std::string::npos; }

// Only plain ASCII digits are accepted: no sign, point or space, and at most kSeekDigitsMax of
// them.
bool seekText(const std::string& s) {
  if (s.empty() || s.size() > kSeekDigitsMax) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Because this goes through helperRequest, a probe whose path is empty or holds a NUL also gives
// none.
std::optional<std::string> probeRequestPath(const std::vector<std::string>& fields) {
  auto r = helperRequest(fields);
  if (!r || r->kind != HelperRequest::Kind::Probe) return std::nullopt;
  return r->input;
}

std::optional<HelperRequest> helperRequest(const std::vector<std::string>& fields) {
  if (fields.empty()) return std::nullopt;
  HelperRequest r;
  const std::string& name = fields[0];
  // The name and the exact field count together pick the kind; a known name with one field too
  // many is not a request.
  if (name == "probe" && fields.size() == 2) {
    r.kind = HelperRequest::Kind::Probe;
    r.input = fields[1];
  } else if (name == "grab" && fields.size() == 4) {
    r.kind = HelperRequest::Kind::Grab;
    r.input = fields[1];
    r.seek = fields[2];
    r.output = fields[3];
    if (!seekText(r.seek) || !usablePath(r.output)) return std::nullopt;
  } else if (name == "poster" && fields.size() == 3) {
    r.kind = HelperRequest::Kind::Poster;
    r.input = fields[1];
    r.output = fields[2];
    if (!usablePath(r.output)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // This check is shared by all three kinds and comes after each kind's own checks.
  if (!usablePath(r.input)) return std::nullopt;
  return r;
}

std::string encodeGrabRequest(const std::string& video, const std::string& seek, const std::string& output) {
  return encodeProbeMessage({"grab", video, seek, output});
}

std::string encodePosterRequest(const std::string& image, const std::string& output) {
  return encodeProbeMessage({"poster", image, output});
}

std::optional<PictureAnswer> pictureAnswer(const std::vector<std::string>& fields) {
  if (fields.size() == 1 && fields[0] == "done") return PictureAnswer{true, ""};
  if (fields.size() == 2 && fields[0] == "fail") return PictureAnswer{false, fields[1]};
  return std::nullopt;
}

std::string encodePictureDone() { return encodeProbeMessage({"done"}); }

// On "fail" the answer keeps ok false and an empty info. A duration the rule cannot read becomes 0
// rather than rejecting the answer.
std::optional<ProbeAnswer> probeAnswer(const std::vector<std::string>& fields) {
  if (fields.empty()) return std::nullopt;
  ProbeAnswer a;
  if (fields[0] == "ok" && fields.size() == 5) {
    a.ok = true;
    a.info.duration = probeSeconds(fields[1]);
    a.info.videoCodec = fields[2];
    a.info.audioCodec = fields[3];
    a.info.container = fields[4];
    return a;
  }
  if (fields[0] == "fail" && fields.size() == 2) {
    a.reason = fields[1];
    return a;
  }
  return std::nullopt;
}

std::string encodeProbeOk(const std::string& duration, const std::string& video,
                          const std::string& audio, const std::string& container) {
  return encodeProbeMessage({"ok", duration, video, audio, container});
}

std::string encodeProbeFail(const std::string& reason) { return encodeProbeMessage({"fail", reason}); }

bool isProbeReady(const std::vector<std::string>& fields) {
  // The version must be exactly "1"; any other text is not the greeting.
  return fields.size() == 2 && fields[0] == "ready" && fields[1] == "1";
}

std::string encodeProbeReady() { return encodeProbeMessage({"ready", "1"}); }

double probeSeconds(std::string_view s) {
  double v = 0;
  // std::from_chars takes no leading space or '+', and an empty text fails. Example: "12.5s" stops
  // before 's', so it gives 0.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  // "inf" and "nan" parse too; a running time that is not a finite number is none.
  if (!std::isfinite(v)) return 0;
  return v;
}

// The first match wins for each kind, and the else-if lets one stream fill at most one codec. A
// codec with no match is left as it was, not cleared. Example: mjpeg video, h264 video, aac audio
// and ac3 audio give h264 and aac.
void pickStreams(ProbeInfo& info, const std::vector<ProbeStream>& streams) {
  bool haveVideo = false, haveAudio = false;
  for (const auto& s : streams) {
    if (!haveVideo && s.type == "video" && s.codec != "mjpeg" && s.codec != "png") {
      info.videoCodec = s.codec;
      haveVideo = true;
    } else if (!haveAudio && s.type == "audio") {
      info.audioCodec = s.codec;
      haveAudio = true;
    }
  }
}

}  // namespace mirvado::library
