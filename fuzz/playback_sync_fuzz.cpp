// Progress report bodies on any bytes (readBody, then the readers of both
// endpoints): nothing stored is negative, not finite, beyond the report limit, or
// for an id of 0 or below.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "api/progress.h"

namespace {
void checkReport(const std::optional<mirvado::api::ProgressReport>& rep) {
  if (!rep) return;
  if (rep->ItemID <= 0) std::abort();
  for (double v : {rep->Position, rep->Duration})
    if (!std::isfinite(v) || v < 0 || std::signbit(v) || v > mirvado::api::kMaxReportValue) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace api = mirvado::api;
  mirvado::http::Request r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  const api::json body = api::readBody(r);
  checkReport(api::parseSync(body));
  checkReport(api::parseWatchProgress(body));
  if (auto payload = body.find("payload"); payload != body.end() && payload->is_object())
    checkReport(api::parseWatchProgress(*payload));
  return 0;
}
