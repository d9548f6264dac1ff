// Request and Response helpers: header fields, query parameters (Boost.URL, with
// "+" read as a blank as in form encoding), cookies, and the small response builders.
#include "http/message.h"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "common/text.h"

namespace mirvado::http {
namespace {

// Calls fn(key, value) for every parameter of the raw query, decoded. A query that is
// not valid percent-encoding yields no parameters (the server never hands one over:
// it rejects such targets before any handler runs).
template <class Fn>
void eachParam(const std::string& rawQuery, Fn fn) {
  if (!boost::urls::parse_query(rawQuery)) return;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  boost::urls::params_view params(rawQuery, opt);
  for (auto p : params) {
    if (!fn(p.key, p.value)) return;
  }
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (text::equalsFold(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return text::equalsFold(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return text::equalsFold(f.first, name); });
}

std::string Request::query(std::string_view name) const {
  std::string out;
  eachParam(rawQuery, [&](const std::string& k, const std::string& v) {
    if (k != name) return true;
    out = v;
    return false;
  });
  return out;
}

bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  eachParam(rawQuery, [&](const std::string& k, const std::string&) {
    found = k == name;
    return !found;
  });
  return found;
}

std::vector<std::string> Request::queryAll(std::string_view name) const {
  std::vector<std::string> out;
  eachParam(rawQuery, [&](const std::string& k, const std::string& v) {
    if (k == name) out.push_back(v);
    return true;
  });
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Cookie: a=1; b=2 — possibly spread over several Cookie fields.
  for (const auto& [k, v] : headers.all()) {
    if (!text::equalsFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = text::trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (text::trimBlanks(pair.substr(0, eq)) != name) continue;
      std::string_view value = text::trimBlanks(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

uint64_t Response::bodyLength() const {
  if (segments.empty()) return body.size();
  uint64_t n = 0;
  for (const auto& s : segments) n += s.kind == Segment::Kind::Bytes ? s.bytes.size() : s.length;
  return n;
}

void Response::plainText(int code, std::string_view text) {
  status = code;
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  body.assign(text);
  body.push_back('\n');
  segments.clear();
  file.reset();
  blob = {};
}

void Response::redirect(int code, std::string location) {
  status = code;
  // Browsers show this only if they do not follow the redirect.
  const char* word = code == 301 ? "Moved Permanently" : code == 302 ? "Found"
                   : code == 303 ? "See Other" : code == 307 ? "Temporary Redirect"
                   : code == 308 ? "Permanent Redirect" : "Redirect";
  headers.set("Content-Type", "text/html; charset=utf-8");
  body = "<a href=\"" + htmlEscape(location) + "\">" + word + "</a>.\n";
  headers.set("Location", std::move(location));
  segments.clear();
  file.reset();
  blob = {};
}

std::string locationFor(std::string_view path, std::string_view rawQuery) {
  boost::urls::url u;
  u.set_path(path);
  if (!rawQuery.empty()) {
    try {
      u.set_encoded_query(rawQuery);
    } catch (const std::exception&) {
      // Not valid percent-encoding: the query is left off rather than passed on broken.
    }
  }
  return std::string(u.buffer());
}

}  // namespace mirvado::http
