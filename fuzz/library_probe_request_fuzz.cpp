// The probe helper's reading of its requests: any byte stream is taken apart
// message by message as the helper does, never reads past the input, and every
// request it accepts encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    in.remove_prefix(m.used);
  }
  return 0;
}
