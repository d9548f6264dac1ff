// The Range header policy on any header and body size: a plan of parts is 1 to
// kMaxRanges non-empty ranges inside the body that neither overlap nor touch, and
// that add up to no more than the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "http/fileserve.h"

using namespace mirvado::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks how the body size is made: small sizes are where the edge
  // cases are, eight raw bytes reach the 64-bit end.
  uint64_t bodySize = 0;
  size_t used = 1;
  if (data[0] & 1) {
    if (size < 9) return 0;
    std::memcpy(&bodySize, data + 1, 8);
    used = 9;
  } else {
    bodySize = data[0] >> 1;
  }
  std::string_view header(reinterpret_cast<const char*>(data) + used, size - used);
  auto plan = planRanges(header, bodySize);
  using Kind = RangePlan::Kind;
  if (plan.kind != Kind::Parts) {
    if (!plan.parts.empty()) std::abort();
    return 0;
  }
  if (plan.parts.empty() || plan.parts.size() > kMaxRanges) std::abort();
  uint64_t sum = 0;
  for (const auto& r : plan.parts) {
    if (r.length == 0 || r.start >= bodySize || r.length > bodySize - r.start) std::abort();
    if (r.length > bodySize - sum) std::abort();
    sum += r.length;
  }
  auto sorted = plan.parts;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].start <= sorted[i - 1].start + sorted[i - 1].length) std::abort();
  return 0;
}
