// File and folder names on any bytes: title, year and episode parsing never read
// out of bounds, and what they give keeps the forms the catalog relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/names.h"

using namespace mirvado::library;

namespace {

void checkYear(const std::string& y) {
  if (y.empty()) return;
  if (y.size() != 4 || (y.compare(0, 2, "19") != 0 && y.compare(0, 2, "20") != 0)) std::abort();
  for (char c : y)
    if (c < '0' || c > '9') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the library folder, the rest the file's path below it.
  size_t nl = in.find('\n');
  std::string lib(nl == std::string_view::npos ? std::string_view("/lib") : in.substr(0, nl));
  std::string rest(nl == std::string_view::npos ? in : in.substr(nl + 1));

  TitleYear t = cleanTitle(in);
  checkYear(t.year);
  (void)cleanTitle(rest + ".x");
  (void)lowerText(in);
  (void)extOf(in);
  (void)stripExt(in);
  (void)baseName(in);
  (void)dirName(in);

  std::string file = joinPath(lib, rest);
  TitleYear m = movieTitle(lib, file);
  checkYear(m.year);
  EpisodeName e = parseEpisode(lib, file);
  checkYear(e.seriesYear);
  if (e.season < 0 || e.season > 99 || e.episode < 0 || e.episode > 999) std::abort();
  if (e.title.empty()) std::abort();  // "Episode N" at the least
  (void)parseEpisode(lib, rest);
  return 0;
}
