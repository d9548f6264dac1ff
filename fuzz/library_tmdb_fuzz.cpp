// A TMDB search answer on any bytes: the reader never crashes, a year it gives is
// empty or four characters, and a rating is empty or has one decimal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* year : {"", "2010"}) {
    auto m = mirvado::library::parseTmdbAnswer(in, "Parsed", year);
    if (!m) continue;
    if (!m->year.empty() && m->year.size() != 4) std::abort();
    if (std::string(year) == "2010" && m->year != "2010") std::abort();
    if (m->title.empty()) std::abort();
    if (!m->rating.empty()) {
      auto dot = m->rating.find('.');
      if (dot == std::string::npos || dot + 2 != m->rating.size()) std::abort();
    }
  }
  return 0;
}
