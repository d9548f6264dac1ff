// The probe helper's pictures: the frame grab of a video and the poster composed
// from it, made with libavformat, libavcodec, libavfilter and libswscale the way
// the equivalent ffmpeg runs make them (see library/probe_protocol.h), so a
// picture looks the same whichever way it was made.
//
// Single-threaded (the helper handles one request at a time).
#pragma once

#include <string>

namespace mirvado::probe {

// The most pixels a picture's source may have on either side; a larger video or
// picture is refused before anything of its size is allocated.
inline constexpr int kPictureSideMax = 16384;

// Each writes `output` and gives "" on success, else the reason it failed (the
// output may then be missing or partial). `seek` is whole seconds as decimal
// digits.
std::string grabFrame(const std::string& video, const std::string& seek, const std::string& output);
std::string composePoster(const std::string& image, const std::string& output);

}  // namespace mirvado::probe
