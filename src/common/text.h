// Small text helpers shared by the modules: UTF-8 decoding and encoding, Unicode
// white space, ASCII case folding and blanks, path base names, control-character
// escaping for the log, and strict integer parsing. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvado::text {

// The code point starting at byte `i` of `s` and its length in bytes; none when
// the bytes there are not a valid, shortest-form UTF-8 sequence.
std::optional<std::pair<char32_t, size_t>> utf8Decode(std::string_view s, size_t i);
// Appends `cp` to `out` in UTF-8.
void utf8Append(std::string& out, char32_t cp);

// White space as Unicode defines it (the ASCII blanks, NEL, NBSP and the Z* spaces).
bool isUnicodeSpace(char32_t c);
// `s` without white space at either end. Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);
// `s` split at runs of white space and joined again with single blanks, trimmed.
std::string foldSpace(std::string_view s);

// Length of outside text in characters: every UTF-8 code point counts once, and so
// does every byte that does not start valid UTF-8 (it is shown as U+FFFD), so no run
// of stray bytes slips past a length limit.
size_t codePoints(std::string_view s);
// The first `n` characters of `s`, counted as codePoints counts them.
std::string_view firstCodePoints(std::string_view s, size_t n);

// ASCII case-insensitive equality (HTTP field names, tokens, extensions).
bool equalsFold(std::string_view a, std::string_view b);
// `s` with ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
std::string asciiLower(std::string_view s);
// `s` without blanks (space and horizontal tab, HTTP's "optional white space") at
// either end.
std::string_view trimBlanks(std::string_view s);
// The last element of a slash-separated path ("a/b.mkv" -> "b.mkv"); trailing
// slashes are ignored; "/" for a path of slashes only, "." for an empty path.
std::string_view baseName(std::string_view path);

// Outside text (paths, names, header values) made safe for one log line: control
// characters (C0, DEL) and invalid UTF-8 bytes become \n, \t, \xHH escapes, and
// a backslash is doubled, so no text can start a forged line or hide bytes.
std::string escapeControl(std::string_view s);

// Digits only (HTTP's 1*DIGIT) as an unsigned 64-bit value; none otherwise (empty,
// a sign, blanks, other characters, overflow).
std::optional<uint64_t> parseUint64(std::string_view s);

// A decimal 64-bit integer: optional "+" or "-", then digits only; none otherwise
// (empty, blanks, other characters, overflow).
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace mirvado::text
