// The probe helper's reading of its requests: any byte stream is taken apart
// message by message as the helper does, never reads past the input, and every
// request it accepts (probe, frame grab, poster) has usable paths and a seek of
// digits only, and encodes back to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/probe_protocol.h"

using namespace mirvado::library;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    auto m = parseProbeMessage(in);
    if (m.status != ProbeMessage::Status::Complete) break;
    if (m.used == 0 || m.used > in.size()) std::abort();
    if (encodeProbeMessage(m.fields).size() > m.used) std::abort();  // leading zeros only shrink
    if (auto path = probeRequestPath(m.fields)) {
      if (path->empty()) std::abort();
      auto again = parseProbeMessage(encodeProbeMessage({"probe", *path}));
      if (again.status != ProbeMessage::Status::Complete || probeRequestPath(again.fields) != path) std::abort();
    }
    if (auto r = helperRequest(m.fields)) {
      if (r->input.empty() || r->input.find('\0') != std::string::npos) std::abort();
      std::string wire;
      switch (r->kind) {
        case HelperRequest::Kind::Probe:
          if (!r->seek.empty() || !r->output.empty()) std::abort();
          wire = encodeProbeMessage({"probe", r->input});
          break;
        case HelperRequest::Kind::Grab:
          if (r->seek.empty() || r->seek.size() > kSeekDigitsMax) std::abort();
          for (char c : r->seek)
            if (c < '0' || c > '9') std::abort();
          wire = encodeGrabRequest(r->input, r->seek, r->output);
          break;
        case HelperRequest::Kind::Poster:
          if (!r->seek.empty()) std::abort();
          wire = encodePosterRequest(r->input, r->output);
          break;
      }
      if (r->kind != HelperRequest::Kind::Probe && (r->output.empty() || r->output.find('\0') != std::string::npos))
        std::abort();
      auto again = parseProbeMessage(wire);
      if (again.status != ProbeMessage::Status::Complete || helperRequest(again.fields) != r) std::abort();
    } else if (probeRequestPath(m.fields)) {
      std::abort();  // a probe request is a request
    }
    in.remove_prefix(m.used);
  }
  return 0;
}
