// Quoted strings and durations for log lines.
#include "library/gofmt.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace mirvado::library {
namespace {

std::optional<std::pair<char32_t, size_t>> decodeOne(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair<char32_t, size_t>{b0, 1};
  size_t len;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, size_t>{cp, len};
}

// Non-ASCII characters that do not print: controls, format characters, spaces
// other than the ASCII blank, separators and private use.
bool printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c <= 0xA0 || c == 0xAD) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E)
    return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000)
    return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if (c >= 0xF0000) return false;  // supplementary private use planes
  return true;
}

// The fraction of v / 10^prec, like ".25", trailing zeros omitted (and the point
// when the fraction is 0); v becomes the integer part.
std::string fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto d = decodeOne(s, i);
    if (!d) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    auto [c, len] = *d;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      out.append(s.substr(i, len));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
          else if (c < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string durationText(int64_t ns) {
  bool neg = ns < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\u00b5s";
    } else {
      prec = 6, unit = "ms";
    }
    std::string frac = fraction(u, prec);
    out = fmt::format("{}{}{}", u, frac, unit);
  } else {
    std::string frac = fraction(u, 9);
    uint64_t secs = u % 60;
    u /= 60;
    out = fmt::format("{}{}s", secs, frac);
    if (u > 0) {
      out = fmt::format("{}m", u % 60) + out;
      u /= 60;
      if (u > 0) out = fmt::format("{}h", u) + out;
    }
  }
  return neg ? "-" + out : out;
}

int64_t roundToSecond(int64_t ns) {
  constexpr int64_t s = 1000000000;
  int64_t r = ns % s;
  if (ns < 0) {
    r = -r;
    return r + r < s ? ns + r : ns - (s - r);
  }
  return r + r < s ? ns - r : ns + (s - r);
}

}  // namespace mirvado::library
