// Text forms used in the scanner's log lines: quoted strings as "%q" writes them
// and durations as "1m5s". Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvado::library {

// The text in double quotes with '"' and '\' escaped by a backslash, control and
// other non-printing characters as \a \b \f \n \r \t \v, \xHH, \uHHHH or
// \UHHHHHHHH, and every byte that is not valid UTF-8 as \xHH. Printable Unicode
// characters are kept (code points not yet assigned count as printable).
std::string quote(std::string_view s);

// A duration in nanoseconds as hours, minutes and seconds with unit letters and no
// leading zero units ("0s", "42s", "1m5s", "2h0m3s", "1.5s"); below one second in
// the largest unit that fits ("350ms", "1.2µs", "7ns"); negative with a leading "-".
std::string durationText(int64_t nanoseconds);

// Rounds a duration in nanoseconds to whole seconds, halves away from zero.
int64_t roundToSecond(int64_t nanoseconds);

}  // namespace mirvado::library
