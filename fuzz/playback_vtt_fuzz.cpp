// Subtitle files on any bytes: the WebVTT text is always valid UTF-8, a SubRip
// file's starts with "WEBVTT\n\n" and is no longer than the input made UTF-8, and a .vtt file's is the
// input apart from the mark and the encoding. The first byte picks the kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/media.h"
#include "api/play.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace api = mirvado::api;
  if (size == 0) return 0;
  const bool isVtt = data[0] & 1;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string out = api::vttBody(in, isVtt);
  if (!api::utf8Valid(out)) std::abort();
  if (!isVtt) {
    if (out.rfind("WEBVTT\n\n", 0) != 0) std::abort();
    // One pass of CRLF -> LF and of the time rewrite never makes the text longer.
    if (out.size() > 8 + api::latin1ToUTF8(in).size()) std::abort();
  } else {
    std::string body = in.size() > 2 && in.compare(0, 3, "\xEF\xBB\xBF") == 0 ? in.substr(3) : in;
    if (api::utf8Valid(body) ? out != body : out != api::latin1ToUTF8(body)) std::abort();
  }
  (void)api::mimeFor(in);
  return 0;
}
