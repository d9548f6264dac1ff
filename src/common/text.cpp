// Small text helpers.
#include "common/text.h"

#include <charconv>

namespace mirvado::text {

// The caller must pass i < s.size(), because s[i] is read before any bounds check. The lead byte
// alone fixes the length. C0 and C1 are left out since they could only begin overlong two-byte
// forms, and F5 to FF would go past U+10FFFF.
std::optional<std::pair<char32_t, size_t>> utf8Decode(std::string_view s, size_t i) {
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
  // A sequence cut off by the end of the view is rejected, not read past.
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte must match 10xxxxxx, and its low six bits shift into cp. Example: E2
    // 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The per-length minimum rejects overlong forms such as E0 80 80 for U+0000. Surrogates and
  // values above U+10FFFF are not scalar values and are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, size_t>{cp, len};
}

// The branch is chosen by range, so the shortest form is always written. For example, 0x20AC falls
// in the three-byte branch and yields E2 82 AC.
void utf8Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops at U+200A, so U+200B is not treated as space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = utf8Decode(s, 0);
    if (!d || !isUnicodeSpace(d->first)) break;
    s.remove_prefix(d->second);
  }
  // Trimming the front can decode forward, but the back has to find where the last sequence starts
  // before it can decode it.
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    size_t start = s.size() - 1;
    // This walks back over at most three continuation bytes, since a sequence is at most four
    // bytes long. A run of stray continuation bytes therefore cannot make it scan the whole
    // string.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto d = utf8Decode(s, start);
    // The decoded sequence must end exactly at the end of s. If it does not, the tail is invalid
    // UTF-8 or the walk stopped inside a longer run, and it is kept as non-space.
    if (!d || start + d->second != s.size() || !isUnicodeSpace(d->first)) break;
    s.remove_suffix(d->second);
  }
  return s;
}

std::string foldSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    auto d = utf8Decode(s, i);
    // Invalid bytes are copied through one at a time and count as non-space.
    size_t len = d ? d->second : 1;
    if (d && isUnicodeSpace(d->first)) {
      // pendingBlank turns on only once something has been written, so leading space is dropped.
      // Trailing space leaves it set with nothing after it, so that is dropped too. Example: "  a
      // \t b " becomes "a b".
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto d = utf8Decode(s, i);
    // An invalid byte advances by one and counts as one character, which matches its display as
    // U+FFFD.
    i += d ? d->second : 1;
  }
  return n;
}

std::string_view firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  // This steps exactly as codePoints does, so the cut never splits a valid sequence. An n of 0
  // returns an empty view.
  for (size_t seen = 0; i < s.size() && seen < n; ++seen) {
    auto d = utf8Decode(s, i);
    i += d ? d->second : 1;
  }
  return s.substr(0, i);
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars rejects a leading "+", so the plus is stripped here. Without this check, "+-5"
    // would then be read as -5.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Overflow sets result_out_of_range, and trailing characters leave ptr short of the end. Either
  // one rejects the text.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z fold, so bytes of UTF-8 must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are stripped first. "///" shrinks to "/" and is returned as it is, while
  // "a/b/" becomes "a/b" and yields "b".
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string escapeControl(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A byte at or above 0x80 is kept only when it starts a valid sequence, and then the whole
      // sequence is copied. Otherwise it falls through to the \xHH escape.
      if (auto d = utf8Decode(s, i)) {
        out.append(s.substr(i, d->second));
        i += d->second;
        continue;
      }
    } else if (c >= 0x20 && c != 0x7f) {
      // The backslash is doubled so that text which literally contains "\n" cannot be read as the
      // escape.
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // This is reached for C0 controls, DEL and invalid high bytes. For example, 0x1B becomes \x1b
    // and a stray 0xFF becomes \xff.
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++i;
  }
  return out;
}

std::optional<uint64_t> parseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The digit check rejects signs and blanks up front, which leaves only overflow for from_chars
  // to catch. For example, "18446744073709551616" fails with result_out_of_range.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace mirvado::text
