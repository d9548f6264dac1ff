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
//                    ["grab", video, seek, output]
//                    ["poster", image, output]
// Helper to server:  ["ready", version]                    once, after start-up
//                    ["ok", duration, video, audio, container]   to "probe"
//                    ["done"]                                    to "grab", "poster"
//                    ["fail", reason]                            to any request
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

// The filter graphs of the frame grab and the composed poster: the very text
// given to ffmpeg when it makes the pictures, and parsed by the helper's
// libavfilter when the helper makes them.
inline constexpr const char* kGrabFilter = "scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720";
inline constexpr const char* kPosterGraph =
    "[0:v]split=2[a][b];[a]scale=600:900:force_original_aspect_ratio=increase,crop=600:900,boxblur=25:2,"
    "eq=brightness=-0.2[bg];[b]scale=600:-2[fg];[bg][fg]overlay=0:(H-h)/2";
// The longest seek text a grab request may carry (12 digits: some 30 000 years).
inline constexpr size_t kSeekDigitsMax = 12;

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

// A request to the helper, as it reads one.
struct HelperRequest {
  enum class Kind { Probe, Grab, Poster };
  Kind kind = Kind::Probe;
  std::string input;   // the media ("probe", "grab") or the picture ("poster")
  std::string seek;    // "grab" only: 1 to kSeekDigitsMax decimal digits
  std::string output;  // "grab", "poster"
  bool operator==(const HelperRequest&) const = default;
};
// None when the fields are not a request: an unknown name, the wrong number of
// fields, an empty path, a path holding a NUL, or a seek that is not digits.
std::optional<HelperRequest> helperRequest(const std::vector<std::string>& fields);
std::string encodeGrabRequest(const std::string& video, const std::string& seek, const std::string& output);
std::string encodePosterRequest(const std::string& image, const std::string& output);

// The answer to a picture request: done, or failed with a reason.
struct PictureAnswer {
  bool ok = false;
  std::string reason;  // when not ok
};
// None when the fields are not an answer to a picture request.
std::optional<PictureAnswer> pictureAnswer(const std::vector<std::string>& fields);
std::string encodePictureDone();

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
