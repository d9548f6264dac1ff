// The shared text helpers on any bytes: UTF-8 walking, white-space folding, strict
// integers and log escaping never read out of bounds, and escaped text is one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  using namespace mirvado::text;
  (void)foldSpace(s);
  (void)trimSpace(s);
  (void)firstCodePoints(s, size / 2);
  (void)parseInt64(s);
  (void)baseName(s);
  std::string esc = escapeControl(s);
  for (char c : esc)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  return 0;
}
