// Quoted strings and durations for log lines.
#include "library/gofmt.h"

#include "common/text.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace mirvado::library {
namespace {


// Non-ASCII characters that do not print: controls, format characters, spaces
// other than the ASCII blank, separators and private use.
bool printable(char32_t c) {
  // Printable ASCII runs from the blank to the tilde; controls below 0x20 and DEL fall through to
  // the escapes in quote.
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
  // Digits are taken from the least significant end, and trailing zeros are dropped until a
  // nonzero digit appears. For v=1250, prec=3: 0 is skipped, then 5 and 2 give "25", v becomes 1,
  // and the result is ".25".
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
    auto d = text::utf8Decode(s, i);
    // A byte that does not start a valid UTF-8 sequence is written as \x with two hex digits, and
    // decoding resumes at the next byte.
    if (!d) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    auto [c, len] = *d;
    // The quote and the backslash are printable, so they must be escaped before the printable test
    // would copy them as they are.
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
  // The magnitude is negated in unsigned arithmetic, so the most negative int64 does not overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    // 1500000 ns takes prec 6, which gives fraction ".5" and u=1, so the text is "1.5ms".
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
    // For 3725500000000 ns the fraction is ".5" and u=3725, which gives 5 seconds, 2 minutes and 1
    // hour: "1h2m5.5s".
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
  // % truncates toward zero, so r is negative for negative ns and is negated. Halves round away
  // from zero: 1.5e9 gives 2e9, and -1.5e9 gives -2e9.
  int64_t r = ns % s;
  if (ns < 0) {
    r = -r;
    return r + r < s ? ns + r : ns - (s - r);
  }
  return r + r < s ? ns - r : ns + (s - r);
}

}  // namespace mirvado::library
