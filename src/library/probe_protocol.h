// The conversation between the server and its probe helpers (mirvado-probe), and
// the rules that turn a container's streams into the stored probe values. Shared
// by both sides; everything here is pure.
//
// Wire format. A message is one or more fields followed by a newline; a field is
// its length in decimal ASCII (1 to 7 digits), a colon, and that many bytes, which
// may be any bytes at all (a path may hold newlines, quotes, invalid UTF-8):
//
//   5:probe19:/media/Film (1).mkv\n
//
// Server to helper:  ["probe", path]
// Helper to server:  ["ready", version]                    once, after start-up
//                    ["ok", duration, video, audio, container]
//                    ["fail", reason]
// `duration` is the text of the container's running time in seconds as "%f"
// prints it ("" when the container does not know it); the server reads it with
// the same rule as the duration of an ffprobe report, so both ways give the same
// number.
//
// Thread safety: pure functions and value types only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"

namespace mirvado::library {

// Bounds of one message: a field longer than this, more fields, or a message
// longer than this is not a message of ours.
inline constexpr size_t kProbeFieldMax = 1u << 20;
inline constexpr size_t kProbeFieldsMax = 8;

struct ProbeMessage {
  enum class Status {
    Incomplete,  // a valid beginning; more bytes are needed
    Complete,    // `fields` holds the message; `used` bytes of the input were taken
    Bad,         // not a message of ours: the peer is broken
  };
  Status status = Status::Incomplete;
  std::vector<std::string> fields;  // empty unless Complete
  size_t used = 0;
};

// Reads the first message of `in`.
ProbeMessage parseProbeMessage(std::string_view in);
std::string encodeProbeMessage(const std::vector<std::string>& fields);

// A request's path; none when the fields are not a probe request.
std::optional<std::string> probeRequestPath(const std::vector<std::string>& fields);

// A helper's answer to a request.
struct ProbeAnswer {
  bool ok = false;
  ProbeInfo info;      // when ok
  std::string reason;  // when not ok
};
// None when the fields are not an answer ("ready" is not an answer).
std::optional<ProbeAnswer> probeAnswer(const std::vector<std::string>& fields);
// The answer message for the values found (`duration` as described above).
std::string encodeProbeOk(const std::string& duration, const std::string& video,
                          const std::string& audio, const std::string& container);
std::string encodeProbeFail(const std::string& reason);
// True when the fields are the helper's start-up greeting.
bool isProbeReady(const std::vector<std::string>& fields);
std::string encodeProbeReady();

// A running time in seconds as written by the probe: the whole text must be a
// decimal number; anything else, or a value that is not finite, gives 0.
double probeSeconds(std::string_view text);

// One stream of a container as the probe sees it: its media type ("video",
// "audio", ... or "" when unknown) and codec name ("" when unknown).
struct ProbeStream {
  std::string type, codec;
};
// Fills the video and audio codec from the streams in order: the first video
// stream that is not a still picture (codec "mjpeg" or "png"), the first audio
// stream; either stays empty when there is none.
void pickStreams(ProbeInfo& info, const std::vector<ProbeStream>& streams);

}  // namespace mirvado::library
