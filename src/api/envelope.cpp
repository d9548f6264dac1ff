// The JSON envelope, the error catalogue's built errors and the request readers.
#include "api/envelope.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "common/text.h"

namespace mirvado::api {

std::string encodeJSON(const json& value) {
  std::string raw = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // "<", ">", "&" and the two line separators can only occur inside strings, so a
  // plain pass over the text escapes them where browsers could misread them.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void writeJSON(http::Response& w, int status, const json& value) {
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  w.headers.set("Cache-Control", "no-store");
  w.status = status;
  w.segments.clear();
  w.file.reset();
  w.body = encodeJSON(value);
  w.body += '\n';
}

void ok(http::Response& w, const json& data) {
  writeJSON(w, 200, json{{"ok", true}, {"data", data}});
}

void fail(http::Response& w, const apiErr& err) {
  json out = {{"ok", false}, {"error", err.Err}, {"message", err.Message}};
  if (err.Extra.is_object())
    for (const auto& [k, v] : err.Extra.items()) out[k] = v;
  writeJSON(w, err.Code, out);
}

bool nestingWithin(std::string_view s, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

json readBody(const http::Request& r) {
  std::string_view body(r.body);
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  // The parser itself copes with any depth, but a deep value would later be
  // copied, compared or printed recursively and overflow the stack of the worker
  // thread. Such a body is refused like a malformed one, before it is decoded.
  if (!nestingWithin(body, kMaxBodyDepth)) return json::object();
  json v = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return json::object();
  return v;
}

namespace {

// Shortest decimal text that reads back as the same double, never in exponent form.
std::string formatNumber(double d) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, res.ptr);
}

// Whether `value` nests at most `limit` arrays and objects deep; walks the value
// with its own stack, never recursing.
bool depthWithin(const json& value, size_t limit) {
  std::vector<std::pair<const json*, size_t>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return false;
    for (const auto& child : *v)
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace

std::string str(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "";
    case json::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Request numbers are 64-bit floats, also whole ones.
      return formatNumber(value.get<double>());
    case json::value_t::string:
      return value.get<std::string>();
    default:
      // dump() recurses once per level: only values of bounded depth get there.
      if (!depthWithin(value, kMaxBodyDepth)) return value.is_array() ? "[...]" : "{...}";
      return value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

std::string str(const json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? std::string() : str(*it);
}

int64_t qint(const http::Request& r, std::string_view name, int64_t def) {
  return text::parseInt64(r.query(name)).value_or(def);
}

std::string baseURL(const http::Request& r) {
  bool https = r.tls || text::equalsFold(r.headers.get("X-Forwarded-Proto"), "https");
  return std::string(https ? "https" : "http") + "://" + std::string(r.headers.get("Host"));
}

bool truthy(const json& value) {
  const std::string s = text::asciiLower(str(value));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool truthy(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && truthy(*it);
}

int64_t clamp(int64_t value, int64_t low, int64_t high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

namespace errs {

apiErr deviceInUse(std::string_view deviceType, std::string_view label,
                   std::string_view deviceName) {
  return apiErr{409, "DEVICE_IN_USE",
                fmt::format("This account is already signed in on another {} ({}). Sign out on "
                            "that {}, or remove it from Profile → Account → Device Management, "
                            "then try again.",
                            label, deviceName, label),
                json{{"device_type", deviceType}, {"device_name", deviceName}}};
}

}  // namespace errs
}  // namespace mirvado::api
