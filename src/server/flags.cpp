// Command-line flags.
#include "server/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "platform/paths.h"

namespace mirvado::server {

namespace {

// Reads an integer the way the flag syntax allows: optional sign, then decimal,
// "0x" hexadecimal, "0o"/"0" octal or "0b" binary digits.
bool parseInt(std::string_view s, int64_t& out, bool& range) {
  // Resets `range` first so that a false result can be told apart: range true means the digits
  // were valid but too large, and range false means a syntax error.
  range = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size check keeps a lone "0" decimal. "0x1F" gives 31, "0o17" and "017" both give 15, and
  // "0b101" gives 5.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // A prefix with nothing after it, such as "0x", or a second sign, such as "-+5" or "0x-5",
  // counts as a parse error, not a range error.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  uint64_t mag = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // Trailing characters such as "80x" fail here. An over-long run of valid digits still reaches
  // the end, so it falls through to the range check below.
  if (res.ptr != s.data() + s.size()) return false;
  if (res.ec == std::errc::result_out_of_range) return range = true, false;
  if (res.ec != std::errc()) return false;
  // The negative side allows one more than the positive side: "-9223372036854775808" fits, but
  // "9223372036854775808" is out of range.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (mag > limit) return range = true, false;
  // Negation is done in unsigned arithmetic, so a magnitude of 2^63 wraps to exactly INT64_MIN
  // when cast.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace

FlagResult parseFlags(const std::vector<std::string>& args, const std::string& defaultData) {
  FlagResult r;
  r.flags.data = defaultData;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A flag needs at least two characters starting with '-', so a lone "-" ends parsing like any
    // other non-flag. All arguments after it are ignored.
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    std::string_view body = a.substr(1);
    // A second dash is dropped, so "--port" and "-port" are the same flag.
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends the flags
    }
    // Three dashes or a leading '=', as in "---port" or "-=8", is a syntax error.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.outcome = FlagResult::Outcome::Error;
      r.error = fmt::format("bad flag syntax: {}", a);
      return r;
    }
    // The name is everything before the first '='. "-port=" therefore has a value that is present
    // but empty, and "-data=" sets an empty data folder.
    std::string name(body.substr(0, body.find('=')));
    bool hasValue = body.find('=') != std::string_view::npos;
    std::string value = hasValue ? std::string(body.substr(body.find('=') + 1)) : std::string();

    // Help wins at once. Flags after it are not checked, so "-h -bogus" still gives Help.
    if (name == "h" || name == "help") {
      r.outcome = FlagResult::Outcome::Help;
      return r;
    }
    if (name != "data" && name != "port" && name != "service") {
      r.outcome = FlagResult::Outcome::Error;
      r.error = fmt::format("flag provided but not defined: -{}", name);
      return r;
    }
    // Without '=', the next argument is taken as the value even if it starts with '-'. For
    // example, "-data -port" sets data to "-port".
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        r.outcome = FlagResult::Outcome::Error;
        r.error = fmt::format("flag needs an argument: -{}", name);
        return r;
      }
      value = args[++i];
    }
    // A repeated flag simply overwrites the earlier value, so the last one given wins.
    if (name == "data") {
      r.flags.data = value;
    } else if (name == "service") {
      r.flags.service = value;
    } else {
      bool range = false;
      int64_t port = 0;
      // The port is only checked to fit int64 here. For example, "-port=abc" reports: invalid
      // value "abc" for flag -port: parse error. The 0–65535 range is enforced in App::Run.
      if (!parseInt(value, port, range)) {
        r.outcome = FlagResult::Outcome::Error;
        r.error = fmt::format("invalid value \"{}\" for flag -port: {}", value,
                              range ? "value out of range" : "parse error");
        return r;
      }
      r.flags.port = port;
    }
  }
  return r;
}

namespace {

// Double-quoted with the escapes a reader needs to see the exact text.
std::string quote(std::string_view s) {
  // Example: a folder C:\ProgramData\MIRVADO Server is shown as "C:\\ProgramData\\MIRVADO Server".
  // Other control bytes become \xNN.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

std::string usage(const std::string& program, const std::string& defaultData) {
  std::string out = fmt::format("Usage of {}:\n", program);
  out += "  -data string\n    \tdata folder (database, images, logs)";
  // The default is shown only when there is one.
  if (!defaultData.empty()) out += fmt::format(" (default {})", quote(defaultData));
  out += "\n  -port int\n    \tHTTP port (default 8096)\n";
  out += "  -service string\n    \tinstall | uninstall | start | stop | restart\n";
  return out;
}

std::string defaultDataDir() {
  namespace fs = std::filesystem;
  // A ProgramData variable that is set but empty counts as unset, so the home folder is tried
  // next.
  if (auto pd = platform::getEnv("ProgramData"); pd && !pd->empty())
    return (fs::path(*pd) / "MIRVADO Server").string();
  if (auto home = platform::homeDir()) return (fs::path(*home) / ".mirvado-server").string();
  // This last fallback is relative, so it resolves against whatever the working directory is at
  // start-up.
  return "mirvado-data";
}

}  // namespace mirvado::server
