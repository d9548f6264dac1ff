// HTTP date formatting and parsing on std::chrono's civil calendar (no locale, no
// time-zone database: HTTP dates are always GMT).
#include "http/date.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>

namespace mirvado::http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A tiny cursor over the text; every take* fails (returns false) without consuming
// on a mismatch, and parsing gives up at the first failure.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }

  bool lit(std::string_view want) {
    if (s_.substr(0, want.size()) != want) return false;
    s_.remove_prefix(want.size());
    return true;
  }
  // Exactly `n` digits.
  bool digits(int n, int& out) {
    if (s_.size() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    s_.remove_prefix(n);
    return true;
  }
  // asctime's day of month: two digits, or a blank and one digit.
  bool paddedDay(int& out) {
    if (lit(" ")) return digits(1, out);
    return digits(2, out);
  }
  template <size_t N>
  bool word(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (lit(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& m, int& sec) {
    return digits(2, h) && lit(":") && digits(2, m) && lit(":") && digits(2, sec);
  }

 private:
  std::string_view s_;
};

std::optional<std::time_t> toUnix(int year, int month0, int day, int h, int m, int s) {
  using namespace std::chrono;
  if (h > 23 || m > 59 || s > 60) return std::nullopt;  // 60: a leap second, as HTTP allows
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month0 + 1)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  auto days = sys_days{ymd}.time_since_epoch().count();
  return static_cast<std::time_t>(days) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  using namespace std::chrono;
  auto secs = static_cast<int64_t>(t);
  auto days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;  // floor division
  int64_t rem = secs - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  weekday wd{sys_days{std::chrono::days{days}}};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), rem / 3600, rem / 60 % 60, rem % 60);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    Cursor c(text);
    if (c.word(kDays, wd) && c.lit(", ") && c.digits(2, day) && c.lit(" ") && c.word(kMonths, mon) &&
        c.lit(" ") && c.digits(4, year) && c.lit(" ") && c.clock(h, m, s) && c.lit(" GMT") && c.done())
      return toUnix(year, mon, day, h, m, s);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69-99 are 19xx, the rest 20xx.
  {
    Cursor c(text);
    if (c.word(kLongDays, wd) && c.lit(", ") && c.digits(2, day) && c.lit("-") && c.word(kMonths, mon) &&
        c.lit("-") && c.digits(2, year) && c.lit(" ") && c.clock(h, m, s) && c.lit(" GMT") && c.done())
      return toUnix(year >= 69 ? 1900 + year : 2000 + year, mon, day, h, m, s);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    Cursor c(text);
    if (c.word(kDays, wd) && c.lit(" ") && c.word(kMonths, mon) && c.lit(" ") && c.paddedDay(day) &&
        c.lit(" ") && c.clock(h, m, s) && c.lit(" ") && c.digits(4, year) && c.done())
      return toUnix(year, mon, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace mirvado::http
