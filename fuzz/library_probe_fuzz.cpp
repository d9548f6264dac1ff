// ffprobe's report on any bytes: the reader never crashes, and a duration it
// gives is a finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto info = mirvado::library::parseProbe(in);
  if (info && !std::isfinite(info->duration)) std::abort();
  return 0;
}
