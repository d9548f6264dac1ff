// The server's reading of a probe helper's answers: any bytes a broken helper
// could send give a message, more-to-come or garbage, never a crash, and every
// answer's running time is a finite number; a picture's answer is "done" alone
// or a failure with its reason.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/probe_protocol.h"

using namespace mirvado::library;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = parseProbeMessage(in);
  if (m.status != ProbeMessage::Status::Complete) {
    if (!m.fields.empty()) std::abort();
    return 0;
  }
  if (m.used == 0 || m.used > in.size() || m.fields.empty() || m.fields.size() > kProbeFieldsMax) std::abort();
  (void)isProbeReady(m.fields);
  if (auto a = probeAnswer(m.fields)) {
    if (!std::isfinite(a->info.duration)) std::abort();
    if (a->ok) {
      auto again = probeAnswer(parseProbeMessage(encodeProbeOk(m.fields[1], a->info.videoCodec, a->info.audioCodec,
                                                               a->info.container))
                                   .fields);
      if (!again || again->info != a->info) std::abort();
    }
  }
  if (auto p = pictureAnswer(m.fields)) {
    if (p->ok != (m.fields.size() == 1 && m.fields[0] == "done")) std::abort();
    if (!p->ok && (m.fields.size() != 2 || p->reason != m.fields[1])) std::abort();
    auto again = pictureAnswer(parseProbeMessage(p->ok ? encodePictureDone() : encodeProbeFail(p->reason)).fields);
    if (!again || again->ok != p->ok || again->reason != p->reason) std::abort();
  }
  return 0;
}
